/*
 * Picks the hot loops' instruction path: the processor's widest, detected once, capped by an
 * adjustable limit.
 */
#include <algorithm>
#include <atomic>

#include "internal.hpp"

namespace vyr_paper::detail {

namespace {

Kernels widest_run() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2") ? Kernels::avx2 : Kernels::sse2;
#else
    return Kernels::plain;
#endif
}

std::atomic<Kernels> g_limit{Kernels::avx2};

}  // namespace

Kernels kernels() {
    static const Kernels widest = widest_run();
    // The minimum relies on Kernels being declared from narrowest to widest.
    return std::min(widest, g_limit.load(std::memory_order_relaxed));
}

void limit_kernels(Kernels widest) {
    g_limit.store(widest, std::memory_order_relaxed);
}

}  // namespace vyr_paper::detail
