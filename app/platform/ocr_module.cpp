// The recognition module's one entry.
#include "platform/ocr_module.hpp"

// C linkage keeps the symbol unmangled, so the loader's lookup by kOcrModuleSymbol finds it.
extern "C" __attribute__((visibility("default"))) const vyr_scan::OcrModule* vyr_scan_ocr_module() {
    using namespace vyr_scan;
    // Entries are positional and must follow OcrModule's member order; the loader compares the
    // size first.
    static const OcrModule table{
        sizeof(OcrModule),   set_ocr_languages,  ocr_language_text, tesseract_language, recognize_text,
        guess_upright_turns, detect_orientation, ocr_hook,          upright_hook,       warm_up_upright};
    return &table;
}
