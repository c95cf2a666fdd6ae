/*
 * Exercises batch records on real folders: their names, creation, saving, reading back, listing,
 * pruning and local time. Most cases create a batch under a temporary root, change its pages or
 * sent entries, save it, and compare what load or read returns with the batch in memory or the
 * text on disk. Times are counted from kT with the zone pinned to UTC, so ids can be written out
 * as literals. Refused saves are checked twice, once for the error text and once for the earlier
 * record still being there.
 */
#include "vyr_scan_core/records/batch.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <vyr_testing/testing.hpp>

#include "vyr_scan_core/records/config.hpp"
#include "vyr_scan_core/records/files.hpp"

namespace vyr_scan_core::batch {
namespace {

namespace fs = std::filesystem;
using vyr_testing::read_text;
using vyr_testing::TempDir;
using vyr_testing::write_text;

// Batch ids follow the local time; pin the zone so they are known.
class BatchStore : public ::testing::Test {
  protected:
    // Runs before each test, so the zone that LocalTime changes does not carry over into the next
    // one. The C library takes up the new TZ at tzset.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // Each test has its own fixture object and so its own root. That keeps the plain id of kT free
    // although nearly every test creates a batch at that second.
    TempDir root;
    // 2024-03-14 09:30:12 UTC
    static constexpr int64_t kT = 1710408612;
};

// The 300 dpi lies within the 50 to 1200 a record may hold, so these pages can be saved. The
// resolution test also searches the saved text for this very value.
PageRec page(uint32_t id) {
    PageRec p;
    p.id = id;
    p.kind = vyr_paper::Kind::Bw;
    p.width = 10;
    p.height = 20;
    p.dpi = 300;
    return p;
}

// Ids are padded to four digits but never cut: 7 gives 0007 and 12345 stays whole. The version at
// the end of a view name is not padded, and raw names carry no version, so p.raw ignores the 3 set
// here.
TEST(PageNames, Padding) {
    EXPECT_EQ(raw_name(12345), "raw-12345.pnm");
    EXPECT_EQ(raw_name(0), "raw-0000.pnm");
    EXPECT_EQ(clean_name(7), "clean-0007.pnm");
    EXPECT_EQ(view_name(3, 10), "view-0003-10.jpg");
    PageRec p = page(7);
    p.version = 3;
    EXPECT_EQ(p.view("/b"), fs::path("/b/view-0007-3.jpg"));
    EXPECT_EQ(p.raw("/b"), fs::path("/b/raw-0007.pnm"));
}

// The two flags tell three outcomes apart: delivered is ok, waiting is pending, and failed is
// neither.
TEST(SentRecord, ConstructorsAndForm) {
    // Taken before the three are made, so the check on d.at holds even when the second changes in
    // between.
    const int64_t before = now_seconds();
    Sent d = Sent::delivered("folder", "Saved");
    Sent f = Sent::failed("open", "No app");
    Sent w = Sent::waiting("intake", "Later");
    EXPECT_TRUE(d.ok && !d.pending);
    EXPECT_TRUE(!f.ok && !f.pending);
    EXPECT_TRUE(!w.ok && w.pending);
    EXPECT_GE(d.at, before);
    EXPECT_FALSE(d.record);

    Batch b;
    b.id = "x";
    b.sent = {d};
    Sent t = Sent::delivered("devonthink", "In");
    t.record = "uuid-1";
    b.sent.push_back(t);
    auto text = to_json(b);
    ASSERT_TRUE(text);
    // Five keys without a record, six with one.
    EXPECT_NE(text->find("\"pending\": false\n    },"), std::string::npos) << *text;
    EXPECT_NE(text->find("\"record\": \"uuid-1\""), std::string::npos);
    auto back = from_json(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sent, b.sent);

    // An entry with no pending key reads as not pending, and a null record counts as no record:
    // writing it out again leaves the key away. The top-level keys ended, pdf and intake_ref may
    // be missing too.
    auto nulls = from_json(
        R"({"id":"b","created":1,"profile":"p","pages":[],"sent":[{"to":"x","ok":false,"detail":"","at":0,"record":null}]})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->sent[0].pending);
    EXPECT_EQ(to_json(*nulls)->find("record"), std::string::npos);
}

TEST_F(BatchStore, CreateNamesAndClashes) {
    auto a = Batch::create(root.path(), "documents", kT);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->id, "20240314-093012");
    EXPECT_EQ(a->created, kT);
    EXPECT_EQ(a->dir, root.path() / "batches" / a->id);
    // Both fall in the second that a has taken, so they get the suffixes -2 and -3; the first
    // batch of a second has none.
    auto b = Batch::create(root.path(), "documents", kT);
    auto c = Batch::create(root.path(), "documents", kT);
    EXPECT_EQ(b->id, "20240314-093012-2");
    EXPECT_EQ(c->id, "20240314-093012-3");
    // A plain file with the base name takes the name too.
    write_text(root.path() / "batches" / "20240314-093013", "x");
    // One second after kT is 09:30:13, the name the plain file holds, so the first free name is
    // already the one with -2.
    EXPECT_EQ(Batch::create(root.path(), "p", kT + 1)->id, "20240314-093013-2");
    auto loaded = Batch::load(a->dir);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, *a);
    // Pins the exact form on disk: key order, two-space indent, unset values written as null, and
    // no newline at the end.
    EXPECT_EQ(
        read_text(a->dir / "state.json"),
        "{\n  \"id\": \"20240314-093012\",\n  \"created\": 1710408612,\n  \"profile\": \"documents\",\n"
        "  \"pages\": [],\n  \"ended\": null,\n  \"sent\": [],\n  \"pdf\": null,\n  \"intake_ref\": null\n}");
}

// A batch whose record cannot be written (a full disk) leaves no folder, and says which it was.
TEST_F(BatchStore, CreateThatCannotWriteItsRecordLeavesNothing) {
    // Only the next create is meant to fail; the last check needs one that succeeds.
    vyr_scan_core::files::fail_writes_of("state.json", ENOSPC);
    auto made = Batch::create(root.path(), "documents", kT);
    vyr_scan_core::files::fail_writes_of("", 0);
    ASSERT_FALSE(made);
    EXPECT_EQ(
        made.error().text(),
        fmt::format("{}: {}", (root.path() / "batches" / "20240314-093012").string(), std::strerror(ENOSPC)));
    // The folder is made before its record is written, so a failed write has to take it away
    // again. The same second can then be used anew.
    EXPECT_TRUE(fs::is_empty(root.path() / "batches"));
    EXPECT_TRUE(Batch::create(root.path(), "documents", kT));
}

// Two creators in the same second (the command line beside the application) never share a folder.
TEST_F(BatchStore, ConcurrentCreatorsGetTheirOwnFolders) {
    // Eight processes with four threads each make 32 creators for one second, so they clash both
    // inside a process and between processes.
    constexpr int kProcs = 8;
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; ++i) {
        pid_t pid = ::fork();
        // The child joins its threads before it leaves, and _exit runs no destructors, so the
        // temporary root stays for the parent to read.
        if (pid == 0) {
            std::vector<std::thread> ts;
            for (int t = 0; t < 4; ++t) ts.emplace_back([&] { (void)Batch::create(root.path(), "p", kT); });
            for (auto& t : ts) t.join();
            ::_exit(0);
        }
        kids.push_back(pid);
    }
    // Every child must have ended before the folders are read, or a record still being written
    // could fail to load.
    for (pid_t k : kids) ::waitpid(k, nullptr, 0);
    std::set<std::string> ids;
    for (const auto& e : fs::directory_iterator(root.path() / "batches")) {
        auto b = Batch::load(e.path());
        ASSERT_TRUE(b);
        // The id inside the record must match the folder it lies in, suffix included. Two creators
        // sharing a folder would leave fewer than 32.
        EXPECT_EQ(b->id, e.path().filename().string());
        ids.insert(b->id);
    }
    EXPECT_EQ(ids.size(), size_t(kProcs * 4));
}

