#pragma once
// The record files' JSON: a strict reader on top of nlohmann (which lacks our rules on repeated
// keys, nesting depth and the byte-order mark) and our own pretty writer, which keeps key order
// and prints 32-bit floats in their shortest form.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

// Returns the failure of a reading step from the enclosing reader.
#define VYR_TRY(expr)                                                 \
    do {                                                              \
        if (auto r_ = (expr); !r_) return tl::unexpected(r_.error()); \
    } while (0)

namespace vyr_scan_core::json {

using Value = nlohmann::json;
template <class T>
using Read = tl::expected<T, std::string>;

// One JSON value; a repeated key in any object fails unless `map_depth` names the nesting
// depth (0 = the top) of an object whose later members replace earlier ones (calibration.json).
Read<Value> parse(std::string_view bytes, int map_depth = -1);

// Field access on a record object: missing keys are the caller's business, wrong kinds fail.
Read<bool> as_bool(const Value& v, std::string_view what);
Read<std::string> as_string(const Value& v, std::string_view what);
Read<uint8_t> as_u8(const Value& v, std::string_view what);
Read<uint32_t> as_u32(const Value& v, std::string_view what);
Read<int32_t> as_i32(const Value& v, std::string_view what);
Read<int64_t> as_i64(const Value& v, std::string_view what);
Read<float> as_f32(const Value& v, std::string_view what);
Read<std::filesystem::path> as_path(const Value& v, std::string_view what);

// Member `key` of object `obj`, or nullptr when it is missing.
const Value* member(const Value& obj, std::string_view key);
Read<const Value*> object(const Value& v, std::string_view what);
Read<const Value*> array(const Value& v, std::string_view what);

// Reads member `key` with `conv` when present; keeps `out` (the default) when missing.
template <class T, class Conv>
tl::expected<void, std::string> field(const Value& obj, std::string_view key, T& out, Conv conv) {
    const Value* m = member(obj, key);
    if (!m) return {};
    auto r = conv(*m, key);
    if (!r) return tl::unexpected(r.error());
    out = std::move(*r);
    return {};
}

// Like field, but the key must be present.
template <class T, class Conv>
tl::expected<void, std::string> required(const Value& obj, std::string_view key, T& out, Conv conv) {
    if (!member(obj, key)) return tl::unexpected(std::string("missing \"") + std::string(key) + "\"");
    return field(obj, key, out, conv);
}

// An optional field: missing and null both mean none.
template <class T, class Conv>
tl::expected<void, std::string> optional(const Value& obj, std::string_view key, std::optional<T>& out,
                                         Conv conv) {
    const Value* m = member(obj, key);
    if (!m || m->is_null()) {
        out.reset();
        return {};
    }
    auto r = conv(*m, key);
    if (!r) return tl::unexpected(r.error());
    out = std::move(*r);
    return {};
}

// Reads an array whose every element `conv` reads.
template <class Conv>
auto list_of(Conv conv) {
    return [conv](const Value& v, std::string_view what) {
        using T = typename std::invoke_result_t<Conv, const Value&, std::string_view>::value_type;
        using R = Read<std::vector<T>>;
        if (!v.is_array()) return R(tl::unexpected("\"" + std::string(what) + "\" must be an array"));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& e : v) {
            auto r = conv(e, what);
            if (!r) return R(tl::unexpected(r.error()));
            out.push_back(std::move(*r));
        }
        return R(std::move(out));
    };
}

// A JSON string literal of the text, escaped as the record files are.
std::string quote(std::string_view text);

inline constexpr std::string_view kBadPathText = "path contains invalid UTF-8 characters";

// Pretty writer: two-space indentation, one member or element per line, no final newline.
class Writer {
  public:
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    Writer& key(std::string_view k);
    void string(std::string_view s);
    void path(const std::filesystem::path& p);  // fails the writer on invalid UTF-8
    void integer(int64_t v);
    void unsigned_integer(uint64_t v);
    void boolean(bool v);
    void real(float v);
    void null();

    // The text, or the first failure met while writing.
    tl::expected<std::string, std::string> finish() &&;

  private:
    void before_value();
    void quoted(std::string_view text);
    void newline();
    struct Level {
        bool empty = true;
    };
    std::string out_;
    std::vector<Level> stack_;
    bool after_key_ = false;
    std::optional<std::string> error_;
};

std::string format_float(float v);

}  // namespace vyr_scan_core::json
