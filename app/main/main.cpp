// The program with the desktop: the command-line modes, else the desktop module.
#include <iostream>

#include <fmt/format.h>

#include "main/desktop_module.hpp"
#include "main/entry.hpp"
#include "platform/module.hpp"

int main(int argc, char** argv) {
    return vyr_scan::main(argc, argv, [](int c, char** v, vyr_scan_core::station::ScannerSetup setup) {
        using namespace vyr_scan;
        // The library and symbol names come from desktop_module.hpp, so the exported function must
        // keep the name given there.
        auto found = platform::module_symbol(kDesktopModuleFile, kDesktopModuleSymbol);
        if (!found) {
            std::cerr << fmt::format("The desktop application cannot start: {}", found.error()) << std::endl;
            return 1;
        }
        DesktopCall call;
        call.argc = c;
        call.argv = v;
        call.setup = std::move(setup);
        // Nothing checks this cast, so DesktopEntry must match vyr_scan_desktop_main's signature.
        // The returned value becomes the exit status.
        return reinterpret_cast<DesktopEntry>(*found)(call);
    });
}
