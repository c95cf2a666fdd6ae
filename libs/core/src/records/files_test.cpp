// The one atomic write and the whole-file reader, and every stored file that goes through them.
#include "vyr_scan_core/records/files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

#include <vyr_testing/testing.hpp>

#include "killed_writer.hpp"

#include "vyr_scan_core/records/batch.hpp"
#include "vyr_scan_core/records/calibration.hpp"
#include "vyr_scan_core/records/config.hpp"

namespace vyr_scan_core {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using vyr_testing::read_text;
using vyr_testing::TempDir;
using vyr_testing::temporaries_in;

// `st` starts zeroed, so a file that cannot be examined gives mode 0 and fails the comparisons
// below.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(AtomicWrite, SharedFilesKeepTheDefaultModeAndPrivateOnesAreTheOwners) {
    TempDir tmp;
    ::umask(022);
    // Without an access argument the write is a shared one: 0666 less the mask of 022 leaves the
    // 0644 expected below.
    ASSERT_TRUE(files::write_atomic(tmp.path() / "scan.pdf", "pdf"));
    EXPECT_EQ(mode_of(tmp.path() / "scan.pdf"), 0644u);
    EXPECT_EQ(mode_of(tmp.path()), 0700u);  // the temporary folder's own
    // The folder "rec" does not exist yet; a private write makes it and narrows it to 0700.
    ASSERT_TRUE(files::write_atomic(tmp.path() / "rec" / "state.json", "{}", files::Access::Private));
    EXPECT_EQ(mode_of(tmp.path() / "rec" / "state.json"), 0600u);
    EXPECT_EQ(mode_of(tmp.path() / "rec"), 0700u);
    EXPECT_THAT(temporaries_in(tmp.path()), IsEmpty());
    // A shared write does not make a missing folder.
    EXPECT_FALSE(files::write_atomic(tmp.path() / "none" / "x.pdf", "pdf"));
}

// Every failure path leaves the old file and removes the temporary sibling.
TEST(AtomicWrite, FailuresLeaveTheOldFileAndNoTemporary) {
    TempDir tmp;
    // `part` is passed as a fixed temporary name, so the cleanup is tested for names the caller
    // chose as well as for random ones.
    const fs::path file = tmp.path() / "N.pdf", part = tmp.path() / "N.pdf.part";
    ASSERT_TRUE(files::write_atomic(file, "old"));

    // Writes to N.pdf now fail with ENOSPC. The fault is switched off before the first assertion,
    // since an assertion that ends the test early would otherwise leave it on for later tests.
    files::fail_writes_of("N.pdf", ENOSPC);
    auto full = files::write_atomic(file, "new", files::Access::Shared, part);
    files::fail_writes_of({}, 0);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().text(), "No space left on device");
    EXPECT_EQ(read_text(file), "old");
    EXPECT_THAT(temporaries_in(tmp.path()), IsEmpty());

    const fs::path folder = tmp.path() / "F.pdf";
    fs::create_directories(folder / "inside");  // the rename over a full folder fails
    // Here staging succeeds and the rename in commit() fails, so this covers the other cleanup
    // path, first with a random temporary name and then with a fixed one.
    EXPECT_FALSE(files::write_atomic(folder, "new"));
    EXPECT_FALSE(files::write_atomic(folder, "new", files::Access::Shared, tmp.path() / "F.pdf.part"));
    EXPECT_THAT(temporaries_in(tmp.path()), IsEmpty());
}

TEST(AtomicWrite, StagedFileReplacesOnlyOnCommitAndIsGoneWhenDropped) {
    TempDir tmp;
    const fs::path file = tmp.path() / "clean-0001.pnm";
    ASSERT_TRUE(files::write_atomic(file, "old"));
    // Two pieces, to show that they are joined in order without a gap.
    const std::string_view pieces[] = {"ne", "w"};
    {
        // Never committed: the end of the block destroys the staged file, which must remove the
        // temporary and leave the target alone.
        auto staged = files::stage(file, pieces, files::Access::Shared);
        ASSERT_TRUE(staged);
        EXPECT_EQ(read_text(file), "old");
        EXPECT_EQ(read_text(staged->temporary()), "new");
    }
    EXPECT_EQ(read_text(file), "old");
    EXPECT_THAT(temporaries_in(tmp.path()), IsEmpty());
    auto staged = files::stage(file, pieces, files::Access::Shared);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->commit());
    EXPECT_EQ(read_text(file), "new");
    // The first commit used up the temporary, so another one must report an error and leave the
    // new file in place.
    EXPECT_FALSE(staged->commit());
}

// Two writers of one file never share a temporary: each rename moves a whole file.
TEST(AtomicWrite, ConcurrentWritersOfOneFileLeaveOneWholeVersion) {
    TempDir tmp;
    const fs::path file = tmp.path() / "state.json";
    // The versions differ in both letter and length, so a mixed, shortened or overlong file equals
    // neither of them.
    const std::string a(100000, 'a'), b(150000, 'b');
    std::thread one([&] {
        for (int i = 0; i < 30; ++i) ASSERT_TRUE(files::write_atomic(file, a, files::Access::Private));
    });
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(files::write_atomic(file, b, files::Access::Private));
    one.join();
    // Which writer comes last is open, so either version is right as long as it is whole.
    const std::string now = read_text(file);
    EXPECT_TRUE(now == a || now == b);
    EXPECT_THAT(temporaries_in(tmp.path()), IsEmpty());
}

