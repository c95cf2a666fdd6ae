/*
 * Checks the routing of each destination kind and the reading of the application chooser's output,
 * without reaching real services. The DeliveryTest cases pass recording fakes in through
 * DeliveryTools, then compare both the returned Sent record and the calls the fakes collected. The
 * ChooseApp cases replace osascript with a fake program whose output and exit status are set per
 * row.
 */
#include "main/delivery/delivery.hpp"

#include <gtest/gtest.h>

#include "testing/fake_programs.hpp"
#include "testing/platform_fakes.hpp"

namespace vyr_scan {
namespace {

using vyr_scan_core::batch::Batch;
using vyr_scan_core::batch::Sent;
using vyr_scan_core::profile::Destination;
using Args = std::vector<std::string>;

class DeliveryTest : public ::testing::Test {
  protected:
    // Held by the fixture as well as by tools, so a test can set the answer beforehand and read
    // the recorded calls afterwards.
    std::shared_ptr<fakes::RecordingOpener> opener = std::make_shared<fakes::RecordingOpener>();
    std::shared_ptr<fakes::RecordingDevonthink> devonthink = std::make_shared<fakes::RecordingDevonthink>();
    // Filled in member order: opener, devonthink, home, intake. The last two start empty, and the
    // intake test assigns its own sender.
    DeliveryTools tools{opener, devonthink, std::nullopt, {}};
    std::filesystem::path pdf = "/data/batches/20261216-040900/2026-12-16 04.09.pdf";
};

TEST_F(DeliveryTest, AFolderIsLeftToTheCore) {
    auto s = deliver_to_destination(Destination{Destination::Folder{"/home/a/Scans"}}, pdf, {}, tools);
    EXPECT_EQ(s, std::nullopt);
    // An empty optional alone would not show that nothing was sent, so both fakes must also be
    // untouched.
    EXPECT_TRUE(opener->calls.empty());
    EXPECT_TRUE(devonthink->scripts.empty());
}

TEST_F(DeliveryTest, OpeningWithTheDefaultApplication) {
    auto s = deliver_to_destination(Destination{Destination::Open{}}, pdf, {}, tools);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->to, "open");
    EXPECT_TRUE(s->ok);
    EXPECT_EQ(s->detail, "Opened");
    EXPECT_EQ(s->record, std::nullopt);
    // No application in the destination shows up in the recorded call as an empty string between
    // the method name and the PDF path.
    EXPECT_EQ(opener->calls, (std::vector<Args>{{"open_with", "", pdf.string()}}));
}

TEST_F(DeliveryTest, TheDestinationsApplicationOpensIt) {
    const std::filesystem::path app = "/usr/share/applications/org.gnome.Evince.desktop";
    auto s = deliver_to_destination(Destination{Destination::Open{app}}, pdf, {}, tools);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->ok);
    EXPECT_EQ(opener->calls, (std::vector<Args>{{"open_with", app.string(), pdf.string()}}));
}

TEST_F(DeliveryTest, AnOpenerThatFailsGivesItsExitStatus) {
    // The opener did start here and ended with code 4, so the failure comes from the status check,
    // not from the start error.
    opener->answer = platform::Exit{4, 0};
    Sent s = open_with_app(Destination::Open{std::filesystem::path("/usr/share/applications/gone.desktop")},
                           pdf, *opener);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.detail, "open exited with exit status: 4");
}

TEST_F(DeliveryTest, AnApplicationThatCannotStartGivesTheSystemsText) {
    // An unexpected value stands for a program that never ran; the expected text uses only the
    // file name of the application, not its whole path.
    opener->answer = tl::unexpected(platform::StartError{
        "/Applications/Preview.app", std::make_error_code(std::errc::no_such_file_or_directory)});
    auto s =
        deliver_to_destination(Destination{Destination::Open{"/Applications/Preview.app"}}, pdf, {}, tools);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->to, "open");
    EXPECT_FALSE(s->ok);
    EXPECT_EQ(s->detail, "could not start Preview.app: No such file or directory");
}

TEST_F(DeliveryTest, DevonthinkGoesThroughItsScripts) {
    // The script's answer is a status word and a record id split by a tab; the id must come back
    // in s->record.
    devonthink->answer = "added\tU-1";
    auto s = deliver_to_destination(Destination{Destination::Devonthink{}}, pdf, {}, tools);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->detail, "Added to DEVONthink");
    EXPECT_EQ(s->record, "U-1");
    // A destination with no fields set is expected to import into "incoming group".
    EXPECT_EQ(devonthink->scripts, (std::vector<std::string>{import_script(pdf, "incoming group")}));
}

TEST_F(DeliveryTest, IntakeGoesToTheIntakeSenderWithThePathAndBatch) {
    Batch batch;
    batch.id = "20261216-040900";
    std::vector<std::pair<std::filesystem::path, std::string>> asked;
    // Captures asked by reference, which works because the sender is called before
    // deliver_to_destination returns. It keeps the batch id to prove that the caller's batch is
    // the one passed on.
    tools.intake = [&](const std::filesystem::path& p, const Batch& b) {
        asked.emplace_back(p, b.id);
        return Sent::waiting("intake", "Waiting to send to Vyr Intake");
    };
    auto s = deliver_to_destination(Destination{Destination::Intake{}}, pdf, batch, tools);
    ASSERT_TRUE(s);
    // A waiting record must come through as pending, since the routing returns the sender's
    // outcome unchanged.
    EXPECT_TRUE(s->pending);
    EXPECT_EQ(asked, (std::vector<std::pair<std::filesystem::path, std::string>>{{pdf, "20261216-040900"}}));
}

class ChooseApp : public fakes::FakeProgramsTest {};

TEST_F(ChooseApp, ChoosingAnApplication) {
    // Each row pairs the fake's output and exit status with the expected path. "/usr/bin/evince//"
    // loses both slashes, and "/" is stripped to nothing, so it gives none even though the status
    // is 0.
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
        // Names the row in a failure message, as all rows share the same assertion.
        SCOPED_TRACE(r.name);
        osascript.answer(r.out, r.status, r.status ? "execution error: User canceled. (-128)\n" : "");
        EXPECT_EQ(choose_open_app(programs), r.chosen);
    }
    // Stops the test before calls()[0] would index an empty list.
    ASSERT_FALSE(osascript.calls().empty());
    EXPECT_EQ(osascript.calls()[0],
              (Args{"-e", "POSIX path of (choose application with prompt \"Open scans with\" as alias)"}));
}

TEST_F(ChooseApp, WithoutOsascriptNoApplicationIsChosen) {
    // Points at a name under the test's directory where nothing was put, so the run itself fails
    // instead of returning a bad status.
    programs.osascript = dir.path() / "none";
    EXPECT_EQ(choose_open_app(programs), std::nullopt);
}

}  // namespace
}  // namespace vyr_scan
