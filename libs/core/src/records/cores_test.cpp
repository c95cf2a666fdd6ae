/*
 * Tests the core count in three steps: the quota text alone, a chosen CPU mask together with a
 * quota file, and the real process. The middle step narrows the mask of a short-lived thread, so
 * the process and the other tests keep theirs. Expected counts there stay at one or two, which
 * lets the tests run on small machines.
 */
#include "vyr_scan_core/records/cores.hpp"

#include <sched.h>

#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <vyr_testing/testing.hpp>

namespace vyr_scan_core::cores {
namespace {

TEST(Cores, QuotaTexts) {
    struct Row {
        const char* text;
        std::optional<unsigned> cores;
    };
    // Covers rounding up (150000 gives 2, 1 gives 1), the newline being optional, and the texts
    // that mean no quota: "max", a zero period, a negative number, a missing period and plain
    // words.
    const Row rows[] = {
        {"max 100000\n", std::nullopt},
        {"100000 100000\n", 1u},
        {"150000 100000", 2u},
        {"50000 100000\n", 1u},
        {"800000 100000\n", 8u},
        {"1 100000", 1u},
        {"100000 0", std::nullopt},
        {"", std::nullopt},
        {"-100000 100000", std::nullopt},
        {"100000", std::nullopt},
        {"lots 100000", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(quota_of(row.text), row.cores);
    }
}

// The cores a thread whose mask holds `mask` of the allowed ones counts with the quota file
// holding `cpu_max` (none: no such file).
unsigned counted(size_t mask, const char* cpu_max, const std::filesystem::path& file) {
    // Removed first, so a row without a file does not see the quota of the row before.
    std::filesystem::remove(file);
    if (cpu_max) std::ofstream(file) << cpu_max;
    unsigned got = 0;
    // On a thread of its own, whose mask goes with it.
    std::thread([&] {
        cpu_set_t allowed, set;
        CPU_ZERO(&allowed);
        CPU_ZERO(&set);
        // A failed ASSERT leaves only this lambda. The function then returns 0, which no row
        // expects, so the row fails as well.
        ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
        size_t taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < mask; ++cpu) {
            // Picks from the allowed cores only, since their numbers need not start at 0 or be
            // consecutive.
            if (!CPU_ISSET(cpu, &allowed)) continue;
            CPU_SET(cpu, &set);
            ++taken;
        }
        ASSERT_EQ(taken, mask);
        // With 0 as the id this applies to the calling thread alone.
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        got = usable(file);
    }).join();
    return got;
}

TEST(Cores, MaskAndQuota) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    // Some rows need a mask of two cores, which cannot be built from fewer.
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "needs two cores in the mask";
    vyr_testing::TempDir tmp;
    const auto file = tmp.path() / "cpu.max";
    struct Row {
        size_t mask;
        const char* cpu_max;
        unsigned cores;
    };
    // The smaller of mask and quota wins: nine cores of quota still give 2 under a mask of two,
    // and half a core gives 1. A missing or unreadable quota leaves the mask's count.
    const Row rows[] = {
        {1, nullptr, 1},           {2, nullptr, 2},           {2, "max 100000\n", 2},
        {2, "50000 100000\n", 1},  {2, "150000 100000\n", 2}, {2, "900000 100000\n", 2},
        {1, "900000 100000\n", 1}, {2, "not a quota", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.mask << " " << (row.cpu_max ? row.cpu_max : "no file"));
        EXPECT_EQ(counted(row.mask, row.cpu_max, file), row.cores);
    }
}

TEST(Cores, TheProcessCountsAtLeastOneAndNoMoreThanItsMask) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const unsigned cores = usable();
    EXPECT_GE(cores, 1u);
    // Only bounds are checked, because the quota of the machine that runs the test is not known.
    EXPECT_LE(cores, unsigned(CPU_COUNT(&allowed)));
}

}  // namespace
}  // namespace vyr_scan_core::cores
