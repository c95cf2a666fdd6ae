/*
 * Checks text recognition and the upright guess on pages whose words and turn are known
 * beforehand. Most pages are rendered into a temporary folder, loaded as images, perhaps turned or
 * laid into a simulated scan frame, and then read; the share of printed words found and the
 * quarter turn returned decide the outcome. Some tests accept no guess at all, but a wrong turn
 * fails wherever it is compared. The recognition languages are state that outlives a test's call,
 * so the tests on models start the real program as a new process with an environment of its own.
 */
#include "platform/ocr.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include <vyr_paper/paper.hpp>
#include <vyr_scan_core/pages/image_io.hpp>
#include <vyr_testing/placed_pages.hpp>
#include <vyr_testing/testing.hpp>
#include <vyr_testing/text_pages.hpp>

#include "platform/runner.hpp"

namespace vyr_scan {
namespace {

using vyr_testing::render_text_page;
using vyr_testing::TempDir;
using vyr_testing::TextPagePlan;

// An unreadable file is recorded as a failure but does not end the test: the caller goes on with
// an empty image, so the checks after it may fail as well.
vyr_paper::Image load(const std::filesystem::path& p) {
    auto img = vyr_scan_core::image_io::read_file(p);
    EXPECT_TRUE(img) << p;
    return img ? *img : vyr_paper::Image{};
}

// The words of the text layer.
std::vector<std::string> texts(const vyr_paper::Image& image, uint32_t dpi) {
    // The macro evaluates what is streamed into it only when it fails, so error() is not asked of
    // a result that holds words.
    auto words = ocr_hook(image, dpi);
    EXPECT_TRUE(words) << words.error();
    std::vector<std::string> out;
    if (words)
        for (const auto& w : *words) out.push_back(w.text);
    return out;
}

TEST(OcrLanguages, Tags) {
    // The rows cover the shapes a tag may take: a region is dropped, letter case does not count,
    // an underscore separates like a hyphen, and for Chinese the script picks the model.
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
    // Both English tags stand for the same model. Nothing is asserted about French, whose presence
    // depends on the models installed on the machine.
    set_ocr_languages({"xx", "fr-FR", "en-GB", "en-US"});
    const std::string langs = ocr_language_text();
    EXPECT_NE(langs.find("eng"), std::string::npos);
    EXPECT_EQ(langs.find("xx"), std::string::npos);
    // The second list must change nothing: once the languages have been set and asked for, a later
    // call does not replace them.
    set_ocr_languages({"de-DE"});
    EXPECT_EQ(ocr_language_text(), langs);
}

TEST(OcrLanguages, NothingUsableFallsBackToEnglish) {
    // Since the test above demands that the first list stays, this one needs a process in which no
    // earlier test has settled on other languages.
    set_ocr_languages({"tlh-001"});
    EXPECT_EQ(ocr_language_text(), "eng");
}

// The program run with a model folder of the test's own (TESSDATA_PREFIX), holding only the
// models a row names, linked from the system's folder, or a broken one.
TEST(OcrLanguages, ModelsAsTheFolderHoldsThem) {
    namespace fs = std::filesystem;
    const fs::path system = "/usr/share/tesseract-ocr/5/tessdata";
    // The rows link their models from this folder, so without these two there is nothing to build
    // a working set from.
    if (!fs::exists(system / "eng.traineddata") || !fs::exists(system / "osd.traineddata"))
        GTEST_SKIP() << "no English or orientation model in " << system;
    struct Row {
        const char* name;
        std::vector<std::string> models;  // linked from the system's folder; "eng!" a broken file
        // A JSON array pasted unchanged into the configuration below, so it brings its own
        // brackets and quotes.
        const char* languages;
        int status;        // of the save
        const char* said;  // once on standard error and in the scanner log, or nothing
        bool words;        // the PDF has a text layer
    };
    // A model that is missing while another can stand in costs only a notice: the save ends with 0
    // and the PDF has words. In the last two rows no engine can start and the save ends with 2.
    // The last notice names no English, because there is none to fall back on.
    const Row rows[] = {
        // The system's folder may hold German: the engine reads where the check looked.
        {"German missing",
         {"eng", "osd"},
         R"(["de-DE"])",
         0,
         "Text recognition has no model for de-DE; reading with English.",
         true},
        {"German and English, German missing",
         {"eng", "osd"},
         R"(["de-DE", "en-US", "xx"])",
         0,
         "Text recognition has no model for de-DE, xx; reading with English.",
         true},
        {"German there", {"eng", "osd", "deu"}, R"(["de-DE"])", 0, nullptr, true},
        {"no model that starts", {"eng!", "osd"}, R"(["en-US"])", 2, nullptr, false},
        {"no models", {}, R"(["de-DE"])", 2, "Text recognition has no model for de-DE.", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (std::find(row.models.begin(), row.models.end(), "deu") != row.models.end() &&
            !fs::exists(system / "deu.traineddata"))
            continue;  // the German model is not installed here
        // A new folder for each row keeps the models, configuration and log of the row before out
        // of sight; otherwise an old notice in the log could satisfy the search below.
        TempDir tmp;
        const fs::path models = tmp.path() / "models", home = tmp.path() / "home", out = tmp.path() / "out";
        fs::create_directories(models);
        fs::create_directories(home);
        for (const auto& m : row.models) {
            // The broken file bears the name of the English model, so a check for its presence is
            // satisfied and the failure comes only when the engine loads it. That is why this row
            // expects no notice of a missing model.
            if (m == "eng!")
                vyr_testing::write_text(models / "eng.traineddata", "not a model");
            else
                fs::create_symlink(system / (m + ".traineddata"), models / (m + ".traineddata"));
        }
        // Doubled braces come out as single ones in fmt; the two bare pairs take the row's
        // languages and the output folder. The path goes in without JSON escaping, so it must hold
        // no quote or backslash.
        vyr_testing::write_text(tmp.path() / "data" / "config.json",
                                fmt::format(R"({{"current": "d", "ocr_languages": {},
 "profiles": [{{"id": "d", "name": "Documents", "ocr": true, "cleanup": {{"straighten": true, "upright": true, "whiten": true}},
 "destinations": [{{"kind": "folder", "path": "{}"}}]}}]}})",
                                            row.languages, out.string()));
        ::setenv("VYR_SCAN_HOME", (tmp.path() / "data").c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_STATE_HOME");
        ::setenv("TESSDATA_PREFIX", models.c_str(), 1);
        auto page = render_text_page(tmp.path(), "p", {.lines = 6, .font_pt = 14, .seed = 7});
        ASSERT_FALSE(page.png.empty()) << "Ghostscript could not render the page";
        const fs::path program = vyr_testing::binary_dir() / "app" / "vyr-scan";
        // The second run is given no page, so it works on what the first left on disk. Both
        // inherit the environment set above, and each is a process of its own, which is why the
        // notice is expected once from each of them.
        auto made = platform::run(program, {"--make-batch", page.png.string()});
        auto saved = platform::run(program, {"--save-latest"});
        ::unsetenv("TESSDATA_PREFIX");
        ASSERT_TRUE(made && saved);
        EXPECT_TRUE(made->status.success()) << made->err;
        EXPECT_EQ(saved->status.code, row.status) << saved->out << saved->err;
        // Counts overlapping matches too, since the search resumes one character after the last
        // hit: "aa" is found twice in "aaa".
        const auto count = [](const std::string& text, const std::string& what) {
            size_t n = 0;
            for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
            return n;
        };
        // With XDG_STATE_HOME unset the state folder falls back to .local/state under HOME, which
        // points into this row's folder. The log read here is therefore not the user's own.
        std::ifstream log_file(home / ".local" / "state" / "vyr-scan" / "scanner.log");
        // The extra parentheses around the first iterator keep this line from being parsed as a
        // function declaration. A log that does not exist reads as no text, so the search below
        // fails instead of the reading.
        const std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
        if (row.said) {
            EXPECT_EQ(count(saved->err, row.said), 1u) << saved->err;
            EXPECT_EQ(count(made->err, row.said), 1u) << made->err;
            // The sentence is searched without its final full stop, so the log may go on
            // differently after "de-DE". Only its presence counts here, as both runs share one
            // log.
            EXPECT_NE(log.find(std::string(row.said, std::strlen(row.said) - 1)), std::string::npos) << log;
        } else {
            EXPECT_EQ(saved->err.find("has no model"), std::string::npos) << saved->err;
        }
        // The PDF is kept either way; without words the save says why, and fails.
        EXPECT_NE(saved->out.find("folder ok=true"), std::string::npos) << saved->out;
        const bool told = saved->out.find("no text layer: Text recognition could not start its engine") !=
                          std::string::npos;
        // This check and the next are equalities, so each works in both directions: the reason and
        // the empty first line must show in rows without words and must be absent from the others.
        EXPECT_EQ(told, !row.words) << saved->out;
        EXPECT_EQ(saved->out.find("first line \"\"") == std::string::npos, row.words) << saved->out;
    }
}

TEST(Recognize, WordsWithBoxesInLineOrder) {
    TempDir tmp;
    auto page = render_text_page(tmp.path(), "p", {.lines = 12, .font_pt = 12, .seed = 5});
    ASSERT_FALSE(page.png.empty()) << "Ghostscript could not render the page";
    const auto image = load(page.png);
    auto lines = recognize_text(image, true);
    std::vector<std::string> got;
    // Starts below zero so that a first line at the very top still passes the strict comparison;
    // after that each line has to begin lower than the one before.
    float last_y = -1;
    for (const auto& line : lines) {
        // Has to end the test on failure, because front() on an empty vector is undefined.
        ASSERT_FALSE(line.words.empty());
        EXPECT_TRUE(line.found);
        EXPECT_GT(line.dx, 100);  // left to right
        // Together with the line above this bounds the slope: less than 20 down or up on more than
        // 100 across is a tilt under about 11 degrees.
        EXPECT_LT(std::abs(line.dy), 20);
        EXPECT_GT(line.words.front().y, last_y);
        last_y = line.words.front().y;
        for (const auto& w : line.words) {
            EXPECT_GE(w.x, 0);
            EXPECT_LE(w.x + w.w, float(image.width));
            // The bounds are wide because a box follows the letters of its word: one made of low
            // letters only is much shorter than the full type size.
            EXPECT_GT(w.h, 10);  // 12 pt at 300 dpi is about 50 pixels
            EXPECT_LT(w.h, 80);
            got.push_back(w.text);
        }
    }
    EXPECT_GE(vyr_testing::word_recall(page.lines, got), 0.98);
    // Without words the lines still carry their direction.
    auto bare = recognize_text(image, false);
    // Leaving out the words must not change how many lines are found, only what each one carries.
    ASSERT_EQ(bare.size(), lines.size());
    EXPECT_TRUE(bare[0].words.empty());
}

// A receipt's prices stand in a column of their own with their decimal points aligned; they are
// read at the page's resolution whatever the font.
TEST(Recognize, ReceiptPrices) {
    TempDir tmp;
    // The type runs from 8 pt at 200 dpi, about 22 pixels (8 / 72 × 200), to 10 pt at 600 dpi,
    // about 83. The seed also names the image file, so each row has its own.
    const TextPagePlan rows[] = {
        {.lines = 22, .font_pt = 9, .font = "Courier", .dpi = 300, .seed = 7, .antialias = true},
        {.lines = 30, .font_pt = 8, .font = "Courier", .dpi = 300, .seed = 8, .antialias = true},
        {.lines = 22, .font_pt = 10, .font = "Courier", .dpi = 600, .seed = 9, .antialias = true},
        {.lines = 22, .font_pt = 8, .font = "Helvetica", .dpi = 200, .seed = 10, .antialias = true},
    };
    for (const auto& plan : rows) {
        SCOPED_TRACE(testing::Message()
                     << plan.font << " " << plan.font_pt << " pt at " << plan.dpi << " dpi");
        auto page = vyr_testing::render_receipt_page(tmp.path(), "r" + std::to_string(plan.seed), plan);
        ASSERT_FALSE(page.png.empty()) << "Ghostscript could not render the receipt";
        // The reader is told the resolution the page was rendered at; a fixed 300 would misstate
        // the 200 and 600 dpi rows.
        const std::vector<std::string> got = texts(load(page.png), plan.dpi);
        EXPECT_GE(vyr_testing::word_recall(page.lines, got, true), 0.95);
        EXPECT_GE(vyr_testing::word_recall(page.lines, got), 0.95);
    }
}

TEST(Recognize, EmptyImages) {
    // No pixels, no width and a single white pixel are ordinary input here: they give an empty
    // list.
    EXPECT_TRUE(recognize_text(vyr_paper::Image{}, true).empty());
    EXPECT_TRUE(recognize_text(vyr_paper::Image(0, 10, 1), true).empty());
    EXPECT_TRUE(recognize_text(vyr_paper::Image(1, 1, 3, 255), true).empty());
    // No guess is not the same as a guess of 0, which would claim that the image is already
    // upright.
    EXPECT_FALSE(guess_upright_turns(vyr_paper::Image{}));
    EXPECT_FALSE(guess_upright_turns(vyr_paper::Image(1, 1, 1, 255)));
}

TEST(Upright, TurnedTextPages) {
    TempDir tmp;
    const TextPagePlan plans[] = {
        {.lines = 40, .font_pt = 11, .font = "Times-Roman", .seed = 1},
        {.lines = 30, .font_pt = 10, .font = "Helvetica", .seed = 2},
        {.lines = 20, .font_pt = 12, .font = "Courier", .seed = 3},
        {.lines = 8, .font_pt = 11, .font = "Palatino-Roman", .seed = 4},
    };
    int right = 0, total = 0;
    for (const auto& plan : plans) {
        auto page = render_text_page(tmp.path(), "p" + std::to_string(plan.seed), plan);
        ASSERT_FALSE(page.png.empty());
        const auto upright = load(page.png);
        for (uint32_t t = 0; t < 4; ++t) {
            // A page turned t quarters clockwise needs the rest of the circle.
            const unsigned want = (4 - t) % 4;
            auto guess = guess_upright_turns(vyr_paper::quarter_turns(upright, t));
            SCOPED_TRACE(plan.font + " turned " + std::to_string(t));
            // Counted before the answer is looked at, so a page without a guess weighs against the
            // share of right ones although it fails nothing by itself.
            ++total;
            if (guess) {
                EXPECT_EQ(*guess, want) << "a wrong turn";
                right += *guess == want;
            }
        }
    }
    // Whole numbers avoid rounding. Four plans in four positions make 16 pages, so the limit is 16
    // × 95 = 1520; 15 right ones give 1500 and fail, which means that every page must be answered.
    EXPECT_GE(right * 100, total * 95) << right << " of " << total;
}

// A strip as narrow as a receipt is read as laid and upside down first; print running along it
// still gets its quarter turn.
TEST(Upright, AStripOfPrintRunningAlongIt) {
    TempDir tmp;
    auto page = render_text_page(tmp.path(), "strip", {.lines = 30, .font_pt = 11, .seed = 5});
    ASSERT_FALSE(page.png.empty());
    const auto full = load(page.png);
    // Lines across the whole page, cut to a band as tall as a receipt is wide (80 mm).
    const uint32_t top = full.height / 4, h = 945;
    // Without this the copy below could read rows past the end of the page.
    ASSERT_GT(full.height, top + h);
    vyr_paper::Image band(full.width, h, full.channels);
    // Whole rows can be copied because the band has the width and channels of the full page, so
    // both rows hold the same number of bytes.
    for (uint32_t y = 0; y < h; ++y) std::copy_n(full.row(top + y), full.stride(), band.row(y));
    for (uint32_t t : {1u, 3u}) {
        SCOPED_TRACE(t);
        // An odd number of quarter turns swaps the sides: the band's 945 rows become the strip's
        // width and its lines run from end to end.
        const auto strip = vyr_paper::quarter_turns(band, t);
        ASSERT_LT(strip.width, strip.height);
        const auto guess = guess_upright_turns(strip);
        // An answer is required here, and the test has to stop without one, since the next line
        // dereferences it.
        ASSERT_TRUE(guess.has_value());
        EXPECT_EQ(*guess, (4 - t) % 4);
    }
}

// Real receipt scans, on which orientation detection finds no answer or an unsure one: fed the
// wrong end first they still get the right turn.
TEST(Upright, RealReceiptsFedEitherWay) {
    const auto dir = vyr_testing::source_dir() / ".." / "shared" / "testdata" / "receipts";
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no real scans at " << dir;
    for (const char* name :
         {"kaufland_14052020_04_01378", "saturn_11022020_02_11498", "tanke_07092018_01_03935",
          "rossmann_20052020_03_01733", "dm_18052020_03_00355"}) {
        vyr_paper::CleanOptions o;
        o.dpi = 300;
        o.straighten = true;
        o.whiten = true;
        // Cleaned first and turned afterwards, so both directions are judged on the same pixels
        // and differ only in how they lie.
        const auto page = vyr_paper::clean(load(dir / (std::string(name) + ".jpg")), o).image;
        for (uint32_t t : {0u, 2u}) {
            SCOPED_TRACE(std::string(name) + " turned " + std::to_string(t));
            const auto guess = guess_upright_turns(vyr_paper::quarter_turns(page, t));
            ASSERT_TRUE(guess.has_value());
            // The wanted turn is (4 - t) % 4 as elsewhere, which for 0 and 2 is t itself. This
            // takes the cleaned scans to be upright before they are turned.
            EXPECT_EQ(*guess, t);
        }
    }
}

// Smooth waves of gray on lighter paper, with dark and light areas but no letters. The values stay
// within 128 ± 90, from 38 to 218, so the clamp matters only if the amplitudes are raised.
vyr_paper::Image photo_only() {
    vyr_paper::Image img(2480, 3508, 1, 238);
    for (uint32_t y = 400; y < 2400; ++y)
        for (uint32_t x = 300; x < 2180; ++x)
            img.row(y)[x] = uint8_t(
                std::clamp(128 + 60 * std::sin(x / 90.0) * std::cos(y / 70.0) + 30 * std::sin((x + y) / 40.0),
                           0.0, 255.0));
    return img;
}

// An empty sheet with faint grain instead of one flat gray. The fixed seed repeats the grain from
// run to run. The clamp is needed before the conversion, because a normal distribution has no
// bounds and a double outside the range of uint8_t has no defined result.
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
    // One line of some 50 letters is read both ways when detection is unsure: the right answer
    // or none, never a wrong one.
    for (uint32_t t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        const auto guess = guess_upright_turns(vyr_paper::quarter_turns(line, t));
        if (guess) {
            EXPECT_EQ(*guess, (4 - t) % 4);
        }
    }
    // Without text any answer is wrong, even 0, so these demand that there is none. The picture is
    // also tried on its side, so that passing does not hang on the way it lies.
    EXPECT_FALSE(guess_upright_turns(blank_paper()));
    EXPECT_FALSE(guess_upright_turns(photo_only()));
    EXPECT_FALSE(guess_upright_turns(vyr_paper::quarter_turns(photo_only(), 1)));
}

