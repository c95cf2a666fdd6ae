/*
 * Checks a save from its plan to the stored record: the steps plan() picks, file names and first
 * lines, the PDF make_pdf() builds, and what delivery leaves on disk. The fixtures build on each
 * other: BatchDir gives a temporary batch, Deliver adds a hook that notes its calls, and Recorded
 * stores the batch so that its record can be read back. Some tests fork a child and kill it in the
 * middle of a save, then look at what the next save makes of the remains. Write failures and
 * missing file system features are switched on by process-wide settings, which a test has to
 * switch off again.
 */
#include "vyr_scan_core/documents/export.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vyr_paper/paper.hpp>
#include <vyr_testing/pages.hpp>
#include <vyr_testing/testing.hpp>

#include "vyr_scan_core/pages/image_io.hpp"
#include "vyr_scan_core/records/files.hpp"

#include "killed_writer.hpp"

namespace vyr_scan_core::export_ {
namespace {

namespace fs = std::filesystem;
using batch::Batch;
using batch::PageRec;
using batch::Sent;
using pdf::Word;
using profile::Destination;
using profile::Profile;

constexpr int64_t kCreated = 1741944605;  // 2025-03-14 09:30:05 UTC

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// also fails when the file is missing.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The search goes on one character after each hit, so overlapping matches count too.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A batch folder of its own in a fresh temporary folder, the local time zone set to UTC.
class BatchDir : public ::testing::Test {
  protected:
    // File names show the creation time in local time. With the zone fixed to UTC, kCreated reads
    // 09.30.05 on any machine. The default profile's destinations are cleared so that a test
    // delivers only to those it names itself.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        ASSERT_FALSE(root_.empty());
        batch_.id = "20250314-093005";
        batch_.created = kCreated;
        batch_.profile = "documents";
        batch_.dir = root_ / "batches" / batch_.id;
        fs::create_directories(batch_.dir);
        profile_ = Profile::make_default();
        profile_.destinations.clear();
    }
    // Stores a cleaned page file and appends its record.
    PageRec& add_page(uint32_t w, uint32_t h, uint8_t channels, vyr_paper::Kind kind = vyr_paper::Kind::Gray,
                      bool removed = false) {
        PageRec rec;
        // Ids count from 1 in the order of adding, removed pages included, so an id is not the
        // page number that make_pdf reports.
        rec.id = uint32_t(batch_.pages.size() + 1);
        rec.kind = kind;
        rec.width = w;
        rec.height = h;
        rec.dpi = 150;
        rec.removed = removed;
        vyr_paper::Image im(w, h, channels, 230);
        std::ofstream(rec.clean(batch_.dir), std::ios::binary) << image_io::encode_pam(im);
        batch_.pages.push_back(rec);
        // The reference goes into batch_.pages and may dangle after the next add_page, so a test
        // has to finish with it before it adds another page.
        return batch_.pages.back();
    }

