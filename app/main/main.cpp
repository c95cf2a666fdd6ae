#include "main/cli.hpp"

int main(int argc, char** argv) {
    return vyr_scan::main(argc, argv);
}
