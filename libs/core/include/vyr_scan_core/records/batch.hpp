#pragma once
// Scan batches: the records in state.json, their page files and the batch store.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vyr_paper/image.hpp>
#include <vyr_paper/paper.hpp>

#include <tl/expected.hpp>

#include "vyr_scan_core/records/error.hpp"
#include "vyr_scan_core/records/side.hpp"

namespace vyr_scan_core::batch {

// Days a batch is kept when the settings say none.
inline constexpr uint32_t kDefaultKeepDays = 30;

// Whole seconds since 1970 UTC; 0 while the clock stands before 1970.
int64_t now_seconds();

// One delivery outcome. Made only through the three constructors.
struct Sent {
    std::string to;  // destination kind name
    bool ok = false;
    std::string detail;
    int64_t at = 0;
    bool pending = false;
    std::optional<std::string> record;  // DEVONthink's item id; left out of the file when none

    static Sent delivered(std::string_view to, std::string_view detail);
    static Sent failed(std::string_view to, std::string_view detail);
    static Sent waiting(std::string_view to, std::string_view detail);

    bool operator==(const Sent&) const = default;
};

// The page's file names: "raw-0007.pnm", "clean-0007.pnm", "view-0007-3.jpg".
std::string raw_name(uint32_t id);
std::string clean_name(uint32_t id);
std::string view_name(uint32_t id, uint32_t version);
// Whether `name` has the form of one of the three, of any page.
bool is_page_file_name(std::string_view name);

struct PageRec {
    uint32_t id = 0;
    Side side = Side::Front;
    std::optional<vyr_paper::Kind> kind;  // stored as "color", "gray" or "bw"; none before develop
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t dpi = 300;  // 50 to 1200 are stored
    std::vector<std::string> steps;
    bool blank = false;
    bool removed = false;
    int32_t turns = 0;  // only the two low bits count
    uint32_t version = 1;

    std::filesystem::path raw(const std::filesystem::path& dir) const { return dir / raw_name(id); }
    std::filesystem::path clean(const std::filesystem::path& dir) const { return dir / clean_name(id); }
    std::filesystem::path view(const std::filesystem::path& dir) const {
        return dir / view_name(id, version);
    }
    bool operator==(const PageRec&) const = default;
};

struct Batch {
    std::string id;
    int64_t created = 0;
    std::string profile;
    std::vector<PageRec> pages;
    std::optional<std::string> ended;
    std::vector<Sent> sent;
    std::optional<std::filesystem::path> pdf;
    std::optional<std::string> intake_ref;
    // The name a save's copy was about to take, stored before the copy may lie there and cleared
    // once `pdf` says where it went: what a save that ended half-way may have left. Left out of
    // the file when none.
    std::optional<std::filesystem::path> claim;
    std::filesystem::path dir;  // not stored

    // A new folder under root/batches named by the local creation time ("-2", "-3" on a clash).
    static IoResult<Batch> create(const std::filesystem::path& root, std::string_view profile_id);
    static IoResult<Batch> create(const std::filesystem::path& root, std::string_view profile_id,
                                  int64_t now);
    // The batch in `folder`, or nothing when its state.json is missing or malformed.
    static std::optional<Batch> load(const std::filesystem::path& folder);
    // The same, with the reason when it cannot be read.
    static tl::expected<Batch, std::string> read(const std::filesystem::path& folder);
    // A state.json that cannot be read is kept as "state.json.unreadable" before it is replaced.
    IoResult<void> save() const;
    // The same without reading the file it replaces, for a caller that has just read that file
    // whole under the batch's brief lock: it is no damaged record to keep.
    IoResult<void> resave() const;
    // Loadable batches with pages, newest first.
    static std::vector<Batch> recent(const std::filesystem::path& root);
    // The same; the batch folders whose record could not be read go to `unreadable`, newest
    // name first.
    struct Unreadable {
        std::filesystem::path dir;
        std::string reason;
    };
    static std::vector<Batch> recent(const std::filesystem::path& root, std::vector<Unreadable>* unreadable);
    // Removes batches older than keep_days (below 1: kDefaultKeepDays) unless a delivery of theirs
    // waits to be sent again, and empty ones older than an hour.
    static void prune(const std::filesystem::path& root, uint32_t keep_days);
    static void prune(const std::filesystem::path& root, uint32_t keep_days, int64_t now);
    // `created` in the local time now in force, formatted with strftime's description.
    std::string local_time(std::string_view format) const;

    bool operator==(const Batch&) const = default;
};

// The page of `id` in `b`, or null.
PageRec* page_of(Batch& b, uint32_t id);
// `page` in place of the page of its id, or added at the end when `b` has none.
void put_page(Batch& b, PageRec page);
// Each of `pages` in place of the page of its id in `b`, after `keep` has taken what it keeps of
// the page it replaces; one `b` no longer has stays out. Linear in both.
void renew_pages(Batch& b, const std::vector<PageRec>& pages,
                 const std::function<void(const PageRec& stored, PageRec& renewed)>& keep = nullptr);

// The record's JSON form (state.json).
tl::expected<Batch, std::string> from_json(std::string_view bytes);
IoResult<std::string> to_json(const Batch& batch);

// A random version-4 UUID, hyphenated lower case: the name of a batch at the intake service.
std::string new_intake_ref();

// Clockwise quarter turns that make a page upright, or none. Safe to call from many threads.
using UprightFn = std::function<std::optional<uint32_t>(const vyr_paper::Image&)>;

}  // namespace vyr_scan_core::batch
