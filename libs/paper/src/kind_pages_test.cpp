#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal.hpp"
#include "vyr_testing/kind_pages.hpp"
#include "vyr_testing/testing.hpp"

namespace vyr_paper {
namespace {

using vyr_testing::KindContent;

// The kind of every page, none where it could not be made. Ghostscript renders most of the time:
// two pages at once.
std::vector<std::optional<Kind>> kinds_of(const std::vector<vyr_testing::KindPagePlan>& plans,
                                          const std::filesystem::path& dir) {
    std::vector<std::optional<Kind>> kinds(plans.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < plans.size();)
            if (const auto page = vyr_testing::render_kind_page(plans[i], dir)) kinds[i] = detect_kind(*page);
    };
    std::thread other(work);
    work();
    other.join();
    return kinds;
}

// Rendered print at 300 dpi: black and white must never take a page's gray or colour content,
// and plain print (text, letters, receipts) becomes black and white.
TEST(KindPages, PrintIsBlackAndWhiteAndToneStaysGray) {
    // A folder of its own: another run of the same tests renders pages of the same names.
    const vyr_testing::TempDir tmp;
    const auto& dir = tmp.path();
    const auto plans = vyr_testing::kind_page_set({300});
    const auto kinds = kinds_of(plans, dir);
    for (size_t i = 0; i < plans.size(); ++i) {
        SCOPED_TRACE(plans[i].category + " " + plans[i].label);
        ASSERT_TRUE(kinds[i].has_value()) << "Ghostscript could not render the page";
        if (plans[i].content == KindContent::Tone) {
            EXPECT_NE(*kinds[i], Kind::Bw);
        } else if (plans[i].content == KindContent::Text) {
            EXPECT_EQ(*kinds[i], Kind::Bw);
        }
    }
}

// Plain text stays black and white in the forms scanners also store at 200 dpi: condensed type,
// and blurred pages kept as JPEGs (the kind bench runs the same pages at 300 and 600 dpi).
TEST(KindPages, StoredTextIsBlackAndWhite) {
    const vyr_testing::TempDir tmp;
    const auto& dir = tmp.path();
    const auto plans = vyr_testing::stored_text_set({200});
    const auto kinds = kinds_of(plans, dir);
    for (size_t i = 0; i < plans.size(); ++i) {
        SCOPED_TRACE(plans[i].category + " " + plans[i].label);
        ASSERT_TRUE(kinds[i].has_value()) << "Ghostscript or ImageMagick could not make the page";
        EXPECT_EQ(*kinds[i], Kind::Bw);
    }
}

}  // namespace
}  // namespace vyr_paper