    // Must stay declared before root_, which is initialised from it; members are built in the
    // order of their declaration.
    vyr_testing::TempDir tmp_;
    const fs::path root_ = tmp_.path();
    Batch batch_;
    Profile profile_;
};

// ---- the plan of a save ----

// What a step does, in a line: "copy NAME new|in place", "call", "call, waiting first", "skip",
// "skip: OUTCOME".
std::string said(const Step& s) {
    switch (s.does) {
        case Step::Does::Copy:
            return fmt::format("copy {} {}", s.target.filename().string(), s.reuse ? "in place" : "new");
        case Step::Does::Call:
            return s.waiting ? fmt::format("call, {} first", s.waiting->detail) : "call";
        case Step::Does::Skip:
            return s.instead ? fmt::format("skip: {}", s.instead->detail) : "skip";
    }
    // Reached only by a value outside the three cases, each of which returns.
    return {};
}

// The state of the folder is handed to plan() ready-made, so the paths under /srv and /data need
// not exist. Each row names the destinations, the earlier records and that state, and expects one
// line per destination in profile order.
TEST(Plan, SaysPerDestinationWhereTheCopyGoesAndWhatIsStoredFirst) {
    const fs::path out = "/srv/Scans";
    const fs::path recorded = out / "2025-03-14 Invoice.pdf";
    const std::string waits = fmt::format("call, {} first", kWaitingForIntake);
    const std::string keeps = fmt::format("skip: {}", kIntakeKeepsEarlier);
    auto ok = [](const char* k) { return Sent::delivered(k, "x"); };
    struct Row {
        const char* name;
        std::string pattern;
        std::vector<Destination> to;
        std::vector<Sent> before;
        std::optional<fs::path> pdf;
        // The three values given in the rows are own_copy, taken and pdf_changed, in that order.
        // own_claim keeps its default, so these rows decide reuse by the recorded copy alone.
        FolderState state;
        std::vector<std::string> steps;
    };
    const Destination folder{Destination::Folder{out}}, open{Destination::Open{}},
        intake{Destination::Intake{}};
    // In NameTakenBySomeoneElse the plain name and "Invoice 2" are taken and the copy is not ours,
    // so k goes on to 3. In IntakeWaiting the newest intake record is pending, which outweighs the
    // earlier success and calls the service again. In IntakeKeepsSayingIt the scan is unchanged,
    // but the newest record already says that the service keeps an earlier PDF, so the step says
    // it once more. RenamedPatternKeepsItsCopy shows that a copy still ours keeps its old name
    // under a new pattern.
    const Row rows[] = {
        {"FirstSave",
         "{date} {first-line}",
         {folder, open, intake},
         {},
         {},
         {},
         {"copy 2025-03-14 Invoice.pdf new", "call", waits}},
        {"ReSave",
         "{date} {first-line}",
         {folder, open, intake},
         {ok("folder"), ok("open"), ok("intake")},
         recorded,
         FolderState{true, {"2025-03-14 Invoice.pdf"}, false},
         {"copy 2025-03-14 Invoice.pdf in place", "skip", "skip"}},
        {"RenamedPatternKeepsItsCopy",
         "Receipt {date}",
         {folder},
         {ok("folder")},
         recorded,
         FolderState{true, {}, false},
         {"copy 2025-03-14 Invoice.pdf in place"}},
        {"CopyDeletedByTheUser",
         "{date} {first-line}",
         {folder},
         {ok("folder")},
         recorded,
         FolderState{false, {}, true},
         {"copy 2025-03-14 Invoice.pdf new"}},
        {"NameTakenBySomeoneElse",
         "{date} {first-line}",
         {folder},
         {ok("folder")},
         recorded,
         FolderState{false, {"2025-03-14 Invoice.pdf", "2025-03-14 Invoice 2.pdf"}, true},
         {"copy 2025-03-14 Invoice 3.pdf new"}},
        {"TwoFoldersOneCopy",
         "{date} {first-line}",
         {folder, Destination{Destination::Folder{"/srv/Other"}}},
         {},
         {},
         {},
         {"copy 2025-03-14 Invoice.pdf new", "skip"}},
        {"IntakeWaiting",
         "{date}",
         {open, intake},
         {ok("open"), ok("intake"), Sent::waiting("intake", "x")},
         {},
         FolderState{false, {}, false},
         {"skip", waits}},
        {"IntakeTookAnEarlierPdf",
         "{date}",
         {intake},
         {ok("intake")},
         {},
         FolderState{false, {}, true},
         {keeps}},
        {"IntakeTookThisVeryPdf",
         "{date}",
         {intake},
         {ok("intake")},
         {},
         FolderState{false, {}, false},
         {"skip"}},
        {"IntakeKeepsSayingIt",
         "{date}",
         {intake},
         {ok("intake"), Sent::failed("intake", kIntakeKeepsEarlier)},
         {},
         FolderState{false, {}, false},
         {keeps}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Batch b;
        b.id = "20250314-093005";
        b.created = kCreated;
        b.dir = "/data/batches/20250314-093005";
        b.sent = r.before;
        b.pdf = r.pdf;
        // The tag expected below is this reference's first eight characters, up to the first
        // hyphen.
        b.intake_ref = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
        Profile p = Profile::make_default();
        p.name_pattern = r.pattern;
        p.destinations = r.to;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // The hooks argument is left to its default; the rows that expect "call" rely on that
        // being true.
        const Plan planned = plan(b, p, r.state, "Invoice");
        EXPECT_EQ(planned.tag, "0f1e2d3c");
        std::vector<std::string> steps;
        for (size_t i = 0; i < planned.steps.size(); ++i) {
            // A skipped destination keeps its step, so the index of a step is also the index of
            // its destination.
            EXPECT_EQ(planned.steps[i].destination, i);
            steps.push_back(said(planned.steps[i]));
        }
        EXPECT_EQ(steps, r.steps);
        // Null in the rows without a folder. With two folders the copy has to be the one in the
        // first, which the parent path shows.
        const Step* copy = planned.copy();
        if (copy) {
            EXPECT_EQ(copy->target.parent_path(), out);
        }
    }
}

// With hooks off, the intake step meets neither of plan()'s hook branches and stays a plain skip
// without a waiting record. The folder gets its copy although it stands second in the list. The
// batch has no reference, so its tag is empty.
TEST(Plan, WithoutHooksOnlyTheCopyIsMade) {
    Batch b;
    b.created = kCreated;
    Profile p = Profile::make_default();
    p.destinations = {Destination{Destination::Intake{}}, Destination{Destination::Folder{"/srv"}}};
    const Plan planned = plan(b, p, {}, "", false);
    ASSERT_EQ(planned.steps.size(), 2u);
    EXPECT_EQ(said(planned.steps[0]), "skip");
    EXPECT_EQ(planned.steps[1].does, Step::Does::Copy);
    EXPECT_TRUE(planned.waiting().empty());
    EXPECT_EQ(planned.tag, "");
}

// ---- first line ----

TEST(FirstLine, IsTheTopLineOfWordsWithALetterOrDigit) {
    // A word is given as text, left, top, width and height. The word highest on the page sets the
    // line, and others join when their vertical centre is nearer to its centre than 0.6 of its
    // height. In TopWordDecidesTheReach the centres are 50 and 85: 35 apart and under 60, so "low"
    // joins although it is only 10 high itself. In OrderedByX the word "c" lies 200 below the top
    // word and stays out.
    struct Row {
        const char* name;
        std::vector<Word> words;
        const char* line;
    };
    const Row rows[] = {
        {"NoWords", {}, ""},
        {"OrderedByX", {{"b", 300, 100, 40, 20}, {"a", 100, 104, 40, 20}, {"c", 50, 300, 40, 20}}, "a b"},
        {"PunctuationNeverStarts", {{"--", 10, 0, 40, 20}, {"Total", 10, 200, 40, 20}}, "Total"},
        {"PunctuationNeverJoins",
         {{"Sum", 10, 100, 40, 20}, {":", 60, 100, 5, 20}, {"12", 80, 100, 20, 20}},
         "Sum 12"},
        {"OnlyPunctuation", {{"...", 0, 0, 4, 4}, {"!", 0, 9, 4, 4}}, ""},
        {"NonAsciiLettersAndDigits",
         {{"\xC3\x84rger", 10, 50, 40, 20}, {"\xE4\xB8\xAD", 100, 52, 40, 20}, {"\xD9\xA3", 200, 48, 10, 20}},
         "\xC3\x84rger \xE4\xB8\xAD \xD9\xA3"},
        // Centres 6 apart with a top word 10 high: 0.6 x 10 is not less than 6.
        {"DistanceIsStrict",
         {{"top", 0, 0, 10, 10}, {"edge", 50, 6, 10, 10}, {"in", 90, 5.9f, 10, 10}},
         "top in"},
        {"EqualYKeepsListOrderThenX",
         {{"z", 30, 10, 5, 10}, {"y", 30, 10, 5, 10}, {"x", 10, 10, 5, 10}},
         "x z y"},
        {"TopWordDecidesTheReach", {{"tall", 0, 0, 10, 100}, {"low", 50, 80, 10, 10}}, "tall low"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(first_line(r.words), r.line);
    }
}

// ---- file names ----

class FileName : public BatchDir {};

// Each row gives a pattern, a profile name and a first line, and expects the finished name without
// its extension. The creation time is the same for all rows. When no usable text remains, the name
// falls back to "Scan" with date and time.
TEST_F(FileName, FollowsThePatternRules) {
    struct Row {
        const char* name;
        // A string_view with a given length lets the NulRemoved row carry a zero byte in the
        // middle; a plain literal would end there.
        std::string_view pattern;
        std::string profile;
        std::string line;
        std::string want;
    };
    const std::string letters80(80, 'x');
    // Seventy characters of two bytes each, so that cuts by character and by byte give different
    // results. CutCountsScalarValues expects 120 bytes, which is 60 characters.
    std::string e70;
    for (int i = 0; i < 70; ++i) e70 += "\xC3\xA9";
    // The cut of a first line to 60 comes before the trim: 59 letters, a blank and "bcd" become 59
    // letters and a blank, and the blank then goes. The long profile name of 140 characters ends
    // at 200 bytes, which is 100 whole characters. Placeholders are filled in turn: a profile
    // named "{first-line}" is itself replaced by the line, while one named "{date}" stays as it is
    // because the date was filled in before.
    const Row rows[] = {
        {"DateAndTime", "{date} {time}", "Documents", "", "2025-03-14 09.30.05"},
        {"EmptyFirstLineFallsBack", "{first-line}", "Documents", "", "Scan 2025-03-14 09.30.05"},
        {"EmptyPatternFallsBack", "", "Documents", "Hello", "Scan 2025-03-14 09.30.05"},
        {"TrailingHyphenIsTrimmed", "{date} - {first-line}", "Documents", "", "2025-03-14"},
        {"ColonAndSlashRemovedBlanksStay", "{first-line}", "Documents", "Invoice: 2024/05 total",
         "Invoice 202405 total"},
        {"TabLineFeedReturnAndBackslashRemoved", "{first-line}", "Documents", "Net\tTotal\nSum\rC:\\Temp",
         "NetTotalSumCTemp"},
        {"OtherControlCharactersStay", "{first-line}", "Documents",
         "A\x01"
         "B\x7F",
         "A\x01"
         "B\x7F"},
        {"LongLineCutTo60", "{first-line}", "Documents", letters80, std::string(60, 'x')},
        {"CutCountsScalarValues", "{first-line}", "Documents", e70, e70.substr(0, 120)},
        {"CutThenTrimmed", "<{first-line}>", "Documents", std::string(59, 'a') + " bcd",
         "<" + std::string(59, 'a') + ">"},
        {"UnicodeWhiteSpaceInLine", "{first-line}", "Documents",
         "Hello\xC2\xA0\xE3\x80\x80 World\xE2\x80\xA8", "Hello World"},
        {"UnicodeWhiteSpaceInPattern", "{date}\xE2\x80\x83\xE2\x80\x83{time}\xC2\x85", "Documents", "",
         "2025-03-14 09.30.05"},
        {"SlashInPatternRemoved", "{date}/{first-line}", "Documents", "Hello", "2025-03-14Hello"},
        {"SlashInProfileRemovedColonStays", "{profile} {date}", "Tax/2025: A", "", "Tax2025: A 2025-03-14"},
        {"ParentFolderInPatternStaysInside", "../escaped {date}", "Documents", "", "escaped 2025-03-14"},
        {"AbsolutePatternStaysInside", "/tmp/x-{date}", "Documents", "", "tmpx-2025-03-14"},
        {"ParentFolderInProfileStaysInside", "{profile} {date}", "../up", "", "up 2025-03-14"},
        {"SlashInProfileIsNoSubfolder", "{profile} {date}", "Tax 2024/25", "", "Tax 202425 2025-03-14"},
        {"OnlyDotsFallBack", "..", "Documents", "", "Scan 2025-03-14 09.30.05"},
        {"OnlySlashesAndDotsFallBack", "/./../", "Documents", "", "Scan 2025-03-14 09.30.05"},
        {"NulRemoved", std::string_view("a\0b", 3), "Documents", "", "ab"},
        {"LongNameCutToWholeCharacters", "{profile}", e70 + e70, "", e70 + e70.substr(0, 60)},
        {"DotsAndHyphensTrimmedAtTheEnds", "..-{first-line}-.", "Documents", "Hi", "Hi"},
        {"InnerDotsStay", "{first-line}", "Documents", "v1.2 - final", "v1.2 - final"},
        {"ProfileNameIsReplacedBeforeTheFirstLine", "{profile}", "{first-line}", "X", "X"},
        {"ProfileNameIsNotGivenADate", "{profile}", "{date}", "", "{date}"},
        {"PlaceholdersRepeat", "{time}{time}", "Documents", "", "09.30.0509.30.05"},
        {"WhiteSpaceOnlyLine", "{first-line}", "Documents", " \t -.- ", "Scan 2025-03-14 09.30.05"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        profile_.name = r.profile;
        EXPECT_EQ(file_name(r.pattern, batch_, profile_, r.line), r.want);
    }
}

// The first name has no number and the next one is "N 2". A folder called "F.pdf" blocks the name
// just as a file does. In a folder that does not exist nothing is in the way, so the plain name
// comes back.
TEST_F(FileName, UniqueCountsFromTwoPastAnythingInTheWay) {
    const fs::path dir = root_ / "out";
    fs::create_directories(dir);
    EXPECT_EQ(unique(dir, "N"), dir / "N.pdf");
    std::ofstream(dir / "N.pdf") << "x";
    std::ofstream(dir / "N 2.pdf") << "x";
    EXPECT_EQ(unique(dir, "N"), dir / "N 3.pdf");
    fs::create_directory(dir / "F.pdf");
    EXPECT_EQ(unique(dir, "F"), dir / "F 2.pdf");
    // The target does not exist, so a check that follows links would call the name free. The link
    // itself has to count as taken.
    fs::create_symlink(dir / "nowhere", dir / "L.pdf");
    EXPECT_EQ(unique(dir, "L"), dir / "L 2.pdf");
    EXPECT_EQ(unique(dir / "missing", "N"), dir / "missing" / "N.pdf");
}

// ---- making the PDF ----

class MakePdf : public BatchDir {
  protected:
    // Filled without a lock, because make_pdf reports progress only on the thread that called it,
    // also when several workers run.
    std::vector<std::pair<size_t, size_t>> progress_;
    ProgressFn progress() {
        return [this](size_t done, size_t all) { progress_.emplace_back(done, all); };
    }
};

// The only page is marked as removed, which leaves nothing to save. make_pdf returns before its
// page loop, so not even a first (0, n) is reported.
TEST_F(MakePdf, NoKeptPageIsAnErrorBeforeAnyProgress) {
    add_page(20, 20, 1, vyr_paper::Kind::Gray, true);
    auto made = make_pdf(batch_, profile_, {}, progress());
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), "There are no pages to save.");
    EXPECT_TRUE(progress_.empty());
}

// Four pages with one removed give n = 3. Progress is told before each page is taken and once more
// at the end, hence four reports from (0, 3) to (3, 3).
TEST_F(MakePdf, ReportsProgressPerKeptPageAndLeavesRemovedPagesOut) {
    add_page(30, 20, 1);
    add_page(30, 20, 1, vyr_paper::Kind::Gray, true);
    add_page(30, 20, 3, vyr_paper::Kind::Color);
    add_page(30, 20, 1, vyr_paper::Kind::Bw);
    auto made = make_pdf(batch_, profile_, {}, progress());
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(progress_, (std::vector<std::pair<size_t, size_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(made->pages, 3u);
    // The blank at the end of the search text keeps "/Type /Pages", the page tree, from being
    // counted as a page.
    EXPECT_EQ(count(made->bytes, "/Type /Page "), 3u);
    EXPECT_EQ(count(made->bytes, "/DeviceRGB"), 1u);
    EXPECT_EQ(count(made->bytes, "/BitsPerComponent 1 "), 1u);
    EXPECT_NE(made->bytes.find("/CreationDate (D:20250314093005Z)"), std::string::npos);
    EXPECT_EQ(made->bytes.find("/Title"), std::string::npos);
}

// The removed page stands first, so the unreadable pages[2] is the second kept page and the
// message says "Page 2": the numbers in errors count kept pages only.
TEST_F(MakePdf, AnUnreadablePageStopsAtItsPosition) {
    add_page(30, 20, 1, vyr_paper::Kind::Gray, true);
    add_page(30, 20, 1);
    add_page(30, 20, 1);
    add_page(30, 20, 1);
    fs::remove(batch_.pages[2].clean(batch_.dir));
    for (unsigned workers : {1u, 3u}) {
        SCOPED_TRACE(workers);
        progress_.clear();
        // Atomic because with three workers the hook runs on several threads at once.
        std::atomic<int> ocr_calls{0};
        auto made = make_pdf(
            batch_, profile_,
            [&](const vyr_paper::Image&, uint32_t) {
                ++ocr_calls;
                return std::vector<Word>{};
            },
            progress(), workers);
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error().rfind("Page 2 could not be read: ", 0), 0u) << made.error();
        EXPECT_GT(made.error().size(), std::string("Page 2 could not be read: ").size());
        // Progress for a page is told before its result is looked at, so the failing page still
        // reports (1, 3), and nothing follows it.
        EXPECT_EQ(progress_, (std::vector<std::pair<size_t, size_t>>{{0, 3}, {1, 3}}));
        // Side by side, the page after the unreadable one may have been started already.
        if (workers == 1) {
            // One worker takes the pages in order: page 1 is recognised, page 2 fails on reading
            // before the hook is reached, and page 3 is not started.
            EXPECT_EQ(ocr_calls, 1);
        }
    }
}

// Generated scanner frames of different sizes and kinds, so that the workers finish out of order.
TEST_F(MakePdf, AnyNumberOfWorkersWritesTheBytesOfOne) {
    const vyr_paper::Kind kinds[] = {vyr_paper::Kind::Color, vyr_paper::Kind::Gray, vyr_paper::Kind::Bw};
    for (uint32_t k = 0; k < 7; ++k) {
        vyr_testing::PagePlan plan;
        // Gives 60, 85, 110 and 135 dpi in turn, so the frames differ in size and take different
        // times to finish.
        plan.dpi = 60 + 25 * (k % 4);
        plan.seed = k + 1;
        plan.rgb = k % 3 == 0;
        plan.content = k == 4 ? vyr_testing::Content::Blank : vyr_testing::Content::Text;
        auto page = vyr_testing::make_page(plan).frame;
        if (!plan.rgb && page.channels != 1) page = vyr_paper::to_gray(page);
        // Every third page is colour, matching plan.rgb, and k = 5 is removed, which leaves six
        // kept pages. The reference is used only until the next turn of the loop adds another
        // page.
        PageRec& rec = add_page(page.width, page.height, page.channels, kinds[k % 3], k == 5);
        rec.turns = k % 4;
        // Replaces the flat image that add_page wrote with the generated frame. The record already
        // has the frame's width and height, since add_page was given them.
        std::ofstream(rec.clean(batch_.dir), std::ios::binary) << image_io::encode_pam(page);
    }
    // Words that depend on the page alone: the first line is that of the first page with text.
    const OcrFn ocr = [](const vyr_paper::Image& im, uint32_t) {
        // Adding up every 97th byte gives a word that follows from the pixels alone, so the same
        // page gets the same text whichever worker reads it.
        uint32_t sum = 0;
        for (size_t i = 0; i < im.data.size(); i += 97) sum += im.data[i];
        // Pages of such a width yield only punctuation and so no first line. The line may then
        // have to come from a later page, which has to be the same page for any number of workers.
        if (im.width % 3 == 0) return std::vector<Word>{{"--", 1, 1, 5, 5}};
        return std::vector<Word>{{fmt::format("w{}", sum), 2, 3, 30, 9}, {"next", 40, 3, 20, 9}};
    };
    struct Run {
        std::vector<std::pair<size_t, size_t>> progress;
        tl::expected<MadePdf, std::string> made;
    };
    auto run = [&](unsigned workers) {
        progress_.clear();
        auto made = make_pdf(batch_, profile_, ocr, progress(), workers);
        // Copies the progress along with the result, because the next run clears progress_.
        return Run{progress_, std::move(made)};
    };
    const Run one = run(1);
    ASSERT_TRUE(one.made.has_value()) << one.made.error();
    ASSERT_FALSE(one.made->first_line.empty());
    // 16 is more than the six kept pages and is cut down to six; 0 stands for as many workers as
    // there are usable cores.
    for (unsigned workers : {2u, 4u, 16u, 0u}) {
        SCOPED_TRACE(workers);
        const Run many = run(workers);
        ASSERT_TRUE(many.made.has_value()) << many.made.error();
        // Compared with EXPECT_TRUE so that a failure does not print two whole PDFs.
        EXPECT_TRUE(many.made->bytes == one.made->bytes);
        EXPECT_EQ(many.made->first_line, one.made->first_line);
        EXPECT_EQ(many.made->pages, one.made->pages);
        EXPECT_EQ(many.progress, one.progress);
    }
    // A page that fails to encode: the same sentence and progress from any number of workers.
    batch_.pages[3].kind = vyr_paper::Kind::Gray;
    // One pixel over the 65,500 that a page stored as JPEG may have. The page can be read but not
    // encoded, so it fails late in the work. The first four pages are all kept, so this is page 4
    // of the PDF.
    batch_.pages[3].height = 65501;
    std::ofstream(batch_.pages[3].clean(batch_.dir), std::ios::binary)
        << image_io::encode_pam(vyr_paper::Image(2, 65501, 1, 200));
    const Run failed = run(1);
    ASSERT_FALSE(failed.made.has_value());
    for (unsigned workers : {2u, 5u}) {
        SCOPED_TRACE(workers);
        const Run many = run(workers);
        ASSERT_FALSE(many.made.has_value());
        // Later pages may be finished when page 4 fails, but results are taken in page order, so
        // error and progress stop at the same place as with one worker.
        EXPECT_EQ(many.made.error(), failed.made.error());
        EXPECT_EQ(many.progress, failed.progress);
    }
}

// Text needs both a hook and a profile that asks for it. A hook that fails does not fail the PDF:
// the page goes in without words and the reason comes back in no_text. When the profile does not
// ask, the failing hook is not called and no reason is given.
TEST_F(MakePdf, WordsComeFromTheHookOnlyWhenTheProfileAsks) {
    add_page(40, 20, 1);
    const OcrFn ocr = [](const vyr_paper::Image&, uint32_t) {
        return std::vector<Word>{{"Hello", 1, 1, 20, 8}};
    };
    // A hook that cannot read at all: the PDF is made without words and says why.
    const OcrFn no_engine = [](const vyr_paper::Image&,
                               uint32_t) -> tl::expected<std::vector<Word>, std::string> {
        return tl::unexpected(std::string("no engine"));
    };
    struct Row {
        const char* name;
        bool profile_ocr;
        const OcrFn* hook;
        bool layer;
        const char* no_text;
    };
    for (const Row& r :
         {Row{"OcrOn", true, &ocr, true, ""}, Row{"ProfileOff", false, &ocr, false, ""},
          Row{"NoHook", true, nullptr, false, ""}, Row{"NoEngine", true, &no_engine, false, "no engine"},
          Row{"NoEngineNotAsked", false, &no_engine, false, ""}}) {
        SCOPED_TRACE(r.name);
        profile_.ocr = r.profile_ocr;
        auto made = make_pdf(batch_, profile_, r.hook ? *r.hook : OcrFn{}, {});
        ASSERT_TRUE(made.has_value()) << made.error();
        // The font name appears in the file only along with a text layer, so finding it tells
        // whether words were written.
        EXPECT_EQ(made->bytes.find("GlyphLessFont") != std::string::npos, r.layer);
        EXPECT_EQ(made->first_line, r.layer ? "Hello" : "");
        EXPECT_EQ(made->no_text, r.no_text);
    }
}

// The widths 40, 41 and 42 tell the hook which page it has. The first page yields only punctuation
// and therefore an empty line, so the second page decides and the third cannot replace it.
TEST_F(MakePdf, TheFirstPageWithALineDecidesIt) {
    add_page(40, 20, 1);
    add_page(41, 20, 1);
    add_page(42, 20, 1);
    std::atomic<int> calls{0};
    const OcrFn ocr = [&](const vyr_paper::Image& im, uint32_t) {
        ++calls;
        if (im.width == 40) return std::vector<Word>{{"***", 1, 1, 20, 8}};
        return std::vector<Word>{{im.width == 41 ? "Second" : "Third", 1, 1, 20, 8}};
    };
    auto made = make_pdf(batch_, profile_, ocr, {});
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(made->first_line, "Second");
    // Recognition does not stop once a line is found: the words of all three pages are needed for
    // the text layer.
    EXPECT_EQ(calls, 3);
}

// Recognition gets the page as shown, at its scan resolution.
TEST_F(MakePdf, PagesAreTheirFinalImagesTurned) {
    PageRec& rec = add_page(40, 20, 1);
    rec.turns = 1;
    // One kept page means one worker, and then the work runs on the calling thread, so the vector
    // needs no lock.
    std::vector<std::array<uint32_t, 3>> seen;
    const OcrFn ocr = [&](const vyr_paper::Image& im, uint32_t dpi) {
        seen.push_back({im.width, im.height, dpi});
        return std::vector<Word>{};
    };
    auto made = make_pdf(batch_, profile_, ocr, {});
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(seen, (std::vector<std::array<uint32_t, 3>>{{20, 40, 150}}));
    // The quarter turn makes the page 20 by 40 pixels. At 150 dpi that is 20 x 72 / 150 = 9.6 and
    // 40 x 72 / 150 = 19.2 points.
    EXPECT_NE(made->bytes.find("/MediaBox [0 0 9.6 19.2]"), std::string::npos);
}

TEST_F(MakePdf, TheProfilesQualityIsUsed) {
    PageRec& rec = add_page(64, 64, 3, vyr_paper::Kind::Color);
    vyr_paper::Image im(64, 64, 3);
    // A busy pattern, since a flat page would come out at nearly the same size at either quality
    // and the comparison would show nothing.
    for (size_t i = 0; i < im.data.size(); ++i) im.data[i] = uint8_t((i * 7919) % 251);
    std::ofstream(rec.clean(batch_.dir), std::ios::binary) << image_io::encode_pam(im);
    profile_.quality = 10;
    auto low = make_pdf(batch_, profile_, {}, {});
    profile_.quality = 95;
    auto high = make_pdf(batch_, profile_, {}, {});
    ASSERT_TRUE(low && high);
    // The margin of 2000 bytes asks for a clear difference, more than a few bytes by chance.
    EXPECT_LT(low->bytes.size() + 2000, high->bytes.size());
}

// The second page is one pixel longer than JPEG storage allows here, and the whole PDF is refused
// with a message naming that page. The same image marked as black and white goes through, because
// the limit is tied to how a page is stored and not to its length alone.
TEST_F(MakePdf, ALongReceiptInGrayIsAnErrorNotABrokenFile) {
    add_page(8, 20, 1);
    add_page(2, 65501, 1, vyr_paper::Kind::Gray);
    auto made = make_pdf(batch_, profile_, {}, {});
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), "Page 2 is too long to store as JPEG (65501 pixels; at most 65,500).");
    batch_.pages[1].kind = vyr_paper::Kind::Bw;
    EXPECT_TRUE(make_pdf(batch_, profile_, {}, {}).has_value());
}

// ---- delivery ----

// The batch's PDF, its writer killed at any moment, is the old one or the new one, never a part.
TEST(ScanPdf, KilledWriterLeavesTheOldFileOrTheNewOneWhole) {
    // The path is relative to the data folder and has to match the batch folder that the writer
    // below builds from b.id; otherwise a different file would be watched.
    vyr_core_test::expect_whole_after_kills("batches/2025-03-14-093005/scan.pdf", [](const fs::path& data,
                                                                                     bool second) {
        Batch b;
        b.id = "2025-03-14-093005";
        b.profile = "documents";
        b.dir = data / "batches" / b.id;
        fs::create_directories(b.dir);
        Profile p = Profile::make_default();
        p.destinations.clear();
        // The two versions differ in both letter and length, so a file cut short or mixed from
        // both equals neither.
        const std::string bytes = "%PDF-" + (second ? std::string(600000, 'b') : std::string(400000, 'a'));
        (void)deliver(b, p, bytes, "", {});
    });
}

// What the hook was given in one call. sent_before is the number of records in the batch it was
// handed, which shows whether outcomes of the running save were already among them.
struct Call {
    std::string kind;
    fs::path path;
    size_t sent_before;
};

class Deliver : public BatchDir {
  protected:
    // Runs the base set-up first, which makes the batch folder and clears the destinations. The
    // umask is fixed because the test of permissions expects 0644. out_ is only named here and not
    // created, so most folder tests also show that delivery makes a missing folder.
    void SetUp() override {
        BatchDir::SetUp();
        ::umask(022);
        profile_.name_pattern = "{date} {first-line}";
        out_ = root_ / "Scans";
    }

