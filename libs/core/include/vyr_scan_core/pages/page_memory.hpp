#pragma once
// Page-sized heap blocks kept between pages. The first touch of fresh memory costs more than the
// clean-up's arithmetic, and glibc maps every block larger than a thread arena's 64 MB heap
// afresh (a 600 dpi side ran about twice as long on the pages thread). One arena for all threads
// would keep them, but then a save's recognition workers queue on its lock and run no faster
// than one. So the threads keep their arenas and page-sized blocks come from this cache.
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vyr_scan_core::page_memory {

// Freed blocks of at least `min_block` bytes, at most `kSlots` of them and `max_bytes` in all; the
// oldest goes back to the system when a new one would not fit. A block is handed out again for a
// request it exceeds by at most a quarter, so a small request never pins a large block.
class BlockCache {
  public:
    static constexpr size_t kSlots = 16;

    constexpr BlockCache(size_t min_block, size_t max_bytes) : min_block_(min_block), max_bytes_(max_bytes) {}
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    // A kept block of at least `n` bytes, or null.
    void* take(size_t n);
    // Keeps a malloc'd block of `usable` bytes; false when it is too small to keep (the caller
    // frees it). Blocks pushed out to make room are freed here.
    bool keep(void* block, size_t usable);
    // Frees every kept block.
    void clear();
    size_t kept_bytes() const;

  private:
    struct Slot {
        void* block = nullptr;
        size_t size = 0;
        uint64_t age = 0;
    };
    size_t min_block_;
    size_t max_bytes_;
    mutable std::mutex lock_;
    Slot slots_[kSlots] = {};
    size_t bytes_ = 0;
    uint64_t clock_ = 0;
};

// The program's operator new and delete (the vyr_page_memory object library) go through these.
// Blocks from 8 MB up are aligned to and advised onto huge pages; the cache keeps them once
// `reuse_page_memory` turns it on (plain free until then).
void* allocate(size_t n) noexcept;
void release(void* block) noexcept;

// Every block from 1 MB up is mapped on its own and given back to the system when freed. glibc
// otherwise raises its mmap threshold to each mapped block it frees, and from then on serves such
// blocks from heaps it never returns: a window left open grew by about 500 MB with each batch.
void give_back_large_blocks() noexcept;

}  // namespace vyr_scan_core::page_memory
