/*
 * Reads JSON text into a Value tree under stricter rules than the library's own, and writes
 * records as indented JSON. parse() refuses a byte-order mark, deep nesting and repeated keys; the
 * typed readers then check one value each and return it or a sentence naming the field. In the
 * other direction, Writer appends to one buffer while a stack of open containers decides on commas
 * and indentation, and finish() hands out the text or an error. Errors are plain sentences, so
 * callers can show them but not tell them apart by code.
 */
#include "json.hpp"

#include "vyr_scan_core/records/files.hpp"
#include "vyr_scan_core/records/utf8.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

namespace vyr_scan_core::json {

namespace {

constexpr int kMaxDepth = 127;

// Deepest nesting outside strings. Checked before parsing so a hostile file cannot make the
// parser build a huge tree first.
int max_depth(std::string_view s) {
    // Brackets inside strings do not count: {"a": "[["} has depth 1. Surplus closing brackets can
    // push `depth` below zero, but the parser stops at the first of those anyway.
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : s) {
        if (in_string) {
            // The character after a backslash is passed over, so an escaped quote does not end the
            // string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '[' || c == '{')
            deepest = std::max(deepest, ++depth);
        else if (c == ']' || c == '}')
            --depth;
        // One level too many settles the matter, so the rest of the text need not be scanned.
        if (deepest > kMaxDepth) break;
    }
    return deepest;
}

std::string kind_error(std::string_view what, std::string_view wanted) {
    return fmt::format("\"{}\" must be {}", what, wanted);
}

// The library's sentence without its tag ("[json.exception.parse_error.101] ") and the place,
// which we give ourselves.
std::string own_words(std::string_view what) {
    if (what.substr(0, 1) == "[")
        if (const size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    if (const size_t colon = what.find(": ");
        what.substr(0, 11) == "parse error" && colon != std::string_view::npos)
        what.remove_prefix(colon + 2);
    for (std::string_view lead :
         {"syntax error while parsing value - ", "syntax error while parsing object - ",
          "syntax error while parsing array - ", "syntax error while parsing object key - ",
          "syntax error while parsing object separator - "})
        if (what.substr(0, lead.size()) == lead) what.remove_prefix(lead.size());
    return std::string(what);
}

std::string parse_error_text(std::string_view bytes, const nlohmann::json::parse_error& e) {
    if (bytes.empty()) return "the file is empty";
    // `byte` counts from 1 and is one past the end when the text stopped short.
    const size_t at = std::min<size_t>(e.byte > 0 ? e.byte - 1 : 0, bytes.size());
    // A file of blanks alone also ends in an error at its end, but "stops short" would mislead
    // there, as no value was ever begun.
    if (at >= bytes.size() && bytes.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return "the file holds no JSON value";
    // Columns count characters and not bytes: UTF-8 continuation bytes (10xxxxxx) add nothing. In
    // {"é" x the x is the seventh byte, but it is reported at column 6.
    size_t line = 1, column = 1;
    for (size_t i = 0; i < at; ++i) {
        if (bytes[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    const std::string place = fmt::format("line {}, column {}", line, column);
    if (at >= bytes.size()) return fmt::format("the JSON stops short at {}: {}", place, own_words(e.what()));
    return fmt::format("the JSON is malformed at {}: {}", place, own_words(e.what()));
}

// The library's tree builder, and a note of every repeated key on the way. Not its parser
// with a callback: that one looks through a whole array for a dropped element at the end of
// each of its members, which makes a record of many delivery outcomes quadratic to read.
class StrictReader {
  public:
    // `map_depth` is one nesting level, with the root at 0, where repeated keys are let through
    // and the last value wins; a negative number exempts no level. The `true` makes the tree
    // builder throw on errors, which parse() catches.
    StrictReader(Value& root, int map_depth) : dom_(root, true), map_depth_(map_depth) {}
    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Value::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Value::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Value::number_float_t v, const Value::string_t& text) {
        return dom_.number_float(v, text);
    }
    bool string(Value::string_t& v) { return dom_.string(v); }
    bool binary(Value::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) {
        open_.emplace_back(std::set<std::string>{});
        return dom_.start_object(n);
    }
    bool key(Value::string_t& k) {
        // One key set per open object; arrays hold an empty marker so depths line up.
        if (!open_.empty() && open_.back() && int(open_.size()) - 1 != map_depth_ &&
            !open_.back()->insert(k).second)
            repeated_ = true;
        return dom_.key(k);
    }
    bool end_object() {
        if (!open_.empty()) open_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        open_.emplace_back(std::nullopt);
        return dom_.start_array(n);
    }
    bool end_array() {
        if (!open_.empty()) open_.pop_back();
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
        return dom_.parse_error(at, token, e);  // throws it
    }
    bool repeated() const { return repeated_; }

  private:
    // An internal type of the library, so an upgrade may change its constructor or callbacks.
    nlohmann::detail::json_sax_dom_parser<Value> dom_;
    int map_depth_;
    // One entry per open container, the innermost last: a set of keys for an object, nullopt for
    // an array. The size less one is therefore the depth of the innermost container.
    std::vector<std::optional<std::set<std::string>>> open_;
    bool repeated_ = false;
};

}  // namespace

Read<Value> parse(std::string_view bytes, int map_depth) {
    // The library would skip this mark silently, so it has to be looked for here.
    if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
        static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
        return tl::unexpected(std::string("the file starts with a byte-order mark"));
    if (max_depth(bytes) > kMaxDepth) return tl::unexpected(std::string("the JSON nests too deeply"));

    Value v;
    StrictReader reader(v, map_depth);
    try {
        Value::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::parse_error& e) {
        return tl::unexpected(parse_error_text(bytes, e));
    } catch (const std::exception& e) {
        // Errors other than syntax end up here, for example a number such as 1e999, for which the
        // library throws out_of_range.
        return tl::unexpected(fmt::format("it is not JSON: {}", own_words(e.what())));
    }
    // Looked at only after the whole text has been parsed, so a syntax error anywhere in the file
    // is reported ahead of a repeated key.
    const bool repeated = reader.repeated();
    if (repeated) return tl::unexpected(std::string("a key occurs twice"));
    return v;
}

Read<bool> as_bool(const Value& v, std::string_view what) {
    if (!v.is_boolean()) return tl::unexpected(kind_error(what, "true or false"));
    return v.get<bool>();
}

Read<std::string> as_string(const Value& v, std::string_view what) {
    if (!v.is_string()) return tl::unexpected(kind_error(what, "a string"));
    return v.get<std::string>();
}

namespace {
// Accepts whole numbers that fit T and names the allowed range otherwise: 256 or -1 read as
// uint8_t gives "must be a whole number from 0 to 255". A number written with a point or exponent,
// such as 3.0, is refused, because the library stores it as a float.
template <class T>
Read<T> as_int(const Value& v, std::string_view what) {
    const auto range = fmt::format("a whole number from {} to {}", std::numeric_limits<T>::min(),
                                   std::numeric_limits<T>::max());
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > uint64_t(std::numeric_limits<T>::max())) return tl::unexpected(kind_error(what, range));
        return T(u);
    }
    // True for unsigned values as well, but those have returned above; from parsed text only
    // numbers with a minus sign get here.
    if (v.is_number_integer()) {
        int64_t s = v.get<int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (s < 0 || uint64_t(s) > uint64_t(std::numeric_limits<T>::max()))
                return tl::unexpected(kind_error(what, range));
        } else {
            if (s < int64_t(std::numeric_limits<T>::min()) || s > int64_t(std::numeric_limits<T>::max()))
                return tl::unexpected(kind_error(what, range));
        }
        return T(s);
    }
    return tl::unexpected(kind_error(what, range));
}
}  // namespace

Read<uint8_t> as_u8(const Value& v, std::string_view what) {
    return as_int<uint8_t>(v, what);
}
Read<uint32_t> as_u32(const Value& v, std::string_view what) {
    return as_int<uint32_t>(v, what);
}
Read<int32_t> as_i32(const Value& v, std::string_view what) {
    return as_int<int32_t>(v, what);
}
Read<int64_t> as_i64(const Value& v, std::string_view what) {
    return as_int<int64_t>(v, what);
}

Read<float> as_f32(const Value& v, std::string_view what) {
    if (!v.is_number()) return tl::unexpected(kind_error(what, "a number"));
    double d = v.get<double>();
    // Out of range reads as the nearest finite value: infinity could never be written back.
    constexpr double kMax = std::numeric_limits<float>::max();
    // 1e39 becomes the largest float, about 3.4e38. The comparison is negated so that NaN, which
    // compares false with everything, is caught too.
    if (!(d <= kMax)) d = kMax;
    if (!(d >= -kMax)) d = -kMax;
    return static_cast<float>(d);
}

Read<std::filesystem::path> as_path(const Value& v, std::string_view what) {
    auto s = as_string(v, what);
    if (!s) return tl::unexpected(s.error());
    return std::filesystem::path(*s);
}

// Gives nullptr for a missing key, whereas a key whose value is null gives a pointer to that null.
// The pointer leads into `obj` and must not outlive it.
const Value* member(const Value& obj, std::string_view key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// The result points at `v` itself, so the caller has to keep the tree alive while using it.
Read<const Value*> object(const Value& v, std::string_view what) {
    if (!v.is_object()) return tl::unexpected(kind_error(what, "an object"));
    return &v;
}

Read<const Value*> array(const Value& v, std::string_view what) {
    if (!v.is_array()) return tl::unexpected(kind_error(what, "an array"));
    return &v;
}

// ---- writer

std::string format_float(float v) {
    // Never write a non-finite float: null or "inf" would make the whole file unreadable.
    if (std::isnan(v)) v = 0.0f;
    if (std::isinf(v)) v = v > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back as the same float:
    // 0.1f is written as 0.1.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, r.ptr);
    // Keeps the number a float for readers: 300 becomes "300.0", while 1e+20 already shows it by
    // its exponent.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

void Writer::newline() {
    out_ += '\n';
    out_.append(stack_.size() * 2, ' ');
}

// Runs ahead of each key and each value. A value that follows its key stays on the key's line;
// anything else inside a container gets a comma, unless it is the first, and a new line. At the
// top level nothing is added.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!stack_.empty()) {
        if (!stack_.back().empty) out_ += ',';
        stack_.back().empty = false;
        newline();
    }
}

void Writer::begin_object() {
    // Has to come before the push, since the comma and indentation belong to the container around
    // this one.
    before_value();
    out_ += '{';
    stack_.push_back({});
}

void Writer::end_object() {
    // Needs a matching begin_object(), as back() on an empty stack is undefined. The entry is
    // popped before the line break so that the brace lines up with the outer level, and an object
    // without members stays "{}".
    bool empty = stack_.back().empty;
    stack_.pop_back();
    if (!empty) newline();
    out_ += '}';
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    stack_.push_back({});
}

void Writer::end_array() {
    bool empty = stack_.back().empty;
    stack_.pop_back();
    if (!empty) newline();
    out_ += ']';
}

// The key takes the comma and line break for the pair, and `after_key_` then makes the value's
// before_value() add nothing. Returning the writer allows key("id").integer(5).
Writer& Writer::key(std::string_view k) {
    before_value();
    quoted(k);
    out_ += ": ";
    after_key_ = true;
    return *this;
}

void Writer::string(std::string_view text) {
    before_value();
    quoted(text);
}

std::string quote(std::string_view text) {
    Writer w;
    w.string(text);
    // The fallback is reached only if the quoted text is larger than files::kRecordLimit, as
    // string() sets no error of its own.
    return std::move(w).finish().value_or(std::string{});
}

void Writer::quoted(std::string_view text) {
    // Text that is not UTF-8 (from a device or the file system) is written with U+FFFD for
    // its bad bytes, so the file stays readable.
    std::string fixed;
    std::string_view s = text;
    // `s` may now point into `fixed`, which therefore has to live until the loop is done.
    if (!valid_utf8(s)) s = fixed = lossy_utf8(s);
    out_ += '"';
    // Unsigned on purpose: as a signed char, bytes from 0x80 up would be negative and would be
    // escaped as control characters below 0x20.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case 0x08:
                out_ += "\\b";
                break;
            case 0x09:
                out_ += "\\t";
                break;
            case 0x0A:
                out_ += "\\n";
                break;
            case 0x0C:
                out_ += "\\f";
                break;
            case 0x0D:
                out_ += "\\r";
                break;
            default:
                if (c < 0x20)
                    out_ += fmt::format("\\u{:04x}", c);
                else
                    out_ += char(c);
        }
    }
    out_ += '"';
}