// ---- Whole pages through the clean-up, the upright guess and the text layer, as scanned: the
// sheet on white, light gray and dark backgrounds, folded, tilted, fed the wrong way.

struct Sheet {
    std::string name;
    // The sheet as rendered, before any placement. Several cases share it, so it is only read once
    // the threads run.
    vyr_paper::Image image;
    // What is printed on the sheet, the measure for every reading of it.
    std::vector<std::string> lines;
};

// An A4 page whose lower half is a picture with large dark areas, framed by paper.
vyr_testing::TextPage render_picture_page(const std::filesystem::path& dir) {
    vyr_testing::TextPage page;
    std::mt19937 rng(21);
    const auto& words = vyr_testing::text_page_words();
    std::string ps =
        "%!PS\n<< /PageSize [595 842] >> setpagedevice\n/Times-Roman findfont 12 scalefont setfont\n";
    double y = 770;
    for (int i = 0; i < 14; ++i, y -= 18) {
        std::string line;
        for (int k = 0; k < 8; ++k) line += (k ? " " : "") + words[rng() % words.size()];
        // The words go unescaped into a PostScript string, so the word list must hold no backslash
        // or unbalanced parenthesis.
        ps += "72 " + std::to_string(y) + " moveto (" + line + ") show\n";
        page.lines.push_back(line);
    }
    // Dark bands and blobs from the paper's margin to the middle of the sheet.
    ps +=
        "0.12 setgray 50 60 495 390 rectfill 0.3 setgray 120 140 moveto 260 120 80 0 360 arc fill "
        "0.05 setgray 300 220 240 200 rectfill 0.55 setgray 80 380 160 40 rectfill\n";
    // The large rectangle reaches from 50 to 545 of the sheet's 595 points, so at least 50 points
    // of paper part the dark areas from whatever background the sheet is laid on.
    ps += "showpage\n";
    page.png = vyr_testing::render_ps(dir, "picture", ps, {.dpi = 300, .antialias = true});
    return page;
}

