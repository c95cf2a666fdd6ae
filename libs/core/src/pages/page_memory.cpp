#include "vyr_scan_core/pages/page_memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>

#include "vyr_scan_core/pages/pipeline.hpp"

namespace vyr_scan_core::page_memory {

void* BlockCache::take(size_t n) {
    if (n < min_block_) return nullptr;
    std::lock_guard g(lock_);
    Slot* best = nullptr;
    for (auto& s : slots_) {
        if (s.block && s.size >= n && s.size - n <= n / 4 && (!best || s.size < best->size)) best = &s;
    }
    if (!best) return nullptr;
    void* block = best->block;
    bytes_ -= best->size;
    *best = Slot{};
    return block;
}

bool BlockCache::keep(void* block, size_t usable) {
    if (usable < min_block_ || usable > max_bytes_) return false;
    std::lock_guard g(lock_);
    for (;;) {
        Slot* free_slot = nullptr;
        Slot* oldest = nullptr;
        for (auto& s : slots_) {
            if (!s.block) {
                if (!free_slot) free_slot = &s;
            } else if (!oldest || s.age < oldest->age) {
                oldest = &s;
            }
        }
        if (free_slot && bytes_ + usable <= max_bytes_) {
            *free_slot = Slot{block, usable, ++clock_};
            bytes_ += usable;
            return true;
        }
        bytes_ -= oldest->size;
        std::free(oldest->block);
        *oldest = Slot{};
    }
}

void BlockCache::clear() {
    std::lock_guard g(lock_);
    for (auto& s : slots_) {
        std::free(s.block);
        s = Slot{};
    }
    bytes_ = 0;
}

size_t BlockCache::kept_bytes() const {
    std::lock_guard g(lock_);
    return bytes_;
}

namespace {

// From a 300 dpi gray side (8.7 MB) up: glibc maps such blocks afresh once they pass its mmap
// threshold, and never keeps one above a thread arena's 64 MB heap. 512 MB holds what a 600 dpi
// colour side frees for the next (256 MB made that side 20% slower).
constexpr size_t kLargeBlock = size_t(8) << 20;
constexpr size_t kBudget = size_t(512) << 20;
constexpr size_t kMappedBlock = size_t(1) << 20;
// The clean-up's reduced copies and masks and the preview lie between the mmap threshold and a
// page: each was mapped, zeroed by the kernel and unmapped again for every page (half of a
// 300 dpi batch's page faults). 64 MB holds what one page's steps free for the next.
constexpr size_t kMiddleBudget = size_t(64) << 20;

constinit BlockCache g_cache(kLargeBlock, kBudget);
constinit BlockCache g_middle(kMappedBlock, kMiddleBudget);
constinit std::atomic<bool> g_on{false};

// A page-sized block on whole huge pages: a 300 dpi page faulted in 4 KB at a time spent a fifth
// of the clean-up in the kernel (77,745 faults for a batch; 7,649 on huge pages).
constexpr size_t kHugePage = size_t(2) << 20;

void* huge_block(size_t n) noexcept {
    const size_t rounded = (n + kHugePage - 1) & ~(kHugePage - 1);
    void* block = nullptr;
    if (::posix_memalign(&block, kHugePage, rounded) != 0) return nullptr;
    (void)::madvise(block, rounded, MADV_HUGEPAGE);  // advice only: without it the block still works
    return block;
}

}  // namespace

void* allocate(size_t n) noexcept {
    if (n < kMappedBlock) return std::malloc(n == 0 ? 1 : n);
    const bool on = g_on.load(std::memory_order_relaxed);
    if (n < kLargeBlock) {
        if (on) {
            if (void* block = g_middle.take(n)) return block;
        }
        return std::malloc(n);
    }
    if (on) {
        if (void* block = g_cache.take(n)) return block;
    }
    return huge_block(n);
}

void release(void* block) noexcept {
    if (!block) return;
    if (g_on.load(std::memory_order_relaxed)) {
        const size_t usable = malloc_usable_size(block);
        if (usable >= kLargeBlock ? g_cache.keep(block, usable) : g_middle.keep(block, usable)) return;
    }
    std::free(block);
}

void give_back_large_blocks() noexcept {
    // A fixed threshold also ends glibc's dynamic one.
    (void)::mallopt(M_MMAP_THRESHOLD, int(kMappedBlock));
}

}  // namespace vyr_scan_core::page_memory

namespace vyr_scan_core::batch {

void reuse_page_memory() {
    page_memory::give_back_large_blocks();
    page_memory::g_on.store(true);
}

}  // namespace vyr_scan_core::batch
