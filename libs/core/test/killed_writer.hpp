#pragma once
// Test support: a stored file's writer killed at random moments, again and again; after each
// kill the file reads back whole, the old version or the new one, never a part.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <vyr_testing/testing.hpp>

namespace vyr_core_test {

// write(data, second) writes one of two versions of `file` (relative to the data folder).
inline void expect_whole_after_kills(
    const std::filesystem::path& file,
    const std::function<void(const std::filesystem::path& data, bool second)>& write) {
    vyr_testing::TempDir tmp;
    const std::filesystem::path data = tmp.path() / "data";
    std::filesystem::create_directories(data);
    write(data, true);
    const std::string second = vyr_testing::read_text(data / file);
    write(data, false);
    const std::string first = vyr_testing::read_text(data / file);
    ASSERT_NE(first, second);
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0;; ++i) write(data, i % 2 == 0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 5000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        const std::string now = vyr_testing::read_text(data / file);
        ASSERT_TRUE(now == first || now == second) << "round " << round << ": " << now.size() << " bytes";
    }
}

}  // namespace vyr_core_test
