#pragma once
// Test support: a test body run on every path of the hot loops this processor can take, plain
// first, so that the wider ones are held to the plain one's bytes.
#include <gtest/gtest.h>

#include <initializer_list>

#include "internal.hpp"

namespace vyr_paper::paths {

inline const char* name(detail::Kernels k) {
    constexpr const char* kNames[] = {"plain", "SSE2", "AVX2"};
    return kNames[int(k)];
}

// Calls body(path) once for each path, with the hot loops held to it.
template <class Body>
void on_each(Body body) {
    struct Unlimit {
        ~Unlimit() { detail::limit_kernels(detail::Kernels::avx2); }
    } unlimit;
    for (detail::Kernels k : {detail::Kernels::plain, detail::Kernels::sse2, detail::Kernels::avx2}) {
        detail::limit_kernels(k);
        if (detail::kernels() != k) continue;  // the processor lacks it
        SCOPED_TRACE(name(k));
        body(k);
    }
}

}  // namespace vyr_paper::paths
