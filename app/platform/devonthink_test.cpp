/*
 * Checks the script text generated for DEVONthink, the parsing of its answers, and the record a
 * delivery leaves for the next save. The pure text functions are compared with expected scripts
 * written out here; the rest runs OsascriptDevonthink against a fake osascript, whose answer is
 * set before a delivery and whose recorded calls are read back afterwards. Deliveries work in a
 * temporary home, so an Inbox folder exists only where a test creates it. Later saves are imitated
 * by batches holding earlier outcomes, since the record of such an outcome decides between
 * importing and updating.
 */
#include "platform/devonthink.hpp"

#include <gtest/gtest.h>

#include "testing/fake_programs.hpp"
#include "vyr_scan_core/records/files.hpp"

namespace vyr_scan {
namespace {

using vyr_scan_core::batch::Batch;
using vyr_scan_core::batch::Sent;
using vyr_scan_core::profile::Destination;
using vyr_testing::read_text;
using vyr_testing::TempDir;
using vyr_testing::write_text;
using Args = std::vector<std::string>;

// A path with every character the escaping must carry: quote, backslash, line break, non-ASCII.
const std::filesystem::path kAwkwardPdf = "/home/a/Scans/Q\"uote\\back\nB\xC3\xBCro.pdf";
// The same path as it must stand inside an AppleScript literal: the quote gains a backslash, the
// backslash becomes two, and the line break and the UTF-8 bytes pass unchanged.
const std::string kAwkwardPdfEscaped = "/home/a/Scans/Q\\\"uote\\\\back\nB\xC3\xBCro.pdf";

// Written out in full instead of calling import_script, so that the two can disagree. The path
// must come already escaped; the target is pasted in as AppleScript code. Character id 9 is the
// tab that tab_answer splits at.
std::string import_text(const std::string& path, const std::string& target) {
    return "tell application id \"DNtp\"\n"
           "set r to import \"" +
           path + "\" to " + target +
           "\n"
           "return \"added\" & (character id 9) & (uuid of r)\n"
           "end tell";
}

// Takes its three arguments already escaped. The script tries the uuid first and searches the
// databases by file name only when that finds no record. A uuid whose record lies in the trash
// answers "gone" without any name search. In the search, trashed items are skipped; no match
// answers "gone", two or more answer "many", and in these cases nothing is imported or deleted.
std::string update_text(const std::string& uuid, const std::string& name, const std::string& path) {
    // The order near the end matters: the new PDF is imported beside the old record, takes over
    // its name, tags, comment and label, and only then is the old record deleted. An import that
    // fails ends the script with the old copy still in place.
    return R"(on trashed(r)
tell application id "DNtp" to return (uuid of parent 1 of r) is (uuid of trash group of database of r)
end trashed
tell application id "DNtp"
set old to missing value
set u to ")" +
           uuid + R"("
if u is not "" then
try
set old to get record with uuid u
end try
end if
if old is not missing value then
if my trashed(old) then return "gone"
else
set found to {}
repeat with db in databases
set rs to lookup records with file ")" +
           name + R"(" in db
repeat with i from 1 to count of rs
set r to item i of rs
if not my trashed(r) then set end of found to r
end repeat
end repeat
if (count of found) is 0 then return "gone"
if (count of found) > 1 then return "many"
set old to item 1 of found
end if
set r to import ")" +
           path + R"(" to (parent 1 of old)
set name of r to name of old
set tags of r to tags of old
set comment of r to comment of old
set label of r to label of old
delete record old
return "updated" & (character id 9) & (uuid of r)
end tell)";
}

// The row with a backslash before a quote shows why the order counts: \" first becomes \\" and
// then \\\". Escaping the quote first would double the added backslash too, and the quote would
// end the literal early.
TEST(AppleScriptEscape, DoublesBackslashesThenEscapesQuotes) {
    struct Row {
        const char* name;
        std::string in, out;
    } rows[] = {
        {"plain", "Scans/a.pdf", "Scans/a.pdf"},
        {"quote", "a\"b", "a\\\"b"},
        {"backslash", "a\\b", "a\\\\b"},
        {"backslash before quote", "\\\"", "\\\\\\\""},
        {"line break and non-ascii stay", "a\nB\xC3\xBCro \xE2\x80\xBA", "a\nB\xC3\xBCro \xE2\x80\xBA"},
        {"empty", "", ""},
    };
    for (const auto& r : rows) {
        // Names the row in a failure, as all rows share one expectation.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(applescript_escape(r.in), r.out);
    }
}

// The result is AppleScript code, not a string, so only the uuid inside it is escaped: AB-1"2
// becomes AB-1\"2 between the quotes.
TEST(ImportTarget, AnEmptyOrMissingGroupIsTheGlobalInbox) {
    EXPECT_EQ(import_target(std::nullopt), "incoming group");
    EXPECT_EQ(import_target(std::string()), "incoming group");
    EXPECT_EQ(import_target(std::string("AB-1\"2")), "(get record with uuid \"AB-1\\\"2\")");
}

TEST(Scripts, ImportScriptIsTheFixedTextWithTheEscapedPath) {
    EXPECT_EQ(import_script(kAwkwardPdf, "incoming group"),
              import_text(kAwkwardPdfEscaped, "incoming group"));
}

// A lone FC byte is not valid UTF-8. It becomes EF BF BD, the replacement character U+FFFD, which
// keeps the script text valid UTF-8.
TEST(Scripts, AnInvalidPathByteIsReplacedInTheScript) {
    EXPECT_EQ(import_script("/a/B\xFCro.pdf", "incoming group"),
              import_text("/a/B\xEF\xBF\xBDro.pdf", "incoming group"));
}

TEST(Scripts, UpdateScriptKeepsItsEmptyListAndEscapesAllThreeArguments) {
    EXPECT_EQ(update_script("U\"1\\", "Q\"uote\\back\nB\xC3\xBCro.pdf", kAwkwardPdf),
              update_text("U\\\"1\\\\", "Q\\\"uote\\\\back\nB\xC3\xBCro.pdf", kAwkwardPdfEscaped));
}

// The size pins the whole text without repeating it. It counts bytes, so the sign before "Inbox"
// adds three.
TEST(Scripts, GroupListScriptIsExactly481Bytes) {
    EXPECT_EQ(group_list_script().size(), 481u);
    EXPECT_EQ(group_list_script().substr(0, 27), "tell application id \"DNtp\"\n");
    EXPECT_NE(group_list_script().find("dn & \" \xE2\x80\xBA Inbox\" & (character id 9)"),
              std::string_view::npos);
    EXPECT_EQ(group_list_script().back(), 'l');  // "end tell", no line feed after it
}

// Only the first tab divides, and trimming comes after the split: "added\t ABC\t2 " leaves "
// ABC\t2 " and then "ABC\t2". Nothing but blanks after the tab counts as no answer.
TEST(TabAnswer, TakesTheTrimmedTextAfterTheFirstTab) {
    EXPECT_EQ(tab_answer("added\tABC-1"), "ABC-1");
    EXPECT_EQ(tab_answer("added\t ABC\t2 "), "ABC\t2");
    EXPECT_EQ(tab_answer("added\t  "), std::nullopt);
    EXPECT_EQ(tab_answer("added"), std::nullopt);
    EXPECT_EQ(tab_answer(""), std::nullopt);
}

// Unlike tab_answer, this keeps empty parts: a lone tab gives two empty strings, and only a line
// without a tab gives none.
TEST(SplitGroupLine, SplitsAtTheFirstTab) {
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(split_group_line("Work \xE2\x80\xBA Inbox\tU-1"), (Pair{"Work \xE2\x80\xBA Inbox", "U-1"}));
    EXPECT_EQ(split_group_line(" a \t b\tc "), (Pair{"a", "b\tc"}));
    EXPECT_EQ(split_group_line("\t"), (Pair{"", ""}));
    EXPECT_EQ(split_group_line("no tab"), std::nullopt);
    EXPECT_EQ(split_group_line(""), std::nullopt);
}

TEST(DevonthinkInstalled, LooksInItsThreePlaces) {
    for (const char* app : {"DEVONthink.app", "DEVONthink 3.app", "Setapp/DEVONthink.app"}) {
        SCOPED_TRACE(app);
        // A new folder for each place, or the app made in the previous round would already satisfy
        // the check.
        TempDir apps;
        EXPECT_FALSE(devonthink_installed(apps.path()));
        std::filesystem::create_directories(apps.path() / app);
        EXPECT_TRUE(devonthink_installed(apps.path()));
    }
    // Another version's folder name does not count as installed.
    TempDir apps;
    std::filesystem::create_directories(apps.path() / "DEVONthink 2.app");
    EXPECT_FALSE(devonthink_installed(apps.path()));
}

// Runs the real OsascriptDevonthink either with the fake programs or with a path where no
// osascript exists, so a script that fails and a program that cannot start are both covered.
class AppleScriptTest : public fakes::FakeProgramsTest {
  protected:
    // Nothing here creates the folder "none", so the start fails, which gives the "No such file or
    // directory" in the expected texts.
    platform::Programs missing{dir.path() / "none" / "osascript", "", "", ""};

