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

tl::expected<Exit, StartError> open_target(std::string_view target, const Programs& programs) {
    // "--": a target that starts with "-" is still a target, not an option.
    auto done = run(programs.gio, {"open", "--", std::string(target)});
    if (!done) return tl::unexpected(done.error());
    return done->status;
}

tl::expected<Exit, StartError> open_with(const std::optional<std::filesystem::path>& app,
                                         const std::filesystem::path& file, const Programs& programs) {
    if (!app) return open_target(file.native(), programs);
    if (app->extension() == ".desktop") {
        auto done = run(programs.gio, {"launch", "--", app->native(), file.native()});
        if (!done) return tl::unexpected(done.error());
        return done->status;
    }
    auto started = start_detached(*app, {absolute_or_same(file).native()});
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

void reveal(const std::filesystem::path& file, const Programs& programs) {
    // The URI holds no quote or backslash after encoding, so it is a plain GVariant string.
    auto shown = run(programs.gdbus,
                     {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                      "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                      "--timeout", "5", fmt::format("['{}']", file_uri(file)), "''"});
    if (shown && shown->status.success()) return;
    (void)open_target(absolute_or_same(file).parent_path().native(), programs);
}

}  // namespace vyr_scan::platform
