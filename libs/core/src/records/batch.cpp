/*
 * Turns batch records into state.json and back, and looks after the batch folders under
 * root/batches. create claims a folder with mkdir and saves a first record; read and load bring
 * one back, recent lists those with pages, and prune deletes old ones. to_json and from_json have
 * to agree on keys, value texts and the dpi range, since one bad value makes the whole record
 * unreadable. The folder itself is not in the record: create and read set it. Nothing is cached
 * here, so each call sees the disk as it is.
 */
#include "vyr_scan_core/records/batch.hpp"

#include <sys/stat.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "json.hpp"
#include "vyr_scan_core/records/damaged.hpp"
#include "vyr_scan_core/records/files.hpp"

namespace fs = std::filesystem;

namespace vyr_scan_core::batch {

// These texts are stored in state.json, and read_side accepts exactly these two.
std::string_view name_of(Side s) {
    return s == Side::Front ? "front" : "back";
}

int64_t now_seconds() {
    using namespace std::chrono;
    int64_t s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 counts as 0, so no negative time gets into a record.
    return std::max<int64_t>(s, 0);
}

namespace {
// Stamps the record with the current time and leaves its record field empty. ok and pending are
// never both true in the three factories: delivered sets ok, waiting sets pending, failed neither.
Sent make_sent(std::string_view to, std::string_view detail, bool ok, bool pending) {
    return Sent{std::string(to), ok, std::string(detail), now_seconds(), pending, std::nullopt};
}
}  // namespace

Sent Sent::delivered(std::string_view to, std::string_view detail) {
    return make_sent(to, detail, true, false);
}
Sent Sent::failed(std::string_view to, std::string_view detail) {
    return make_sent(to, detail, false, false);
}
// While such an entry is the latest for its destination, prune leaves the batch alone.
Sent Sent::waiting(std::string_view to, std::string_view detail) {
    return make_sent(to, detail, false, true);
}

std::string new_intake_ref() {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters of text and the closing zero that uuid_unparse_lower writes.
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

// Four digits are the least, not the most: 7 gives "raw-0007.pnm" and 12345 gives "raw-12345.pnm".
std::string raw_name(uint32_t id) {
    return fmt::format("raw-{:04}.pnm", id);
}
std::string clean_name(uint32_t id) {
    return fmt::format("clean-{:04}.pnm", id);
}
// The version gives a changed preview a new name: page 3 in version 10 is "view-0003-10.jpg".
std::string view_name(uint32_t id, uint32_t version) {
    return fmt::format("view-{:04}-{}.jpg", id, version);
}

// Accepts the patterns of the three functions above with any number of digits, so "raw-7.pnm"
// passes too. "raw-.pnm" does not, since an empty part is no number.
bool is_page_file_name(std::string_view name) {
    auto digits = [](std::string_view text) {
        return !text.empty() &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    auto between = [&](std::string_view start, std::string_view end) -> std::optional<std::string_view> {
        // The length is compared first, so the subtraction for the ending cannot wrap below zero
        // and the beginning and ending cannot overlap.
        if (name.size() < start.size() + end.size() || name.substr(0, start.size()) != start ||
            name.substr(name.size() - end.size()) != end)
            return std::nullopt;
        return name.substr(start.size(), name.size() - start.size() - end.size());
    };
    if (auto id = between("raw-", ".pnm")) return digits(*id);
    if (auto id = between("clean-", ".pnm")) return digits(*id);
    if (auto rest = between("view-", ".jpg")) {
        // Splits at the first dash: "0003-10" gives "0003" and "10". With a second dash the rest
        // is no longer all digits and the name is refused.
        const size_t dash = rest->find('-');
        return dash != std::string_view::npos && digits(rest->substr(0, dash)) &&
               digits(rest->substr(dash + 1));
    }
    return false;
}

// ---- state.json

namespace {

using json::Read;

// Indexed by the number of the Kind, both when writing and when reading, so the order must be that
// of the enumerators.
constexpr std::string_view kKindTexts[] = {"color", "gray", "bw"};

// A page without a kind is written as empty text, which read_kind turns back into no kind.
std::string_view kind_text(const std::optional<vyr_paper::Kind>& kind) {
    return kind ? kKindTexts[size_t(*kind)] : std::string_view();
}

// Any text is read; only the three the clean-up writes name a kind, matched exactly.
Read<std::optional<vyr_paper::Kind>> read_kind(const json::Value& v, std::string_view what) {
    auto text = json::as_string(v, what);
    if (!text) return tl::unexpected(text.error());
    for (size_t i = 0; i < std::size(kKindTexts); ++i)
        if (*text == kKindTexts[i]) return vyr_paper::Kind(i);
    // Unknown text is no error: the page loses its kind, but the batch stays readable.
    return std::nullopt;
}

Read<Side> read_side(const json::Value& v, std::string_view what) {
    // The type is tested first because get_ref may only be asked for a string when the value is
    // one.
    if (v.is_string()) {
        if (v.get_ref<const std::string&>() == "front") return Side::Front;
        if (v.get_ref<const std::string&>() == "back") return Side::Back;
    }
    return tl::unexpected(fmt::format("\"{}\" must be \"front\" or \"back\"", what));
}

// A resolution no scanner gives makes pages of kilometres or of a dot in the PDF.
constexpr uint32_t kMinDpi = 50;
constexpr uint32_t kMaxDpi = 1200;

std::string dpi_error(uint32_t dpi) {
    return fmt::format("\"dpi\" must be from {} to {}, not {}", kMinDpi, kMaxDpi, dpi);
}

Read<uint32_t> read_dpi(const json::Value& v, std::string_view what) {
    auto dpi = json::as_u32(v, what);
    // Both limits are themselves allowed. A value that is no number at all skips this test, and
    // its own error is returned below.
    if (dpi && (*dpi < kMinDpi || *dpi > kMaxDpi)) return tl::unexpected(dpi_error(*dpi));
    return dpi;
}

Read<PageRec> read_page(const json::Value& v, std::string_view what) {
    VYR_TRY(json::object(v, what));
    PageRec p;
    VYR_TRY(json::required(v, "id", p.id, json::as_u32));
    VYR_TRY(json::required(v, "side", p.side, read_side));
    VYR_TRY(json::required(v, "kind", p.kind, read_kind));
    VYR_TRY(json::required(v, "width", p.width, json::as_u32));
    VYR_TRY(json::required(v, "height", p.height, json::as_u32));
    VYR_TRY(json::required(v, "dpi", p.dpi, read_dpi));
    VYR_TRY(json::required(v, "steps", p.steps, json::list_of(json::as_string)));
    VYR_TRY(json::required(v, "blank", p.blank, json::as_bool));
    VYR_TRY(json::required(v, "removed", p.removed, json::as_bool));
    // Any 32-bit number is taken here, not just 0 to 3, so code that uses the count has to reduce
    // it itself.
    VYR_TRY(json::required(v, "turns", p.turns, json::as_i32));
    VYR_TRY(json::required(v, "version", p.version, json::as_u32));
    return p;
}

Read<Sent> read_sent(const json::Value& v, std::string_view what) {
    VYR_TRY(json::object(v, what));
    Sent s;
    VYR_TRY(json::required(v, "to", s.to, json::as_string));
    VYR_TRY(json::required(v, "ok", s.ok, json::as_bool));
    VYR_TRY(json::required(v, "detail", s.detail, json::as_string));
    VYR_TRY(json::required(v, "at", s.at, json::as_i64));
    VYR_TRY(json::field(v, "pending", s.pending, json::as_bool));
    // to_json leaves this key out when there is no value, so it must not be required.
    VYR_TRY(json::optional(v, "record", s.record, json::as_string));
    return s;
}

// Writes null instead of dropping the key, so "ended" and "intake_ref" appear in each record that
// is written.
void write_optional(json::Writer& w, const std::optional<std::string>& s) {
    if (s)
        w.string(*s);
    else
        w.null();
}

}  // namespace

// The first field that fails ends the reading with its message; there is no partly filled batch.
// The result has no folder yet, which Batch::read adds.
tl::expected<Batch, std::string> from_json(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed) return tl::unexpected(parsed.error());
    const json::Value& v = *parsed;
    VYR_TRY(json::object(v, "batch"));
    Batch b;
    VYR_TRY(json::required(v, "id", b.id, json::as_string));
    VYR_TRY(json::required(v, "created", b.created, json::as_i64));
    VYR_TRY(json::required(v, "profile", b.profile, json::as_string));
    VYR_TRY(json::required(v, "pages", b.pages, json::list_of(read_page)));
    VYR_TRY(json::optional(v, "ended", b.ended, json::as_string));
    VYR_TRY(json::required(v, "sent", b.sent, json::list_of(read_sent)));
    VYR_TRY(json::optional(v, "pdf", b.pdf, json::as_path));
    VYR_TRY(json::optional(v, "intake_ref", b.intake_ref, json::as_string));
    return b;
}

// A key added or renamed here needs the same change in from_json, read_page or read_sent.
IoResult<std::string> to_json(const Batch& b) {
    json::Writer w;
    w.begin_object();
    w.key("id").string(b.id);
    w.key("created").integer(b.created);
    w.key("profile").string(b.profile);
    w.key("pages").begin_array();
    for (const auto& p : b.pages) {
        // Stored, it would make the whole batch unreadable.
        if (p.dpi < kMinDpi || p.dpi > kMaxDpi)
            return tl::unexpected(IoError::other(fmt::format("page {}: {}", p.id, dpi_error(p.dpi))));
        w.begin_object();
        w.key("id").unsigned_integer(p.id);
        w.key("side").string(name_of(p.side));
        w.key("kind").string(kind_text(p.kind));
        w.key("width").unsigned_integer(p.width);
        w.key("height").unsigned_integer(p.height);
        w.key("dpi").unsigned_integer(p.dpi);
        w.key("steps").begin_array();
        for (const auto& s : p.steps) w.string(s);
        w.end_array();
        w.key("blank").boolean(p.blank);
        w.key("removed").boolean(p.removed);
        w.key("turns").integer(p.turns);
        w.key("version").unsigned_integer(p.version);
        w.end_object();
    }
    w.end_array();
    w.key("ended");
    write_optional(w, b.ended);
    w.key("sent").begin_array();
    for (const auto& s : b.sent) {
        w.begin_object();
        w.key("to").string(s.to);
        w.key("ok").boolean(s.ok);
        w.key("detail").string(s.detail);
        w.key("at").integer(s.at);
        w.key("pending").boolean(s.pending);
        if (s.record) w.key("record").string(*s.record);
        w.end_object();
    }
    w.end_array();
    w.key("pdf");
    if (b.pdf)
        w.path(*b.pdf);
    else
        w.null();
    w.key("intake_ref");
    write_optional(w, b.intake_ref);
    w.end_object();
    auto text = std::move(w).finish();
    // The writer reports its errors only at the end, so the text must not be used before this
    // check.
    if (!text) return tl::unexpected(IoError::other(text.error()));
    return *text;
}

// ---- the store

namespace {

// The local offset in force now, in seconds east of UTC; 0 when there is none.
long offset_now() {
    time_t now = ::time(nullptr);
    tm local{};
    if (!localtime_r(&now, &local)) return 0;
    return local.tm_gmtoff;
}

// What the date facility represents: the years -9999 to 9999.
constexpr int64_t kMinTime = -377705116800;  // -9999-01-01T00:00:00Z
constexpr int64_t kMaxTime = 253402300799;   // 9999-12-31T23:59:59Z

// Formats t as it stands. Callers who want local time add the offset first; gmtime_r then adds no
// second one. Gives empty text if the time cannot be broken down or the format is empty.
std::string format_utc(int64_t t, std::string_view format) {
    time_t tt = time_t(t);
    tm parts{};
    if (!gmtime_r(&tt, &parts)) return {};
    std::string fmt_text(format);
    if (fmt_text.empty()) return {};
    // strftime returns 0 both when the buffer is too small and when the result is empty. So the
    // buffer grows from 64 to 65536 in steps of four, and a format that yields nothing ends as
    // empty text instead of looping on.
    for (size_t size = 64; size <= 65536; size *= 4) {
        std::string out(size, '\0');
        size_t n = strftime(out.data(), out.size(), fmt_text.c_str(), &parts);
        if (n > 0) {
            out.resize(n);
            return out;
        }
    }
    return {};
}

// A link that leads nowhere makes mkdir say "File exists", which names neither the link nor
// what is wrong with it.
IoError folder_error(const fs::path& folder, std::error_code ec) {
    // Goes from the folder up through its parents until it finds a dead link. symlink_status looks
    // at the link itself and exists at its target, so the two together tell a dead link from a
    // good one. Without one, the original error is returned.
    std::error_code ignored;
    for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
        if (fs::is_symlink(fs::symlink_status(p, ignored)) && !fs::exists(p, ignored))
            return IoError::other(fmt::format("{} is a link to {}, which does not exist", p.string(),
                                              fs::read_symlink(p, ignored).string()));
        // The root is its own parent, so the walk would not end there by itself; a relative path
        // ends with the empty one.
        if (p == p.parent_path()) break;
    }
    return IoError{ec, {}};
}

}  // namespace

IoResult<Batch> Batch::create(const fs::path& root, std::string_view profile_id) {
    return create(root, profile_id, now_seconds());
}

// The time is a parameter, so the id and the created field come from the same moment. With now = 0
// and an offset of one hour the id is "19700101-010000".
IoResult<Batch> Batch::create(const fs::path& root, std::string_view profile_id, int64_t now) {
    const std::string base_id = format_utc(now + offset_now(), "%Y%m%d-%H%M%S");
    const fs::path batches = root / "batches";
    std::error_code ec;
    fs::create_directories(batches, ec);
    if (ec) return tl::unexpected(folder_error(batches, ec));
    // mkdir itself decides who gets a name: checking first and creating after would let two
    // creators in the same second share one folder.
    std::string id = base_id;
    // Its sentences name the folder; a folder whose record could not be written goes again, or
    // every later look at the batches would find one it cannot read.
    auto named = [](const fs::path& dir, const IoError& e) {
        return tl::unexpected(IoError{e.code, fmt::format("{}: {}", dir.string(), e.text())});
    };
    // The second batch of the same second gets "-2", the third "-3". Only a name already taken
    // leads to another try; any other error, such as missing rights, would come back for each name
    // and keep the loop running.
    for (uint64_t n = 2;; ++n) {
        if (::mkdir((batches / id).c_str(), 0777) == 0) break;
        if (errno != EEXIST) return named(batches / id, IoError::from_errno(errno));
        id = fmt::format("{}-{}", base_id, n);
    }
    Batch b;
    b.id = id;
    b.created = now;
    b.profile = std::string(profile_id);
    b.dir = batches / id;
    if (auto saved = b.save(); !saved) {
        // The outcome of the removal is ignored on purpose: the caller needs the reason the record
        // could not be saved.
        fs::remove_all(b.dir, ec);
        return named(b.dir, saved.error());
    }
    return b;
}

// For callers who need no reason; read gives the message that is dropped here.
std::optional<Batch> Batch::load(const fs::path& folder) {
    auto b = read(folder);
    if (!b) return std::nullopt;
    return std::move(*b);
}

namespace {
// Tells keep_unreadable what is wrong with the bytes on disk; nullopt means that they can be read.
std::optional<std::string> state_problem(std::string_view bytes) {
    auto b = from_json(bytes);
    if (b) return std::nullopt;
    return b.error();
}
}  // namespace

tl::expected<Batch, std::string> Batch::read(const fs::path& folder) {
    const fs::path path = folder / "state.json";
    auto bytes = files::read_whole(path, files::kRecordLimit);
    if (!bytes) return tl::unexpected(bytes.error().text());
    auto b = from_json(*bytes);
    if (!b) return tl::unexpected(b.error());
    // Taken from where the record was found, not from the record, so a batch still works after its
    // folder was moved.
    b->dir = folder;
    return std::move(*b);
}

namespace {
// The record is turned into text first, so one that to_json refuses leaves the disk untouched. If
// an unreadable old file cannot be kept, the write is given up as well, since it would replace
// that file.
IoResult<void> write_state(const Batch& b, bool keep_damaged) {
    auto bytes = to_json(b);
    if (!bytes) return tl::unexpected(bytes.error());
    const fs::path path = b.dir / "state.json";
    if (keep_damaged) {
        if (auto kept = records::keep_unreadable(path, state_problem); !kept) return kept;
    }
    return files::write_atomic(path, *bytes, files::Access::Private);
}
}  // namespace

IoResult<void> Batch::save() const {
    return write_state(*this, true);
}

// Like save, but without first looking at the file already there, which is simply replaced.
IoResult<void> Batch::resave() const {
    return write_state(*this, false);
}

namespace {
// Every loadable batch under root/batches, with or without pages, in listing order.
std::vector<Batch> load_all(const fs::path& root, std::vector<Batch::Unreadable>* unreadable = nullptr) {
    std::vector<Batch> out;
    std::error_code ec;
    fs::directory_iterator it(root / "batches", ec), end;
    // A missing batches folder simply means that there are no batches yet.
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        // Loose files are passed over and not reported as unreadable batches.
        if (!it->is_directory(ec)) continue;
        auto b = Batch::read(it->path());
        if (b)
            out.push_back(std::move(*b));
        else if (unreadable)
            unreadable->push_back({it->path(), std::move(b.error())});
    }
    return out;
}
}  // namespace

