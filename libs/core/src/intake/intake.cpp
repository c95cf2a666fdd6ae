/*
 * Delivers a scanned PDF to the Vyr Intake service and turns what comes back into a state the
 * batch record can hold. An attempt uploads the file with its reference, digest and page count,
 * and after success sends a picture of the first kept page. Replies are sorted into stored, key
 * problem, refused or unavailable; the last becomes a waiting state and the two before it a
 * failure. A separate check tries a connection before it is used, and small activity messages go
 * out with their results ignored. Requests share one address rule, one set of common headers and a
 * lockable set of limits and certificate settings.
 */
#include "vyr_scan_core/intake/intake.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "records/json.hpp"
#include "vyr_scan_core/http/http.hpp"
#include "vyr_scan_core/records/civil_time.hpp"
#include "vyr_scan_core/records/files.hpp"
#include "vyr_scan_core/records/utf8.hpp"

namespace vyr_scan_core::intake {
namespace {

// Guards seam_value. Readers take a copy, so the lock is not held while a request runs, and a
// change applies from the next read.
std::mutex seam_lock;
Seam seam_value;

Seam current_seam() {
    std::lock_guard<std::mutex> hold(seam_lock);
    return seam_value;
}

// The bearer key must not travel in the clear, so plain http is only for this machine.
tl::expected<http::Base, std::string> base_of(const std::string& host) {
    // The error texts below are sentence endings: callers put the address or "the Vyr Intake
    // address" in front of them.
    auto base = http::base_of(host);
    if (base) {
        return *base;
    }
    switch (base.error()) {
        case http::AddressFault::control:
            return tl::unexpected(std::string("holds a control character"));
        case http::AddressFault::not_web:
            return tl::unexpected(std::string("is not a web address"));
        case http::AddressFault::unencrypted:
            break;
    }
    return tl::unexpected(std::string("would send the key unencrypted"));
}

struct Request {
    bool post = false;
    std::string url;
    const char* protocol = "https";
    std::vector<std::pair<std::string, std::string>> headers;
    // A view, not a copy: the caller keeps the bytes alive until perform returns.
    std::string_view body;
    std::chrono::milliseconds limit{0};
    bool read_body = true;
};

struct Answer {
    long status = 0;
    std::string body;  // empty when it was not read or could not be
};

// One blocking request; an error is a transport failure with the client's text.
tl::expected<Answer, std::string> perform(const Request& r) {
    http::Request h;
    h.post = r.post;
    h.url = r.url;
    h.protocol = r.protocol;
    h.headers = r.headers;
    h.body = r.body;
    h.limit = r.limit;
    h.read_body = r.read_body;
    h.user_agent = kUserAgent;
    h.max_body = kMaxAnswer;
    h.ca_file = current_seam().ca_file;
    auto answer = http::perform(h);
    if (!answer) {
        return tl::unexpected(answer.error());
    }
    Answer a;
    a.status = answer->status;
    // The status survives even when the body is dropped for being cut short, unread or not valid
    // UTF-8. An upload answered with 200 and such a body therefore finds no document id and counts
    // as unavailable.
    if (!answer->body_error && valid_utf8(answer->body)) {
        a.body = std::move(answer->body);
    }
    return a;
}

void add_common(Request& r, const Connection& c) {
    // Call this after r.headers has been assigned, since a later assignment would drop the key.
    // The key and source must already be free of control characters, because they go into header
    // lines as they are.
    r.headers.insert(r.headers.begin(), {"Authorization", fmt::format("Bearer {}", c.key)});
    if (!c.source.empty()) {
        r.headers.emplace_back("X-Intake-Source", c.source);
    }
}

std::string file_header(const std::filesystem::path& pdf) {
    std::string name = pdf.filename().string();
    // A path can end without a usable file name, and the header still needs one.
    if (name.empty() || name == "." || name == "..") {
        return "scan.pdf";
    }
    name = lossy_utf8(name);
    // Works byte by byte after the UTF-8 repair; bytes of multi-byte characters are 0x80 or above
    // and stay as they are. A line break would end the header, so "a\nb.pdf" is sent as "a_b.pdf".
    for (char& ch : name) {
        if (has_control(std::string_view(&ch, 1))) {
            ch = '_';
        }
    }
    return name;
}

std::string json_string(std::string_view text) {
    return json::quote(text);
}

// The fire-and-forget requests go only where a full request would be allowed.
bool sendable(const Connection& c) {
    // These requests have no way to report a bad key or source, so the callers just skip sending.
    return !has_control(c.key) && !has_control(c.source);
}

// The service's own words, kept in the record and printed: short, on one line, with nothing a
// terminal would act on.
std::string said(std::string_view text) {
    return one_line(text, kMaxSaid);
}

// The error text of the body, else the whole body, as said.
std::string error_of(const std::string& body) {
    return said(json_field(body, "error").value_or(body));
}

// The document id an answer gives, unless no service could mean it: far too long to be one.
std::optional<UploadOutcome> stored(const std::string& body) {
    // Empty means the answer had no string uid, and the caller decides what that means for its
    // status. An overlong uid is a refusal, so the scan ends as failed and not as waiting.
    auto uid = json_field(body, "uid");
    if (!uid) return std::nullopt;
    if (uid->size() > kMaxUid)
        return Refused{fmt::format("Vyr Intake answered with a document id of {} bytes, too long to be one",
                                   uid->size())};
    return Stored{std::move(*uid)};
}

bool plain_id(std::string_view uid) {
    if (uid.empty()) {
        return false;
    }
    // The id becomes one path segment, so characters with a meaning in a URL must not pass:
    // "ab-12_C" is accepted, "a/b" and "a?b" are not.
    return std::all_of(uid.begin(), uid.end(), [](unsigned char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '-' || ch == '_';
    });
}

}  // namespace

bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char ch) {
        // The cast keeps UTF-8 bytes from turning negative and passing for control characters. Tab
        // counts as one, being below 0x20.
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F;
    });
}