TEST_F(BatchStore, RecentOrderAndFilter) {
    // Nothing has been created yet, and that gives an empty list rather than an error.
    EXPECT_TRUE(Batch::recent(root.path()).empty());
    std::vector<std::string> made;
    // Eleven batches in one second get the base id and then -2 to -11. It takes a two-digit suffix
    // to tell byte order from number order.
    for (int i = 0; i < 11; ++i) {
        auto b = Batch::create(root.path(), "p", kT);
        b->pages = {page(1)};
        ASSERT_TRUE(b->save());
        made.push_back(b->id);
    }
    auto older = Batch::create(root.path(), "p", kT - 10);
    older->pages = {page(1)};
    ASSERT_TRUE(older->save());
    ASSERT_TRUE(Batch::create(root.path(), "p", kT + 10));  // no pages: not listed
    fs::create_directories(root.path() / "batches" / "junk");
    write_text(root.path() / "batches" / "bad" / "state.json", "{");

    auto list = Batch::recent(root.path());
    // Eleven of one second and the older one. The batch without pages, the folder without a record
    // and the one with a broken record are all passed over.
    ASSERT_EQ(list.size(), 12u);
    // Same second: larger id first, byte by byte, so "-9" comes before "-10".
    std::vector<std::string> ids;
    for (const auto& b : list) ids.push_back(b.id);
    const std::string base = made[0];
    EXPECT_EQ(ids[0], base + "-9");
    EXPECT_EQ(ids[1], base + "-8");
    EXPECT_EQ(ids[7], base + "-2");
    EXPECT_EQ(ids[8], base + "-11");
    EXPECT_EQ(ids[9], base + "-10");
    // The bare id is the beginning of all the others of its second, so it is the smallest and
    // comes last among them.
    EXPECT_EQ(ids[10], base);
    EXPECT_EQ(ids[11], older->id);
}

