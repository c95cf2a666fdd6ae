#include "platform/serial_omp.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// A sections region's body as the compiler writes it: sections until 0, then the end.
struct Region {
    unsigned count = 0;
    std::string name;
    std::string* log = nullptr;
    const Region* inner = nullptr;  // run inside this region's section `inner_at`
    unsigned inner_at = 0;
};

void body(void* data) {
    const auto* r = static_cast<const Region*>(data);
    for (unsigned n = GOMP_sections_next(); n != 0; n = GOMP_sections_next()) {
        *r->log += r->name + std::to_string(n) + " ";
        if (r->inner && n == r->inner_at)
            GOMP_parallel_sections(body, const_cast<Region*>(r->inner), 0, r->inner->count, 0);
    }
    GOMP_sections_end_nowait();
}

TEST(SerialOmp, EachSectionRunsOnceInOrderAndAnInnerRegionKeepsTheOuterOnesPlace) {
    std::string log;
    const Region inner{2, "i", &log};
    struct Case {
        Region region;
        std::string want;
    } cases[] = {
        {{0, "a", &log}, ""},
        {{1, "a", &log}, "a1 "},
        {{3, "a", &log}, "a1 a2 a3 "},
        {{3, "a", &log, &inner, 2}, "a1 a2 i1 i2 a3 "},
    };
    for (auto& c : cases) {
        log.clear();
        GOMP_parallel_sections(body, &c.region, 4, c.region.count, 0);
        EXPECT_EQ(log, c.want);
    }
    // Outside any region there are no sections.
    EXPECT_EQ(GOMP_sections_next(), 0u);
}

}  // namespace
