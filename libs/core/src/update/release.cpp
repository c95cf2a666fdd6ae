// The release list: where it is, which entry is ours and whether its signature holds.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <sodium.h>

#include "records/json.hpp"
#include "update/built_in.hpp"
#include "update/seam.hpp"
#include "vyr_scan_core/http/http.hpp"
#include "vyr_scan_core/records/utf8.hpp"
#include "vyr_scan_core/update/update.hpp"

namespace vyr_scan_core::update {
namespace {

// Guards seam_value: set_seam writes it and current_seam copies it, each while holding this lock.
std::mutex seam_lock;
Seam seam_value;

// The six blanks are spelled out so that the result does not depend on the locale, as std::isspace
// would.
bool blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's text, so it must not outlive that text. Blank-only input
// ends as an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Two digits make one byte, so "0aff" gives 10 and 255. Odd length or a non-hex digit gives an
// empty vector, never a partial key, and unconfigured() then reports a missing key.
std::vector<unsigned char> from_hex(std::string_view text) {
    std::vector<unsigned char> out;
    if (text.size() % 2 != 0) return out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        // from_chars stops quietly at the first non-digit: "1g" parses as 1 with end one character
        // short, which only the end test catches.
        if (ec != std::errc() || end != text.data() + i + 2) return {};
        out.push_back(static_cast<unsigned char>(value));
    }
    return out;
}

// Changes A to Z only, independent of the locale; other bytes pass as they are.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    return out;
}