TEST_F(BatchStore, Prune) {
    const int64_t now = kT;
    auto with_pages = [&](int64_t created) {
        auto b = Batch::create(root.path(), "p", created);
        b->pages = {page(1)};
        EXPECT_TRUE(b->save());
        return b->dir;
    };
    // One second past 30 days goes, while exactly 30 days stays: the limit itself still counts as
    // young enough.
    const fs::path old = with_pages(now - 30 * 86400 - 1);
    const fs::path edge = with_pages(now - 30 * 86400);
    // Saves a batch with a page first, then loads it back to add the sent entries, so that age and
    // entries can be set apart from each other.
    auto with_records = [&](int64_t created, std::vector<Sent> sent) {
        const fs::path dir = with_pages(created);
        auto b = *Batch::load(dir);
        b.sent = std::move(sent);
        EXPECT_TRUE(b.save());
        return dir;
    };
    const Sent waiting = Sent::waiting("intake", "Waiting to send to Vyr Intake");
    const Sent sent = Sent::delivered("intake", "Sent");
    // A delivery still waiting keeps the batch however old it is, even though another destination
    // already has it.
    const fs::path old_waiting =
        with_records(now - 90 * 86400, {Sent::delivered("folder", "/s/a.pdf"), waiting});
    // The same destination was waiting and then delivered. The later entry settles it, so age
    // decides again and the batch goes.
    const fs::path old_sent_since = with_records(now - 90 * 86400, {waiting, sent});
    const fs::path just_scanned = with_pages(now - 120);
    // Batches without pages have a limit of one hour, not of days: 3601 seconds is over it and
    // 3599 is not.
    const fs::path empty_old = Batch::create(root.path(), "p", now - 3601)->dir;
    const fs::path empty_young = Batch::create(root.path(), "p", now - 3599)->dir;
    // The name looks very old, but the record cannot be read, so the folder is left alone.
    const fs::path broken = root.path() / "batches" / "19700101-000000";
    write_text(broken / "state.json", "not json");
    Batch::prune(root.path(), 30, now);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(edge));
    EXPECT_FALSE(fs::exists(empty_old));
    EXPECT_TRUE(fs::exists(empty_young));
    EXPECT_TRUE(fs::exists(broken));
    EXPECT_TRUE(fs::exists(old_waiting));
    EXPECT_FALSE(fs::exists(old_sent_since));
    // No days at all is no setting: the default.
    Batch::prune(root.path(), 0, now);
    EXPECT_TRUE(fs::exists(edge));
    EXPECT_TRUE(fs::exists(just_scanned));
    // With one day as the limit the 30-day-old batch goes too. The waiting one still stays after
    // 90 days.
    Batch::prune(root.path(), 1, now);
    EXPECT_FALSE(fs::exists(edge));
    EXPECT_TRUE(fs::exists(just_scanned));
    EXPECT_TRUE(fs::exists(empty_young));
    EXPECT_TRUE(fs::exists(old_waiting));
}

