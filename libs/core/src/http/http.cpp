/*
 * Sends blocking HTTP requests through a libcurl that is opened at run time, decides which base
 * addresses may be used, and computes SHA-256 digests. The address check and the request both go
 * through one shared table of curl functions, filled by whichever needs it first; if loading
 * fails, the first reports the address as unusable and the second returns the load error. A caller
 * is expected to pass its address through the check, append a path to the result and hand the
 * protocol it got back to the request. A request yields either an answer with a status or a text
 * saying why there was none.
 */
#include "vyr_scan_core/http/http.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <type_traits>

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

namespace vyr_scan_core::http {
namespace {

void init_libraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) {
            // only the digest is used, which needs no set-up
        }
    });
}

// libcurl with the TLS, HTTP/2, LDAP and Kerberos libraries under it is half of what a start
// would load, and only an upload or the updater's check uses it: it is loaded on first use.
struct Curl {
    // decltype takes just the type from curl's header and does not use the function, so these
    // members create no link-time need for libcurl.
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_url) url = nullptr;
    decltype(&curl_url_set) url_set = nullptr;
    decltype(&curl_url_get) url_get = nullptr;
    decltype(&curl_url_cleanup) url_cleanup = nullptr;
    decltype(&curl_free) free = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

struct Loaded {
    Curl curl;
    // Set last, after global_init has succeeded; until then pointers in the table may be null and
    // must not be called.
    bool ok = false;
    std::string error;  // why not, when not ok
};

Loaded load_curl() {
    Loaded l;
    constexpr const char* kLibrary = "libcurl.so.4";
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a request. The
    // handle is not closed, since the table's pointers are used until the process ends.
    void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!lib) {
        // dlerror clears its message when read and may return null, so it is called once and the
        // result tested.
        const char* why = ::dlerror();
        l.error =
            fmt::format("the HTTP client could not load {} ({})", kLibrary, why ? why : "no reason given");
        return l;
    }
    std::string missing;
    // Takes the pointer type from the field it fills, and remembers the first name not found so
    // the error can give it.
    auto get = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
        if (!fn && missing.empty()) missing = name;
    };
    Curl& c = l.curl;
    get(c.global_init, "curl_global_init");
    get(c.url, "curl_url");
    get(c.url_set, "curl_url_set");
    get(c.url_get, "curl_url_get");
    get(c.url_cleanup, "curl_url_cleanup");
    get(c.free, "curl_free");
    get(c.easy_init, "curl_easy_init");
    get(c.easy_setopt, "curl_easy_setopt");
    get(c.easy_perform, "curl_easy_perform");
    get(c.easy_getinfo, "curl_easy_getinfo");
    get(c.easy_cleanup, "curl_easy_cleanup");
    get(c.easy_strerror, "curl_easy_strerror");
    get(c.slist_append, "curl_slist_append");
    get(c.slist_free_all, "curl_slist_free_all");
    if (!missing.empty()) {
        l.error = fmt::format("the HTTP client could not start: {} has no {}", kLibrary, missing);
        return l;
    }
    // curl_global_init is not safe beside other threads' curl use: here, once, before any.
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        l.error = "the HTTP client could not start";
        return l;
    }
    l.ok = true;
    return l;
}

// Loaded by the first caller; the others wait for it.
const Loaded& curl() {
    // A failed load is kept as well: later calls get the same error, with no new try until the
    // program restarts.
    static const Loaded loaded = load_curl();
    return loaded;
}

bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char ch) {
        // Without the cast, bytes of multi-byte UTF-8 characters could be negative as char and
        // count as below 0x20.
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
    // A body of exactly max bytes is accepted: with max 10 and 8 bytes held, a chunk of 2 fits and
    // one of 3 stops the transfer. The flag lets perform tell this stop from other write errors.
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
    // Callers append paths that begin with a slash, so trailing ones would double it.
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    if (has_control(base)) {
        return tl::unexpected(AddressFault::control);
    }
    // Without the client no address can be read, and none is sent to.
    const Loaded& lib = curl();
    if (!lib.ok) {
        return tl::unexpected(AddressFault::not_web);
    }
    const Curl& c = lib.curl;
    CURLU* u = c.url();
    if (!u) {
        return tl::unexpected(AddressFault::not_web);
    }
    std::string scheme, name;
    // With no flags curl does not guess a scheme, so a bare host name fails to parse and ends as
    // not_web.
    bool parsed = c.url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK;
    if (parsed) {
        char* part = nullptr;
        if (c.url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) {
            scheme = part;
            // curl allocated the part, so it is copied first and then released with curl's own
            // free.
            c.free(part);
        }
        part = nullptr;
        if (c.url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
            name = part;
            c.free(part);
        }
    }
    c.url_cleanup(u);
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
    const Loaded& lib = curl();
    if (!lib.ok) {
        return tl::unexpected(lib.error);
    }
    const Curl& c = lib.curl;
    CURL* h = c.easy_init();
    if (!h) {
        return tl::unexpected(std::string("the HTTP client could not start"));
    }
    curl_slist* list = nullptr;
    for (const auto& [name, value] : r.headers) {
        // "Name;" is curl's way to send a header with an empty value ("Name:" would drop it).
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        list = c.slist_append(list, line.c_str());
    }
    // curl asks for "100-continue" on large bodies, which simple servers never answer.
    list = c.slist_append(list, "Expect:");

    Sink sink;
    sink.read = r.read_body;
    sink.max = r.max_body;
    // curl writes into this during the transfer, so it must outlive the handle. It starts empty so
    // that the end of this function can tell whether curl left a text.
    char error[CURL_ERROR_SIZE] = {0};
    std::string ca = r.ca_file ? r.ca_file->string() : std::string();
    std::string agent(r.user_agent);

    c.easy_setopt(h, CURLOPT_URL, r.url.c_str());
    c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, r.protocol);
    c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, r.protocol);
    // Redirects are not followed; a 3xx comes back as the status for the caller to judge.
    c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    c.easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.limit.count()));
    c.easy_setopt(h, CURLOPT_HTTPHEADER, list);
    c.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    c.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    c.easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    c.easy_setopt(h, CURLOPT_FAILONERROR, r.fail_on_error ? 1L : 0L);
    if (!ca.empty()) {
        c.easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    }
    if (r.post) {
        c.easy_setopt(h, CURLOPT_POST, 1L);
        c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        // curl does not copy these bytes, so r.body must stay alive until easy_perform returns.
        // The size is set explicitly because the body may contain zero bytes.
        c.easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
    } else {
        c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = c.easy_perform(h);
    long status = 0;
    c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    c.easy_cleanup(h);
    c.slist_free_all(list);

    if (rc == CURLE_OK) {
        return Answer{status, std::move(sink.body), std::nullopt};
    }
    // Stopping the body on purpose still counts as an answer: the status is returned with an empty
    // body and the reason, not a cut-off piece.
    if (rc == CURLE_WRITE_ERROR && sink.failed && status != 0) {
        std::string why = r.read_body ? fmt::format("the answer is longer than {} bytes", r.max_body)
                                      : std::string("the answer was not read");
        return Answer{status, std::string(), std::move(why)};
    }
    std::string text = error[0] ? std::string(error) : std::string(c.easy_strerror(rc));
    return tl::unexpected(text);
}

std::string sha256_hex(std::string_view bytes) {
    init_libraries();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string out;
    out.reserve(sizeof digest * 2);
    // Two digits per byte keep leading zeros, so 0x0A gives "0a" and the 32 bytes give 64
    // characters.
    for (unsigned char d : digest) {
        out += fmt::format("{:02x}", d);
    }
    return out;
}

}  // namespace vyr_scan_core::http
