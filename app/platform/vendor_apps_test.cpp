#include "platform/vendor_apps.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fake_programs.hpp"

namespace vyr_scan {
namespace {

using Args = std::vector<std::string>;

class VendorAppsTest : public fakes::FakeProgramsTest {
  protected:
    // The expected osascript calls in order, Home before Manager; the "is running" condition
    // matters because a bare tell would launch an application that is closed.
    const std::vector<Args> quit_calls = {
        {"-e", "if application \"ScanSnap Home\" is running then tell application \"ScanSnap Home\" to quit"},
        {"-e",
         "if application \"ScanSnap Manager\" is running then tell application \"ScanSnap Manager\" to quit"},
    };
};

TEST_F(VendorAppsTest, RunningExactlyWhenPgrepSucceedsWithOutput) {
    struct Row {
        const char* name;
        std::string out;
        int status;
        bool running;
    } rows[] = {
        {"no match", "", 1, false},
        {"a match", "4242\n", 0, true},
        {"success without output", "", 0, false},
        {"failure with output", "pgrep: bad option\n", 2, false},
    };
    // Output and status must agree: "4242" with status 0 counts as running, while a message with
    // status 2 does not.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        pgrep.answer(r.out, r.status);
        EXPECT_EQ(ProcessVendorApps(programs).running(), r.running);
    }
    EXPECT_EQ(pgrep.calls().front(), (Args{"-if", "ScanSnap"}));
}

TEST_F(VendorAppsTest, AMissingPgrepMeansNotRunning) {
    programs.pgrep = dir.path() / "none" / "pgrep";
    EXPECT_FALSE(ProcessVendorApps(programs).running());
}

TEST_F(VendorAppsTest, AsksBothApplicationsEvenWhenTheFirstFails) {
    osascript.answer("", 1, "execution error\n");
    ProcessVendorApps(programs).quit();
    EXPECT_EQ(osascript.calls(), quit_calls);
}

TEST_F(VendorAppsTest, QuittingInTheBackgroundReturnsAndStillAsksBoth) {
    // The object is a temporary that is gone after this statement, so the calls may arrive once it
    // has been destroyed.
    ProcessVendorApps(programs).quit_in_background();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Stops at two calls or after 20 seconds, so a lost request fails the comparison below instead
    // of hanging.
    while (osascript.calls().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(osascript.calls(), quit_calls);
}

}  // namespace
}  // namespace vyr_scan