    // The runner stays at its default, platform::system_runner(), so only the program path is
    // swapped, not the way it is started.
    static tl::expected<std::string, std::string> run(std::string_view script,
                                                      const platform::Programs& with) {
        return OsascriptDevonthink(with).run(script);
    }
    static tl::expected<GroupList, std::string> list_groups(const platform::Programs& with) {
        OsascriptDevonthink scripts(with);
        return list_devonthink_groups(scripts);
    }
};

// The line break and the quotes must reach osascript unchanged in the one argument after -e.
// Trimming touches only the ends of the answer, since the uuid is found by the inner tab.
TEST_F(AppleScriptTest, RunsTheScriptAsOneArgumentAndTrimsTheAnswer) {
    osascript.answer("  added\tX\n");
    auto answer = run("line one\nset x to \"a\\\"b\"", programs);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "added\tX");
    EXPECT_EQ(osascript.calls(), (std::vector<Args>{{"-e", "line one\nset x to \"a\\\"b\""}}));
}

// With exit status 1 the standard output is dropped and the error output becomes the result. Its
// invalid byte is replaced by U+FFFD, as in a script's path.
TEST_F(AppleScriptTest, AFailingScriptGivesItsTrimmedErrorOutput) {
    osascript.answer("ignored", 1, "  execution error: DEVONthink got an error: B\xFCro (-1728)\n");
    auto answer = run("x", programs);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "execution error: DEVONthink got an error: B\xEF\xBF\xBDro (-1728)");
}