std::vector<Batch> Batch::recent(const fs::path& root) {
    return recent(root, nullptr);
}

std::vector<Batch> Batch::recent(const fs::path& root, std::vector<Unreadable>* unreadable) {
    std::vector<Batch> out = load_all(root, unreadable);
    // By folder name in descending order: an unreadable record has no created time, but the names
    // begin with the date.
    if (unreadable)
        std::sort(unreadable->begin(), unreadable->end(), [](const Unreadable& a, const Unreadable& b) {
            return a.dir.filename() > b.dir.filename();
        });
    // A batch without pages is left out of the list though it can be read; prune deals with those
    // separately.
    std::erase_if(out, [](const Batch& b) { return b.pages.empty(); });
    std::stable_sort(out.begin(), out.end(), [](const Batch& a, const Batch& b) {
        if (a.created != b.created) return a.created > b.created;
        return a.id > b.id;  // byte order; a longer id that begins with the other is larger
    });
    return out;
}

void Batch::prune(const fs::path& root, uint32_t keep_days) {
    prune(root, keep_days, now_seconds());
}

namespace {

// The last record of some destination waits to be sent again: the resend still needs the batch.
bool has_pending(const Batch& b) {
    // Goes from the newest entry to the oldest. An entry counts only if no newer one has the same
    // destination: after "A waiting, B delivered, A delivered" nothing is pending, but "A
    // delivered, B waiting, A failed" still has B.
    for (auto it = b.sent.rbegin(); it != b.sent.rend(); ++it) {
        const bool last_of_kind =
            std::none_of(b.sent.rbegin(), it, [&](const Sent& s) { return s.to == it->to; });
        if (last_of_kind && it->pending) return true;
    }
    return false;
}

}  // namespace