// A missing member and one of another type both become empty text, which pick then refuses through
// the digest length or the signature.
std::string string_or_empty(const json::Value& obj, std::string_view key) {
    const json::Value* v = json::member(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string_view address_fault(http::AddressFault fault) {
    switch (fault) {
        case http::AddressFault::control:
            return "the address holds a control character";
        case http::AddressFault::not_web:
            return "the address is not a web address";
        // Leaves the switch for the return below it, so the function has a result for each path.
        // Without a default label, compilers can warn when a new enumerator is not handled.
        case http::AddressFault::unencrypted:
            break;
    }
    return "updates are fetched only over https";
}

}  // namespace

// Returns a copy made under the lock, so a caller keeps one consistent set of values even if
// set_seam runs meanwhile.
Seam current_seam() {
    std::lock_guard<std::mutex> hold(seam_lock);
    return seam_value;
}

http::Request get_request(const http::Base& address, std::chrono::milliseconds limit, std::size_t max_body,
                          const Seam& seam) {
    http::Request r;
    r.url = address.url;
    r.protocol = address.protocol;
    r.user_agent = kUserAgent;
    r.limit = limit;
    r.max_body = max_body;
    r.fail_on_error = true;
    r.ca_file = seam.ca_file;
    return r;
}

void set_seam(Seam seam) {
    std::lock_guard<std::mutex> hold(seam_lock);
    seam_value = std::move(seam);
}

std::vector<unsigned char> release_key() {
    Seam seam = current_seam();
    // A seam key that is set but empty still wins over the built-in one; only an unset key falls
    // back.
    return seam.key ? *seam.key : from_hex(kBuiltInKey);
}

bool plain_version(std::string_view version) {
    if (version.empty() || version.front() == '.' || version.back() == '.') return false;
    for (std::size_t i = 0; i < version.size(); ++i) {
        char c = version[i];
        if (c == '.') {
            // Reading i + 1 stays in range because a version ending in a dot was refused above.
            // This refuses "1..2".
            if (version[i + 1] == '.') return false;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

std::string base() {
    std::string chosen(kBuiltInBase);
    if (const char* v = std::getenv(std::string(kBaseVariable).c_str())) {
        std::string_view value(v);
        // Trimming only decides whether the value is blank; the value itself is kept with its
        // outer blanks.
        if (valid_utf8(value) && !trim(value).empty()) chosen = value;
    }
    while (!chosen.empty() && chosen.back() == '/') chosen.pop_back();
    return chosen;
}

// Returns the sentence to show, or nothing when both key and address are usable. Both addresses
// lose their ending slashes before the comparison, so the placeholder is recognised with or
// without one.
std::optional<std::string> unconfigured(std::span<const unsigned char> key, std::string_view base) {
    std::string_view b = trim(base);
    while (!b.empty() && b.back() == '/') b.remove_suffix(1);
    std::string_view placeholder = kPlaceholderBase;
    while (!placeholder.empty() && placeholder.back() == '/') placeholder.remove_suffix(1);
    const bool no_address = b.empty() || b == placeholder;
    // Only the length is tested, so a key of 31 bytes counts as none, just like an empty one.
    const bool no_key = key.size() != crypto_sign_PUBLICKEYBYTES;
    if (!no_address && !no_key) return std::nullopt;
    const std::string_view missing = no_key && no_address ? "key or address" : no_key ? "key" : "address";
    return fmt::format("This build has no release {}, so it cannot check for updates.", missing);
}

std::optional<std::string> unconfigured() {
    return unconfigured(release_key(), base());
}

// The outer result tells failure from success; inside it, an empty optional means the list was
// good but holds nothing newer than current.
tl::expected<std::optional<Release>, std::string> check(std::string_view current) {
    const std::string b = base();
    // A build that could never accept an answer asks no server: a name lookup of the placeholder
    // would only end in a network error.
    if (auto why = unconfigured(release_key(), b)) return tl::unexpected(std::move(*why));
    const Seam seam = current_seam();
    auto address = http::base_of(b + "/latest.json");
    if (!address) {
        return tl::unexpected(fmt::format("could not reach {}: {}", b, address_fault(address.error())));
    }
    auto answer = http::perform(get_request(*address, seam.list_limit, seam.list_size, seam));
    if (!answer) {
        return tl::unexpected(fmt::format("could not reach {}: {}", b, answer.error()));
    }
    // A status such as 302 is no transport failure, yet its body is not the list, so it must stop
    // before read_list.
    if (answer->status < 200 || answer->status > 299) {
        return tl::unexpected(
            fmt::format("could not reach {}: The requested URL returned error: {}", b, answer->status));
    }
    // The server was reached here, so the error goes out without the "could not reach" opening.
    if (answer->body_error) {
        return tl::unexpected(*answer->body_error);
    }
    // Passes the same b that was asked, so the download and page addresses lie under the address
    // the list came from.
    auto release = read_list(answer->body, kPlatform, release_key(), b);
    if (!release) {
        return tl::unexpected(release.error());
    }
    // Compared only after the signature held, so a badly signed list is an error even when its
    // version is old.
    if (!newer(release->version, current)) {
        return std::optional<Release>();
    }
    return std::optional<Release>(std::move(*release));
}

tl::expected<Release, std::string> read_list(std::string_view text, std::string_view platform,
                                             std::span<const unsigned char> key, std::string_view base) {
    try {
        auto list = json::parse(text);
        if (!list) {
            return tl::unexpected(std::string("the release list could not be read"));
        }
        return pick(*list, platform, key, base);
    } catch (const std::exception&) {
        // Exceptions thrown while parsing or picking become the same error as unreadable text, so
        // callers handle one kind of failure.
        return tl::unexpected(std::string("the release list could not be read"));
    }
}

tl::expected<Release, std::string> pick(const nlohmann::json& list, std::string_view platform,
                                        std::span<const unsigned char> key, std::string_view base) {
    const json::Value* version = list.is_object() ? json::member(list, "version") : nullptr;
    // The version names files and folders in the work folder, so only plain numbers pass.
    if (!version || !version->is_string() || !plain_version(version->get_ref<const std::string&>())) {
        return tl::unexpected(std::string("the release list has no version"));
    }
    // A version was found, so list is known to be an object here.
    const json::Value* platforms = json::member(list, "platforms");
    const json::Value* entry =
        platforms && platforms->is_object() ? json::member(*platforms, platform) : nullptr;
    const json::Value* file = entry && entry->is_object() ? json::member(*entry, "file") : nullptr;
    if (!file || !file->is_string()) {
        return tl::unexpected(fmt::format("no build for {} in this release", platform));
    }
    const std::string& name = file->get_ref<const std::string&>();
    // The name is appended to base, so it must stay a single path piece. The test is broad:
    // "v..1.zip" is refused as well.
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
        return tl::unexpected(std::string("the release names an odd file"));
    }
    // The signature is made over the lower-case digest, so an upper-case one in the list must be
    // lowered before verify_with sees it.
    std::string sha256 = lower(string_or_empty(*entry, "sha256"));
    std::string sig = string_or_empty(*entry, "sig");
    const std::string& v = version->get_ref<const std::string&>();
    // 64 is the length of a SHA-256 in hex. The length is tested apart because a shorter text
    // could carry a valid signature too.
    if (sha256.size() != 64 || !verify_with(key, v, platform, sha256, sig)) {
        return tl::unexpected(
            std::string("the release is not signed by Vyr Scan's release key; it was ignored"));
    }
    std::optional<std::string> dmg;
    if (const json::Value* d = json::member(list, "dmg"); d && d->is_string()) {
        dmg = d->get<std::string>();
    }
    std::optional<std::string> page = safe_page_name(dmg);
    return Release{v, fmt::format("{}/{}", base, name), sha256,
                   page ? fmt::format("{}/{}", base, *page) : fmt::format("{}/", base)};
}

// The signature covers version, platform and digest together, so an entry cannot be moved to
// another version or platform. Each field must match byte for byte: only sig is trimmed.
bool verify_with(std::span<const unsigned char> key, std::string_view version, std::string_view platform,
                 std::string_view sha256, std::string_view sig) {
    // The key length comes first because the verify call takes a bare pointer and reads a full key
    // from it. sodium_init may be called repeatedly; only a negative result is a failure.
    if (key.size() != crypto_sign_PUBLICKEYBYTES || sodium_init() < 0) {
        return false;
    }
    std::string_view text = trim(sig);
    unsigned char raw[crypto_sign_BYTES];
    std::size_t length = 0;
    // No end pointer: the whole text must be one canonical Base64 value.
    if (sodium_base642bin(raw, sizeof raw, text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != sizeof raw) {
        return false;
    }
    // This layout is what the signer signs; changing a separator or the order invalidates existing
    // signatures.
    std::string message = fmt::format("vyr-scan\n{}\n{}\n{}", version, platform, sha256);
    return crypto_sign_verify_detached(raw, reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.data()) == 0;
}

// Compares dotted pieces as numbers, so 26.1117.10 is above 26.1117.9. Equal versions are not
// newer.
bool newer(std::string_view candidate, std::string_view current) {
    auto pieces = [](std::string_view v) {
        std::vector<uint64_t> out;
        std::size_t start = 0;
        for (;;) {
            std::size_t dot = v.find('.', start);
            std::string_view piece =
                trim(v.substr(start, dot == std::string_view::npos ? v.npos : dot - start));
            uint64_t n = 0;
            auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
            // A piece that is empty, not wholly digits or too large for 64 bits counts as 0:
            // "26.1117.1-beta" becomes 26, 1117, 0.
            out.push_back(ec == std::errc() && end == piece.data() + piece.size() && !piece.empty() ? n : 0);
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
        return out;
    };
    std::vector<uint64_t> a = pieces(candidate), b = pieces(current);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        // The shorter version is filled with zeros, so 26.1117 equals 26.1117.0 but is below
        // 26.1117.0.1.
        uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

// An empty name passes and yields the same page as no name, since pick adds it after the slash.
std::optional<std::string> safe_page_name(const std::optional<std::string>& name) {
    if (!name || name->find('/') != std::string::npos) return std::nullopt;
    return name;
}

}  // namespace vyr_scan_core::update