TEST_F(AppleScriptTest, AMissingOsascriptSaysWhy) {
    auto answer = run("x", missing);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "could not start osascript: No such file or directory");
}

// A line without a tab is no failure: of this answer three lines become groups, while "noise" and
// the blank lines drop out.
TEST_F(AppleScriptTest, GroupListKeepsTheScriptsOrderAndSkipsLinesWithoutATab) {
    osascript.answer(
        "Work \xE2\x80\xBA Inbox\tIN-1\nWork \xE2\x80\xBA Bills\tG-2\nnoise\n\nHome \xE2\x80\xBA "
        "Inbox\tIN-3\n\n");
    auto groups = list_groups(programs);
    ASSERT_TRUE(groups) << groups.error();
    EXPECT_EQ(*groups, (GroupList{{"Work \xE2\x80\xBA Inbox", "IN-1"},
                                  {"Work \xE2\x80\xBA Bills", "G-2"},
                                  {"Home \xE2\x80\xBA Inbox", "IN-3"}}));
    // One run must fetch the groups of all databases, with the script text passed on unchanged.
    ASSERT_EQ(osascript.calls().size(), 1u);
    EXPECT_EQ(osascript.calls()[0], (Args{"-e", std::string(group_list_script())}));
}

TEST_F(AppleScriptTest, GroupListFailures) {
    osascript.answer("", 1, "DEVONthink is not running\n");
    auto refused = list_groups(programs);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "DEVONthink is not running");

    auto absent = list_groups(missing);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), "could not start osascript: No such file or directory");
}