// A small note, 105 x 74 mm.
vyr_testing::TextPage render_small_page(const std::filesystem::path& dir) {
    vyr_testing::TextPage page;
    std::mt19937 rng(31);
    const auto& words = vyr_testing::text_page_words();
    std::string ps =
        "%!PS\n<< /PageSize [298 210] >> setpagedevice\n/Helvetica findfont 11 scalefont setfont\n";
    // Eight lines end at 180 - 7 × 18 = 54 points, still above the bottom edge.
    double y = 180;
    for (int i = 0; i < 8; ++i, y -= 18) {
        std::string line;
        for (int k = 0; k < 4; ++k) line += (k ? " " : "") + words[rng() % words.size()];
        ps += "20 " + std::to_string(y) + " moveto (" + line + ") show\n";
        page.lines.push_back(line);
    }
    ps += "showpage\n";
    page.png = vyr_testing::render_ps(dir, "small", ps, {.dpi = 300, .antialias = true});
    return page;
}

// One simulated scan: which sheet is used and how it lies in the frame. The turns and angle of the
// placement are also the truth that the results are compared with.
struct ScanCase {
    std::string name;
    size_t sheet;  // into the sheets
    vyr_testing::Placement place;
};

// What one reading gave. An angle or turn without a value means that no answer was found, not
// zero. For a sheet read directly only the recall is filled in.
struct ScanResult {
    bool cropped = false;
    uint32_t width = 0, height = 0;
    std::optional<float> angle;
    std::optional<unsigned> turns;
    double recall = 0;
};