    DeliverFn hook() {
        // Notes the call before answering, so calls_ also holds the calls that give no record when
        // answer_ is false.
        return [this](const Destination& d, const fs::path& p, const Batch& b) -> std::optional<Sent> {
            calls_.push_back({std::string(d.kind_name()), p, b.sent.size()});
            if (answer_) return Sent::delivered(d.kind_name(), "done");
            return std::nullopt;
        };
    }

    // Starts with an empty call list, so calls_ describes the last save alone. A test that wants
    // the next save to know of this one passes the result to keep() in between.
    tl::expected<Delivery, std::string> save(std::string_view bytes = "%PDF-1") {
        calls_.clear();
        return deliver(batch_, profile_, bytes, "Invoice", hook());
    }

    // What the caller does with a delivery.
    void keep(const Delivery& d) {
        batch_.sent.insert(batch_.sent.end(), d.sent.begin(), d.sent.end());
        batch_.pdf = d.pdf;
    }

    std::vector<Call> calls_;
    bool answer_ = true;
    fs::path out_;
};

// Without a folder destination the hook gets a readable file name, while the delivery itself names
// scan.pdf as the batch's PDF. The removed page does not count, so pages is 1.
TEST_F(Deliver, WithoutAFolderTheHookGetsANamedCopyInTheBatchFolder) {
    profile_.destinations = {Destination{Destination::Open{}}};
    add_page(8, 8, 1);
    add_page(8, 8, 1, vyr_paper::Kind::Gray, true);
    auto d = save("%PDF-bytes");
    ASSERT_TRUE(d.has_value()) << d.error();
    const fs::path scan = batch_.dir / "scan.pdf";
    const fs::path named = batch_.dir / "2025-03-14 Invoice.pdf";
    EXPECT_EQ(read_all(scan), "%PDF-bytes");
    EXPECT_EQ(read_all(named), "%PDF-bytes");
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].kind, "open");
    EXPECT_EQ(calls_[0].path, named);
    EXPECT_EQ(d->pdf, scan);
    ASSERT_EQ(d->sent.size(), 1u);
    EXPECT_EQ(d->sent[0].to, "open");
    EXPECT_EQ(d->first_line, "Invoice");
    EXPECT_EQ(d->pages, 1u);
}