TEST(ReadWhole, GivesTheFileOrTheSystemsReason) {
    TempDir tmp;
    const fs::path file = tmp.path() / "f";
    vyr_testing::write_text(file, std::string(70000, 'x'));
    // A limit equal to the size is still enough; the first row below has a limit one byte smaller
    // and fails.
    auto whole = files::read_whole(file, 70000);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 70000u);
    struct Row {
        const char* name;
        fs::path path;
        size_t limit;
        std::string text;
    };
    // Not regular files: a FIFO without a writer would hold the open for ever, a device never end.
    const fs::path fifo = tmp.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path to_zero = tmp.path() / "zero";
    fs::create_symlink("/dev/zero", to_zero);
    // The link row shows that links are followed and that the file they lead to is judged. Its
    // limit is kNoLimit, so only the check for a regular file can stop the read of a device that
    // has no end.
    for (const Row& row :
         {Row{"too big", file, 69999, "File too large"},
          Row{"missing", tmp.path() / "none", 10, "No such file or directory"},
          Row{"folder", tmp.path(), 10, "Is a directory"}, Row{"fifo", fifo, 100000, "Not a regular file"},
          Row{"link to a device", to_zero, files::kNoLimit, "Not a regular file"},
          Row{"device", "/dev/null", 100000, "Not a regular file"}}) {
        SCOPED_TRACE(row.name);
        auto r = files::read_whole(row.path, row.limit);
        // Ends the test on an unexpected success, because error() below needs a result that holds
        // an error.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), row.text);
    }
}

// Every stored record survives its writer killed at any moment: the file reads back whole, the
// old version or the new one, never a part.
struct KillRow {
    // Also becomes the last part of the test's name, where GoogleTest accepts only letters, digits
    // and underscores.
    const char* name;
    fs::path file;                                                 // relative to the data folder
    std::function<void(const fs::path& data, bool second)> write;  // one of two versions
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name
// instead of the raw bytes of the struct.
void PrintTo(const KillRow& row, std::ostream* os) {
    *os << row.name;
}

class WriterKilled : public ::testing::TestWithParam<KillRow> {};

// The helper knows only the path and the callable, so each row's `write` must store its record at
// `file` below the data folder it is handed.
TEST_P(WriterKilled, LeavesTheOldFileOrTheNewOneWhole) {
    vyr_core_test::expect_whole_after_kills(GetParam().file, GetParam().write);
}

// Long runs of one letter make the records large, and the two versions differ in both letter and
// length.
std::string filler(char c, size_t n) {
    return std::string(n, c);
}

// The id appears again in the path of the Batch row below; the two must stay equal, or the test
// would look at a file that is never written.
batch::Batch batch_in(const fs::path& data) {
    batch::Batch b;
    b.id = "2025-03-14-093005";
    b.profile = "documents";
    b.dir = data / "batches" / b.id;
    return b;
}

// The rows go through the public save of each record kind, not straight to write_atomic(), so a
// kind that stopped writing atomically would show up here. Results are discarded because the check
// is on the file that is left behind, not on what the writer returned.
INSTANTIATE_TEST_SUITE_P(
    EveryStoredKind, WriterKilled,
    ::testing::Values(KillRow{"PrivateWrite", "rec/state.json",
                              [](const fs::path& data, bool second) {
                                  (void)config::write_private(
                                      data / "rec" / "state.json",
                                      second ? filler('b', 300000) : filler('a', 200000));
                              }},
                      KillRow{"Settings", "config.json",
                              [](const fs::path& data, bool second) {
                                  // Starts from the defaults and not from the stored file, so the
                                  // content depends on `second` alone.
                                  config::Config c = config::Config::make_default();
                                  c.theme = second ? filler('b', 300000) : filler('a', 200000);
                                  (void)c.save(data);
                              }},
                      KillRow{"Batch", "batches/2025-03-14-093005/state.json",
                              [](const fs::path& data, bool second) {
                                  batch::Batch b = batch_in(data);
                                  b.ended = second ? filler('b', 300000) : filler('a', 200000);
                                  (void)b.save();
                              }},
                      KillRow{"Calibration", "calibration.json",
                              [](const fs::path& data, bool second) {
                                  calibration::Calibration c;
                                  c.front = calibration::SideGains{300, {}, 0};
                                  // 6000 or 9000 triples of gains give two clearly different
                                  // sizes. The numbers are exact in binary: 1.03125 is 1 + 1/32
                                  // and 0.9375 is 15/16.
                                  c.front->gains.assign(second ? 9000 : 6000, {1.0f, 1.03125f, 0.9375f});
                                  (void)calibration::store(data, "S1", c);
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vyr_scan_core
