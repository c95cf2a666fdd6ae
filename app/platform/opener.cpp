/*
 * Turns requests to open or show something into command lines for gio, gdbus or a chosen program
 * and passes them to the runner. A detached start tells only whether the program started; the
 * other runs also give its exit status, which decides whether showing a file falls back on opening
 * its folder.
 */
#include "platform/opener.hpp"

#include <system_error>

#include <fmt/format.h>

namespace vyr_scan::platform {

namespace {

// Gives the path back unchanged when it cannot be made absolute, for example because the working
// directory is gone; the error_code overload reports that without throwing.
std::filesystem::path absolute_or_same(const std::filesystem::path& p) {
    std::error_code ec;
    auto a = std::filesystem::absolute(p, ec);
    return ec ? p : a;
}

// "--": a target that starts with "-" is still a target, not an option.
std::vector<std::string> gio_open(std::string_view target) {
    return {"open", "--", std::string(target)};
}

}  // namespace

tl::expected<void, StartError> DesktopOpener::open(std::string_view target) {
    return runner_.start_detached(programs_.gio, gio_open(target));
}

tl::expected<Exit, StartError> DesktopOpener::open_with(const std::optional<std::filesystem::path>& app,
                                                        const std::filesystem::path& file) {
    if (!app) return runner_.run_quiet(programs_.gio, gio_open(file.native()));
    if (app->extension() == ".desktop")
        return runner_.run_quiet(programs_.gio, {"launch", "--", app->native(), file.native()});
    // An absolute path begins with a slash, so the program cannot take a file named "-v" for an
    // option.
    auto started = runner_.start_detached(*app, {absolute_or_same(file).native()});
    if (!started) return tl::unexpected(started.error());
    return Exit{};
}

std::string file_uri(const std::filesystem::path& file) {
    std::string out = "file://";
    const auto full = absolute_or_same(file);
    // Unsigned, so that bytes above 127 format as two hex digits and not as negative numbers: "ä"
    // in UTF-8 becomes %C3%A4.
    for (unsigned char c : full.native()) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out.push_back(char(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::optional<std::string> DesktopOpener::reveal(const std::filesystem::path& file) {
    // The URI holds no quote or backslash after encoding, so it is a plain GVariant string.
    // gdbus starts nothing, so its pipes are safe to read.
    auto shown = runner_.run(programs_.gdbus, {"call", "--session", "--dest", "org.freedesktop.FileManager1",
                                               "--object-path", "/org/freedesktop/FileManager1", "--method",
                                               "org.freedesktop.FileManager1.ShowItems", "--timeout", "5",
                                               fmt::format("['{}']", file_uri(file)), "''"});
    // A gdbus that did not start and a call that failed both lead on to the folder.
    if (shown && shown->status.success()) return std::nullopt;
    const auto folder = absolute_or_same(file).parent_path();
    auto opened = runner_.run_quiet(programs_.gio, gio_open(folder.native()));
    if (opened && opened->success()) return std::nullopt;
    const std::string why =
        opened ? fmt::format("gio open ended with {}", opened->text()) : opened.error().text();
    return fmt::format(
        "Could not show {} in a folder: no file manager answered, and the folder did not open ({}).",
        path_text(file.filename()), why);
}

std::shared_ptr<Opener> system_opener() {
    // Built on the first call, which the language makes safe between threads, and then shared by
    // all callers.
    static const auto opener = std::make_shared<DesktopOpener>();
    return opener;
}

}  // namespace vyr_scan::platform