// The named copy may be what an application still reads, or a link someone planted: it is
// replaced whole, never written into.
TEST_F(Deliver, TheNamedCopyIsReplacedWholeNeverWrittenThrough) {
    profile_.destinations = {Destination{Destination::Open{}}};
    const fs::path named = batch_.dir / "2025-03-14 Invoice.pdf";
    const fs::path other = root_ / "other.pdf";
    struct Row {
        const char* name;
        bool link;  // a link to `other` at the name; else `other` is a second name of the old copy
    };
    for (const Row& r : {Row{"a link to another file", true}, Row{"a copy an application reads", false}}) {
        SCOPED_TRACE(r.name);
        fs::remove(named);
        fs::remove(other);
        std::ofstream(other) << "%PDF-old";
        // Both cases would change `other` if the old file were opened and written: through the
        // link, or because a hard link shares the same content. Only putting a new file at the
        // name leaves `other` with its old bytes.
        if (r.link)
            fs::create_symlink(other, named);
        else
            fs::create_hard_link(other, named);
        auto d = save("%PDF-new");
        ASSERT_TRUE(d.has_value()) << d.error();
        ASSERT_EQ(calls_.size(), 1u);
        EXPECT_EQ(calls_[0].path, named);
        // symlink_status does not follow links, so this fails if the link is still there, even one
        // that leads to a regular file.
        EXPECT_EQ(fs::symlink_status(named).type(), fs::file_type::regular);
        EXPECT_EQ(read_all(named), "%PDF-new");
        EXPECT_EQ(read_all(other), "%PDF-old");
        EXPECT_THAT(vyr_testing::temporaries_in(batch_.dir), ::testing::IsEmpty());
    }
}