TEST_F(BatchStore, LoadKeepsRelativeFolderAndFallsBack) {
    auto b = Batch::create(root.path(), "p", kT);
    const fs::path cwd = fs::current_path();
    // The working directory belongs to the whole process. It is put back before any check, since a
    // failing ASSERT leaves the test at once.
    fs::current_path(root.path());
    auto rel = Batch::load(fs::path("batches") / b->id);
    fs::current_path(cwd);
    ASSERT_TRUE(rel);
    // The folder is kept as it was given, not made absolute.
    EXPECT_EQ(rel->dir, fs::path("batches") / b->id);

    // A malformed state.json is left as it was, and there is no batch.
    write_text(b->dir / "state.json", R"({"id":"b","created":5.0,"profile":"p","pages":[],"sent":[]})");
    // The created time must be an integer, so 5.0 makes the whole record malformed.
    EXPECT_FALSE(Batch::load(b->dir));
    EXPECT_EQ(read_text(b->dir / "state.json"),
              R"({"id":"b","created":5.0,"profile":"p","pages":[],"sent":[]})");
    EXPECT_FALSE(Batch::load(root.path() / "nowhere"));
}

TEST_F(BatchStore, SaveRoundTripAndBadPath) {
    auto b = Batch::create(root.path(), "p", kT);
    // The second page and the three texts below take values other than the usual ones, including a
    // degree sign outside ASCII, so that a field lost on the way shows up in the comparison.
    b->pages = {page(3), page(4)};
    b->pages[1].side = Side::Back;
    b->pages[1].turns = -1;
    b->pages[1].steps = {"Straightened by 1.2\xC2\xB0", "Cropped"};
    b->ended = "Paper jam";
    b->pdf = "/out/Scan 1.pdf";
    b->intake_ref = "0b7e6a0c-1d2e-4f00-8a9b-0123456789ab";
    ASSERT_TRUE(b->save());
    EXPECT_EQ(*Batch::load(b->dir), *b);

    const std::string before = read_text(b->dir / "state.json");
    Batch bad = *b;
    // The byte 0xff occurs nowhere in valid UTF-8, so this path cannot be put into the record. The
    // save must fail before it touches the file.
    bad.pdf = "/out/\xff.pdf";
    auto r = bad.save();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(read_text(b->dir / "state.json"), before);
}

