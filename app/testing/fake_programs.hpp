#pragma once
// Test support: every outside program of platform::Programs stood in for by a recording fake in
// a temporary folder of the test.
#include <gtest/gtest.h>

#include "platform/runner.hpp"
#include "vyr_testing/fake_program.hpp"

namespace vyr_scan::fakes {

class FakeProgramsTest : public ::testing::Test {
  protected:
    vyr_testing::TempDir dir;
    vyr_testing::FakeProgram osascript{dir.path() / "bin", "osascript"};
    vyr_testing::FakeProgram gio{dir.path() / "bin", "gio"};
    vyr_testing::FakeProgram gdbus{dir.path() / "bin", "gdbus"};
    vyr_testing::FakeProgram pgrep{dir.path() / "bin", "pgrep"};
    platform::Programs programs{osascript.path(), gio.path(), gdbus.path(), pgrep.path()};
};

}  // namespace vyr_scan::fakes