// A blank answer is a success without groups, distinct from the failures above, which carry a
// text.
TEST_F(AppleScriptTest, NoDevonthinkGroupsIsAnEmptyList) {
    osascript.answer("\n");
    auto groups = list_groups(programs);
    ASSERT_TRUE(groups);
    EXPECT_TRUE(groups->empty());
}

// The delivery, against a fake osascript and a temporary home folder.
class DevonthinkDelivery : public AppleScriptTest {
  protected:
    std::filesystem::path home = dir.path() / "home";
    // Built from home, so home must stay declared before it.
    std::filesystem::path support = home / "Library" / "Application Support";
    // The file name counts as much as the content: it is what an update searches for and what
    // follows "file:" in a record.
    std::filesystem::path pdf = dir.path() / "batch" / "2026-12-16 04.09.pdf";

    void SetUp() override { write_text(pdf, "%PDF-1.7 new scan"); }

    // An empty batch stands for a first save, one with records for a later save. A null `with`
    // means the fake osascript answers. Home is passed each time, so the case without one calls
    // deliver_to_devonthink itself.
    Sent deliver(const Batch& batch = {}, std::optional<std::string> group = std::nullopt,
                 const platform::Programs* with = nullptr) {
        OsascriptDevonthink scripts(with ? *with : programs);
        return deliver_to_devonthink(Destination::Devonthink{std::move(group)}, pdf, batch, scripts, home);
    }
    // The arguments are -e and the script, so the script is at index 1. No call, or one of another
    // shape, gives an empty string, which fails the comparison instead of reading out of range.
    std::string last_script() const {
        auto calls = osascript.calls();
        if (calls.empty() || calls.back().size() != 2) return {};
        return calls.back()[1];
    }
    // The order is that of the saves, oldest first; a delivery looks for the latest usable one.
    static Batch with_records(std::vector<Sent> sent) {
        Batch b;
        b.sent = std::move(sent);
        return b;
    }
    static Sent ok_record(std::optional<std::string> record) {
        Sent s = Sent::delivered("devonthink", "Added to DEVONthink");
        s.record = std::move(record);
        return s;
    }
};

// Only the text after the tab is kept as the record, by which the next save finds the item to
// replace.
TEST_F(DevonthinkDelivery, AFirstDeliveryImportsIntoTheGlobalInbox) {
    osascript.answer("added\tNEW-UUID\n");
    Sent s = deliver();
    EXPECT_EQ(s.to, "devonthink");
    EXPECT_TRUE(s.ok);
    EXPECT_FALSE(s.pending);
    EXPECT_EQ(s.detail, "Added to DEVONthink");
    EXPECT_EQ(s.record, "NEW-UUID");
    EXPECT_EQ(last_script(), import_text(pdf.string(), "incoming group"));
}

TEST_F(DevonthinkDelivery, AFirstDeliveryImportsIntoTheNamedGroup) {
    osascript.answer("added\tNEW-UUID\n");
    deliver({}, "GROUP-1");
    EXPECT_EQ(last_script(), import_text(pdf.string(), "(get record with uuid \"GROUP-1\")"));
    deliver({}, "");
    EXPECT_EQ(last_script(), import_text(pdf.string(), "incoming group"));
}

// The import did take place, so a missing uuid must not turn it into a failure. The file name
// stands in for the uuid, and the next save searches by it.
TEST_F(DevonthinkDelivery, AnImportAnswerWithoutUuidKeepsTheFileName) {
    osascript.answer("added\n");
    Sent s = deliver();
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.detail, "Added to DEVONthink");
    EXPECT_EQ(s.record, "file:2026-12-16 04.09.pdf");
}

// A copy in the Inbox folder yields no uuid either, so the record again holds the file name.
TEST_F(DevonthinkDelivery, AnImportThatCannotRunFallsBackToTheInboxFolder) {
    std::filesystem::create_directories(support / "DEVONthink 3" / "Inbox");
    Sent s = deliver({}, std::nullopt, &missing);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.detail, "Put in DEVONthink's Inbox folder");
    EXPECT_EQ(read_text(support / "DEVONthink 3" / "Inbox" / "2026-12-16 04.09.pdf"), "%PDF-1.7 new scan");
    EXPECT_EQ(s.record, "file:2026-12-16 04.09.pdf");
}

