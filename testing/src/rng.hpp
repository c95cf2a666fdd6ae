#pragma once
// A small seeded generator of its own, so generated pages are the same with every standard library.
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vyr_testing {

struct Rng {
    static constexpr double kPi = 3.14159265358979323846;
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
    uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1Dull;
    }
    double uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
    double normal() {
        const double u = std::max(uniform(), 1e-12), v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * kPi * v);
    }
};

}  // namespace vyr_testing
