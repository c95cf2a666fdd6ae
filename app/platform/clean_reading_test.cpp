// The clean-up against the text on real-looking pages: what recognition reads on the cleaned page
// is measured against what it reads on the sheet itself.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include <vyr_paper/paper.hpp>
#include <vyr_scan_core/pages/image_io.hpp>
#include <vyr_testing/placed_pages.hpp>
#include <vyr_testing/testing.hpp>
#include <vyr_testing/text_pages.hpp>

#include "platform/ocr.hpp"

namespace vyr_scan {
namespace {

using vyr_paper::Kind;
using vyr_testing::Placement;

// A rendered page with the lines of text it is known to hold. The same dpi goes to the placement,
// the clean-up and the recognition, so all three agree on the scale.
struct Sheet {
    vyr_paper::Image image;  // gray
    std::vector<std::string> lines;
    uint32_t dpi = 300;
};

struct ReadCase {
    std::string name;
    // An index into the test's list of sheets, in the order they were added.
    size_t sheet;
    Placement place;
    std::optional<Kind> kind;  // the kind the page must get
    int stripe = 0;            // a sensor stripe, six pixels wide, this much darker down the frame
    int jpeg = 0;              // the frame stored as a JPEG of this quality
};

// A recognition error is recorded as a test failure and gives an empty list, so the run goes on to
// the remaining pages.
std::vector<std::string> words_of(const vyr_paper::Image& image, uint32_t dpi) {
    std::vector<std::string> got;
    auto words = ocr_hook(image, dpi);
    EXPECT_TRUE(words) << words.error();
    if (words)
        for (const auto& w : *words) got.push_back(w.text);
    return got;
}

// The stripe goes in before the JPEG step, so the compression works on the stripe's edges too, as
// it would on a stored scan.
vyr_paper::Image frame_of(const Sheet& sheet, const ReadCase& c) {
    vyr_paper::Image frame = vyr_testing::place_sheet(sheet.image, sheet.dpi, c.place);
    if (c.stripe > 0)
        for (uint32_t y = 0; y < frame.height; ++y) {
            // Three bytes to a pixel, starting a third of the way across: a frame 1654 pixels wide
            // has its stripe from pixel 551, byte 1653, for 18 bytes. Taking 100 from paper of 238
            // leaves 138, and from a lid of 25 it stops at 0 instead of wrapping round.
            uint8_t* p = frame.row(y) + size_t(frame.width / 3) * 3;
            for (size_t i = 0; i < 6 * 3; ++i) p[i] = uint8_t(std::max(p[i] - c.stripe, 0));
        }
    if (c.jpeg > 0) {
        const auto bytes = vyr_scan_core::image_io::encode_jpeg(frame, c.jpeg);
        EXPECT_TRUE(bytes);
        if (bytes) {
            auto back = vyr_scan_core::image_io::decode(*bytes);
            EXPECT_TRUE(back);
            if (back) frame = std::move(*back);
        }
    }
    return frame;
}

// Reads three sheets as they are and six simulated scans of them after clean-up, then compares the
// two recalls. Using the sheet's own recall as the yardstick keeps words that recognition misses
// on the bare sheet from being charged to the clean-up.
TEST(CleanReading, TheCleanedPageReadsAsWellAsTheSheet) {
    vyr_testing::TempDir tmp;
    std::vector<Sheet> sheets;
    // A fatal assertion in here leaves just the lambda, not the test, which is why HasFatalFailure
    // is asked after the last call.
    auto add = [&](const vyr_testing::TextPage& page, uint32_t dpi, double top, double bottom) {
        ASSERT_FALSE(page.png.empty()) << "Ghostscript could not render the page";
        auto image = vyr_scan_core::image_io::read_file(page.png);
        ASSERT_TRUE(image);
        vyr_paper::Image gray = vyr_paper::to_gray(*image);
        vyr_testing::fade_ink(gray, top, bottom);
        sheets.push_back({std::move(gray), page.lines, dpi});
    };
    const vyr_testing::TextPagePlan receipt{
        .lines = 36, .font_pt = 9, .font = "Courier", .seed = 21, .antialias = true};
    add(vyr_testing::render_receipt_page(tmp.path(), "thermal", receipt), 300, 0.3, 0.3);
    add(vyr_testing::render_receipt_page(
            tmp.path(), "fading",
            {.lines = 36, .font_pt = 9, .font = "Courier", .seed = 22, .antialias = true}),
        300, 0.8, 0.3);
    add(vyr_testing::render_text_page(tmp.path(), "narrow",
                                      {.lines = 34,
                                       .font_pt = 10,
                                       .font = "Helvetica-Narrow",
                                       .dpi = 200,
                                       .seed = 23,
                                       .antialias = true}),
        200, 1, 1);
    if (HasFatalFailure()) return;
    // These are positions in sheets and must follow the order of the add calls above.
    enum { Thermal, Fading, Narrow };

    const std::vector<ReadCase> cases = {
        {"faint thermal receipt, dark lid", Thermal, Placement{.background = 25, .paper = 232, .seed = 1},
         std::nullopt},
        {"faint thermal receipt, gray lid", Thermal,
         Placement{.angle = 1, .background = 190, .paper = 236, .seed = 2}, std::nullopt},
        {"receipt fading to its foot, dark lid", Fading, Placement{.background = 30, .paper = 235, .seed = 3},
         std::nullopt},
        {"receipt fading to its foot, gray lid", Fading,
         Placement{.angle = -1.5, .background = 200, .paper = 240, .seed = 4}, std::nullopt},
        {"200 dpi condensed page, sides cut", Narrow,
         Placement{.background = 200, .paper = 240, .frame_width_mm = 190, .seed = 5}, Kind::Bw},
        {"200 dpi JPEG page, sensor stripe", Narrow,
         Placement{.angle = 0.3, .background = 25, .paper = 238, .seed = 6}, Kind::Bw, 100, 85},
    };
    // Sized before the threads start, so no vector moves its elements while two threads write to
    // different slots.
    std::vector<double> reference(sheets.size()), recall(cases.size());
    std::vector<vyr_paper::Cleaned> cleaned(cases.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        // One counter covers both kinds of work: 0 to 2 are the sheets, 3 to 8 the cases, so 5 is
        // cases[2]. fetch_add gives a number to one thread alone, which makes that thread the sole
        // writer of its slot.
        for (size_t i; (i = next.fetch_add(1)) < sheets.size() + cases.size();) {
            if (i < sheets.size()) {
                reference[i] =
                    vyr_testing::word_recall(sheets[i].lines, words_of(sheets[i].image, sheets[i].dpi));
                continue;
            }
            const ReadCase& c = cases[i - sheets.size()];
            const Sheet& sheet = sheets[c.sheet];
            vyr_paper::CleanOptions o;
            o.dpi = sheet.dpi;
            o.straighten = true;
            o.whiten = true;
            auto& out = cleaned[i - sheets.size()];
            out = vyr_paper::clean(frame_of(sheet, c), o);
            recall[i - sheets.size()] = vyr_testing::word_recall(sheet.lines, words_of(out.image, sheet.dpi));
        }
    };
    // The test's own thread works beside the second one, so recognition and clean-up run on two
    // pages at once. A case may finish before its sheet's reference does; the two are compared
    // after the join.
    std::thread other(work);
    work();
    other.join();

    std::cout << fmt::format("{:<40} {:>5} {:>5} {:>11}\n", "case", "kind", "crop", "recall/sheet");
    for (size_t i = 0; i < cases.size(); ++i) {
        const ReadCase& c = cases[i];
        // Indexed by the numeric value of Kind, so the order here has to follow the enum's.
        const char* kinds[] = {"color", "gray", "bw"};
        std::cout << fmt::format("{:<40} {:>5} {:>5} {:>6.2f}/{:.2f}\n", c.name, kinds[int(cleaned[i].kind)],
                                 cleaned[i].cropped ? "yes" : "no", recall[i], reference[c.sheet]);
        SCOPED_TRACE(c.name);
        // A sheet read with a recall of 0.90 asks for at least 0.855 from its cleaned page.
        EXPECT_GE(recall[i], 0.95 * reference[c.sheet]) << "the clean-up cost text";
        // The receipt cases name no kind, so they are judged by their text alone.
        if (c.kind) {
            EXPECT_EQ(cleaned[i].kind, *c.kind);
        }
    }
}

}  // namespace
}  // namespace vyr_scan