TEST_F(Deliver, ThePdfFilesGetDefaultPermissions) {
    profile_.destinations = {Destination{Destination::Folder{out_}}};
    auto d = save();
    ASSERT_TRUE(d.has_value()) << d.error();
    for (const fs::path& p : {batch_.dir / "scan.pdf", d->pdf}) {
        SCOPED_TRACE(p.string());
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        // 0644 is 0666 less the umask 022 set in SetUp. Both scan.pdf and the copy in the folder
        // have to come out readable for other users.
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
}

// Three spellings of one folder have to be seen as the same place, or the second save would not
// know its own copy and would make "Invoice 2". normal() works on the text, so the "x" in the
// DotDot row need not exist.
TEST_F(Deliver, TheFolderCopyIsRenewedInPlaceOnLaterSaves) {
    struct Row {
        const char* name;
        fs::path typed;
    };
    for (const Row& r :
         {Row{"Plain", root_ / "Scans"}, Row{"TrailingSlash", fs::path((root_ / "Scans").string() + "/")},
          Row{"DotDot", root_ / "x" / ".." / "Scans" / "."}}) {
        SCOPED_TRACE(r.name);
        // Clears records, path and folder so that each spelling starts with a first save.
        batch_.sent.clear();
        batch_.pdf.reset();
        fs::remove_all(out_);
        profile_.destinations = {Destination{Destination::Folder{r.typed}}};
        auto first = save("one");
        ASSERT_TRUE(first.has_value()) << first.error();
        ASSERT_EQ(first->sent.size(), 1u);
        EXPECT_TRUE(first->sent[0].ok) << first->sent[0].detail;
        EXPECT_EQ(first->sent[0].detail, first->pdf.string());
        // Without this the second save would find a file that its record does not name and would
        // take it for someone else's.
        keep(*first);
        auto second = save("two");
        ASSERT_TRUE(second.has_value()) << second.error();
        ASSERT_EQ(second->sent.size(), 1u);
        // The word "Updated" sets a renewed copy apart from a new one, whose detail is the bare
        // path.
        EXPECT_EQ(second->sent[0].detail, "Updated " + first->pdf.string());
        EXPECT_EQ(second->pdf, first->pdf);
        EXPECT_EQ(read_all(first->pdf), "two");
        EXPECT_FALSE(fs::exists(out_ / "2025-03-14 Invoice 2.pdf"));
        EXPECT_FALSE(fs::exists(out_ / "2025-03-14 Invoice.pdf.part"));
        EXPECT_FALSE(fs::exists(batch_.dir / "2025-03-14 Invoice.pdf"));
    }
}

// Three saves in a row, each for another reason without a copy to renew: the name belongs to
// another file, the profile's folder changed, and the copy was deleted. In none of them is a file
// of someone else or an earlier copy touched.
TEST_F(Deliver, AnotherFolderOrADeletedCopyGetsAFreshUniqueName) {
    profile_.destinations = {Destination{Destination::Folder{out_}}};
    fs::create_directories(out_);
    std::ofstream(out_ / "2025-03-14 Invoice.pdf") << "someone else's";
    auto first = save("one");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->pdf, out_ / "2025-03-14 Invoice 2.pdf");
    EXPECT_EQ(read_all(out_ / "2025-03-14 Invoice.pdf"), "someone else's");
    keep(*first);

    const fs::path other = root_ / "Other";
    profile_.destinations = {Destination{Destination::Folder{other}}};
    auto moved = save("two");
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->pdf, other / "2025-03-14 Invoice.pdf");
    EXPECT_EQ(moved->sent.at(0).detail, (other / "2025-03-14 Invoice.pdf").string());
    // The copy in the former folder stays with its old content; a save neither moves nor updates
    // it.
    EXPECT_EQ(read_all(out_ / "2025-03-14 Invoice 2.pdf"), "one");
    keep(*moved);

    fs::remove(other / "2025-03-14 Invoice.pdf");
    auto again = save("three");
    ASSERT_TRUE(again.has_value());
    // The bare path, without "Updated", shows that a deleted copy is made anew under the name that
    // is free again.
    EXPECT_EQ(again->sent.at(0).detail, (other / "2025-03-14 Invoice.pdf").string());
}

TEST_F(Deliver, OnlyTheFirstFolderDestinationGetsTheCopy) {
    const fs::path second = root_ / "Second";
    profile_.destinations = {Destination{Destination::Folder{out_}}, Destination{Destination::Folder{second}},
                             Destination{Destination::Devonthink{}}};
    auto d = save();
    ASSERT_TRUE(d.has_value());
    // Three destinations give two records, because the skipped second folder leaves none.
    ASSERT_EQ(d->sent.size(), 2u);
    EXPECT_EQ(d->sent[0].to, "folder");
    EXPECT_EQ(d->sent[1].to, "devonthink");
    EXPECT_FALSE(fs::exists(second));
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].path, out_ / "2025-03-14 Invoice.pdf");
    // With a copy in the folder, the hook is pointed there, and no second named copy is made in
    // the batch folder.
    EXPECT_FALSE(fs::exists(batch_.dir / "2025-03-14 Invoice.pdf"));
}

// A regular file stands where a parent folder would have to be, so the folder cannot be created.
// The failure becomes a record that starts with the folder's path, and delivery goes on: the
// batch's PDF is then scan.pdf, and the next hook gets the named copy in the batch folder.
TEST_F(Deliver, AFailedFolderIsRecordedAndTheOtherDestinationsStillRun) {
    std::ofstream(root_ / "blocker") << "a file";
    const fs::path folder = root_ / "blocker" / "Scans";
    profile_.destinations = {Destination{Destination::Folder{folder}}, Destination{Destination::Intake{}}};
    auto d = save("pdf");
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->sent.size(), 2u);
    EXPECT_FALSE(d->sent[0].ok);
    // A failed folder copy is final for this save and not something waiting to be sent later.
    EXPECT_FALSE(d->sent[0].pending);
    EXPECT_EQ(d->sent[0].to, "folder");
    EXPECT_EQ(d->sent[0].detail.rfind(folder.string() + ": ", 0), 0u) << d->sent[0].detail;
    EXPECT_GT(d->sent[0].detail.size(), folder.string().size() + 2);
    EXPECT_EQ(d->pdf, batch_.dir / "scan.pdf");
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].path, batch_.dir / "2025-03-14 Invoice.pdf");
    EXPECT_EQ(read_all(calls_[0].path), "pdf");
}

// A copy whose write fails leaves no part file in the user's folder.
TEST_F(Deliver, AFailedFolderCopyLeavesNoPartFile) {
    profile_.destinations = {Destination{Destination::Folder{out_}}};
    vyr_scan_core::files::fail_writes_of("2025-03-14 Invoice.pdf", ENOSPC);
    auto written = save("pdf");
    // The setting holds for the whole process and is taken back before the first assertion, so
    // that a failing check cannot leave it on for later tests.
    vyr_scan_core::files::fail_writes_of({}, 0);
    ASSERT_TRUE(written.has_value());
    EXPECT_FALSE(written->sent.at(0).ok);
    EXPECT_NE(written->sent.at(0).detail.find("No space left on device"), std::string::npos);
    EXPECT_THAT(vyr_testing::temporaries_in(out_), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(out_ / "2025-03-14 Invoice.pdf"));
    EXPECT_THAT(vyr_testing::temporaries_in(batch_.dir), ::testing::IsEmpty());
}

// Slashes and leading dots in a pattern or profile name must not lead out of the folder or make a
// subfolder. They are dropped from the name, so "../escaped {date}" gives "escaped 2025-03-14.pdf"
// in the folder itself.
TEST_F(Deliver, TheCopyLiesDirectlyInTheFolderWhateverThePatternOrProfileName) {
    struct Row {
        const char* name;
        const char* pattern;
        const char* profile;
        const char* file;
    };
    const Row rows[] = {
        {"ParentFolderInPattern", "../escaped {date}", "Documents", "escaped 2025-03-14.pdf"},
        {"AbsolutePattern", "/tmp/x-{date}", "Documents", "tmpx-2025-03-14.pdf"},
        {"ParentFolderAsProfile", "{profile} {date}", "../up", "up 2025-03-14.pdf"},
        {"SlashInProfile", "{profile} {date}", "Tax 2024/25", "Tax 202425 2025-03-14.pdf"},
        {"SubfolderInPattern", "sub/{date}", "Documents", "sub2025-03-14.pdf"},
    };
    profile_.destinations = {Destination{Destination::Folder{out_}}, Destination{Destination::Open{}}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Forgets the copy of the row before; a copy still known as ours would be renewed under
        // its old name, and the new pattern would not show.
        batch_.pdf.reset();
        profile_.name_pattern = r.pattern;
        profile_.name = r.profile;
        auto d = save("pdf");
        ASSERT_TRUE(d.has_value());
        ASSERT_EQ(d->sent.size(), 2u);
        EXPECT_TRUE(d->sent[0].ok) << d->sent[0].detail;
        EXPECT_EQ(d->pdf, out_ / r.file);
        EXPECT_EQ(read_all(out_ / r.file), "pdf");
    }
    // Nothing beside the folder or in a folder of its own.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(root_)) beside.push_back(e.path().filename().string());
    std::sort(beside.begin(), beside.end());
    // A name that had climbed out of the folder would show up here as a third entry.
    EXPECT_EQ(beside, (std::vector<std::string>{"Scans", "batches"}));
    for (const auto& e : fs::directory_iterator(out_)) EXPECT_TRUE(e.is_regular_file()) << e.path();
}

TEST_F(Deliver, WhenTheNamedCopyCannotBeMadeTheHooksGetScanPdf) {
    profile_.destinations = {Destination{Destination::Open{}}};
    struct Row {
        const char* name;
        std::string pattern;
        bool in_the_way;  // a folder where the copy would go, as a stale leftover
    };
    for (const Row& r : {Row{"FolderInTheWay", "Invoice", true}}) {
        SCOPED_TRACE(r.name);
        profile_.name_pattern = r.pattern;
        // A folder with something in it cannot be replaced by a file, so the named copy is bound
        // to fail.
        if (r.in_the_way) fs::create_directories(batch_.dir / (r.pattern + ".pdf") / "x");
        auto d = save("pdf");
        ASSERT_TRUE(d.has_value()) << d.error();
        ASSERT_EQ(calls_.size(), 1u);
        // A missing named copy is no reason to skip the destination: the hook gets scan.pdf, which
        // holds the same bytes under a plainer name.
        EXPECT_EQ(calls_[0].path, batch_.dir / "scan.pdf");
        EXPECT_EQ(read_all(calls_[0].path), "pdf");
    }
}

TEST_F(Deliver, ANameThatIsScanPdfItselfIsNotCopiedOntoItself) {
    // Makes the named copy's path the same as scan.pdf. The full content read back below shows
    // that the file was not emptied by copying it onto itself.
    profile_.name_pattern = "scan";
    profile_.destinations = {Destination{Destination::Open{}}};
    auto d = save("the whole pdf");
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].path, batch_.dir / "scan.pdf");
    EXPECT_EQ(read_all(batch_.dir / "scan.pdf"), "the whole pdf");
}