// "DEVONthink" is tried before "DEVONthink 3". The script here did run and failed with status 1,
// so the fallback is not limited to a program that cannot start.
TEST_F(DevonthinkDelivery, TheFirstInboxFolderThatExistsIsTaken) {
    std::filesystem::create_directories(support / "DEVONthink" / "Inbox");
    std::filesystem::create_directories(support / "DEVONthink 3" / "Inbox");
    osascript.answer("", 1, "DEVONthink got an error: Application isn't running. (-600)\n");
    Sent s = deliver();
    EXPECT_EQ(s.detail, "Put in DEVONthink's Inbox folder");
    EXPECT_TRUE(std::filesystem::exists(support / "DEVONthink" / "Inbox" / "2026-12-16 04.09.pdf"));
    EXPECT_FALSE(std::filesystem::exists(support / "DEVONthink 3" / "Inbox" / "2026-12-16 04.09.pdf"));
}

// Another scan of the same name still waits there for DEVONthink: it must survive.
TEST_F(DevonthinkDelivery, TheInboxCopyNeverReplacesAWaitingFile) {
    auto inbox = support / "DEVONthink 3" / "Inbox";
    write_text(inbox / "2026-12-16 04.09.pdf", "%PDF-1.7 other scan");
    Sent s = deliver({}, std::nullopt, &missing);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.detail, "Put in DEVONthink's Inbox folder");
    EXPECT_EQ(read_text(inbox / "2026-12-16 04.09.pdf"), "%PDF-1.7 other scan");
    // The free name comes from a number put before the extension: "2026-12-16 04.09.pdf" is taken,
    // so the copy is "2026-12-16 04.09 2.pdf".
    EXPECT_EQ(read_text(inbox / "2026-12-16 04.09 2.pdf"), "%PDF-1.7 new scan");
    // The record must hold the name really used; the PDF's own name would lead the next update to
    // the other scan.
    EXPECT_EQ(s.record, "file:2026-12-16 04.09 2.pdf");
}

// DEVONthink takes in whatever appears there: the copy shows up whole under its name, and a
// link planted at that name once the copy was written is neither written through nor replaced.
TEST_F(DevonthinkDelivery, TheInboxCopyAppearsWholeAndNeverThroughALink) {
    auto inbox = support / "DEVONthink 3" / "Inbox";
    std::filesystem::create_directories(inbox);
    // Nothing creates this file, so the link planted below dangles, and a copy written through it
    // would bring the file into being.
    const auto victim = dir.path() / "victim.pdf";
    std::vector<std::string> seen;
    // The callback runs within the delivery: it first notes the visible names, then takes the
    // wanted name with the link. Names with a leading dot are left out, as an unfinished copy may
    // wait under one.
    vyr_scan_core::files::on_step("staged", [&] {
        for (const auto& e : std::filesystem::directory_iterator(inbox))
            if (e.path().filename().string().front() != '.') seen.push_back(e.path().filename().string());
        std::filesystem::create_symlink(victim, inbox / "2026-12-16 04.09.pdf");
    });
    Sent s = deliver({}, std::nullopt, &missing);
    // The callback holds references to this test's locals, so it must be cleared before they go
    // out of scope.
    vyr_scan_core::files::on_step("", {});
    EXPECT_TRUE(seen.empty()) << "a name DEVONthink would take in before the copy was whole";
    EXPECT_TRUE(s.ok) << s.detail;
    // Checks that no file has appeared at the link's target.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(victim)));
    EXPECT_TRUE(std::filesystem::is_symlink(inbox / "2026-12-16 04.09.pdf"));
    EXPECT_EQ(read_text(inbox / "2026-12-16 04.09 2.pdf"), "%PDF-1.7 new scan");
    EXPECT_EQ(s.record, "file:2026-12-16 04.09 2.pdf");
    // Hidden names are counted this time: the link and the finished copy make two, and a leftover
    // unfinished copy would make three.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(inbox))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left.size(), 2u);
}