void set_seam(Seam seam) {
    std::lock_guard<std::mutex> hold(seam_lock);
    seam_value = std::move(seam);
}

tl::expected<void, std::string> check(const Connection& c) {
    auto blank = [](unsigned char ch) { return std::isspace(ch) != 0; };
    // all_of is true for an empty range, so an empty key is caught here along with one made of
    // spaces.
    if (std::all_of(c.key.begin(), c.key.end(), blank)) {
        return tl::unexpected(std::string("Paste a key first."));
    }
    auto base = base_of(c.host);
    if (!base) {
        return tl::unexpected(fmt::format("The address \"{}\" {}; Vyr Intake needs an https:// address.",
                                          c.host, base.error()));
    }
    if (has_control(c.key)) {
        return tl::unexpected(
            std::string("That key holds a line break or another control character; paste it again."));
    }
    if (has_control(c.source)) {
        return tl::unexpected(
            std::string("The source name holds a line break or another control character."));
    }
    // A GET for one document tries the address and key without sending a scan. Statuses not named
    // below, 404 among them, count as success, because they show the key was not turned down.
    Request r;
    r.url = base->url + "/v1/documents/00000000000000000000000000";
    r.protocol = base->protocol;
    r.limit = current_seam().limits.check;
    // The status is enough here; if a body arrives, the transfer stops at its first bytes and the
    // answer still comes back with its status.
    r.read_body = false;
    add_common(r, c);
    auto answer = perform(r);
    if (!answer) {
        return tl::unexpected(fmt::format("Could not reach {}: {}", c.host, answer.error()));
    }
    long s = answer->status;
    if (s == 401) {
        return tl::unexpected(std::string("Vyr Intake did not accept that key."));
    }
    if (s == 403) {
        return tl::unexpected(
            std::string("That key is not allowed to send documents (it needs intake:ingest)."));
    }
    if (s >= 500 && s <= 599) {
        return tl::unexpected(fmt::format("Vyr Intake had a problem ({}).", s));
    }
    // A redirect or a proxy's login page is not the service saying yes.
    if (s >= 300 && s <= 399) {
        return tl::unexpected(
            fmt::format("The address answered with a redirect ({}); check the address.", s));
    }
    if (s == 407) {
        return tl::unexpected(fmt::format("A proxy on the way asked for its own login ({}).", s));
    }
    return {};
}