// scan.pdf is replaced by a new file, so a hard link to the old one is a copy like any other.
TEST_F(Deliver, AHardLinkToTheOldScanPdfGetsTheNewContent) {
    profile_.name_pattern = "Other";
    profile_.destinations = {Destination{Destination::Open{}}};
    ASSERT_TRUE(save("old").has_value());
    // The first save made its own "Other.pdf", which has to go before the hard link can take that
    // name.
    fs::remove(batch_.dir / "Other.pdf");
    fs::create_hard_link(batch_.dir / "scan.pdf", batch_.dir / "Other.pdf");
    auto d = save("the whole pdf");
    ASSERT_TRUE(d.has_value());
    // scan.pdf is replaced whole, which parts it from the link: the copy then is safe.
    EXPECT_EQ(calls_.at(0).path, batch_.dir / "Other.pdf");
    EXPECT_EQ(read_all(calls_.at(0).path), "the whole pdf");
    EXPECT_EQ(read_all(batch_.dir / "scan.pdf"), "the whole pdf");
    EXPECT_EQ(read_all(batch_.dir / "Other.pdf"), "the whole pdf");
}

// With the batch folder gone, scan.pdf is the first write to fail, and the delivery ends there. No
// hook has been called and the user's folder has not been created.
TEST_F(Deliver, ScanPdfThatCannotBeWrittenFailsTheDelivery) {
    profile_.destinations = {Destination{Destination::Folder{out_}}, Destination{Destination::Open{}}};
    fs::remove_all(batch_.dir);
    auto d = save();
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), "Could not write the PDF: No such file or directory");
    EXPECT_TRUE(calls_.empty());
    EXPECT_FALSE(fs::exists(out_));
}

// With nothing to deliver to, the save still succeeds: there are no records, and the PDF stays in
// the batch folder.
TEST_F(Deliver, NoDestinationsGiveNoRecords) {
    auto d = save();
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(d->sent.empty());
    EXPECT_EQ(d->pdf, batch_.dir / "scan.pdf");
    // The named copy is made even when no hook will be called.
    EXPECT_TRUE(fs::exists(batch_.dir / "2025-03-14 Invoice.pdf"));
}

// An empty answer means the hook has nothing to report. Both hooks are called, yet the delivery
// has no records.
TEST_F(Deliver, AHookThatAnswersNothingAddsNoRecord) {
    answer_ = false;
    profile_.destinations = {Destination{Destination::Open{}}, Destination{Destination::Intake{}}};
    auto d = save();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(calls_.size(), 2u);
    EXPECT_TRUE(d->sent.empty());
}

// Earlier records are matched by kind and not by destination, so one opened file stops both Open
// entries, the one with a program too. A failure alone does not stop a repeat. After a success,
// only a pending newest record brings a repeat, except for DEVONthink, which is called on each
// save.
TEST_F(Deliver, EarlierOutcomesDecideWhichHooksAreCalledAgain) {
    struct Row {
        const char* name;
        std::vector<Sent> before;
        std::vector<std::string> called;
    };
    auto ok = [](const char* k) { return Sent::delivered(k, "x"); };
    auto failed = [](const char* k) { return Sent::failed(k, "x"); };
    auto waiting = [](const char* k) { return Sent::waiting(k, "x"); };
    // The kinds of the four destinations below in their order, for the rows in which nothing is
    // held back.
    const std::vector<std::string> all{"open", "devonthink", "intake", "open"};
    const Row rows[] = {
        {"NothingBefore", {}, all},
        {"OnlyFailuresBefore", {failed("open"), failed("intake")}, all},
        {"OpenedBeforeIsNotOpenedAgain", {ok("open")}, {"devonthink", "intake"}},
        {"DevonthinkIsAlwaysCalled", {ok("open"), ok("devonthink"), ok("intake")}, {"devonthink"}},
        {"WaitingIntakeIsCalledAgain",
         {ok("open"), ok("intake"), waiting("intake")},
         {"devonthink", "intake"}},
        {"FailedIntakeAfterAnEarlierSuccessIsSkipped",
         {ok("intake"), failed("intake")},
         {"open", "devonthink", "open"}},
        {"AFolderSuccessDoesNotStopTheOthers", {ok("folder")}, all},
        {"OpenFailedLastAfterSuccessIsSkipped", {ok("open"), failed("open")}, {"devonthink", "intake"}},
    };
    profile_.destinations = {Destination{Destination::Open{}}, Destination{Destination::Devonthink{}},
                             Destination{Destination::Intake{}},
                             Destination{Destination::Open{"/usr/bin/x"}}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        batch_.sent = r.before;
        auto d = save();
        ASSERT_TRUE(d.has_value());
        std::vector<std::string> called;
        for (const auto& c : calls_) {
            called.push_back(c.kind);
            // The hook is handed the batch as it was before the save, so the count does not grow
            // from one call to the next.
            EXPECT_EQ(c.sent_before, r.before.size());
        }
        EXPECT_EQ(called, r.called);
        // Each row saves the same bytes, so a skipped intake step has no changed scan to report,
        // and there are as many records as calls.
        EXPECT_EQ(d->sent.size(), r.called.size());
    }
}

// ---- a delivery recorded as it goes ----

class Recorded : public Deliver {
  protected:
    // The batch is saved here because a recorded delivery updates the record on disk step by step,
    // and that record has to exist. The three destinations give one step of each sort: a copy, a
    // plain call and a call with a waiting record.
    void SetUp() override {
        Deliver::SetUp();
        add_page(8, 8, 1);
        ASSERT_TRUE(batch_.save());
        profile_.destinations = {Destination{Destination::Folder{out_}}, Destination{Destination::Open{}},
                                 Destination{Destination::Intake{}}};
    }
    // Reads the record from disk each time, so a test sees what another process would find at that
    // moment and not what batch_ holds in memory.
    Batch stored() const { return *Batch::load(batch_.dir); }
    tl::expected<Delivery, std::string> save_recorded(const DeliverFn& hook) {
        return deliver_recorded(batch_, profile_, "%PDF-1", "Invoice", hook);
    }
};

TEST_F(Recorded, TheCopyAndTheWaitingUploadAreStoredBeforeEachDestinationAndEachRecordAsItEnds) {
    std::vector<std::pair<std::string, Batch>> seen;
    // Loads the record from inside the hook, which shows what would be left if the process ended
    // during this call.
    auto hook = [&](const Destination& d, const fs::path&, const Batch&) -> std::optional<Sent> {
        seen.emplace_back(std::string(d.kind_name()), stored());
        return Sent::delivered(d.kind_name(), "done");
    };
    auto d = save_recorded(hook);
    ASSERT_TRUE(d.has_value()) << d.error();
    const fs::path copy = out_ / "2025-03-14 Invoice.pdf";
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& [kind, at] : seen) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(at.pdf, copy);
        EXPECT_TRUE(at.intake_ref);
        ASSERT_FALSE(at.sent.empty());
        const Sent& last = at.sent.back();
        // The waiting upload is stored first, then "folder" is added, then "open". The newest
        // record is therefore "folder" while open runs and "open" while intake runs, with the
        // waiting one still at the front.
        EXPECT_EQ(last.to, kind == "open" ? "folder" : "open");
        const auto waits = std::count_if(at.sent.begin(), at.sent.end(),
                                         [](const Sent& s) { return s.to == "intake" && s.pending; });
        EXPECT_EQ(waits, 1);
    }
    std::vector<std::string> kinds;
    for (const auto& s : stored().sent) {
        kinds.push_back(s.to);
        EXPECT_TRUE(s.ok);
    }
    // When the upload ends, its waiting record is taken out and the outcome goes to the end, so
    // the kinds stand in the order in which the steps finished.
    EXPECT_EQ(kinds, (std::vector<std::string>{"folder", "open", "intake"}));
    EXPECT_EQ(stored().pdf, copy);
    // The caller's batch is replaced by the last stored record, so memory and disk agree after the
    // save.
    EXPECT_EQ(batch_, stored());
}

TEST_F(Recorded, WhatIsStoredWhenADestinationSaysNothingOrScanPdfCannotBeWritten) {
    auto silent = [](const Destination&, const fs::path&, const Batch&) { return std::optional<Sent>(); };
    auto d = save_recorded(silent);
    ASSERT_TRUE(d.has_value());
    // The waiting record for intake is removed even though the hook gave no outcome; only the
    // folder's record remains.
    ASSERT_EQ(stored().sent.size(), 1u);
    EXPECT_EQ(stored().sent[0].to, "folder");

    const Batch before = stored();
    files::fail_writes_of("scan.pdf", ENOSPC);
    auto full = save_recorded(silent);
    files::fail_writes_of("", 0);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), "Could not write the PDF: No space left on device");
    // The plan is stored only after scan.pdf has been written, so a save that fails on that file
    // leaves the record as it was.
    EXPECT_EQ(stored(), before);
}

