/*
 * Keeps calibrations by serial in one calibration.json, each with a made value and optional gains
 * for front and back. Reading is all or nothing: one bad value anywhere makes the whole map
 * unreadable. The store and forget functions load the whole map, change one entry and write it all
 * back while holding file_lock, which both public loads take as well. An unreadable file loads as
 * an empty map, and load_checked also says why.
 */
#include "vyr_scan_core/records/calibration.hpp"

#include <mutex>

#include <fmt/format.h>

#include "json.hpp"
#include "vyr_scan_core/records/damaged.hpp"
#include "vyr_scan_core/records/files.hpp"

namespace vyr_scan_core::calibration {

namespace {

using json::Read;

// store runs on the pages thread and forget on the main thread; without an order one
// read-modify-write would undo the other.
std::mutex file_lock;

// Reads one side in the shape write_side gives it, with gains as a list of triples such as [[1,
// 1.1, 0.9], [1, 1, 1]]. The first error ends it, so no half-read side gets out.
Read<SideGains> read_side(const json::Value& v, std::string_view what) {
    VYR_TRY(json::object(v, what));
    SideGains s;
    VYR_TRY(json::required(v, "dpi", s.dpi, json::as_u32));
    const json::Value* gains = json::member(v, "gains");
    if (!gains) return tl::unexpected(std::string("missing \"gains\""));
    VYR_TRY(json::array(*gains, "gains"));
    s.gains.reserve(gains->size());
    for (const auto& triple : *gains) {
        VYR_TRY(json::array(triple, "gains"));
        if (triple.size() != 3) return tl::unexpected(std::string("a gain must hold three numbers"));
        std::array<float, 3> g{};
        for (size_t i = 0; i < 3; ++i) {
            auto f = json::as_f32(triple[i], "gains");
            if (!f) return tl::unexpected(f.error());
            // A sensor never needs more: a gain of 0 or 1e38 blackens every page it touches.
            if (!(*f >= kMinGain && *f <= kMaxGain))
                return tl::unexpected(fmt::format("a gain must lie between {} and {}", kMinGain, kMaxGain));
            // Only values within the limits get here. The test above is negated so that NaN, which
            // compares false with everything, is refused too.
            g[i] = *f;
        }
        s.gains.push_back(g);
    }
    VYR_TRY(json::required(v, "weak", s.weak, json::as_u32));
    return s;
}

Read<Calibration> read_calibration(const json::Value& v) {
    VYR_TRY(json::object(v, "calibration"));
    Calibration c;
    VYR_TRY(json::field(v, "made", c.made, json::as_i64));
    VYR_TRY(json::optional(v, "front", c.front, read_side));
    VYR_TRY(json::optional(v, "back", c.back, read_side));
    return c;
}

// A missing side is written as null, so both keys are there in every entry.
void write_side(json::Writer& w, const std::optional<SideGains>& s) {
    if (!s) {
        w.null();
        return;
    }
    w.begin_object();
    w.key("dpi").unsigned_integer(s->dpi);
    w.key("gains").begin_array();
    for (const auto& g : s->gains) {
        w.begin_array();
        for (float f : g) w.real(f);
        w.end_array();
    }
    w.end_array();
    w.key("weak").unsigned_integer(s->weak);
    w.end_object();
}

std::filesystem::path file(const std::filesystem::path& data) {
    return data / "calibration.json";
}

// The caller must hold file_lock. It is not recursive, so store and forget have to use this rather
// than load, which would lock it again. A file that is missing, over the size limit or malformed
// gives an empty map.
Map load_unlocked(const std::filesystem::path& data) {
    auto bytes = files::read_whole(file(data), files::kRecordLimit);
    if (!bytes) return {};
    auto map = map_from_json(*bytes);
    return map ? std::move(*map) : Map{};
}

// Uses the same parser as loading, so a file is called unreadable by the same rules that make
// load_unlocked drop its contents.
std::optional<std::string> map_problem(std::string_view bytes) {
    auto map = map_from_json(bytes);
    if (map) return std::nullopt;
    return map.error();
}

// The caller must hold file_lock. The order matters: text that cannot be made leaves the file
// untouched, and a damaged file must be kept aside before it is replaced, because the map was then
// built from nothing and would wipe out the old contents. If that keeping fails, nothing is
// written.
IoResult<void> write(const std::filesystem::path& data, const Map& map) {
    auto bytes = map_to_json(map);
    if (!bytes) return tl::unexpected(bytes.error());
    if (auto kept = records::keep_unreadable(file(data), map_problem); !kept) return kept;
    return files::write_atomic(file(data), *bytes, files::Access::Private);
}

}  // namespace

tl::expected<Map, std::string> map_from_json(std::string_view bytes) {
    // The top object is a map keyed by serial: a repeated serial is no error, the later wins.
    auto parsed = json::parse(bytes, /*map_depth=*/0);
    if (!parsed) return tl::unexpected(parsed.error());
    VYR_TRY(json::object(*parsed, "calibrations"));
    Map map;
    for (const auto& [serial, value] : parsed->items()) {
        auto c = read_calibration(value);
        // One bad entry refuses the entries before it as well.
        if (!c) return tl::unexpected(c.error());
        map[serial] = std::move(*c);
    }
    return map;
}

IoResult<std::string> map_to_json(const Map& map) {
    json::Writer w;
    w.begin_object();
    for (const auto& [serial, c] : map) {
        w.key(serial).begin_object();
        w.key("made").integer(c.made);
        w.key("front");
        write_side(w, c.front);
        w.key("back");
        write_side(w, c.back);
        w.end_object();
    }
    w.end_object();
    auto text = std::move(w).finish();
    if (!text) return tl::unexpected(IoError::other(text.error()));
    return *text;
}

Map load(const std::filesystem::path& data) {
    std::lock_guard lock(file_lock);
    return load_unlocked(data);
}

// The file is read twice, once for the map and once for the reason. Holding the lock across both
// keeps a store or forget from changing it in between.
Loaded load_checked(const std::filesystem::path& data) {
    std::lock_guard lock(file_lock);
    Loaded loaded{load_unlocked(data), std::nullopt};
    if (auto reason = records::unreadable_reason(file(data), map_problem))
        loaded.problem = fmt::format("calibration: {} could not be read ({}); using no calibration",
                                     file(data).string(), *reason);
    return loaded;
}

IoResult<void> store(const std::filesystem::path& data, std::string_view serial,
                     const Calibration& calibration) {
    std::lock_guard lock(file_lock);
    // Loaded afresh under the lock, so entries of other serials survive; an earlier entry of this
    // serial is replaced whole.
    Map map = load_unlocked(data);
    map[std::string(serial)] = calibration;
    return write(data, map);
}

IoResult<void> forget(const std::filesystem::path& data, std::string_view serial) {
    std::lock_guard lock(file_lock);
    Map map = load_unlocked(data);
    // Erasing an unknown serial does nothing, but the map is still written.
    map.erase(std::string(serial));
    return write(data, map);
}

}  // namespace vyr_scan_core::calibration