void Batch::prune(const fs::path& root, uint32_t keep_days, int64_t now) {
    // No setting means "remove at once": a damaged one must not take the scan just made.
    if (keep_days < 1) keep_days = kDefaultKeepDays;
    // Widened before multiplying, because in 32 bits the product would wrap from 49711 days on.
    // With 30 days the limit lies 2,592,000 seconds back, and a batch exactly that old stays.
    const int64_t limit = now - int64_t(keep_days) * 86400;
    std::error_code ec;
    // recent has read the list in full before the first folder goes, so deleting does not disturb
    // the listing. Unreadable batches are in neither list and are never removed here.
    for (const auto& b : recent(root))
        if (b.created < limit && !has_pending(b)) fs::remove_all(b.dir, ec);
    // Batches without pages do not wait for the days to pass, but they get an hour, so one just
    // created is not removed before its first page arrives.
    for (const auto& b : load_all(root))
        if (b.pages.empty() && b.created < now - 3600) fs::remove_all(b.dir, ec);
}

std::string Batch::local_time(std::string_view format) const {
    int64_t t = created;
    // A time outside the years -9999 to 9999 is shown as the start of 1970. Only the local copy
    // changes; the record keeps its value.
    if (t < kMinTime || t > kMaxTime) t = 0;
    // The offset is the one in force at the time of the call: with 3600 and created = 0 the hour
    // shown is 01.
    return format_utc(t + offset_now(), format);
}

}  // namespace vyr_scan_core::batch
