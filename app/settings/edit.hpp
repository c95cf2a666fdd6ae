#pragma once
// Every change the application makes to the stored settings: one locked load, one edit, one save.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr_scan_core/records/config.hpp"
#include "vyr_scan_core/records/profile.hpp"

namespace vyr_scan::settings {

using vyr_scan_core::config::Config;
using vyr_scan_core::profile::ColorMode;
using vyr_scan_core::profile::Destination;
using vyr_scan_core::profile::Profile;
using vyr_scan_core::profile::Sides;

// The settings as edited (also when the save failed), and the save's error sentence.
struct Edited {
    Config config;
    std::optional<std::string> save_error;
};

// Under config::LOCK: Config::load, `edit`, Config::save (always, also when nothing changed).
Edited edit_config(const std::function<void(Config&)>& edit);

// The profile setters.
void set_sides(Profile& p, Sides v);
void set_color(Profile& p, ColorMode v);
void set_dpi(Profile& p, uint32_t v);
void set_quality(Profile& p, uint8_t v);
void set_blank_sensitivity(Profile& p, uint8_t v);
void set_straighten(Profile& p, bool v);
void set_upright(Profile& p, bool v);
void set_whiten(Profile& p, bool v);
void set_ocr(Profile& p, bool v);
void set_drop_blank(Profile& p, bool v);
void set_auto_send(Profile& p, bool v);

template <class T>
using Setter = void (*)(Profile&, T);

// The destinations without those of the kind; the others keep their order.
std::vector<Destination> drop_destination_kind(std::vector<Destination> list, std::string_view kind);
// The profiles without those carrying the id; the others keep their order.
std::vector<Profile> drop_profile_id(std::vector<Profile> list, std::string_view id);
// Replaces the profile's destinations of the destination's kind with it, or with none.
void set_destination(Profile& profile, Destination destination, bool enabled);

// The twenty edits. `id` names the profile to change; none matching changes nothing.
Edited store_sides(std::string_view id, Setter<Sides> setter, Sides value);
Edited store_color(std::string_view id, Setter<ColorMode> setter, ColorMode value);
Edited store_level(std::string_view id, Setter<uint8_t> setter, uint8_t value);
Edited store_dpi(std::string_view id, Setter<uint32_t> setter, uint32_t value);
Edited store_profile_flag(std::string_view id, Setter<bool> setter, bool value);
// The name without Unicode white space at either end.
Edited store_profile_name(std::string_view id, std::string_view name);
// The pattern as typed (not trimmed, may be empty).
Edited store_name_pattern(std::string_view id, std::string_view pattern);
Edited store_open_app(std::string_view id, const std::filesystem::path& app);
Edited store_folder(std::string_view id, const std::filesystem::path& folder);
Edited store_devonthink_group(std::string_view id, std::string_view group);
Edited store_global_inbox(std::string_view id);
Edited store_open_enabled(std::string_view id, bool enabled);
Edited store_devonthink_enabled(std::string_view id, bool enabled);
Edited store_intake_enabled(std::string_view id, bool enabled);
Edited store_auto_send(std::string_view id, bool enabled);
// Not checked against the profiles.
Edited store_current_profile(std::string_view id);
Edited store_keep_days(uint32_t days);
Edited store_intake_link(std::string_view host, std::string_view source);
Edited store_new_profile(Profile profile);
// Removes every profile with the id and makes the first one left current when it was. Changes
// nothing when no profile would be left.
Edited store_profile_removal(std::string_view id);

// Without Unicode white space at either end (invalid bytes are kept).
std::string trim_unicode(std::string_view text);

}  // namespace vyr_scan::settings
