/*
 * Changes the stored settings through one path: edit_config loads them under the lock, applies a
 * function and saves. The store functions for a profile go through edit_profile, which finds the
 * profile by id first; the rest edit the whole configuration directly. Since the settings are
 * loaded afresh for an edit, a caller passes the change and not its own copy of the settings, and
 * takes the new state from the returned Edited.
 */
#include "settings/edit.hpp"

#include <algorithm>
#include <mutex>

namespace vyr_scan::settings {

namespace {

// The first profile with the id, or none.
Profile* find(Config& c, std::string_view id) {
    for (auto& p : c.profiles)
        if (p.id == id) return &p;
    return nullptr;
}

// `change` is held by reference, which is enough because edit_config runs the edit before it
// returns. With an unknown id the edit does nothing, yet the file is still saved.
Edited edit_profile(std::string_view id, const std::function<void(Profile&)>& change) {
    // The id is copied: a caller's view into its own config must not dangle inside the edit.
    return edit_config([id = std::string(id), &change](Config& c) {
        if (Profile* p = find(c, id)) change(*p);
    });
}

// Length of the UTF-8 sequence at `s[i]` and its code point; 0 when it is not well formed.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xC2 >> 5 is 6, so two bytes; 0xE3 >> 4 is 14, so
    // three. A continuation byte matches none and gives 0. A sequence cut off by the end of the
    // text is refused before its bytes are read.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    // Keeps the payload bits of the lead byte; the loop appends six from each further byte. For C2
    // A0 this starts with 2, and (2 << 6) | 0x20 gives U+00A0.
    cp = n == 1 ? b : n == 2 ? b & 0x1f : n == 3 ? b & 0x0f : b & 0x07;
    for (size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c >> 6) != 2) return 0;
        cp = (cp << 6) | (c & 0x3f);
    }
    return n;
}

// Unicode's White_Space property.
bool white(char32_t c) {
    // The range from U+2000 ends at U+200A, so the zero-width space U+200B is not white space here
    // and survives trimming.
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

}  // namespace

Edited edit_config(const std::function<void(Config&)>& edit) {
    // Held across load, edit and save. If it covered just the save, two threads could load the
    // same settings and the later save would undo the earlier edit.
    std::lock_guard hold(vyr_scan_core::config::LOCK);
    Edited out{Config::load(), std::nullopt};
    edit(out.config);
    // When saving fails, the returned config still carries the edit although the file does not.
    if (auto saved = out.config.save(); !saved) out.save_error = saved.error().text();
    return out;
}

// The setters share the shape Setter<T>, so a caller can pass one as the choice of field to a
// store function. They assign the value as given, without a range check.
void set_sides(Profile& p, Sides v) {
    p.sides = v;
}
void set_color(Profile& p, ColorMode v) {
    p.color = v;
}
void set_dpi(Profile& p, uint32_t v) {
    p.dpi = v;
}
void set_quality(Profile& p, uint8_t v) {
    p.quality = v;
}
void set_blank_sensitivity(Profile& p, uint8_t v) {
    p.cleanup.blank_sensitivity = v;
}
void set_straighten(Profile& p, bool v) {
    p.cleanup.straighten = v;
}
void set_upright(Profile& p, bool v) {
    p.cleanup.upright = v;
}
void set_whiten(Profile& p, bool v) {
    p.cleanup.whiten = v;
}
void set_ocr(Profile& p, bool v) {
    p.ocr = v;
}
void set_drop_blank(Profile& p, bool v) {
    p.cleanup.drop_blank = v;
}
void set_auto_send(Profile& p, bool v) {
    p.auto_send = v;
}

std::vector<Destination> drop_destination_kind(std::vector<Destination> list, std::string_view kind) {
    std::erase_if(list, [&](const Destination& d) { return d.kind_name() == kind; });
    return list;
}

std::vector<Profile> drop_profile_id(std::vector<Profile> list, std::string_view id) {
    std::erase_if(list, [&](const Profile& p) { return p.id == id; });
    return list;
}

// Keeps at most one destination of the given kind, placed last: Folder, Open, Intake with a new
// Open becomes Folder, Intake, Open. When `enabled` is false the destination serves merely to name
// the kind to remove.
void set_destination(Profile& profile, Destination destination, bool enabled) {
    profile.destinations = drop_destination_kind(std::move(profile.destinations), destination.kind_name());
    // Moved from only here, after the line above has read its kind.
    if (enabled) profile.destinations.push_back(std::move(destination));
}

