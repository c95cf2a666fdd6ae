#include "platform/ocr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <vyr_paper/paper.hpp>
#include <vyr_scan_core/pages/image_io.hpp>
#include <vyr_testing/testing.hpp>
#include <vyr_testing/text_pages.hpp>

namespace vyr_scan {
namespace {

using vyr_testing::render_text_page;
using vyr_testing::TempDir;
using vyr_testing::TextPageSpec;

vyr_paper::Image load(const std::filesystem::path& p) {
    auto img = vyr_scan_core::image_io::read_file(p);
    EXPECT_TRUE(img) << p;
    return img ? *img : vyr_paper::Image{};
}

TEST(OcrLanguages, Tags) {
    const std::pair<const char*, const char*> rows[] = {
        {"en-US", "eng"},       {"en", "eng"},
        {"de-DE", "deu"},       {"DE-at", "deu"},
        {"fr_CA", "fra"},       {"zh-Hans-CN", "chi_sim"},
        {"zh-Hant", "chi_tra"}, {"pt-BR", "por"},
        {"xx-YY", ""},          {"", ""},
    };
    for (const auto& [tag, lang] : rows) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(tesseract_language(tag), lang);
    }
}

// A language Tesseract lacks would fail the engine's start and lose every text layer.
TEST(OcrLanguages, OnlyInstalledOnesAndOnlyOnce) {
    set_ocr_languages({"xx", "fr-FR", "en-GB", "en-US"});
    const std::string langs = ocr_language_text();
    EXPECT_NE(langs.find("eng"), std::string::npos);
    EXPECT_EQ(langs.find("xx"), std::string::npos);
    set_ocr_languages({"de-DE"});
    EXPECT_EQ(ocr_language_text(), langs);
}

TEST(OcrLanguages, NothingUsableFallsBackToEnglish) {
    set_ocr_languages({"tlh-001"});
    EXPECT_EQ(ocr_language_text(), "eng");
}

TEST(Recognize, WordsWithBoxesInLineOrder) {
    TempDir tmp;
    auto page = render_text_page(tmp.path(), "p", {.lines = 12, .font_pt = 12, .seed = 5});
    ASSERT_FALSE(page.png.empty()) << "Ghostscript could not render the page";
    const auto image = load(page.png);
    auto lines = recognize_text(image, true);
    std::vector<std::string> got;
    float last_y = -1;
    for (const auto& line : lines) {
        ASSERT_FALSE(line.words.empty());
        EXPECT_TRUE(line.found);
        EXPECT_GT(line.dx, 100);  // left to right
        EXPECT_LT(std::abs(line.dy), 20);
        EXPECT_GT(line.words.front().y, last_y);
        last_y = line.words.front().y;
        for (const auto& w : line.words) {
            EXPECT_GE(w.x, 0);
            EXPECT_LE(w.x + w.w, float(image.width));
            EXPECT_GT(w.h, 10);  // 12 pt at 300 dpi is about 50 pixels
            EXPECT_LT(w.h, 80);
            got.push_back(w.text);
        }
    }
    EXPECT_GE(vyr_testing::word_recall(page.lines, got), 0.98);
    // Without words the lines still carry their direction.
    auto bare = recognize_text(image, false);
    ASSERT_EQ(bare.size(), lines.size());
    EXPECT_TRUE(bare[0].words.empty());
}

// A receipt's prices stand in a column of their own with their decimal points aligned; they are
// read at the page's resolution whatever the font.
TEST(Recognize, ReceiptPrices) {
    TempDir tmp;
    const TextPageSpec rows[] = {
        {.lines = 22, .font_pt = 9, .font = "Courier", .dpi = 300, .seed = 7, .antialias = true},
        {.lines = 30, .font_pt = 8, .font = "Courier", .dpi = 300, .seed = 8, .antialias = true},
        {.lines = 22, .font_pt = 10, .font = "Courier", .dpi = 600, .seed = 9, .antialias = true},
        {.lines = 22, .font_pt = 8, .font = "Helvetica", .dpi = 200, .seed = 10, .antialias = true},
    };
    for (const auto& spec : rows) {
        SCOPED_TRACE(testing::Message()
                     << spec.font << " " << spec.font_pt << " pt at " << spec.dpi << " dpi");
        auto page = vyr_testing::render_receipt_page(tmp.path(), "r" + std::to_string(spec.seed), spec);
        ASSERT_FALSE(page.png.empty()) << "Ghostscript could not render the receipt";
        std::vector<std::string> got;
        for (const auto& w : ocr_hook(load(page.png), spec.dpi)) got.push_back(w.text);
        EXPECT_GE(vyr_testing::word_recall(page.lines, got, true), 0.95);
        EXPECT_GE(vyr_testing::word_recall(page.lines, got), 0.95);
    }
}

TEST(Recognize, EmptyImages) {
    EXPECT_TRUE(recognize_text(vyr_paper::Image{}, true).empty());
    EXPECT_TRUE(recognize_text(vyr_paper::Image(0, 10, 1), true).empty());
    EXPECT_TRUE(recognize_text(vyr_paper::Image(1, 1, 3, 255), true).empty());
    EXPECT_FALSE(guess_upright_turns(vyr_paper::Image{}));
    EXPECT_FALSE(guess_upright_turns(vyr_paper::Image(1, 1, 1, 255)));
}

TEST(Upright, TurnedTextPages) {
    TempDir tmp;
    const TextPageSpec specs[] = {
        {.lines = 40, .font_pt = 11, .font = "Times-Roman", .seed = 1},
        {.lines = 30, .font_pt = 10, .font = "Helvetica", .seed = 2},
        {.lines = 20, .font_pt = 12, .font = "Courier", .seed = 3},
        {.lines = 8, .font_pt = 11, .font = "Palatino-Roman", .seed = 4},
    };
    int right = 0, total = 0;
    for (const auto& spec : specs) {
        auto page = render_text_page(tmp.path(), "p" + std::to_string(spec.seed), spec);
        ASSERT_FALSE(page.png.empty());
        const auto upright = load(page.png);
        for (uint32_t t = 0; t < 4; ++t) {
            // A page turned t quarters clockwise needs the rest of the circle.
            const unsigned want = (4 - t) % 4;
            auto guess = guess_upright_turns(vyr_paper::quarter_turns(upright, t));
            SCOPED_TRACE(spec.font + " turned " + std::to_string(t));
            ++total;
            if (guess) {
                EXPECT_EQ(*guess, want) << "a wrong turn";
                right += *guess == want;
            }
        }
    }
    EXPECT_GE(right * 100, total * 95) << right << " of " << total;
}

vyr_paper::Image photo_only() {
    vyr_paper::Image img(2480, 3508, 1, 238);
    for (uint32_t y = 400; y < 2400; ++y)
        for (uint32_t x = 300; x < 2180; ++x)
            img.row(y)[x] = uint8_t(
                std::clamp(128 + 60 * std::sin(x / 90.0) * std::cos(y / 70.0) + 30 * std::sin((x + y) / 40.0),
                           0.0, 255.0));
    return img;
}

vyr_paper::Image blank_paper() {
    vyr_paper::Image img(2480, 3508, 1);
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(238, 2);
    for (auto& v : img.data) v = uint8_t(std::clamp(noise(rng), 0.0, 255.0));
    return img;
}

TEST(Upright, NoGuessWithoutClearText) {
    TempDir tmp;
    auto one_line = render_text_page(tmp.path(), "short", {.lines = 1, .font_pt = 11});
    ASSERT_FALSE(one_line.png.empty());
    const auto line = load(one_line.png);
    for (uint32_t t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(guess_upright_turns(vyr_paper::quarter_turns(line, t)));
    }
    EXPECT_FALSE(guess_upright_turns(blank_paper()));
    EXPECT_FALSE(guess_upright_turns(photo_only()));
    EXPECT_FALSE(guess_upright_turns(vyr_paper::quarter_turns(photo_only(), 1)));
}

}  // namespace
}  // namespace vyr_scan