// Takes a sheet the whole way: it is laid into a frame, cleaned, its turn guessed, then turned and
// read. The guess works on the cleaned image, so a fault in cropping or straightening shows in the
// turn and the recall too.
ScanResult scan(const Sheet& sheet, const vyr_testing::Placement& place) {
    vyr_paper::CleanOptions o;
    o.dpi = 300;
    o.straighten = true;
    o.whiten = true;
    o.blank_sensitivity = 50;
    auto frame = vyr_testing::place_sheet(sheet.image, 300, place);
    const auto cleaned = vyr_paper::clean(std::move(frame), o);
    ScanResult r;
    r.cropped = cleaned.cropped;
    r.width = cleaned.image.width;
    r.height = cleaned.image.height;
    r.angle = cleaned.angle;
    r.turns = guess_upright_turns(cleaned.image);
    // Without a guess the page is read as it lies, so a missed turn is not excused: it shows as
    // lost words.
    const std::vector<std::string> got =
        texts(vyr_paper::quarter_turns(cleaned.image, r.turns.value_or(0)), 300);
    r.recall = vyr_testing::word_recall(sheet.lines, got);
    return r;
}

// Reads the sheet without placement or clean-up, which gives the recall that the scans of the same
// sheet are held against.
ScanResult read(const Sheet& sheet) {
    ScanResult r;
    const std::vector<std::string> got = texts(sheet.image, 300);
    r.recall = vyr_testing::word_recall(sheet.lines, got);
    return r;
}

