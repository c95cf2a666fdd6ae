#pragma once
// The window's X11 class: Qt takes its instance name from the program file ("Vyr Scan" installed,
// "vyr-scan" in the build) and its class from the application's name ("Vyr Scan"). The arguments
// Qt is started with name the instance, so that both copies give one class, the one the desktop
// entry's StartupWMClass names and a dock ties the window to its launcher by.
#include <cstring>
#include <vector>

namespace vyr_scan::window {

inline constexpr const char* kWindowInstance = "vyr-scan";
inline constexpr const char* kWindowClass = "Vyr Scan";

// argv with "-name vyr-scan" after the program, unless it names an instance itself; outlives
// the application object, which keeps a reference to its count.
struct QtArguments {
    explicit QtArguments(int argc, char** argv) {
        bool named = false;
        for (int i = 1; i < argc; ++i) named = named || std::strcmp(argv[i], "-name") == 0;
        for (int i = 0; i < argc; ++i) {
            values.push_back(argv[i]);
            if (i == 0 && !named) {
                values.push_back(const_cast<char*>("-name"));
                values.push_back(const_cast<char*>(kWindowInstance));
            }
        }
        count = int(values.size());
        values.push_back(nullptr);
    }
    std::vector<char*> values;
    int count = 0;
};

}  // namespace vyr_scan::window
