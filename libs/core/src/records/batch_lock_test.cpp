#include "vyr_scan_core/records/batch_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <vyr_testing/testing.hpp>

namespace vyr_scan_core::batch {
namespace {

namespace fs = std::filesystem;
using vyr_testing::TempDir;
using vyr_testing::write_text;

// Marks the folder in a child process that ends without letting go, as a killed run does.
void mark_and_die(const fs::path& folder) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto mark = mark_scanning(folder);
        ::_exit(mark ? 0 : 1);  // no destructors: the file stays, the kernel drops the flock
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ScanMark, LiveEndedAndKilled) {
    TempDir tmp;
    const fs::path folder = tmp.path();
    EXPECT_EQ(scan_state(folder), ScanState::none);
    {
        auto mark = mark_scanning(folder);
        ASSERT_TRUE(mark) << mark.error().text();
        EXPECT_EQ(scan_state(folder), ScanState::scanning);
        // A second look while it is held does not take the mark away.
        EXPECT_EQ(scan_state(folder), ScanState::scanning);
        // Nor does a second run: it is refused, whoever it is.
        auto second = mark_scanning(folder);
        ASSERT_FALSE(second);
        EXPECT_TRUE(marked_by_another(second.error())) << second.error().text();
        EXPECT_EQ(scan_state(folder), ScanState::scanning);
        ScanMark moved = std::move(*mark);
        EXPECT_EQ(scan_state(folder), ScanState::scanning);
    }
    EXPECT_EQ(scan_state(folder), ScanState::none);
    EXPECT_FALSE(fs::exists(folder / kScanMarkName));
    mark_and_die(folder);
    EXPECT_EQ(scan_state(folder), ScanState::abandoned);
    // A new run over the stale mark holds it again, and takes it away when it ends.
    {
        auto again = mark_scanning(folder);
        ASSERT_TRUE(again);
        EXPECT_EQ(scan_state(folder), ScanState::scanning);
    }
    EXPECT_EQ(scan_state(folder), ScanState::none);
    // Nothing staged is left beside it.
    for (const auto& e : fs::directory_iterator(folder)) ADD_FAILURE() << e.path();
}

TEST(ScanMark, SweepRemovesEmptyBatchesOfKilledRunsAtOnceAndOthersAfterAnHour) {
    constexpr int64_t kNow = 1'800'000'000;
    struct Row {
        const char* name;
        bool pages;
        std::function<void(const fs::path&)> mark;
        bool readable;
        int64_t age;
        bool removed;
    };
    TempDir tmp;
    std::vector<ScanMark> held;
    auto live = [&](const fs::path& f) {
        auto m = mark_scanning(f);
        ASSERT_TRUE(m);
        held.push_back(std::move(*m));
    };
    auto ended = [](const fs::path& f) { (void)mark_scanning(f); };
    auto none = [](const fs::path&) {};
    const Row rows[] = {
        {"killed, no pages", false, mark_and_die, true, 0, true},
        {"killed, with pages", true, mark_and_die, true, 0, false},
        {"killed, unreadable record", false, mark_and_die, false, 0, false},
        {"still running", false, live, true, 0, false},
        {"still running for hours", false, live, true, 7200, false},
        {"ended", false, ended, true, 0, false},
        {"never marked", false, none, true, 3599, false},
        {"never marked, an hour old", false, none, true, 3601, true},
        {"an hour old with pages", true, none, true, 3601, false},
    };
    std::vector<fs::path> folders;
    for (const Row& row : rows) {
        auto b = Batch::create(tmp.path(), "p", kNow - row.age);
        ASSERT_TRUE(b);
        if (row.pages) {
            b->pages.push_back(PageRec{});
            ASSERT_TRUE(b->save());
        }
        write_text(b->dir / raw_name(1), "raw");
        write_text(b->dir / "clean-0001.pnm.x1y2.tmp", "part");
        if (!row.readable) write_text(b->dir / "state.json", "{");
        row.mark(b->dir);
        folders.push_back(b->dir);
    }
    sweep_empty_batches(tmp.path(), kNow);
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(fs::exists(folders[i]), !rows[i].removed);
    }
}

}  // namespace
}  // namespace vyr_scan_core::batch
