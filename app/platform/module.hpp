#pragma once
// The program's parts that only some runs need (the desktop on Qt, text recognition on Tesseract)
// are shared modules in the program's own folder, loaded on first use: a command-line mode, or a
// start that reads no page, then never loads those libraries.
#include <string>

#include <tl/expected.hpp>

namespace vyr_scan::platform {

// The address of `symbol` in the module file `name` beside the running program, loaded once and
// never unloaded (threads and thread-local engines of its libraries outlive any caller); else
// why not, in a sentence.
tl::expected<void*, std::string> module_symbol(const std::string& name, const char* symbol);

}  // namespace vyr_scan::platform
