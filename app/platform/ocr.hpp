#pragma once
// Text recognition and the upright guess, on Tesseract.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <vyr_paper/image.hpp>
#include <vyr_scan_core/documents/pdf.hpp>

namespace vyr_scan {

// One recognised line.
struct TextLine {
    bool found = false;  // the direction below was measured
    double dx = 0;       // from the first character's centre to the last one's, in pixels
    double dy = 0;       // the same, positive downward
    size_t letters = 0;  // letters and digits of the line
    std::vector<vyr_scan_core::pdf::Word> words;  // only when asked for
};

// Keeps the languages for the whole process; only the first call counts. Tags such as
// "en-US" become Tesseract's "eng"; languages that are not installed are left out, and
// "eng" stands in when none is left (an unknown language would fail the engine's start).
void set_ocr_languages(const std::vector<std::string>& tags);
// The Tesseract language text in use, "eng+deu" for two.
std::string ocr_language_text();
// "en-US" -> "eng"; empty when the tag names no language we know.
std::string tesseract_language(const std::string& tag);

// Lines of the page in reading order. One engine per thread, kept alive for the next page.
// A page as narrow as a receipt is read as one block of lines: looking for columns (the automatic
// layout, and even the single-column one) sets a receipt's right-aligned prices apart and loses
// them. A dpi of 0 reads as 300.
std::vector<TextLine> recognize_text(const vyr_paper::Image& image, bool words, unsigned dpi = 300);

// Clockwise quarter turns that make the page upright, or none when its text gives no
// clear answer (blank pages, a short line, photos).
std::optional<unsigned> guess_upright_turns(const vyr_paper::Image& image);
// Makes this thread's orientation engine ready, so that its first guess does not start it: a
// thread that will guess can do this while it would wait anyway.
void warm_up_upright();

// What the upright guess measures, for calibrating its gate.
struct Orientation {
    unsigned turns = 0;
    float confidence = 0;
};
std::optional<Orientation> detect_orientation(const vyr_paper::Image& image);

// The application's hooks.
std::vector<vyr_scan_core::pdf::Word> ocr_hook(const vyr_paper::Image& image, uint32_t dpi);
std::optional<uint32_t> upright_hook(const vyr_paper::Image& image);

}  // namespace vyr_scan
