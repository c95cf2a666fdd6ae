// The program's operator new and delete: page-sized blocks are kept between pages
// (vyr_scan_core/pages/page_memory.hpp). Only in the programs that link vyr_page_memory; the
// sanitizers keep their own, which see every block's end.
#include <new>

#include "vyr_scan_core/pages/page_memory.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VYR_OWN_SANITIZER_NEW 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VYR_OWN_SANITIZER_NEW 1
#endif

#ifndef VYR_OWN_SANITIZER_NEW

namespace pm = vyr_scan_core::page_memory;

void* operator new(std::size_t n) {
    if (void* p = pm::allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return ::operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return pm::allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return pm::allocate(n);
}
void operator delete(void* p) noexcept {
    pm::release(p);
}
void operator delete[](void* p) noexcept {
    pm::release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    pm::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    pm::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    pm::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    pm::release(p);
}

#endif
