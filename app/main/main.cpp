#include <cstdio>

int main(int, char**) {
    std::fputs("vyr-scan: the desktop application is not built yet.\n", stderr);
    return 1;
}
