// The program's side of text recognition: the functions of ocr.hpp, run by the recognition module
// (ocr_module.hpp), which is loaded by the first call that needs the engine. Linked into the
// program and the desktop module in place of ocr.cpp; test programs link ocr.cpp itself.
#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "platform/module.hpp"
#include "platform/ocr.hpp"
#include "platform/ocr_module.hpp"

namespace vyr_scan {

namespace {

std::mutex tags_lock;
std::optional<std::vector<std::string>> tags;  // the first set_ocr_languages call's
std::optional<std::filesystem::path> log;      // and its scanner log
std::string off;                               // why the module is not there

const OcrModule* load() {
    auto found = platform::module_symbol(kOcrModuleFile, kOcrModuleSymbol);
    const OcrModule* m = found ? reinterpret_cast<OcrModuleEntry>(*found)() : nullptr;
    if (found && (!m || m->size != sizeof(OcrModule))) {
        found = tl::unexpected(fmt::format("{} is from another build of the program", kOcrModuleFile));
        m = nullptr;
    }
    if (!m) {
        // Said once; pages go on without text, and a save says why.
        off = fmt::format("Text recognition is off: {}", found.error());
        std::cerr << off << std::endl;
        return nullptr;
    }
    std::lock_guard lock(tags_lock);
    m->set_languages(tags ? *tags : std::vector<std::string>{"en-US"}, log);
    return m;
}

// Loaded once, by whichever thread asks first; the others wait for it.
const OcrModule* engine() {
    static const OcrModule* const loaded = load();
    return loaded;
}

}  // namespace

void set_ocr_languages(const std::vector<std::string>& given,
                       const std::optional<std::filesystem::path>& to) {
    std::lock_guard lock(tags_lock);
    if (tags) return;
    tags = given;
    log = to;
}

std::string ocr_language_text() {
    const OcrModule* m = engine();
    return m ? m->language_text() : std::string();
}

std::string tesseract_language(const std::string& tag) {
    const OcrModule* m = engine();
    return m ? m->language_of(tag) : std::string();
}

std::vector<TextLine> recognize_text(const vyr_paper::Image& image, bool words, unsigned dpi) {
    const OcrModule* m = engine();
    return m ? m->recognize(image, words, dpi) : std::vector<TextLine>{};
}

std::optional<unsigned> guess_upright_turns(const vyr_paper::Image& image) {
    const OcrModule* m = engine();
    return m ? m->upright_turns(image) : std::nullopt;
}

std::optional<Orientation> detect_orientation(const vyr_paper::Image& image) {
    const OcrModule* m = engine();
    return m ? m->orientation(image) : std::nullopt;
}

tl::expected<std::vector<vyr_scan_core::pdf::Word>, std::string> ocr_hook(const vyr_paper::Image& image,
                                                                          uint32_t dpi) {
    const OcrModule* m = engine();
    if (!m) return tl::unexpected(off);
    return m->ocr(image, dpi);
}

std::optional<uint32_t> upright_hook(const vyr_paper::Image& image) {
    const OcrModule* m = engine();
    return m ? m->upright(image) : std::nullopt;
}

void warm_up_upright() {
    if (const OcrModule* m = engine()) m->warm_up();
}

}  // namespace vyr_scan
