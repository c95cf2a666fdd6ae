/*
 * Checks the detection and quitting of other scanner applications against fake pgrep and osascript
 * programs in a temporary folder. The fixture passes the fakes' paths in through Programs, and a
 * test may set a fake's output and exit status before it calls the code. The result is then
 * compared directly, or the fake's recorded argument lists are.
 */
#include "main/scanner_apps.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "vyr_testing/fake_program.hpp"

namespace vyr_scan {
namespace {

using vyr_testing::FakeProgram;
using vyr_testing::TempDir;
using Args = std::vector<std::string>;

class ScannerAppsTest : public ::testing::Test {
  protected:
    // Must stay the first member: the initialisers below use its path, and members are built in
    // the order of declaration.
    TempDir dir;
    FakeProgram osascript{dir.path() / "bin", "osascript"};
    FakeProgram pgrep{dir.path() / "bin", "pgrep"};
    platform::Programs programs{osascript.path(), dir.path() / "bin" / "gio", dir.path() / "bin" / "gdbus",
                                pgrep.path()};

    const std::vector<Args> quit_calls = {
        {"-e", "if application \"ScanSnap Home\" is running then tell application \"ScanSnap Home\" to quit"},
        {"-e",
         "if application \"ScanSnap Manager\" is running then tell application \"ScanSnap Manager\" to quit"},
    };
};

TEST_F(ScannerAppsTest, RunningExactlyWhenPgrepSucceedsWithOutput) {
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
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        pgrep.answer(r.out, r.status);
        EXPECT_EQ(scanner_app_running(programs), r.running);
    }
    EXPECT_EQ(pgrep.calls().front(), (Args{"-if", "ScanSnap"}));
}

TEST_F(ScannerAppsTest, AMissingPgrepMeansNotRunning) {
    programs.pgrep = dir.path() / "none" / "pgrep";
    EXPECT_FALSE(scanner_app_running(programs));
}

TEST_F(ScannerAppsTest, AsksBothApplicationsEvenWhenTheFirstFails) {
    // Exit status 1 applies to the first call too, so a stop at the first failure would leave one
    // recorded call instead of two.
    osascript.answer("", 1, "execution error\n");
    quit_scanner_apps(programs);
    EXPECT_EQ(osascript.calls(), quit_calls);
}

TEST_F(ScannerAppsTest, QuittingInTheBackgroundReturnsAndStillAsksBoth) {
    quit_scanner_apps_in_background(programs);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The calls may come after the function has returned, so their record is polled for up to 20
    // seconds.
    while (osascript.calls().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(osascript.calls(), quit_calls);
}

}  // namespace
}  // namespace vyr_scan