UploadOutcome upload(const Connection& c, const std::filesystem::path& pdf, std::string_view ref,
                     uint64_t pages, int64_t created) {
    // The file is read once, and the same bytes are hashed and sent, so the digest header matches
    // the body even if the file changes meanwhile.
    auto bytes = files::read_whole(pdf, files::kNoLimit);
    if (!bytes) {
        return Refused{fmt::format("could not read the PDF: {}", bytes.error().text())};
    }
    auto base = base_of(c.host);
    if (!base) {
        return Refused{
            fmt::format("the Vyr Intake address {} — Connect Vyr Intake again in Settings", base.error())};
    }
    if (has_control(c.key)) {
        return KeyProblem{
            "the stored key holds a line break or another control character — connect again in Settings"};
    }
    if (has_control(c.source)) {
        return Refused{
            "the source name holds a line break or another control character — Connect Vyr Intake again "
            "in Settings"};
    }
    // ref goes into a header line, so it gets the same test as the key and source.
    if (has_control(ref)) {
        return Refused{"this scan's Intake reference holds a control character"};
    }
    Request r;
    r.post = true;
    r.url = base->url + "/v1/documents";
    r.protocol = base->protocol;
    r.limit = current_seam().limits.upload;
    // Views the buffer read above, which lives until this function returns.
    r.body = *bytes;
    r.headers = {
        {"Content-Type", "application/pdf"},
        {"X-Intake-Ref", std::string(ref)},
        {"X-Intake-Sha256", http::sha256_hex(*bytes)},
        {"X-Intake-Filename", file_header(pdf)},
        {"X-Intake-Pages", fmt::format("{}", pages)},
        {"X-Intake-Scanned-At", scanned_at(created)},
        {"X-Intake-Clock", "ntp"},
    };
    add_common(r, c);
    auto answer = perform(r);
    if (!answer) {
        // No status is passed on because no answer arrived; the other unavailable results carry
        // theirs.
        return Unavailable{fmt::format("could not reach Vyr Intake ({})", answer.error()), std::nullopt};
    }
    long s = answer->status;
    const std::string& body = answer->body;
    // Other 2xx codes, such as 204, fall through to the last return and count as unavailable.
    if (s == 200 || s == 201 || s == 202) {
        if (auto uid = stored(body)) {
            return std::move(*uid);
        }
        return Unavailable{"Vyr Intake answered without a document id", s};
    }
    if (s == 401) {
        return KeyProblem{"Vyr Intake no longer accepts this key \u2014 connect again in Settings"};
    }
    if (s == 403) {
        return KeyProblem{fmt::format("Vyr Intake refused this key: {}", error_of(body))};
    }
    // Must stay ahead of the 4xx range, which would turn it into a plain refusal. A conflict that
    // names a document id is treated like a successful upload, so sending a scan again can still
    // end as delivered.
    if (s == 409) {
        if (auto uid = stored(body)) {
            return std::move(*uid);
        }
        return Refused{fmt::format("Vyr Intake refused it (409): {}", said(body))};
    }
    if (s >= 400 && s <= 499) {
        return Refused{fmt::format("Vyr Intake refused the scan ({}): {}", s, error_of(body))};
    }
    // Reached by 5xx, by redirects, which are not followed, and by the remaining 2xx codes.
    return Unavailable{fmt::format("Vyr Intake had a problem ({})", s), s};
}

// The result is dropped: the document is already stored by now, and a missing preview must not
// change that.
void preview(const Connection& c, std::string_view uid, std::string_view jpeg) {
    auto base = base_of(c.host);
    // The id comes from the service and goes into the path: only plain ids.
    if (!base || !plain_id(uid) || !sendable(c)) {
        return;
    }
    Request r;
    r.post = true;
    r.url = fmt::format("{}/v1/documents/{}/preview", base->url, uid);
    r.protocol = base->protocol;
    r.limit = current_seam().limits.preview;
    r.body = jpeg;
    r.headers = {{"Content-Type", "image/jpeg"}};
    add_common(r, c);
    (void)perform(r);
}

