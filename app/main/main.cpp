#include "main/entry.hpp"
#include "main/start.hpp"
#include "main/window/open_window.hpp"

int main(int argc, char** argv) {
    return vyr_scan::main(argc, argv, [](int c, char** v, vyr_scan_core::station::ScannerSetup setup) {
        return vyr_scan::start_app(c, v, std::move(setup), vyr_scan::open_quick_window);
    });
}