// A missing Inbox folder is not created. The script's own failure then becomes the reason given,
// and there is no record because nothing was handed over.
TEST_F(DevonthinkDelivery, WithoutAnInboxFolderTheImportFails) {
    osascript.answer("", 1, "Application isn't running.\n");
    Sent s = deliver();
    EXPECT_FALSE(s.ok);
    EXPECT_FALSE(s.pending);
    EXPECT_EQ(s.detail, "DEVONthink did not take it: Application isn't running.");
    EXPECT_EQ(s.record, std::nullopt);

    Sent absent = deliver({}, std::nullopt, &missing);
    EXPECT_EQ(absent.detail,
              "DEVONthink did not take it: could not start osascript: No such file or directory");
}

// The Inbox folder exists, but without a home it is not looked for, so the script's failure
// stands.
TEST_F(DevonthinkDelivery, WithoutHomeTheImportFails) {
    std::filesystem::create_directories(support / "DEVONthink 3" / "Inbox");
    OsascriptDevonthink scripts(missing);
    Sent s = deliver_to_devonthink({}, pdf, {}, scripts, std::nullopt);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.detail, "DEVONthink did not take it: could not start osascript: No such file or directory");
}

TEST_F(DevonthinkDelivery, AFailedCopyIntoTheInboxFails) {
    std::filesystem::create_directories(support / "DEVONthink 3" / "Inbox");
    // Without its source the copy fails too; the detail still reports why the script failed, not
    // the copy.
    std::filesystem::remove(pdf);
    Sent s = deliver({}, std::nullopt, &missing);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.detail, "DEVONthink did not take it: could not start osascript: No such file or directory");
}

