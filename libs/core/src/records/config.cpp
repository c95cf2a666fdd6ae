#include "vyr_scan_core/records/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "json.hpp"
#include "profile_json.hpp"
#include "vyr_scan_core/records/damaged.hpp"

namespace fs = std::filesystem;

namespace vyr_scan_core::config {

std::recursive_mutex LOCK;

fs::path base() {
    if (const char* home = std::getenv("VYR_SCAN_HOME")) return fs::path(home);
    if (auto home = profile::home_folder()) return *home / "Library" / "Application Support" / "Vyr Scan";
    return "Vyr Scan";
}

namespace {

IoResult<void> write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(IoError::from_errno(errno));
        }
        p += n;
        left -= size_t(n);
    }
    return {};
}

}  // namespace

IoResult<void> write_private(const fs::path& path, std::string_view bytes) {
    fs::path folder = path.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return tl::unexpected(IoError{ec, {}});
        ::chmod(folder.c_str(), 0700);  // best effort: a folder of another user stays as it is
    }
    // A sibling, so the rename stays on one file system and replaces the file in one step.
    fs::path tmp = path;
    tmp.replace_extension("tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return tl::unexpected(IoError::from_errno(errno));
    auto written = write_all(fd, bytes);
    if (::close(fd) != 0 && written) written = tl::unexpected(IoError::from_errno(errno));
    if (!written) return written;
    if (::chmod(tmp.c_str(), 0600) != 0) return tl::unexpected(IoError::from_errno(errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return tl::unexpected(IoError::from_errno(errno));
    return {};
}

Config Config::make_default() {
    Config c;
    c.profiles = profile::Profile::defaults();
    c.current = "documents";
    c.ocr_languages = {"en-US"};
    return c;
}

tl::expected<Config, std::string> from_json(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed) return tl::unexpected(parsed.error());
    const json::Value& v = *parsed;
    VYR_TRY(json::object(v, "config"));
    Config c = Config::make_default();
    VYR_TRY(json::field(v, "profiles", c.profiles, json::list_of([](const json::Value& e, std::string_view) {
                            return profile::read_profile(e);
                        })));
    VYR_TRY(json::field(v, "current", c.current, json::as_string));
    VYR_TRY(json::field(v, "theme", c.theme, json::as_string));
    VYR_TRY(
        json::optional(v, "window", c.window,
                       [](const json::Value& w, std::string_view what) -> json::Read<std::array<float, 4>> {
                           VYR_TRY(json::array(w, what));
                           if (w.size() != 4)
                               return tl::unexpected(std::string("\"window\" must hold four numbers"));
                           std::array<float, 4> out{};
                           for (size_t i = 0; i < 4; ++i) {
                               auto f = json::as_f32(w[i], what);
                               if (!f) return tl::unexpected(f.error());
                               out[i] = *f;
                           }
                           return out;
                       }));
    if (const auto* in = json::member(v, "intake")) {
        VYR_TRY(json::object(*in, "intake"));
        VYR_TRY(json::field(*in, "host", c.intake.host, json::as_string));
        VYR_TRY(json::field(*in, "source", c.intake.source, json::as_string));
    }
    VYR_TRY(json::field(v, "keep_days", c.keep_days, json::as_u32));
    VYR_TRY(json::field(v, "ocr_languages", c.ocr_languages, json::list_of(json::as_string)));
    VYR_TRY(json::field(v, "version", c.version, json::as_u32));
    return c;
}

IoResult<std::string> to_json(const Config& c) {
    json::Writer w;
    w.begin_object();
    w.key("profiles").begin_array();
    for (const auto& p : c.profiles) profile::write_profile(w, p);
    w.end_array();
    w.key("current").string(c.current);
    w.key("theme").string(c.theme);
    w.key("window");
    if (c.window) {
        w.begin_array();
        for (float f : *c.window) w.real(f);
        w.end_array();
    } else {
        w.null();
    }
    w.key("intake").begin_object();
    w.key("host").string(c.intake.host);
    w.key("source").string(c.intake.source);
    w.end_object();
    w.key("keep_days").unsigned_integer(c.keep_days);
    w.key("ocr_languages").begin_array();
    for (const auto& l : c.ocr_languages) w.string(l);
    w.end_array();
    w.key("version").unsigned_integer(c.version);
    w.end_object();
    auto text = std::move(w).finish();
    if (!text) return tl::unexpected(IoError::other(text.error()));
    return *text;
}

std::optional<std::string> read_whole(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {  // a folder in its place reads as EISDIR
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

namespace {
std::optional<std::string> config_problem(std::string_view bytes) {
    auto parsed = from_json(bytes);
    if (parsed) return std::nullopt;
    return parsed.error();
}
}  // namespace

Config Config::load() {
    return load_checked().config;
}

Config::Loaded Config::load_checked() {
    const fs::path path = base() / "config.json";
    Loaded loaded{Config::make_default(), std::nullopt};
    Config& c = loaded.config;
    if (auto bytes = read_whole(path)) {
        if (auto parsed = from_json(*bytes)) c = std::move(*parsed);
    }
    if (auto reason = records::unreadable_reason(path, config_problem))
        loaded.problem = fmt::format("settings: {} could not be read ({}); using the default settings",
                                     path.string(), *reason);
    if (c.profiles.empty()) c.profiles = profile::Profile::defaults();
    if (c.version < 2) {
        for (auto& p : c.profiles) p.auto_send = true;
        c.version = 2;
        // A locked edit may be under way in another thread, sharing config.tmp with this save:
        // skip the save then (the next load migrates again). Recursive, so an edit on this
        // thread that loads the settings still gets its migration saved.
        std::unique_lock lock(LOCK, std::try_to_lock);
        if (lock.owns_lock()) (void)c.save();
    }
    bool known = false;
    for (const auto& p : c.profiles) known = known || p.id == c.current;
    if (!known) c.current = c.profiles.front().id;
    return loaded;
}

IoResult<void> Config::save() const {
    auto bytes = to_json(*this);
    if (!bytes) return tl::unexpected(bytes.error());
    const fs::path path = base() / "config.json";
    if (auto kept = records::keep_unreadable(path, config_problem); !kept) return kept;
    return write_private(path, *bytes);
}

}  // namespace vyr_scan_core::config
