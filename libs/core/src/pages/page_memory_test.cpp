#include "vyr_scan_core/pages/page_memory.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <vector>

#include "vyr_scan_core/pages/pipeline.hpp"

namespace pm = vyr_scan_core::page_memory;

namespace {

constexpr size_t kMin = 1000;

void* block(size_t n) {
    return std::malloc(n);
}

struct FitCase {
    const char* name;
    std::vector<size_t> kept;  // sizes kept, in this order
    size_t asked;
    int handed;  // index into kept, or -1 for none
};

class BlockCacheFit : public testing::TestWithParam<FitCase> {};

TEST_P(BlockCacheFit, HandsOutTheSmallestBlockWithinAQuarterAboveTheRequest) {
    const FitCase& c = GetParam();
    pm::BlockCache cache(kMin, 1 << 20);
    std::vector<void*> blocks;
    for (size_t n : c.kept) {
        blocks.push_back(block(n));
        ASSERT_TRUE(cache.keep(blocks.back(), n));
    }
    void* got = cache.take(c.asked);
    EXPECT_EQ(got, c.handed < 0 ? nullptr : blocks[size_t(c.handed)]);
    std::free(got);
    cache.clear();
    EXPECT_EQ(cache.kept_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Requests, BlockCacheFit,
                         testing::Values(FitCase{"nothing_kept", {}, 2000, -1},
                                         FitCase{"same_size", {2000}, 2000, 0},
                                         FitCase{"quarter_above", {2500}, 2000, 0},
                                         FitCase{"more_than_a_quarter", {2501}, 2000, -1},
                                         FitCase{"smaller_block", {1999}, 2000, -1},
                                         FitCase{"below_the_minimum", {2000}, 999, -1},
                                         FitCase{"best_of_three", {2400, 2100, 2000 * 3}, 2000, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlockCache, KeepsNothingBelowTheMinimumOrAboveTheWholeBudget) {
    pm::BlockCache cache(kMin, 10'000);
    void* small = block(kMin - 1);
    void* huge = block(10'001);
    EXPECT_FALSE(cache.keep(small, kMin - 1));
    EXPECT_FALSE(cache.keep(huge, 10'001));
    EXPECT_EQ(cache.kept_bytes(), 0u);
    std::free(small);
    std::free(huge);
}

TEST(BlockCache, TheOldestBlockMakesRoomWhenTheBudgetIsFull) {
    pm::BlockCache cache(kMin, 10'000);
    void* a = block(4000);
    void* b = block(4000);
    void* c = block(4000);
    ASSERT_TRUE(cache.keep(a, 4000));
    ASSERT_TRUE(cache.keep(b, 4000));
    ASSERT_TRUE(cache.keep(c, 4000));  // frees a
    EXPECT_EQ(cache.kept_bytes(), 8000u);
    void* first = cache.take(4000);
    void* second = cache.take(4000);
    EXPECT_TRUE((first == b && second == c) || (first == c && second == b));
    EXPECT_EQ(cache.take(4000), nullptr);
    std::free(first);
    std::free(second);
}

TEST(BlockCache, TheOldestBlockMakesRoomWhenEverySlotIsTaken) {
    pm::BlockCache cache(kMin, 1 << 20);
    size_t total = 0;
    std::vector<void*> blocks;
    for (size_t i = 0; i <= pm::BlockCache::kSlots; ++i) {
        blocks.push_back(block(kMin + i));
        ASSERT_TRUE(cache.keep(blocks.back(), kMin + i));
        total += kMin + i;
    }
    EXPECT_EQ(cache.kept_bytes(), total - kMin);  // the first went for the last
    void* next = cache.take(kMin);
    EXPECT_EQ(next, blocks[1]);
    std::free(next);
    cache.clear();
}

}  // namespace

// Once a page-sized block is freed, glibc would serve the next ones from a heap it never gives
// back; they must stay mapped.
TEST(PageMemory, LargeBlocksStayMappedAfterOneIsFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its own blocks";
#endif
    pm::give_back_large_blocks();
    ::malloc_trim(0);  // what the test program's start left free could serve a block unmapped
    for (size_t n : {size_t(8) << 20, size_t(26) << 20}) {
        SCOPED_TRACE(n);
        void* volatile first = std::malloc(n);
        std::free(first);
        const size_t mapped = mallinfo2().hblkhd;
        void* volatile next = std::malloc(n);
        EXPECT_GE(mallinfo2().hblkhd, mapped + n);
        std::free(next);
        EXPECT_EQ(mallinfo2().hblkhd, mapped);
    }
}

// The clean-up's reduced copies lie between the mmap threshold and a page: without the cache each
// went back to glibc, which handed it to the kernel and got it back zeroed, for every page.
TEST(PageMemory, FreedBlocksFromTheMmapThresholdUpStayForTheNextRequest) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its own blocks";
#endif
    vyr_scan_core::batch::reuse_page_memory();
    auto held = [] {
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    for (size_t n : {size_t(1) << 20, size_t(2200) << 10, size_t(26) << 20}) {
        SCOPED_TRACE(n);
        void* first = pm::allocate(n);
        ASSERT_NE(first, nullptr);
        const size_t before = held();
        pm::release(first);
        EXPECT_EQ(held(), before);  // still the program's, not glibc's free memory
        void* next = pm::allocate(n);
        EXPECT_EQ(next, first);
        pm::release(next);
    }
}
