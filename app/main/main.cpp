#include "main/cli.hpp"
#include "main/start.hpp"

int main(int argc, char** argv) {
    return vyr_scan::main(argc, argv, [](int c, char** v, vyr_scan_core::station::ScannerSetup setup) {
        return vyr_scan::start_app(c, v, std::move(setup));
    });
}
