/*
 * Loads a shared library from the running executable's own folder and looks up one symbol in it,
 * so the working directory plays no part. Each step that fails returns its own sentence.
 */
#include "platform/module.hpp"

#include <dlfcn.h>

#include <filesystem>

#include <fmt/format.h>

namespace vyr_scan::platform {

tl::expected<void*, std::string> module_symbol(const std::string& name, const char* symbol) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return tl::unexpected(
            fmt::format("the program's folder is unknown ({}), so {} cannot be found", ec.message(), name));
    // An absolute path makes dlopen take exactly this file, without searching the library paths.
    const fs::path file = self.parent_path() / name;
    // Local: the module's copies of our libraries must not stand in for the program's.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char* why = ::dlerror();
        return tl::unexpected(
            fmt::format("{} could not be loaded ({})", name, why ? why : "no reason given"));
    }
    ::dlerror();
    void* found = ::dlsym(handle, symbol);
    if (!found)
        return tl::unexpected(
            fmt::format("{} is not a module of this program (it has no {})", file.string(), symbol));
    // The handle is never closed, so the address stays valid.
    return found;
}

}  // namespace vyr_scan::platform
