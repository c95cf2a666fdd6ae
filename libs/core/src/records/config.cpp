/*
 * Finds the data folder and reads, migrates and writes the settings kept there in config.json.
 * Loading always yields a usable Config: it starts from the defaults, takes over the file if that
 * parses, and then repairs what the rest relies on, namely a profile list that is not empty and a
 * current profile that exists. Saving builds the whole text first and replaces the file through
 * write_private. Both use config_problem, so they agree on what counts as unreadable.
 */
#include "vyr_scan_core/records/config.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "json.hpp"
#include "profile_json.hpp"
#include "vyr_scan_core/records/damaged.hpp"
#include "vyr_scan_core/records/files.hpp"

namespace fs = std::filesystem;

namespace vyr_scan_core::config {

// Held by a thread while it edits the settings. Saving does not take it, so the caller has to;
// load_checked only tries for it before its migration save.
std::recursive_mutex LOCK;

// Takes the environment as arguments so that the order can be tested without changing the process.
// A VYR_SCAN_HOME that is set but empty still wins and gives an empty path, which makes the files
// relative to the working folder. Without a home the last resort is a relative folder too.
fs::path base_in(const char* vyr_scan_home, const char* xdg_data_home, const std::optional<fs::path>& home) {
    if (vyr_scan_home) return fs::path(vyr_scan_home);
    // A relative XDG folder is to be ignored: it would depend on the working folder.
    if (xdg_data_home && fs::path(xdg_data_home).is_absolute()) return fs::path(xdg_data_home) / "vyr-scan";
    if (home) return *home / ".local" / "share" / "vyr-scan";
    return "Vyr Scan";
}

fs::path base() {
    return base_in(std::getenv("VYR_SCAN_HOME"), std::getenv("XDG_DATA_HOME"), profile::home_folder());
}

IoResult<void> write_private(const fs::path& path, std::string_view bytes) {
    return files::write_atomic(path, bytes, files::Access::Private);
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
    // Reading on top of the defaults means that a missing key keeps its default. This covers the
    // version as well: a file without one is not taken for an old one and is not migrated.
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
                           // The size is checked before the loop, which indexes exactly four
                           // elements.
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
    // The whole object may be missing, or just one of its keys; either way the defaults stay for
    // what is absent.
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
    // The writer reports a failure, such as text that is not valid UTF-8, only at the end, so no
    // partial text gets out.
    if (!text) return tl::unexpected(IoError::other(text.error()));
    return *text;
}

namespace {
// Gives the reason why the bytes do not parse, or nothing if they do.
std::optional<std::string> config_problem(std::string_view bytes) {
    auto parsed = from_json(bytes);
    if (parsed) return std::nullopt;
    return parsed.error();
}
}  // namespace

Config Config::load() {
    return load(base());
}

Config Config::load(const fs::path& data) {
    return load_checked(data).config;
}

Config::Loaded Config::load_checked() {
    return load_checked(base());
}

Config::Loaded Config::load_checked(const fs::path& data) {
    const fs::path path = data / "config.json";
    // These defaults stay in place if the file cannot be read or parsed; c refers into loaded, so
    // every repair below changes the result.
    Loaded loaded{Config::make_default(), std::nullopt};
    Config& c = loaded.config;
    if (auto bytes = files::read_whole(path, files::kRecordLimit)) {
        if (auto parsed = from_json(*bytes)) c = std::move(*parsed);
    }
    if (auto reason = records::unreadable_reason(path, config_problem))
        loaded.problem = fmt::format("settings: {} could not be read ({}); using the default settings",
                                     path.string(), *reason);
    // Has to come before the fallback for current, which takes the front of the list.
    if (c.profiles.empty()) c.profiles = profile::Profile::defaults();
    // Older settings get auto_send turned on in every profile. Raising the version keeps this from
    // happening again after the user has turned it off.
    if (c.version < 2) {
        for (auto& p : c.profiles) p.auto_send = true;
        c.version = 2;
        // A locked edit may be under way in another thread: this save, of the file as it was
        // before the edit, could land after the edit's own save and undo it. Skip it then (the
        // next load migrates again). Recursive, so an edit on this thread that loads the
        // settings still gets its migration saved.
        std::unique_lock held(LOCK, std::try_to_lock);
        // A failed save is ignored: the caller still gets the migrated settings, and the file
        // stays old and migrates at the next load.
        if (held.owns_lock()) (void)c.save(data);
    }
    // Runs after the migration's save on purpose, so the file keeps the current it had and only
    // the result in memory falls back to the first profile.
    bool known = false;
    for (const auto& p : c.profiles) known = known || p.id == c.current;
    if (!known) c.current = c.profiles.front().id;
    return loaded;
}

IoResult<void> Config::save() const {
    return save(base());
}

IoResult<void> Config::save(const fs::path& data) const {
    auto bytes = to_json(*this);
    if (!bytes) return tl::unexpected(bytes.error());
    const fs::path path = data / "config.json";
    // An unreadable file is dealt with before it is replaced; if that fails, the save stops here
    // and does not write over it.
    if (auto kept = records::keep_unreadable(path, config_problem); !kept) return kept;
    return write_private(path, *bytes);
}

}  // namespace vyr_scan_core::config
