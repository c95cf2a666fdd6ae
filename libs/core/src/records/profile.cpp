/*
 * Converts profiles between their JSON form and memory, and supplies the built-in ones. Reading
 * starts at read_profile, which lays the members found over a default-constructed Profile and
 * hands nested parts to the small readers in the unnamed namespace; the first failure ends the
 * whole read. write_profile goes the other way. Both directions share the name tables at the top,
 * indexed by enum value, so the order of a table and of its enum must agree.
 */
#include "vyr_scan_core/records/profile.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "profile_json.hpp"

namespace vyr_scan_core::profile {

namespace {
// Position is meaning in these three tables: the readers cast the index found to the enum, and the
// name functions cast the enum back to an index. "bw", for instance, is entry 3 and becomes
// ColorMode(3). A new name must take the same position as its enumerator.
constexpr std::array<std::string_view, 2> kSides = {"both", "front"};
constexpr std::array<std::string_view, 4> kColors = {"auto", "color", "gray", "bw"};
constexpr std::array<std::string_view, 4> kKinds = {"folder", "open", "devonthink", "intake"};

// Finds the position of a text in a name table by exact comparison, so "Both" does not match
// "both". A value that is not a string gets the same error as an unknown name.
template <size_t N>
json::Read<size_t> enum_index(const json::Value& v, std::string_view what,
                              const std::array<std::string_view, N>& names) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        for (size_t i = 0; i < N; ++i)
            if (s == names[i]) return i;
    }
    return tl::unexpected(std::string("\"") + std::string(what) + "\" holds an unknown value");
}

using json::Read;

// Starts from Cleanup's own defaults, so {"whiten": false} changes that one switch and leaves the
// others. Anything but an object is refused first, because the member lookups below need one.
Read<Cleanup> read_cleanup(const json::Value& v, std::string_view what) {
    VYR_TRY(json::object(v, what));
    Cleanup c;
    VYR_TRY(json::field(v, "straighten", c.straighten, json::as_bool));
    VYR_TRY(json::field(v, "upright", c.upright, json::as_bool));
    VYR_TRY(json::field(v, "drop_blank", c.drop_blank, json::as_bool));
    VYR_TRY(json::field(v, "blank_sensitivity", c.blank_sensitivity, json::as_u8));
    VYR_TRY(json::field(v, "whiten", c.whiten, json::as_bool));
    VYR_TRY(json::field(v, "despeckle", c.despeckle, json::as_bool));
    return c;
}

Read<Destination> read_destination(const json::Value& v, std::string_view what) {
    VYR_TRY(json::object(v, what));
    // The kind comes first because it decides which other keys are looked at at all; a "path" on
    // an intake destination is simply ignored.
    const json::Value* kind = json::member(v, "kind");
    if (!kind) return tl::unexpected(std::string("a destination has no \"kind\""));
    auto k = enum_index(*kind, "kind", kKinds);
    if (!k) return tl::unexpected(k.error());
    Destination d;
    // The index is below the size of kKinds, so the cast stays in range as long as that table
    // lists the enumerators in order.
    switch (Destination::Kind(*k)) {
        case Destination::Kind::Folder: {
            Destination::Folder f;
            VYR_TRY(json::required(v, "path", f.path, json::as_path));
            // Taken from whichever folder the program was started in, it would scatter the PDFs.
            if (!f.path.is_absolute())
                return tl::unexpected(fmt::format(
                    "the folder {} of a destination is not a full path (one that begins with \"/\")",
                    json::quote(f.path.string())));
            d.value = f;
            break;
        }
        case Destination::Kind::Open: {
            Destination::Open o;
            // Missing and null both leave the app empty; write_profile writes null for that case,
            // so it reads back the same.
            VYR_TRY(json::optional(v, "app", o.app, json::as_path));
            d.value = o;
            break;
        }
        case Destination::Kind::Devonthink: {
            Destination::Devonthink g;
            VYR_TRY(json::optional(v, "group", g.group, json::as_string));
            d.value = g;
            break;
        }
        case Destination::Kind::Intake:
            d.value = Destination::Intake{};
            break;
    }
    return d;
}

// Has the signature json::field expects of a converter, so that read_profile can pass it like
// json::as_bool.
Read<Sides> read_sides(const json::Value& v, std::string_view what) {
    auto i = enum_index(v, what, kSides);
    if (!i) return tl::unexpected(i.error());
    return Sides(*i);
}

Read<ColorMode> read_color(const json::Value& v, std::string_view what) {
    auto i = enum_index(v, what, kColors);
    if (!i) return tl::unexpected(i.error());
    return ColorMode(*i);
}

}  // namespace

// The index is not checked, so the value must be a real enumerator. The view points at a string
// literal and stays valid for the whole run.
std::string_view name_of(Sides s) {
    return kSides[size_t(s)];
}
std::string_view name_of(ColorMode c) {
    return kColors[size_t(c)];
}
std::string_view kind_name(Destination::Kind k) {
    return kKinds[size_t(k)];
}
std::string_view Destination::kind_name() const {
    // The qualification is needed: inside the struct the plain name finds this member, which hides
    // the free function and takes no argument.
    return profile::kind_name(kind());
}

