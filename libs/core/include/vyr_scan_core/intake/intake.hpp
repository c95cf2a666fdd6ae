#pragma once
// Client of the Vyr Intake web service: key test, PDF upload, page preview, station activity.
// Every call blocks for up to its time limit; run them off the UI thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "vyr_scan_core/records/batch.hpp"

namespace vyr_scan_core::intake {

inline constexpr std::string_view kUserAgent = "vyr-scan-mac";
inline constexpr std::size_t kMaxAnswer = 10'485'760;
inline constexpr std::size_t kMaxPreview = 524'288;
// What of the service's own text a record keeps (an error answer's words), in bytes.
inline constexpr std::size_t kMaxSaid = 300;
// The longest document id taken: the service's ids are short; anything near this is no id.
inline constexpr std::size_t kMaxUid = 256;

// What every request needs; built afresh by the application for each use.
struct Connection {
    std::string host;    // base address as stored; may end in "/"
    std::string key;     // sent as a bearer token
    std::string source;  // station name; may be empty
};

struct Stored {
    std::string uid;
};
struct KeyProblem {
    std::string text;
};
struct Refused {
    std::string text;
};
struct Unavailable {
    std::string text;
    // The answer's status; none when the service was not reached at all.
    std::optional<long> status;
    // The service is down as a whole, so other documents would fare no better now.
    bool service_down() const { return !status || *status == 502 || *status == 503 || *status == 504; }
};
using UploadOutcome = std::variant<Stored, KeyProblem, Refused, Unavailable>;

// Nothing, or a sentence for the user.
tl::expected<void, std::string> check(const Connection& c);
UploadOutcome upload(const Connection& c, const std::filesystem::path& pdf, std::string_view ref,
                     uint64_t pages, int64_t created);
// Failures are dropped.
void preview(const Connection& c, std::string_view uid, std::string_view jpeg);
void activity(const Connection& c, std::string_view state, uint64_t pages);

// One delivery of a batch PDF, with whether the service as a whole was out of reach.
struct Attempt {
    batch::Sent sent;
    bool service_down = false;
};
Attempt attempt(const std::optional<Connection>& c, const std::filesystem::path& pdf, const batch::Batch& b);
batch::Sent send(const std::optional<Connection>& c, const std::filesystem::path& pdf, const batch::Batch& b);

// RFC 3339 in UTC ("2025-11-17T08:30:00Z"); the epoch outside the years -9999 to 9999,
// the empty text for a year before 0.
std::string scanned_at(int64_t seconds);

// The string value of `key` in a top-level JSON object, else none.
std::optional<std::string> json_field(std::string_view body, std::string_view key);

// A byte from 0x00 to 0x1F or 0x7F, which would end or split a header line.
bool has_control(std::string_view text);

// Test seam: a CA file to trust instead of the system's, and shorter time limits.
struct Limits {
    std::chrono::milliseconds check{20'000};
    std::chrono::milliseconds upload{300'000};
    std::chrono::milliseconds preview{60'000};
    std::chrono::milliseconds activity{10'000};
};
struct Seam {
    std::optional<std::filesystem::path> ca_file;
    Limits limits;
};
void set_seam(Seam seam);

}  // namespace vyr_scan_core::intake
