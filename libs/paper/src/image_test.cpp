/*
 * Checks that a copied or assigned Image equals its source, whatever the target held before. Each
 * case pairs a source with a target to overwrite, and one test body runs on all pairs.
 */
#include <vyr_paper/image.hpp>

#include <gtest/gtest.h>

#include <string>

namespace vyr_paper {
namespace {

Image counting(uint32_t w, uint32_t h, uint8_t channels) {
    Image im(w, h, channels);
    // As 7 is odd, any 256 neighbouring bytes all differ, so a shifted copy shows.
    for (size_t i = 0; i < im.data.size(); ++i) im.data[i] = uint8_t(i * 7 + 1);
    return im;
}

struct CopyCase {
    // Becomes part of the test's name, where gtest wants only letters, digits and underscores.
    const char* name;
    Image source;
    Image target;  // what the assignment overwrites
};

class ImageCopy : public testing::TestWithParam<CopyCase> {};

TEST_P(ImageCopy, CopiesAndAssignmentsHoldTheSameImage) {
    const CopyCase& c = GetParam();
    const Image copy(c.source);
    EXPECT_EQ(copy, c.source);
    Image assigned = c.target;
    assigned = c.source;
    EXPECT_EQ(assigned, c.source);
    EXPECT_EQ(assigned.data.size(), c.source.data.size());
    // Through this reference the next line assigns the image to itself, which must keep the
    // pixels.
    const Image& same = assigned;
    assigned = same;
    EXPECT_EQ(assigned, c.source);
}

INSTANTIATE_TEST_SUITE_P(Images, ImageCopy,
                         testing::Values(CopyCase{"empty", Image(), counting(3, 2, 3)},
                                         CopyCase{"gray_over_empty", counting(5, 4, 1), Image()},
                                         CopyCase{"rgb_over_larger", counting(3, 3, 3), counting(9, 9, 3)},
                                         CopyCase{"rgb_over_smaller", counting(40, 30, 3),
                                                  counting(2, 2, 1)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vyr_paper
