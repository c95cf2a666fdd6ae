#pragma once
// One blocking HTTP request over libcurl, for the intake client and the updater: https only
// (plain http only to this machine), no redirects, certificates always checked.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace vyr_scan_core::http {

// A base address without its trailing "/" and the one protocol curl may speak to it.
struct Base {
    std::string url;
    const char* protocol = "https";
};

enum class AddressFault {
    control,      // a byte below 0x20 or 0x7F
    not_web,      // no scheme and host curl can read
    unencrypted,  // plain http to another machine, or another scheme
};

// Trailing "/" removed; https anywhere, http only to a loopback address.
tl::expected<Base, AddressFault> base_of(std::string_view address);

// An IPv4 address in 127.0.0.0/8 or the IPv6 loopback in brackets.
bool is_loopback(std::string host);

struct Request {
    bool post = false;
    std::string url;
    const char* protocol = "https";
    std::vector<std::pair<std::string, std::string>> headers;  // an empty value is sent as "Name;"
    std::string_view body;
    std::string_view user_agent;
    std::chrono::milliseconds limit{0};  // the whole request
    bool read_body = true;
    std::size_t max_body = 10'485'760;
    // A status of 400 or more is a failed request, with curl's "returned error" text.
    bool fail_on_error = false;
    std::optional<std::filesystem::path> ca_file;  // trusted instead of the system's CAs
};

struct Answer {
    long status = 0;
    std::string body;
    // Why the body is not there: longer than the limit, or not asked for.
    std::optional<std::string> body_error;
};

// A transport failure (or a failed status, see fail_on_error) is an error with the client's text.
tl::expected<Answer, std::string> perform(const Request& r);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace vyr_scan_core::http
