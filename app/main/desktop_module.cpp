// The desktop module's one entry.
#include <iostream>

#include <vyr_scan_core/records/config.hpp>

#include "main/desktop_module.hpp"
#include "main/entry.hpp"
#include "main/start.hpp"
#include "main/window/open_window.hpp"

extern "C" __attribute__((visibility("default"))) int vyr_scan_desktop_main(vyr_scan::DesktopCall& call) {
    if (call.size != sizeof(vyr_scan::DesktopCall)) {
        std::cerr << "The desktop application cannot start: its module is from another build of the program."
                  << std::endl;
        return 1;
    }
    // The module's recognition side is its own: it learns the languages as the program's did.
    vyr_scan::use_ocr_languages(vyr_scan_core::config::Config::load());
    return vyr_scan::start_app(call.argc, call.argv, std::move(call.setup), vyr_scan::open_quick_window);
}
