// The program of a build without the desktop part: the command-line modes only.
#include <cstdio>

#include "main/entry.hpp"

int main(int argc, char** argv) {
    return vyr_scan::main(argc, argv, [](int, char**, vyr_scan_core::station::ScannerSetup) {
        std::fputs("vyr-scan: this build has only the command-line modes\n", stderr);
        return 1;
    });
}