std::optional<std::filesystem::path> home_folder() {
    // An empty HOME counts as unset and falls through to the user database.
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
    // getpwuid_r, not getpwuid: other threads may look users up too.
    std::array<char, 4096> buf{};
    passwd pw{};
    passwd* found = nullptr;
    // A return of 0 alone is not enough: a user who is not found also gives 0, with a null result.
    // The strings of pw live in buf, so the folder is copied into a path before the function
    // returns.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

std::filesystem::path default_folder() {
    if (auto home = home_folder()) return *home / "Documents" / "Scans";
    return "Scans";
}

Profile Profile::make_default() {
    Profile p;
    p.destinations.push_back(Destination{Destination::Folder{default_folder()}});
    return p;
}

std::vector<Profile> Profile::defaults() {
    // All four start as copies of one default profile with the same folder destination; entry 0
    // stays unchanged, and each later one sets only what differs.
    std::vector<Profile> list(4, make_default());
    list[1].id = "receipts";
    list[1].name = "Receipts";
    list[2].id = "photos";
    list[2].name = "Photos";
    list[2].sides = Sides::Front;
    list[2].color = ColorMode::Color;
    list[2].dpi = 600;
    list[2].quality = 92;
    list[2].ocr = false;
    list[2].cleanup.upright = false;
    list[2].cleanup.drop_blank = false;
    list[2].cleanup.whiten = false;
    list[3].id = "bw";
    list[3].name = "Black & white archive";
    list[3].color = ColorMode::Bw;
    return list;
}

json::Read<Profile> read_profile(const json::Value& v) {
    VYR_TRY(json::object(v, "profiles"));
    // A missing key takes the default profile's value, destinations included.
    Profile p;
    VYR_TRY(json::field(v, "id", p.id, json::as_string));
    VYR_TRY(json::field(v, "name", p.name, json::as_string));
    VYR_TRY(json::field(v, "sides", p.sides, read_sides));
    VYR_TRY(json::field(v, "color", p.color, read_color));
    VYR_TRY(json::field(v, "dpi", p.dpi, json::as_u32));
    VYR_TRY(json::field(v, "quality", p.quality, json::as_u8));
    VYR_TRY(json::field(v, "ocr", p.ocr, json::as_bool));
    VYR_TRY(json::field(v, "cleanup", p.cleanup, read_cleanup));
    VYR_TRY(json::field(v, "name_pattern", p.name_pattern, json::as_string));
    // Missing and empty differ: [] gives a profile without destinations, while a missing key
    // brings in the default folder. json::field alone would not do that, since a plain Profile
    // lacks the folder make_default adds.
    if (json::member(v, "destinations")) {
        VYR_TRY(json::field(v, "destinations", p.destinations, json::list_of(read_destination)));
    } else {
        p.destinations = Profile::make_default().destinations;
    }
    VYR_TRY(json::field(v, "auto_send", p.auto_send, json::as_bool));
    return p;
}

// Writes every setting, defaults included, so a saved profile keeps its values if the defaults
// change later. Errors are not returned here; they surface when the caller finishes the writer.
void write_profile(json::Writer& w, const Profile& p) {
    w.begin_object();
    w.key("id").string(p.id);
    w.key("name").string(p.name);
    w.key("sides").string(name_of(p.sides));
    w.key("color").string(name_of(p.color));
    w.key("dpi").unsigned_integer(p.dpi);
    w.key("quality").unsigned_integer(p.quality);
    w.key("ocr").boolean(p.ocr);
    w.key("cleanup").begin_object();
    w.key("straighten").boolean(p.cleanup.straighten);
    w.key("upright").boolean(p.cleanup.upright);
    w.key("drop_blank").boolean(p.cleanup.drop_blank);
    w.key("blank_sensitivity").unsigned_integer(p.cleanup.blank_sensitivity);
    w.key("whiten").boolean(p.cleanup.whiten);
    w.key("despeckle").boolean(p.cleanup.despeckle);
    w.end_object();
    w.key("name_pattern").string(p.name_pattern);
    w.key("destinations").begin_array();
    for (const auto& d : p.destinations) {
        w.begin_object();
        w.key("kind").string(d.kind_name());
        // Intake matches none of the branches and is written with its kind alone.
        if (auto* f = std::get_if<Destination::Folder>(&d.value)) {
            // Unlike string, path fails the writer on invalid UTF-8 instead of substituting a
            // character, which would point to a different folder.
            w.key("path").path(f->path);
        } else if (auto* o = std::get_if<Destination::Open>(&d.value)) {
            w.key("app");
            if (o->app)
                w.path(*o->app);
            else
                w.null();
        } else if (auto* g = std::get_if<Destination::Devonthink>(&d.value)) {
            w.key("group");
            if (g->group)
                w.string(*g->group);
            else
                w.null();
        }
        w.end_object();
    }
    w.end_array();
    w.key("auto_send").boolean(p.auto_send);
    w.end_object();
}

}  // namespace vyr_scan_core::profile