Edited store_sides(std::string_view id, Setter<Sides> setter, Sides value) {
    return edit_profile(id, [&](Profile& p) { setter(p, value); });
}
Edited store_color(std::string_view id, Setter<ColorMode> setter, ColorMode value) {
    return edit_profile(id, [&](Profile& p) { setter(p, value); });
}
// Serves the uint8_t fields, quality and blank sensitivity; the setter decides which one changes.
Edited store_level(std::string_view id, Setter<uint8_t> setter, uint8_t value) {
    return edit_profile(id, [&](Profile& p) { setter(p, value); });
}
Edited store_dpi(std::string_view id, Setter<uint32_t> setter, uint32_t value) {
    return edit_profile(id, [&](Profile& p) { setter(p, value); });
}
Edited store_profile_flag(std::string_view id, Setter<bool> setter, bool value) {
    return edit_profile(id, [&](Profile& p) { setter(p, value); });
}
// A name made up of white space alone is stored as an empty string.
Edited store_profile_name(std::string_view id, std::string_view name) {
    const std::string trimmed = trim_unicode(name);
    return edit_profile(id, [&](Profile& p) { p.name = trimmed; });
}
Edited store_name_pattern(std::string_view id, std::string_view pattern) {
    return edit_profile(id, [&](Profile& p) { p.name_pattern = std::string(pattern); });
}
Edited store_open_app(std::string_view id, const std::filesystem::path& app) {
    return edit_profile(id,
                        [&](Profile& p) { set_destination(p, Destination{Destination::Open{app}}, true); });
}
Edited store_folder(std::string_view id, const std::filesystem::path& folder) {
    return edit_profile(
        id, [&](Profile& p) { set_destination(p, Destination{Destination::Folder{folder}}, true); });
}
Edited store_devonthink_group(std::string_view id, std::string_view group) {
    return edit_profile(id, [&](Profile& p) {
        set_destination(p, Destination{Destination::Devonthink{std::string(group)}}, true);
    });
}
// Replaces a chosen group by a DEVONthink destination that names none.
Edited store_global_inbox(std::string_view id) {
    return edit_profile(
        id, [&](Profile& p) { set_destination(p, Destination{Destination::Devonthink{}}, true); });
}
// Switching on stores an Open without an application, so one chosen earlier is replaced as well.
// The DEVONthink switch below treats a chosen group the same way.
Edited store_open_enabled(std::string_view id, bool enabled) {
    return edit_profile(id,
                        [&](Profile& p) { set_destination(p, Destination{Destination::Open{}}, enabled); });
}
Edited store_devonthink_enabled(std::string_view id, bool enabled) {
    return edit_profile(
        id, [&](Profile& p) { set_destination(p, Destination{Destination::Devonthink{}}, enabled); });
}
Edited store_intake_enabled(std::string_view id, bool enabled) {
    return edit_profile(id,
                        [&](Profile& p) { set_destination(p, Destination{Destination::Intake{}}, enabled); });
}
Edited store_auto_send(std::string_view id, bool enabled) {
    return edit_profile(id, [&](Profile& p) { p.auto_send = enabled; });
}
Edited store_current_profile(std::string_view id) {
    return edit_config([id = std::string(id)](Config& c) { c.current = id; });
}
Edited store_keep_days(uint32_t days) {
    return edit_config([days](Config& c) { c.keep_days = days; });
}
// Host and source change in one edit, so no other edit under the lock can see one without the
// other.
Edited store_intake_link(std::string_view host, std::string_view source) {
    return edit_config([host = std::string(host), source = std::string(source)](Config& c) {
        c.intake.host = host;
        c.intake.source = source;
    });
}
// Appended as given; an id already in the list is not looked for.
Edited store_new_profile(Profile profile) {
    return edit_config([&](Config& c) { c.profiles.push_back(profile); });
}
Edited store_profile_removal(std::string_view id) {
    return edit_config([id = std::string(id)](Config& c) {
        // Works on a copy, so that returning early leaves the loaded profiles untouched.
        auto left = drop_profile_id(c.profiles, id);
        // An empty list would have no first profile to make current.
        if (left.empty()) return;
        c.profiles = std::move(left);
        // Runs after the list is replaced, so front() is a profile that stays. It also applies
        // when `id` matched no profile but was the current one.
        if (c.current == id) c.current = c.profiles.front().id;
    });
}

std::string trim_unicode(std::string_view text) {
    size_t begin = 0, end = text.size();
    while (begin < end) {
        char32_t cp = 0;
        size_t n = decode(text, begin, cp);
        // Stops at the first character that is not white space, or at an invalid byte, which is
        // thereby kept.
        if (n == 0 || !white(cp)) break;
        begin += n;
    }
    while (end > begin) {
        // Step back to the start of the last sequence.
        size_t start = end - 1;
        // Skips back over continuation bytes, looking at four bytes at most, the longest sequence.
        // For a trailing U+3000 (E3 80 80) it goes from the last 80 to E3.
        while (start > begin && (static_cast<unsigned char>(text[start]) >> 6) == 2 && end - start < 4)
            --start;
        char32_t cp = 0;
        size_t n = decode(text, start, cp);
        // The sequence must reach exactly to `end`. A space followed by a stray 0x80 decodes to
        // length 1 where 2 bytes were spanned, so both stay.
        if (n != end - start || !white(cp)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace vyr_scan::settings