// Two batches whose copies get one name, each stopped after its plan while the other runs to the
// end: two files, two records, each naming its own, and later saves update only their own.
TEST_F(Recorded, TwoSavesOfOneNameClaimTwoFilesWhicheverGoesFirst) {
    profile_.name_pattern = "Invoice";
    profile_.destinations = {Destination{Destination::Folder{out_}}};
    // A copy of the first batch with its own id and folder; the same pattern leads both to the
    // name "Invoice.pdf".
    Batch other = batch_;
    other.id = "20250314-093005-2";
    other.dir = root_ / "batches" / other.id;
    fs::create_directories(other.dir);
    ASSERT_TRUE(other.save());
    for (bool first_waits : {true, false}) {
        SCOPED_TRACE(first_waits ? "the first planned waits" : "the second planned waits");
        // Also takes away the copies recorded in the round before, so both batches plan a new copy
        // and not an update.
        fs::remove_all(out_);
        Batch a = *Batch::load(batch_.dir), b = *Batch::load(other.dir);
        // deliver_recorded would give the reference before planning. Here the two halves are
        // called separately, so the test has to do it, and the two batches get different tags for
        // their part files.
        a.intake_ref = batch::new_intake_ref();
        b.intake_ref = batch::new_intake_ref();
        const Plan plan_a = plan(a, profile_, look(a, profile_, "", "%PDF-a"), "", false);
        // Both plans are made before either is carried out, so both find the folder empty and aim
        // at the same name.
        const Plan plan_b = plan(b, profile_, look(b, profile_, "", "%PDF-b"), "", false);
        ASSERT_EQ(plan_a.copy()->target, out_ / "Invoice.pdf");
        ASSERT_EQ(plan_b.copy()->target, out_ / "Invoice.pdf");
        auto run_a = [&] { return carry_out_recorded(a, plan_a, profile_, "%PDF-a", "", {}); };
        auto run_b = [&] { return carry_out_recorded(b, plan_b, profile_, "%PDF-b", "", {}); };
        auto first = first_waits ? run_b() : run_a();
        auto second = first_waits ? run_a() : run_b();
        ASSERT_TRUE(first.has_value()) << first.error();
        ASSERT_TRUE(second.has_value()) << second.error();
        EXPECT_EQ(first->pdf, out_ / "Invoice.pdf");
        // The name in a plan is only a first choice. Whichever save comes second finds it taken
        // when its copy lands, goes on to "Invoice 2.pdf", and has to record that name.
        EXPECT_EQ(second->pdf, out_ / "Invoice 2.pdf");
        EXPECT_EQ(second->sent.at(0).detail, (out_ / "Invoice 2.pdf").string());
        for (const auto& [rec, bytes] : {std::pair<Batch*, const char*>{&a, "%PDF-a"}, {&b, "%PDF-b"}}) {
            const Batch now = *Batch::load(rec->dir);
            ASSERT_TRUE(now.pdf);
            EXPECT_EQ(read_all(*now.pdf), bytes);
        }
        EXPECT_THAT(vyr_testing::temporaries_in(out_), ::testing::IsEmpty());

        // Saved again with other pages: each rewrites its own file and nothing else.
        auto again_a = deliver_recorded(a, profile_, "%PDF-a2", "", {});
        auto again_b = deliver_recorded(b, profile_, "%PDF-b2", "", {});
        ASSERT_TRUE(again_a && again_b);
        EXPECT_EQ(again_a->sent.at(0).detail, "Updated " + a.pdf->string());
        EXPECT_EQ(again_b->sent.at(0).detail, "Updated " + b.pdf->string());
        EXPECT_EQ(read_all(*a.pdf), "%PDF-a2");
        EXPECT_EQ(read_all(*b.pdf), "%PDF-b2");
        std::vector<fs::path> in_folder;
        for (const auto& e : fs::directory_iterator(out_)) in_folder.push_back(e.path());
        // Exactly the two files from before: neither later save made a third or wrote over the
        // other's.
        EXPECT_EQ(in_folder.size(), 2u);
    }
}

// A link planted in a folder others can write is never written through, and neither is a copy
// that stopped being ours.
TEST_F(Recorded, NoFileIsWrittenThroughALinkInTheFolder) {
    struct Row {
        const char* name;
        std::string link;  // in the folder, to the victim
        bool recorded;     // the batch's record names the link as its copy
    };
    // A fixed reference makes the tag known in advance, so one row can place its link exactly at
    // the part name this batch will use.
    batch_.intake_ref = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
    const std::string target = "2025-03-14 Invoice.pdf";
    const Row rows[] = {
        {"AtTheUsualPartName", target + ".part", false},
        {"AtThisBatchsPartName", files::part_name(target, "0f1e2d3c"), false},
        {"AtTheTargetName", target, false},
        {"InPlaceOfTheRecordedCopy", "Mine.pdf", true},
        {"FolderInPlaceOfTheRecordedCopy", "", true},
    };
    profile_.destinations = {Destination{Destination::Folder{out_}}};
    const fs::path victim = root_ / "victim.txt";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove_all(out_);
        fs::create_directories(out_);
        std::ofstream(victim) << "%PDF-1";  // the bytes of the last save, too
        // scan.pdf and the victim hold the same bytes. Comparing content alone would therefore
        // accept the link as the batch's last copy; it is turned down because it is not a regular
        // file.
        std::ofstream(batch_.dir / "scan.pdf") << "%PDF-1";
        const fs::path planted = out_ / (r.link.empty() ? "Mine.pdf" : r.link);
        // An empty link name marks the row in which a folder, not a link, stands at the recorded
        // path. It has something inside, so it cannot simply be replaced.
        if (r.link.empty())
            fs::create_directories(planted / "inside");
        else
            fs::create_symlink(victim, planted);
        batch_.sent.clear();
        batch_.pdf.reset();
        if (r.recorded) {
            batch_.pdf = planted;
            batch_.sent = {Sent::delivered("folder", planted.string())};
        }
        ASSERT_TRUE(batch_.save());
        auto d = deliver_recorded(batch_, profile_, "%PDF-new", "Invoice", {});
        ASSERT_TRUE(d.has_value()) << d.error();
        EXPECT_EQ(read_all(victim), "%PDF-1");
        // Left as it was, or removed as a part file of this batch's name; never made a file.
        const auto kind = fs::symlink_status(planted).type();
        // A link at this batch's own part name is removed by the sweep before the save, and the
        // other links stay. Either way only the link is affected, not the file it leads to.
        if (!r.link.empty()) {
            EXPECT_TRUE(kind == fs::file_type::symlink || kind == fs::file_type::not_found);
        }
        EXPECT_TRUE(d->sent.at(0).ok) << d->sent.at(0).detail;
        EXPECT_EQ(d->sent.at(0).detail, d->pdf.string()) << "a new copy, not an update";
        // The copy goes to another name in each row, also where the record named the planted path
        // as its own.
        EXPECT_NE(d->pdf, planted);
        EXPECT_FALSE(fs::is_symlink(d->pdf));
        EXPECT_EQ(read_all(d->pdf), "%PDF-new");
        EXPECT_EQ(Batch::load(batch_.dir)->pdf, d->pdf);
    }
}

// A save killed at any step of putting its copy in place, on a folder with an exclusive rename and
// on one without it or links (vfat, exfat): the next save finds the copy it left, or what it
// left of it, and the folder ends with one copy under the first name, in the profile's folder
// even when that changed meanwhile.
TEST_F(Recorded, ASaveKilledWhileItsCopyLandsLeavesOneCopyForTheNextSave) {
    struct Row {
        const char* step;  // killed there: "named" while the part file is written, the claim stored
        bool plain;        // the folder has no exclusive rename and no hard links
        bool moves;        // the profile's folder changes before the next save
    };
    const Row rows[] = {
        {"named", false, false}, {"staged", false, false}, {"moved", false, false}, {"named", true, false},
        {"staged", true, false}, {"claimed", true, false}, {"moved", true, false},  {"named", false, true},
        {"staged", false, true}, {"claimed", true, true},  {"moved", true, true},
    };
    profile_.name_pattern = "Invoice";
    const fs::path elsewhere = root_ / "Elsewhere";
    // Names are sorted because a folder lists its entries in no fixed order. A folder that does
    // not exist gives an empty list.
    auto contents = [](const fs::path& folder) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(fmt::format("{}{}{}", r.step, r.plain ? ", no exclusive rename" : "",
                                 r.moves ? ", then another folder" : ""));
        // Rows share one batch, so both folders and the fields that a save fills in are put back
        // and stored before each row.
        fs::remove_all(out_);
        fs::remove_all(elsewhere);
        profile_.destinations = {Destination{Destination::Folder{out_}}};
        batch_.sent.clear();
        batch_.pdf.reset();
        batch_.claim.reset();
        batch_.intake_ref.reset();
        ASSERT_TRUE(batch_.save());
        // Set before the fork so that the child inherits it; the parent's next save then works on
        // the same kind of folder.
        files::without_exclusive_moves(r.plain);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto die = [] { ::raise(SIGKILL); };
            // The hook that kills is installed in the child only, so the parent's later saves run
            // through. "named" has no step of its own to hook and is reached through the write of
            // the part file.
            if (std::string_view(r.step) == "named")
                files::on_write_of("Invoice.pdf", die);
            else
                files::on_step(r.step, die);
            (void)deliver_recorded(batch_, profile_, "%PDF-first", "", {});
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A save that is not stopped ends the child with exit code 3 and not by a signal, so a
        // step name that is never reached fails here and does not pass unnoticed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the save ran to its end";
        if (r.moves) profile_.destinations = {Destination{Destination::Folder{elsewhere}}};
        // What the child changed in memory is gone with it. The next save starts from the stored
        // record, which holds the claim.
        batch_ = stored();
        auto d = deliver_recorded(batch_, profile_, "%PDF-second", "", {});
        // Taken back before the assertions, so that a failing row does not leave the setting on
        // for other tests.
        files::without_exclusive_moves(false);
        ASSERT_TRUE(d.has_value()) << d.error();
        const fs::path folder = r.moves ? elsewhere : out_;
        // The first name and not "Invoice 2.pdf": a copy the killed save finished is taken over
        // through its claim, and an unfinished one is swept away first.
        EXPECT_EQ(d->pdf, folder / "Invoice.pdf");
        EXPECT_EQ(contents(folder), std::vector<std::string>{"Invoice.pdf"});
        EXPECT_EQ(read_all(folder / "Invoice.pdf"), "%PDF-second");
        EXPECT_EQ(stored().pdf, folder / "Invoice.pdf");
        // The claim is cleared in the same update that records the finished copy, so it does not
        // outlive the save.
        EXPECT_EQ(stored().claim, std::nullopt);
        if (r.moves) {
            // A whole copy the killed save put there may stay; nothing half-made does.
            const auto left = contents(out_);
            EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"Invoice.pdf"});
            if (!left.empty()) {
                EXPECT_EQ(read_all(out_ / "Invoice.pdf"), "%PDF-first");
            }
        }
        // And the save after it goes on updating that copy.
        auto again = deliver_recorded(batch_, profile_, "%PDF-third", "", {});
        ASSERT_TRUE(again.has_value()) << again.error();
        // The record is sound again: the third save knows the copy as its own, although the first
        // save was killed.
        EXPECT_EQ(again->sent.at(0).detail, "Updated " + (folder / "Invoice.pdf").string());
        EXPECT_EQ(contents(folder), std::vector<std::string>{"Invoice.pdf"});
    }
}