// One answer of the update script and its outcome: out, status and err are what the fake osascript
// gives back; ok, detail and record are what the delivery must make of them.
struct UpdateRow {
    const char* name;
    std::string out;
    int status;
    std::string err;
    bool ok;
    std::string detail;
    std::optional<std::string> record;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name instead of its
// bytes.
void PrintTo(const UpdateRow& row, std::ostream* os) {
    *os << row.name;
}

// The fixture already derives from testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would add a second such base.
class UpdateAnswers : public DevonthinkDelivery, public ::testing::WithParamInterface<UpdateRow> {};

TEST_P(UpdateAnswers, GiveTheirRecord) {
    const auto& row = GetParam();
    osascript.answer(row.out, row.status, row.err);
    std::filesystem::create_directories(support / "DEVONthink" / "Inbox");  // an update never falls back
    Sent s = deliver(with_records({ok_record("OLD-UUID")}));
    EXPECT_EQ(s.to, "devonthink");
    EXPECT_EQ(s.ok, row.ok);
    EXPECT_FALSE(s.pending);
    EXPECT_EQ(s.detail, row.detail);
    EXPECT_EQ(s.record, row.record);
    // The file name goes along although a uuid is known, because the script searches by it when
    // the uuid finds no record.
    EXPECT_EQ(last_script(), update_text("OLD-UUID", "2026-12-16 04.09.pdf", pdf.string()));
    // A copy here could become a second item beside the one that should be replaced.
    EXPECT_TRUE(std::filesystem::is_empty(support / "DEVONthink" / "Inbox"));
}

// An update without a uuid is a failure, whereas an import without one succeeds. "gone" counts as
// ok although nothing was updated, and its "file:" record lets the next save search by name. The
// failures leave no record.
INSTANTIATE_TEST_SUITE_P(
    Devonthink, UpdateAnswers,
    ::testing::Values(
        UpdateRow{"updated_with_uuid", "updated\tNEW-UUID\n", 0, "", true, "Updated in DEVONthink",
                  "NEW-UUID"},
        UpdateRow{"updated_without_tab", "updated\n", 0, "", false,
                  "DEVONthink gave an unexpected answer: updated", std::nullopt},
        UpdateRow{"updated_with_empty_uuid", "updated\t \n", 0, "", false,
                  "DEVONthink gave an unexpected answer: updated", std::nullopt},
        UpdateRow{"gone", "gone\n", 0, "", true, "Not updated in DEVONthink: it was deleted there",
                  "file:2026-12-16 04.09.pdf"},
        UpdateRow{"many", "many\n", 0, "", false,
                  "Not updated in DEVONthink: it has more than one copy of this scan", std::nullopt},
        UpdateRow{"script_error", "", 1, "execution error: Can't get record. (-1728)\n", false,
                  "DEVONthink did not take the new version: execution error: Can't get record. (-1728)",
                  std::nullopt},
        UpdateRow{"something_else", "  hello there \n", 0, "", false,
                  "DEVONthink gave an unexpected answer: hello there", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevonthinkDelivery, AnUpdateThatCannotRunHasNoFallback) {
    std::filesystem::create_directories(support / "DEVONthink 3" / "Inbox");
    Sent s = deliver(with_records({ok_record("OLD-UUID")}), std::nullopt, &missing);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(
        s.detail,
        "DEVONthink did not take the new version: could not start osascript: No such file or directory");
    EXPECT_TRUE(std::filesystem::is_empty(support / "DEVONthink 3" / "Inbox"));
}

// The choice runs over outcome and destination: "open" is another destination, the failed one does
// not count, and of the two left SECOND is the later.
TEST_F(DevonthinkDelivery, TheLastSuccessfulDevonthinkRecordIsTheOneUpdated) {
    osascript.answer("updated\tNEW\n");
    Sent failed = Sent::failed("devonthink", "DEVONthink did not take the new version: x");
    Sent opened = Sent::delivered("open", "Opened");
    opened.record = "NOT-MINE";
    deliver(with_records({ok_record("FIRST"), ok_record("SECOND"), failed, opened}));
    EXPECT_EQ(last_script(), update_text("SECOND", "2026-12-16 04.09.pdf", pdf.string()));
}

// The Inbox copy took another name; the update looks up that one, and no uuid.
TEST_F(DevonthinkDelivery, AnUpdateAfterAnInboxCopyLooksUpTheCopysName) {
    auto inbox = support / "DEVONthink 3" / "Inbox";
    write_text(inbox / "2026-12-16 04.09.pdf", "%PDF-1.7 other scan");
    // The record comes from a real delivery, so what one save writes is checked against what the
    // next one reads.
    Sent first = deliver({}, std::nullopt, &missing);
    ASSERT_EQ(first.record, "file:2026-12-16 04.09 2.pdf");

    osascript.answer("updated\tNEW\n");
    Sent second = deliver(with_records({first}));
    // The prefix is cut off and the uuid stays empty, so the script goes straight to the name
    // search. The name searched for and the name of the PDF to import differ here.
    EXPECT_EQ(last_script(), update_text("", "2026-12-16 04.09 2.pdf", pdf.string()));
    EXPECT_EQ(second.detail, "Updated in DEVONthink");
    EXPECT_EQ(second.record, "NEW");
}

// After a "gone" the next save keeps looking for the same name.
TEST_F(DevonthinkDelivery, AnUpdateAfterGoneLooksUpTheSameNameAgain) {
    osascript.answer("gone\n");
    Sent gone = deliver(with_records({ok_record("OLD-UUID")}));
    ASSERT_TRUE(gone.ok);
    // "gone" is the later success, so its "file:" record wins over OLD-UUID and the uuid is left
    // empty.
    deliver(with_records({ok_record("OLD-UUID"), gone}));
    EXPECT_EQ(last_script(), update_text("", "2026-12-16 04.09.pdf", pdf.string()));
}

// An earlier success that names nothing this batch used: a name search could delete another
// batch's item of the same name, so the PDF is imported anew.
TEST_F(DevonthinkDelivery, AnEarlierSuccessThatNamesNothingImportsAnew) {
    osascript.answer("added\tNEW\n");
    // No record, an empty one and the bare prefix with no name behind it must all lead to an
    // import.
    for (std::optional<std::string> record : {std::optional<std::string>(), std::optional<std::string>(""),
                                              std::optional<std::string>("file:")}) {
        SCOPED_TRACE(record.value_or("(none)"));
        Sent s = deliver(with_records({ok_record(record)}));
        EXPECT_EQ(last_script(), import_text(pdf.string(), "incoming group"));
        EXPECT_EQ(s.detail, "Added to DEVONthink");
        EXPECT_EQ(s.record, "NEW");
    }
}

}  // namespace
}  // namespace vyr_scan
