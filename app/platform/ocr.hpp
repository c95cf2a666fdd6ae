#pragma once
// Text recognition and the upright guess, on Tesseract.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>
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
// "en-US" become Tesseract's "eng"; languages without a model in the model folder are left out,
// named once in a sentence on standard error and in `log` (the scanner log), and "eng" stands in
// when none is left (an unknown language would fail the engine's start).
void set_ocr_languages(const std::vector<std::string>& tags,
                       const std::optional<std::filesystem::path>& log = std::nullopt);
// The Tesseract language text in use, "eng+deu" for two.
std::string ocr_language_text();
// "en-US" -> "eng"; empty when the tag names no language we know.
std::string tesseract_language(const std::string& tag);

// Where the models are read from, by the check for a language and by the engine's start alike:
// TESSDATA_PREFIX when set, else the system's folder. Read once.
std::filesystem::path ocr_model_folder();

// Engines started so far, of the page's languages and of orientation detection. Each is started
// once and kept; at most one a usable core (`cores::usable`) of each kind.
struct EngineCounts {
    unsigned reading = 0;
    unsigned orientation = 0;
};
EngineCounts engines_started();

// Lines of the page in reading order, or why no engine could read it. Engines come from one pool
// shared by every thread.
// A page as narrow as a receipt is read as one block of lines: looking for columns (the automatic
// layout, and even the single-column one) sets a receipt's right-aligned prices apart and loses
// them. A dpi of 0 reads as 300.
tl::expected<std::vector<TextLine>, std::string> read_text(const vyr_paper::Image& image, bool words,
                                                           unsigned dpi = 300);
// The same, with no lines when no engine could read.
std::vector<TextLine> recognize_text(const vyr_paper::Image& image, bool words, unsigned dpi = 300);

// Clockwise quarter turns that make the page upright, or none when its text gives no
// clear answer (blank pages, a short line, photos).
std::optional<unsigned> guess_upright_turns(const vyr_paper::Image& image);
// Starts the pool's first orientation engine unless it is there, so that a first guess need not
// start it: a thread that will guess can do this while it would wait anyway.
void warm_up_upright();

// What the upright guess measures, for calibrating its gate.
struct Orientation {
    unsigned turns = 0;
    float confidence = 0;
};
std::optional<Orientation> detect_orientation(const vyr_paper::Image& image);

// The application's hooks. The text hook fails when no engine can start: a save must say that
// its PDF has no text layer.
tl::expected<std::vector<vyr_scan_core::pdf::Word>, std::string> ocr_hook(const vyr_paper::Image& image,
                                                                          uint32_t dpi);
std::optional<uint32_t> upright_hook(const vyr_paper::Image& image);

}  // namespace vyr_scan