// A resolution outside 50 to 1200 dpi makes pages of kilometres or of a dot: such a record reads as
// damaged, naming the field, and none is written.
TEST_F(BatchStore, ResolutionOutsideWhatScannersGiveIsDamage) {
    struct Row {
        // Wider than the field it stands for. The largest value here, 4294967295, still fits 32
        // bits, so the cast further down loses nothing.
        uint64_t dpi;
        bool reads;
    };
    auto b = Batch::create(root.path(), "p", kT);
    b->pages = {page(1)};
    ASSERT_TRUE(b->save());
    const std::string good = read_text(b->dir / "state.json");
    const auto at = good.find("\"dpi\": 300");
    ASSERT_NE(at, std::string::npos);
    for (const Row& row : {Row{0, false}, Row{49, false}, Row{50, true}, Row{1200, true}, Row{1201, false},
                           Row{4294967295, false}}) {
        SCOPED_TRACE(row.dpi);
        std::string text = good;
        // The 10 is the length of "dpi": 300 with its quotes and space, so only that pair changes
        // and the rest of the record stays valid.
        text.replace(at, 10, fmt::format("\"dpi\": {}", row.dpi));
        write_text(b->dir / "state.json", text);
        auto read = Batch::read(b->dir);
        EXPECT_EQ(bool(read), row.reads);
        if (!read) {
            EXPECT_EQ(read.error(), fmt::format("\"dpi\" must be from 50 to 1200, not {}", row.dpi));
            Batch bad = *b;
            bad.pages[0].dpi = uint32_t(row.dpi);
            // Saving checks the same range as reading, but its message also says which page is at
            // fault. The text planted above must remain untouched.
            auto saved = bad.save();
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error().text(),
                      fmt::format("page 1: \"dpi\" must be from 50 to 1200, not {}", row.dpi));
            EXPECT_EQ(read_text(b->dir / "state.json"), text);
        }
    }
}

// A record the reader would refuse for its size is not written: the one before stays readable.
TEST_F(BatchStore, RecordLargerThanTheReaderTakesIsNotWritten) {
    auto b = Batch::create(root.path(), "p", kT);
    b->pages = {page(1)};
    ASSERT_TRUE(b->save());
    Batch big = *b;
    // The detail alone is as long as the whole limit, so the keys and quotes around it push the
    // record over.
    big.sent.push_back(Sent::failed("intake", std::string(files::kRecordLimit, 'x')));
    auto saved = big.save();
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().text().find("more than the 67108864 that can be read back"), std::string::npos)
        << saved.error().text();
    auto read = Batch::read(b->dir);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, *b);
}

TEST_F(BatchStore, LocalTime) {
    Batch b;
    b.created = kT;
    EXPECT_EQ(b.local_time("%Y-%m-%d %H.%M.%S"), "2024-03-14 09.30.12");
    ::setenv("TZ", "UTC-2", 1);  // two hours east
    ::tzset();
    EXPECT_EQ(b.local_time("%H:%M"), "11:30");
    // Out of the representable range counts as 1970; the offset in force now still applies.
    b.created = INT64_MAX;
    // The time falls back to 0, and the two hours east turn midnight into 02.
    EXPECT_EQ(b.local_time("%Y-%m-%d %H"), "1970-01-01 02");
    b.created = INT64_MIN;
    EXPECT_EQ(b.local_time("%Y"), "1970");
    b.created = 253402300799;  // the last second of 9999, pushed past it by the offset
    // Two hours later it is the year 10000. Only some text is asked for, not a particular form.
    EXPECT_FALSE(b.local_time("%Y").empty());
    EXPECT_EQ(b.local_time(""), "");
}

}  // namespace
}  // namespace vyr_scan_core::batch

namespace vyr_scan_core::batch {
namespace {
TEST(IntakeRef, RandomVersion4) {
    const std::string a = new_intake_ref(), b = new_intake_ref();
    EXPECT_NE(a, b);
    // 32 hex digits and 4 hyphens. Position 14 holds the version digit, and position 19 the
    // variant, which can only be 8, 9, a or b.
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
    for (char c : a)
        EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'));
}
}  // namespace
}  // namespace vyr_scan_core::batch
