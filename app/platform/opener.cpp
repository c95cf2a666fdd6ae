#include "platform/opener.hpp"

#include <system_error>

#include <fmt/format.h>

namespace vyr_scan::platform {

namespace {

std::filesystem::path absolute_or_same(const std::filesystem::path& p) {
    std::error_code ec;
    auto a = std::filesystem::absolute(p, ec);
    return ec ? p : a;
}

}  // namespace

tl::expected<Exit, StartError> DesktopOpener::open(std::string_view target) {
    // "--": a target that starts with "-" is still a target, not an option.
    auto done = runner_.run(programs_.gio, {"open", "--", std::string(target)});
    if (!done) return tl::unexpected(done.error());
    return done->status;
}

tl::expected<Exit, StartError> DesktopOpener::open_with(const std::optional<std::filesystem::path>& app,
                                                        const std::filesystem::path& file) {
    if (!app) return open(file.native());
    if (app->extension() == ".desktop") {
        auto done = runner_.run(programs_.gio, {"launch", "--", app->native(), file.native()});
        if (!done) return tl::unexpected(done.error());
        return done->status;
    }
    auto started = runner_.start_detached(*app, {absolute_or_same(file).native()});
    if (!started) return tl::unexpected(started.error());
    return Exit{};
}

std::string file_uri(const std::filesystem::path& file) {
    std::string out = "file://";
    const auto full = absolute_or_same(file);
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

void DesktopOpener::reveal(const std::filesystem::path& file) {
    // The URI holds no quote or backslash after encoding, so it is a plain GVariant string.
    auto shown = runner_.run(programs_.gdbus, {"call", "--session", "--dest", "org.freedesktop.FileManager1",
                                               "--object-path", "/org/freedesktop/FileManager1", "--method",
                                               "org.freedesktop.FileManager1.ShowItems", "--timeout", "5",
                                               fmt::format("['{}']", file_uri(file)), "''"});
    if (shown && shown->status.success()) return;
    (void)open(absolute_or_same(file).parent_path().native());
}

std::shared_ptr<Opener> system_opener() {
    static const auto opener = std::make_shared<DesktopOpener>();
    return opener;
}

}  // namespace vyr_scan::platform
