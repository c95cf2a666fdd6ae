#pragma once
// The small generated pages the tests feed the simulated scanner: A5 at 75 dpi, written as PAM
// files, so that a scan of a few sheets stays quick. Header only: it writes with the core's PAM
// writer, which the tests that use it link anyway.
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <vyr_scan_core/pages/image_io.hpp>

#include "vyr_testing/pages.hpp"

namespace vyr_testing {

inline PagePlan small_page(Content content, uint32_t seed) {
    PagePlan plan;
    plan.sheet = kA5;
    plan.dpi = 75;
    plan.content = content;
    plan.seed = seed;
    return plan;
}

// Writes the page to `path` and gives the path as the simulator's commands name it; a failed
// write fails the test.
inline std::string write_page(const std::filesystem::path& path, const PagePlan& plan) {
    EXPECT_TRUE(vyr_scan_core::image_io::write_pam(path, make_page(plan).frame)) << path;
    return path.string();
}

}  // namespace vyr_testing
