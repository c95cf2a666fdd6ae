#pragma once
// Text recognition as a module of its own (vyr-scan-ocr.so beside the program): Tesseract, its
// OpenMP runtime and imaging libraries are loaded when the first page is read or turned, not at
// every start. The program's side (ocr_loader.cpp) gives the functions of ocr.hpp by calling
// these, which are ocr.cpp's own.
#include <cstdint>

#include "platform/ocr.hpp"

namespace vyr_scan {

struct OcrModule {
    uint32_t size = sizeof(OcrModule);  // a module of another build has another table
    decltype(&set_ocr_languages) set_languages;
    decltype(&ocr_language_text) language_text;
    decltype(&tesseract_language) language_of;
    decltype(&recognize_text) recognize;
    decltype(&guess_upright_turns) upright_turns;
    decltype(&detect_orientation) orientation;
    decltype(&ocr_hook) ocr;
    decltype(&upright_hook) upright;
    decltype(&warm_up_upright) warm_up;
};

inline constexpr const char* kOcrModuleFile = "vyr-scan-ocr.so";
inline constexpr const char* kOcrModuleSymbol = "vyr_scan_ocr_module";
using OcrModuleEntry = const OcrModule* (*)();

}  // namespace vyr_scan