void activity(const Connection& c, std::string_view state, uint64_t pages) {
    auto base = base_of(c.host);
    if (!base || !sendable(c)) {
        return;
    }
    // Doubled braces are fmt's escape for single ones. State "idle", 3 pages and source "desk"
    // give {"state":"idle","pages":3,"station":"desk"}; the strings are quoted by json_string, so
    // quotes inside them cannot break the object.
    std::string body = fmt::format("{{\"state\":{},\"pages\":{},\"station\":{}}}", json_string(state), pages,
                                   json_string(c.source));
    Request r;
    r.post = true;
    r.url = base->url + "/v1/station/activity";
    r.protocol = base->protocol;
    r.limit = current_seam().limits.activity;
    r.body = body;
    r.headers = {{"Content-Type", "application/json"}};
    add_common(r, c);
    (void)perform(r);
}

Attempt attempt(const std::optional<Connection>& c, const std::filesystem::path& pdf, const batch::Batch& b) {
    if (!c) {
        return {batch::Sent::failed("intake", "Connect Vyr Intake in Settings first"), false};
    }
    if (!b.intake_ref) {
        return {batch::Sent::failed("intake", "this scan has no Intake reference"), false};
    }
    // Removed pages stay in the list with a flag, so they are left out of the count: five pages
    // with two removed are reported as 3.
    uint64_t kept = static_cast<uint64_t>(
        std::count_if(b.pages.begin(), b.pages.end(), [](const batch::PageRec& p) { return !p.removed; }));
    UploadOutcome outcome = upload(*c, pdf, *b.intake_ref, kept, b.created);
    if (auto* stored = std::get_if<Stored>(&outcome)) {
        auto first =
            std::find_if(b.pages.begin(), b.pages.end(), [](const batch::PageRec& p) { return !p.removed; });
        // With no page left there is nothing to show, and a view that cannot be read within
        // kMaxPreview is skipped; the scan is reported as delivered in both cases.
        if (first != b.pages.end()) {
            std::filesystem::path view = first->view(b.dir);
            if (auto jpeg = files::read_whole(view, kMaxPreview)) {
                preview(*c, stored->uid, *jpeg);
            }
        }
        // The uid is the service's text, so it is shortened and cleaned by said before it goes
        // into the record.
        return {batch::Sent::delivered("intake", fmt::format("Sent to Vyr Intake ({})", said(stored->uid))),
                false};
    }
    if (auto* key = std::get_if<KeyProblem>(&outcome)) {
        return {batch::Sent::failed("intake", key->text), false};
    }
    if (auto* refused = std::get_if<Refused>(&outcome)) {
        return {batch::Sent::failed("intake", refused->text), false};
    }
    // std::get throws if the outcome holds something else, so a new kind of outcome needs its own
    // branch above this line.
    const auto& down = std::get<Unavailable>(outcome);
    return {batch::Sent::waiting("intake", fmt::format("Waiting to send to Vyr Intake: {}", down.text)),
            down.service_down()};
}

batch::Sent send(const std::optional<Connection>& c, const std::filesystem::path& pdf,
                 const batch::Batch& b) {
    // Drops the second part of the attempt, the flag taken from service_down, for callers that
    // need just the record.
    return attempt(c, pdf, b).sent;
}

std::string scanned_at(int64_t seconds) {
    const CivilTime t = civil_from_seconds(seconds);
    // Years are handled in three groups: beyond 9999 either way gives the fixed 1970 text, -9999
    // to -1 gives an empty string, and 0 to 9999 is formatted. The last group has four-digit
    // years, so its text is 20 characters long.
    if (t.year < -9999 || t.year > 9999) {
        return "1970-01-01T00:00:00Z";
    }
    if (t.year < 0) {
        return {};
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.year, t.month, t.day, t.hour, t.minute,
                       t.second);
}

std::optional<std::string> json_field(std::string_view body, std::string_view key) {
    // Service answers may be anything, so a parse exception, a non-object, a missing key and a
    // value that is not a string all give nullopt: {"uid":7} has no uid here. The string is
    // returned as a copy because v points into doc, which ends with this block.
    try {
        auto doc = json::parse(body);
        if (!doc || !doc->is_object()) {
            return std::nullopt;
        }
        const json::Value* v = json::member(*doc, key);
        if (!v || !v->is_string()) {
            return std::nullopt;
        }
        return v->get<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace vyr_scan_core::intake
