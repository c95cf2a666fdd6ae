/*
 * Checks where deliver_to_destination sends a finished PDF and what record comes back. Opening
 * runs gio, DEVONthink runs osascript, intake calls the function set in DeliveryTools, and a
 * folder gives no record at all. Both programs are fakes with prepared answers and a log of their
 * arguments, so no real application starts.
 */
#include "main/delivery.hpp"

#include <gtest/gtest.h>

#include "testing/fake_programs.hpp"

namespace vyr_scan {
namespace {

using vyr_scan_core::batch::Batch;
using vyr_scan_core::batch::Sent;
using vyr_scan_core::profile::Destination;
using Args = std::vector<std::string>;

class DeliveryTest : public fakes::FakeProgramsTest {
  protected:
    // The intake sender is left empty here; the intake test sets its own before delivering.
    DeliveryTools tools{programs, dir.path() / "home", {}};
    std::filesystem::path pdf = "/data/batches/20261216-040900/2026-12-16 04.09.pdf";
};

TEST_F(DeliveryTest, AFolderIsLeftToTheCore) {
    auto s = deliver_to_destination(Destination{Destination::Folder{"/home/a/Scans"}}, pdf, {}, tools);
    // No record, as opposed to a failed one, tells the caller that the folder copy is still to be
    // made.
    EXPECT_EQ(s, std::nullopt);
    EXPECT_TRUE(gio.calls().empty());
    EXPECT_TRUE(osascript.calls().empty());
}

TEST_F(DeliveryTest, OpeningWithTheDefaultApplication) {
    auto s = deliver_to_destination(Destination{Destination::Open{}}, pdf, {}, tools);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->to, "open");
    EXPECT_TRUE(s->ok);
    EXPECT_EQ(s->detail, "Opened");
    EXPECT_EQ(s->record, std::nullopt);
    // The "--" ends gio's options, and the path stays one argument despite the space in it.
    EXPECT_EQ(gio.calls(), (std::vector<Args>{{"open", "--", pdf.string()}}));
}

TEST_F(DeliveryTest, AnOpenerThatFailsGivesItsExitStatus) {
    gio.answer("", 4, "gio: file:///x: no application\n");
    Sent s = open_with_app(Destination::Open{std::filesystem::path("/usr/share/applications/gone.desktop")},
                           pdf, tools.programs);
    EXPECT_FALSE(s.ok);
    // The detail carries only the exit status; the program's own message is not repeated in it.
    EXPECT_EQ(s.detail, "open exited with exit status: 4");
}

TEST_F(DeliveryTest, AnApplicationThatCannotStartGivesTheSystemsText) {
    Sent s = open_with_app(Destination::Open{dir.path() / "Preview.app"}, pdf, tools.programs);
    EXPECT_EQ(s.to, "open");
    EXPECT_FALSE(s.ok);
    // Only the file name is given, not the folder it was looked for in.
    EXPECT_EQ(s.detail, "could not start Preview.app: No such file or directory");
}

TEST_F(DeliveryTest, AMissingOpenerIsAFailedRecord) {
    tools.programs.gio = dir.path() / "none" / "gio";
    auto s = deliver_to_destination(Destination{Destination::Open{}}, pdf, {}, tools);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->ok);
    EXPECT_EQ(s->detail, "could not start gio: No such file or directory");
}

TEST_F(DeliveryTest, DevonthinkGoesThroughAppleScript) {
    osascript.answer("added\tU-1\n");
    auto s = deliver_to_destination(Destination{Destination::Devonthink{}}, pdf, {}, tools);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->detail, "Added to DEVONthink");
    // The script answers with a word, a tab and the item's id: "added\tU-1\n" gives the record
    // "U-1", without the line break.
    EXPECT_EQ(s->record, "U-1");
    EXPECT_EQ(osascript.calls().size(), 1u);
}

TEST_F(DeliveryTest, IntakeGoesToTheIntakeSenderWithThePathAndBatch) {
    Batch batch;
    batch.id = "20261216-040900";
    std::vector<std::pair<std::filesystem::path, std::string>> asked;
    tools.intake = [&](const std::filesystem::path& p, const Batch& b) {
        asked.emplace_back(p, b.id);
        return Sent::waiting("intake", "Waiting to send to Vyr Intake");
    };
    auto s = deliver_to_destination(Destination{Destination::Intake{}}, pdf, batch, tools);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->pending);
    // Exactly one call, with the path and the batch handed on unchanged.
    EXPECT_EQ(asked, (std::vector<std::pair<std::filesystem::path, std::string>>{{pdf, "20261216-040900"}}));
}

// All trailing slashes are dropped, so "/usr/bin/evince//" becomes "/usr/bin/evince". A lone "/"
// leaves nothing and counts as no choice, as does a cancelled dialog.
TEST_F(DeliveryTest, ChoosingAnApplication) {
    struct Row {
        const char* name;
        std::string out;
        int status;
        std::optional<std::filesystem::path> chosen;
    } rows[] = {
        {"chosen, trailing slash dropped", "/Applications/Preview.app/\n", 0, "/Applications/Preview.app"},
        {"several slashes", "/usr/bin/evince//\n", 0, "/usr/bin/evince"},
        {"cancelled", "", 1, std::nullopt},
        {"only a slash", "/\n", 0, std::nullopt},
        {"nothing", "\n", 0, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        osascript.answer(r.out, r.status, r.status ? "execution error: User canceled. (-128)\n" : "");
        EXPECT_EQ(choose_open_app(tools.programs), r.chosen);
    }
    ASSERT_FALSE(osascript.calls().empty());
    EXPECT_EQ(osascript.calls()[0],
              (Args{"-e", "POSIX path of (choose application with prompt \"Open scans with\" as alias)"}));
}

TEST_F(DeliveryTest, WithoutOsascriptNoApplicationIsChosen) {
    // A path where no program exists: failing to start the chooser gives no choice rather than an
    // error.
    tools.programs.osascript = dir.path() / "none";
    EXPECT_EQ(choose_open_app(tools.programs), std::nullopt);
}

}  // namespace
}  // namespace vyr_scan
