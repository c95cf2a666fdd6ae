#pragma once
// The data folder and the settings record.
#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr_scan_core/records/error.hpp"
#include "vyr_scan_core/records/profile.hpp"

namespace vyr_scan_core::config {

// VYR_SCAN_HOME (used unchanged, even empty), else $XDG_DATA_HOME/vyr-scan when that is an
// absolute path, else ~/.local/share/vyr-scan, else the relative "Vyr Scan". Computed on every call.
std::filesystem::path base();

// The same rule on given values (a null pointer: the variable is unset; no home: nullopt).
std::filesystem::path base_in(const char* vyr_scan_home, const char* xdg_data_home,
                              const std::optional<std::filesystem::path>& home);

// The private atomic write of every record file: the folder created and set to 0700, the file
// 0600, replaced whole (files::write_atomic).
IoResult<void> write_private(const std::filesystem::path& path, std::string_view bytes);

// Scheme and host of the maker's intake service; the default of Intake::host.
inline constexpr std::string_view kDefaultIntakeHost = "https://intake.vyrscan.app";

struct Intake {
    std::string host{kDefaultIntakeHost};
    std::string source;
    bool operator==(const Intake&) const = default;
};

struct Config {
    std::vector<profile::Profile> profiles;
    std::string current;
    std::string theme;
    std::optional<std::array<float, 4>> window;
    Intake intake;
    uint32_t keep_days = 30;
    std::vector<std::string> ocr_languages;
    uint32_t version = 2;

    // The built-in settings (four built-in profiles, "documents" current).
    static Config make_default();
    // Reads config.json in the data folder `data`; never fails. Migrates files below version 2
    // and repairs `current`. The forms without `data` use base().
    static Config load(const std::filesystem::path& data);
    static Config load();
    // The same, and the sentence saying so when config.json exists but could not be read and
    // the defaults stand in for it: "settings: {path} could not be read ({reason}); using the
    // default settings".
    struct Loaded;
    static Loaded load_checked(const std::filesystem::path& data);
    static Loaded load_checked();
    IoResult<void> save(const std::filesystem::path& data) const;
    IoResult<void> save() const;

    bool operator==(const Config&) const = default;
};

struct Config::Loaded {
    Config config;
    std::optional<std::string> problem;
};

// Held around every settings read-modify-write. Recursive, so that a load inside an edit
// can take it for the migration save on the same thread.
extern std::recursive_mutex LOCK;

// The record's JSON form, for load and save and for the fuzzer.
tl::expected<Config, std::string> from_json(std::string_view bytes);
IoResult<std::string> to_json(const Config& config);

}  // namespace vyr_scan_core::config
