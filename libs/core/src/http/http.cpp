#include "vyr_scan_core/http/http.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

namespace vyr_scan_core::http {
namespace {

// curl_global_init is not safe beside other threads' curl use; do it once before any.
void init_libraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        if (sodium_init() < 0) {
            // only the digest is used, which needs no set-up
        }
    });
}

bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F;
    });
}

struct Sink {
    std::string body;
    bool read = true;
    std::size_t max = 0;
    bool failed = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    if (!sink->read || sink->body.size() + n > sink->max) {
        sink->failed = true;
        return 0;  // curl stops with a write error; the status is already known
    }
    sink->body.append(data, n);
    return n;
}

}  // namespace

bool is_loopback(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        in6_addr a6{};
        return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
    }
    in_addr a4{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

tl::expected<Base, AddressFault> base_of(std::string_view address) {
    std::string base(address);
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    if (has_control(base)) {
        return tl::unexpected(AddressFault::control);
    }
    CURLU* u = curl_url();
    if (!u) {
        return tl::unexpected(AddressFault::not_web);
    }
    std::string scheme, name;
    bool parsed = curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK;
    if (parsed) {
        char* part = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) {
            scheme = part;
            curl_free(part);
        }
        part = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
            name = part;
            curl_free(part);
        }
    }
    curl_url_cleanup(u);
    if (!parsed || name.empty()) {
        return tl::unexpected(AddressFault::not_web);
    }
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (scheme == "https") {
        return Base{base, "https"};
    }
    if (scheme == "http" && is_loopback(name)) {
        return Base{base, "http"};
    }
    return tl::unexpected(AddressFault::unencrypted);
}

tl::expected<Answer, std::string> perform(const Request& r) {
    init_libraries();
    CURL* h = curl_easy_init();
    if (!h) {
        return tl::unexpected(std::string("the HTTP client could not start"));
    }
    curl_slist* list = nullptr;
    for (const auto& [name, value] : r.headers) {
        // "Name;" is curl's way to send a header with an empty value ("Name:" would drop it).
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        list = curl_slist_append(list, line.c_str());
    }
    // curl asks for "100-continue" on large bodies, which simple servers never answer.
    list = curl_slist_append(list, "Expect:");

    Sink sink;
    sink.read = r.read_body;
    sink.max = r.max_body;
    char error[CURL_ERROR_SIZE] = {0};
    std::string ca = r.ca_file ? r.ca_file->string() : std::string();
    std::string agent(r.user_agent);

    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, r.protocol);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, r.protocol);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.limit.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, r.fail_on_error ? 1L : 0L);
    if (!ca.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    }
    if (r.post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    curl_slist_free_all(list);

    if (rc == CURLE_OK) {
        return Answer{status, std::move(sink.body), std::nullopt};
    }
    if (rc == CURLE_WRITE_ERROR && sink.failed && status != 0) {
        std::string why = r.read_body ? fmt::format("the answer is longer than {} bytes", r.max_body)
                                      : std::string("the answer was not read");
        return Answer{status, std::string(), std::move(why)};
    }
    std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    return tl::unexpected(text);
}

std::string sha256_hex(std::string_view bytes) {
    init_libraries();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string out;
    out.reserve(sizeof digest * 2);
    for (unsigned char d : digest) {
        out += fmt::format("{:02x}", d);
    }
    return out;
}

}  // namespace vyr_scan_core::http
