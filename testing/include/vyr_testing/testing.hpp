#pragma once
// Helpers shared by the test programs.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vyr_testing {

// Source tree root, handed to every test by CTest.
inline std::filesystem::path source_dir() {
    const char* v = std::getenv("VYR_SOURCE_DIR");
    return v ? std::filesystem::path(v) : std::filesystem::current_path();
}

inline std::filesystem::path binary_dir() {
    const char* v = std::getenv("VYR_BINARY_DIR");
    return v ? std::filesystem::path(v) : std::filesystem::current_path();
}

}  // namespace vyr_testing