void Writer::path(const std::filesystem::path& p) {
    const std::string& s = p.native();
    // Stricter than string(): with bad bytes replaced, the path would name another file. The error
    // is only noted, the first one is kept, and finish() reports it in place of the text.
    if (!valid_utf8(s) && !error_) error_ = std::string(kBadPathText);
    string(s);
}

void Writer::integer(int64_t v) {
    before_value();
    out_ += std::to_string(v);
}

void Writer::unsigned_integer(uint64_t v) {
    before_value();
    out_ += std::to_string(v);
}

void Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void Writer::real(float v) {
    before_value();
    out_ += format_float(v);
}

void Writer::null() {
    before_value();
    out_ += "null";
}

// Callable only on an rvalue, as in std::move(w).finish(), because it moves the buffer out and
// leaves the writer spent. Open containers are not checked, so the caller must have closed them.
tl::expected<std::string, std::string> Writer::finish() && {
    if (error_) return tl::unexpected(*error_);
    // Written, it would never be read again: the old record stays instead.
    if (out_.size() > files::kRecordLimit)
        return tl::unexpected(
            fmt::format("the record would be {} bytes long, more than the {} that can be read back",
                        out_.size(), files::kRecordLimit));
    return std::move(out_);
}

}  // namespace vyr_scan_core::json