// What older saves stored, without a claim, still reads and is kept.
TEST_F(Recorded, ARecordWithoutAClaimReadsAsNone) {
    // Written by hand because save() would put in the field that has to be missing here.
    // Afterwards a claim is set and stored to show that such a record can take one.
    std::ofstream(batch_.dir / "state.json")
        << R"({"id":"20250314-093005","created":1741944605,"profile":"documents","pages":[],)"
           R"("ended":null,"sent":[],"pdf":"/x/Invoice.pdf","intake_ref":null})";
    auto read = Batch::read(batch_.dir);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->claim, std::nullopt);
    EXPECT_EQ(read->pdf, fs::path("/x/Invoice.pdf"));
    read->claim = fs::path("/x/Invoice 2.pdf");
    ASSERT_TRUE(read->save());
    EXPECT_EQ(Batch::read(batch_.dir)->claim, fs::path("/x/Invoice 2.pdf"));
}

// A save ended while it writes scan.pdf has stored no waiting upload yet, so the resend never
// sends the PDF of the save before.
TEST_F(Recorded, AWaitingUploadIsStoredOnlyBesideTheNewPdf) {
    profile_.destinations = {Destination{Destination::Folder{out_}}, Destination{Destination::Intake{}}};
    auto silent = [](const Destination&, const fs::path&, const Batch&) { return std::optional<Sent>(); };
    // The first save has to end normally. Its hook gives no outcome, so intake has no success on
    // record and the second save plans a waiting upload again.
    ASSERT_TRUE(deliver_recorded(batch_, profile_, "%PDF-one", "Invoice", silent));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Ends the child during the write of scan.pdf, which comes before the plan is stored.
        files::on_write_of("scan.pdf", [] { ::raise(SIGKILL); });
        (void)deliver_recorded(batch_, profile_, "%PDF-two", "Invoice", silent);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const Batch now = stored();
    // Old PDF and no pending upload belong together: had the waiting record been stored first, a
    // resend would now send "%PDF-one" as if it were the new scan.
    EXPECT_EQ(read_all(batch_.dir / "scan.pdf"), "%PDF-one");
    EXPECT_TRUE(std::none_of(now.sent.begin(), now.sent.end(), [](const Sent& s) { return s.pending; }));
}

// The marks of saves that ended before their upload answered make way for the next one.
TEST_F(Recorded, WaitingMarksOfEndedSavesDoNotPileUp) {
    // Two of the waiting records are bare marks, and one carries a reason. Storing the new plan
    // erases the marks, recognised by their exact text, and keeps the one with the reason. The new
    // save's own mark then gives way to "intake done".
    batch_.sent = {Sent::delivered("folder", "x"), Sent::waiting("intake", kWaitingForIntake),
                   Sent::waiting("intake", "Waiting to send to Vyr Intake: down"),
                   Sent::waiting("intake", kWaitingForIntake)};
    ASSERT_TRUE(batch_.save());
    auto d = save_recorded([](const Destination& d, const fs::path&, const Batch&) {
        return std::optional(Sent::delivered(d.kind_name(), "done"));
    });
    ASSERT_TRUE(d.has_value()) << d.error();
    std::vector<std::string> kept;
    for (const auto& s : stored().sent) kept.push_back(fmt::format("{} {}", s.to, s.detail));
    EXPECT_EQ(kept,
              (std::vector<std::string>{"folder x", "intake Waiting to send to Vyr Intake: down",
                                        "folder " + stored().pdf->string(), "open done", "intake done"}));
}

// The service keeps what it took: a save with other pages says so instead of a quiet success.
TEST_F(Recorded, AChangedScanSaysTheServiceKeepsTheEarlierPdf) {
    // Four saves in turn: the first is uploaded, the second has the same bytes and says nothing,
    // the third has changed and is told that the service keeps the earlier PDF, and the fourth
    // repeats that.
    std::vector<std::string> called;
    auto hook = [&](const Destination& d, const fs::path&, const Batch&) {
        called.emplace_back(d.kind_name());
        return std::optional(Sent::delivered(d.kind_name(), "done"));
    };
    // Returns the intake record of this save, or nothing if it made none, and leaves in `called`
    // the hooks that ran.
    auto intake_says = [&](std::string_view bytes) -> std::optional<Sent> {
        called.clear();
        auto d = deliver_recorded(batch_, profile_, bytes, "Invoice", hook);
        EXPECT_TRUE(d.has_value());
        for (const auto& s : d->sent)
            if (s.to == "intake") return s;
        return std::nullopt;
    };
    ASSERT_TRUE(intake_says("%PDF-one page"));
    EXPECT_EQ(intake_says("%PDF-one page"), std::nullopt) << "the same file: nothing to say";
    auto changed = intake_says("%PDF-four pages");
    ASSERT_TRUE(changed);
    EXPECT_FALSE(changed->ok);
    EXPECT_FALSE(changed->pending);
    EXPECT_EQ(changed->detail, kIntakeKeepsEarlier);
    // The message comes from the plan alone. Intake is not called again, and neither is open,
    // which succeeded in the first save.
    EXPECT_EQ(called, std::vector<std::string>{});
    // It stays said while the service holds the earlier file.
    auto again = intake_says("%PDF-four pages");
    // The bytes now equal the last scan.pdf, so the scan no longer counts as changed. The message
    // comes back because the newest intake record already says it.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->detail, kIntakeKeepsEarlier);
}

// The sweep goes by name, place and age. In the batch folder a PDF temporary goes at any age,
// while record and page files go only when they are old and the record does not name them. In the
// user's folders only part files with this batch's tag go, at any age, together with a placeholder
// at the claimed name.
TEST_F(Recorded, LeftoversOfEndedSavesAndScansAreRemovedAndNothingElse) {
    struct Row {
        const char* name;
        fs::path path;
        // Sets the file's time two hours back, past the one hour after which a temporary counts as
        // abandoned.
        bool old;
        bool removed;
    };
    auto in_batch = [&](const char* n) { return batch_.dir / n; };
    const Row rows[] = {
        {"PdfTemporary", in_batch("scan.pdf.a1b2c3.tmp"), false, true},
        {"RecordTemporaryBeingWritten", in_batch("state.json.d4e5f6.tmp"), false, false},
        {"AbandonedRecordTemporary", in_batch("state.json.a7b8c9.tmp"), true, true},
        {"AbandonedPageTemporary", in_batch("raw-0002.pnm.0f0f0f.tmp"), true, true},
        {"PageOfAScanThatEnded", in_batch("raw-0002.pnm"), true, true},
        {"PageBeingStored", in_batch("clean-0003.pnm"), false, false},
        {"OldPreviewOfThePage", in_batch("view-0001-0.jpg"), true, true},
        {"PageTheRecordNames", in_batch("clean-0001.pnm"), true, false},
        {"SomethingElse", in_batch("notes.txt"), true, false},
        {"PartOfTheRecordedCopy", out_ / files::part_name("Old.pdf", "0f1e2d3c"), false, true},
        {"PartOfACopyInTheProfilesFolder", root_ / "Now" / files::part_name("New.pdf", "0f1e2d3c"), false,
         true},
        {"PartInTheClaimedNamesFolder", root_ / "Then" / files::part_name("Then.pdf", "0f1e2d3c"), false,
         true},
        {"PlaceholderAtTheClaimedName", root_ / "Then" / "Then.pdf", false, true},
        {"PartOfAnEarlierVersion", out_ / "Old.pdf.0f1e2d3c.part", false, true},
        {"AnotherBatchsPart", out_ / "Old.pdf.99999999.part", true, false},
        {"SomeoneElsesPart", out_ / "download.pdf.part", true, false},
    };
    fs::create_directories(out_);
    fs::create_directories(root_ / "Now");
    fs::create_directories(root_ / "Then");
    // The content makes it a placeholder of this batch; any other file at the claimed name would
    // have to stay.
    std::ofstream(root_ / "Then" / "Then.pdf") << files::placeholder_text("0f1e2d3c");
    profile_.destinations = {Destination{Destination::Folder{root_ / "Now"}}};
    batch_.intake_ref = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
    // The recorded copy, the claim and the profile lie in three different folders, so each of the
    // three ways in which the sweep finds a folder is tested on its own.
    batch_.pdf = out_ / "Old.pdf";
    batch_.claim = root_ / "Then" / "Then.pdf";
    ASSERT_TRUE(batch_.save());
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const Row& r : rows) {
        // The page file from add_page and the placeholder exist already and keep their content;
        // the other files are made here.
        if (!fs::exists(r.path)) std::ofstream(r.path) << "x";
        if (r.old) fs::last_write_time(r.path, long_ago);
    }
    // An empty hook leaves only the folder copy to be made. The sweep runs at the start of the
    // save, before the new copy is planned.
    auto d = save_recorded({});
    ASSERT_TRUE(d.has_value()) << d.error();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(fs::exists(r.path), !r.removed);
    }
}

}  // namespace
}  // namespace vyr_scan_core::export_
