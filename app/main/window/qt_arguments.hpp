#pragma once
// The arguments Qt is started with: the window's X11 class and the desktop's own dialogs.
//
// Qt takes the X11 instance name from the program file ("Vyr Scan" installed, "vyr-scan" in the
// build) and the class from the application's name ("Vyr Scan"): "-name" gives both copies one
// class, the one the desktop entry's StartupWMClass names and a dock ties the window to its
// launcher by. And Qt picks its dialogs by the desktop it recognises; on a plain window manager
// that is its own folder dialog drawn inside the window, so the folder chooser is the desktop
// portal's wherever the session can start one (its own window, title, typed path and new folder),
// and the window's own (folder_chooser.hpp) where it cannot. (Qt's GTK theme would stand between the two, but
// with it the X11 instance name reverts to the program file's.)
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QLibraryInfo>

namespace vyr_scan::window {

inline constexpr const char* kWindowInstance = "vyr-scan";
inline constexpr const char* kWindowClass = "Vyr Scan";
// The application object's property that says a platform theme was named at start-up.
inline constexpr const char* kDesktopDialogs = "vyrDesktopDialogs";

// The platform theme to ask for, none to leave Qt's choice: a theme the user named stays.
// `env` reads a variable (none: unset), `exists` tells whether a file is there, `plugins` is Qt's
// plugin folder.
inline std::optional<std::string> dialog_theme(
    const std::function<std::optional<std::string>(const char*)>& env,
    const std::function<bool(const std::filesystem::path&)>& exists, const std::filesystem::path& plugins) {
    if (env("QT_QPA_PLATFORMTHEME")) return std::nullopt;
    const auto themes = plugins / "platformthemes";
    const auto runtime = env("XDG_RUNTIME_DIR");
    const bool bus =
        env("DBUS_SESSION_BUS_ADDRESS") || (runtime && exists(std::filesystem::path(*runtime) / "bus"));
    bool portal = false;
    const std::string dirs = env("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
    for (size_t p = 0; p <= dirs.size() && !portal;) {
        size_t colon = dirs.find(':', p);
        if (colon == std::string::npos) colon = dirs.size();
        const std::string dir = dirs.substr(p, colon - p);
        if (!dir.empty())
            portal =
                exists(std::filesystem::path(dir) / "dbus-1/services/org.freedesktop.portal.Desktop.service");
        p = colon + 1;
    }
    if (bus && portal && exists(themes / "libqxdgdesktopportal.so")) return "xdgdesktopportal";
    return std::nullopt;
}

// The same for this process, before the application object exists.
inline std::optional<std::string> dialog_theme() {
    return dialog_theme(
        [](const char* name) -> std::optional<std::string> {
            const char* v = std::getenv(name);
            return v && *v ? std::optional<std::string>(v) : std::nullopt;
        },
        [](const std::filesystem::path& p) {
            std::error_code ec;
            return std::filesystem::exists(p, ec);
        },
        QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString());
}

// argv with "-name vyr-scan" after the program, and "-platformtheme THEME" when given, unless
// the arguments name them themselves; outlives the application object, which keeps a reference
// to its count.
struct QtArguments {
    QtArguments(int argc, char** argv, std::optional<std::string> theme = std::nullopt)
        : theme_(std::move(theme)) {
        auto given = [&](const char* option) {
            for (int i = 1; i < argc; ++i)
                if (std::strcmp(argv[i], option) == 0) return true;
            return false;
        };
        if (argc > 0) values.push_back(argv[0]);
        if (!given("-name")) {
            values.push_back(const_cast<char*>("-name"));
            values.push_back(const_cast<char*>(kWindowInstance));
        }
        themed = theme_ || given("-platformtheme");
        if (theme_ && !given("-platformtheme")) {
            values.push_back(const_cast<char*>("-platformtheme"));
            values.push_back(theme_->data());
        }
        for (int i = 1; i < argc; ++i) values.push_back(argv[i]);
        count = int(values.size());
        values.push_back(nullptr);
    }
    std::vector<char*> values;
    int count = 0;
    // A platform theme is named here, which may hand Qt's dialogs to the desktop.
    bool themed = false;

  private:
    std::optional<std::string> theme_;
};

}  // namespace vyr_scan::window