TEST(ScanCases, NoTextLostAndNoWrongTurn) {
    TempDir tmp;
    std::vector<Sheet> sheets;
    // An ASSERT inside a lambda leaves only the lambda, so a page that failed to render is not
    // added and the test itself goes on to the check for fatal failures below.
    auto add = [&](const std::string& name, const vyr_testing::TextPage& page) {
        ASSERT_FALSE(page.png.empty()) << "Ghostscript could not render " << name;
        sheets.push_back({name, load(page.png), page.lines});
    };
    // The order of these calls must match the enum below, whose values index the sheets.
    add("receipt", vyr_testing::render_receipt_page(
                       tmp.path(), "receipt",
                       {.lines = 40, .font_pt = 9, .font = "Courier", .seed = 3, .antialias = true}));
    add("page",
        render_text_page(tmp.path(), "page", {.lines = 24, .font_pt = 11, .seed = 4, .antialias = true}));
    add("picture", render_picture_page(tmp.path()));
    add("small", render_small_page(tmp.path()));
    // Stops before the indices are used: one sheet too few would shift those after it and leave
    // the last index out of range.
    if (HasFatalFailure()) return;
    enum { Receipt, Page, Picture, Small };

    using P = vyr_testing::Placement;
    // Gray levels of the background. The cases on white set the paper to 242, six levels darker
    // than the 248 behind it, so the edge is faint; on the level of 235 the paper is 250 and is
    // the lighter of the two.
    constexpr uint8_t white = 248, light = 200, lid = 235, dark = 25;
    const std::vector<double> one = {0.42}, two = {0.33, 0.67};
    // Sideways sheets get a frame 300 or 310 mm wide, because their long side then lies across it.
    const std::vector<ScanCase> cases = {
        {"receipt, one fold, white", Receipt, P{.background = white, .paper = 242, .folds = one}},
        {"receipt, one fold, light gray", Receipt, P{.background = light, .folds = one}},
        {"receipt, one fold, dark", Receipt, P{.background = dark, .folds = one}},
        {"receipt, two folds, white", Receipt, P{.background = white, .paper = 242, .folds = two, .seed = 2}},
        {"receipt, two folds, light gray", Receipt, P{.background = light, .folds = two, .seed = 2}},
        {"receipt, two folds, dark", Receipt, P{.background = dark, .folds = two, .seed = 2}},
        {"receipt, tilted 2, gray 235", Receipt, P{.angle = 2, .background = lid, .paper = 250, .seed = 3}},
        {"receipt, tilted -2.5, white", Receipt,
         P{.angle = -2.5, .background = white, .paper = 242, .seed = 4}},
        {"receipt, tilted 1.5, light gray", Receipt, P{.angle = 1.5, .background = light, .seed = 5}},
        {"receipt, upside down, dark", Receipt, P{.turns = 2, .background = dark, .seed = 6}},
        {"receipt, upside down, white", Receipt, P{.turns = 2, .background = white, .paper = 242, .seed = 7}},
        {"receipt, sideways, light gray", Receipt,
         P{.turns = 1, .background = light, .frame_width_mm = 300, .seed = 8}},
        {"small page, dark", Small, P{.background = dark, .frame_height_mm = 150, .top_mm = 0, .seed = 9}},
        {"small page, light gray", Small,
         P{.background = light, .frame_height_mm = 150, .top_mm = 0, .seed = 10}},
        {"picture, dark", Picture, P{.background = dark, .seed = 11}},
        {"picture, light gray", Picture, P{.background = light, .seed = 12}},
        {"page, upside down, dark", Page, P{.turns = 2, .background = dark, .seed = 13}},
        {"page, sideways, light gray", Page,
         P{.turns = 3, .background = light, .frame_width_mm = 310, .seed = 14}},
    };
    // What recognition reads on the sheets themselves. (The same sheets on a dark background are
    // no sure measure: there a picture's dark areas were taken for the background.)
    std::vector<ScanResult> reference(sheets.size()), results(cases.size());
    // Hands out job numbers: the first four are the sheets themselves, the rest the cases. Job 9,
    // for instance, fills results[5], the receipt with two folds on dark.
    std::atomic<size_t> next{0};
    auto work = [&] {
        // fetch_add gives each number to one thread only, and both vectors have their full size
        // already, so the threads write to separate elements and need no lock.
        for (size_t i; (i = next.fetch_add(1)) < sheets.size() + cases.size();) {
            if (i < sheets.size())
                reference[i] = read(sheets[i]);
            else
                results[i - sheets.size()] =
                    scan(sheets[cases[i - sheets.size()].sheet], cases[i - sheets.size()].place);
        }
    };
    std::thread other(work);
    work();
    // The results may be read only after this, when the other thread has finished its last job.
    other.join();

    std::cout << fmt::format("{:<34} {:>5} {:>11} {:>7} {:>6} {:>6} {:>7}\n", "case", "crop", "size", "angle",
                             "turns", "want", "recall");
    for (size_t i = 0; i < cases.size(); ++i) {
        const ScanCase& k = cases[i];
        const ScanResult& r = results[i];
        const double ref = reference[k.sheet].recall;
        const unsigned want = (4 - k.place.turns) % 4;
        std::cout << fmt::format("{:<34} {:>5} {:>5}x{:<5} {:>7} {:>6} {:>6} {:>4.2f}/{:.2f}\n", k.name,
                                 r.cropped ? "yes" : "no", r.width, r.height,
                                 r.angle ? fmt::format("{:.1f}", *r.angle) : "-",
                                 r.turns ? std::to_string(*r.turns) : "-", want, r.recall, ref);
        SCOPED_TRACE(k.name);
        // Held against the flat sheet and not against 1, so words that recognition misses anyway
        // are not blamed on the scan: a reference of 0.95 asks for 0.855.
        EXPECT_GE(r.recall, 0.9 * ref) << "text lost";
        // No guess is accepted here, since the recall above already tells whether the page was
        // read the right way up.
        if (r.turns) {
            EXPECT_EQ(*r.turns, want) << "a wrong quarter turn";
        }
        if (r.angle) {
            // The sign counts as well: a sheet laid at -2.5 must come back between -3 and -2.
            EXPECT_NEAR(*r.angle, k.place.angle, 0.5) << "a wrong angle";
        }
    }
}

}  // namespace
}  // namespace vyr_scan
