/*
 * Sends batches to the intake service, retries those still waiting, and reports scanning activity
 * in the background. The batch's list of sent records is the state that drives retries: the newest
 * intake record decides whether resend_intake tries again or requeue_intake puts a failed batch
 * back in line. Records are appended to a freshly loaded batch under its lock, so concurrent
 * writers do not drop each other's entries. ActivityReporter feeds a queue to one thread, which
 * keeps callers from waiting on the network. The free functions at the end run the same work
 * through a default IntakeLink.
 */
#include "main/delivery/intake_link.hpp"

#include <unistd.h>
#include <vyr_scan_core/records/utf8.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "main/store/batch_store.hpp"
#include "platform/runner.hpp"

namespace vyr_scan {
namespace fs = std::filesystem;
namespace intake = vyr_scan_core::intake;
using vyr_scan_core::batch::Batch;
using vyr_scan_core::batch::Sent;

namespace {

// Two resends must never work on the same batch; one at a time per process is simplest.
std::atomic<bool> resend_running{false};

// Searches from the back because records are appended, so the last match is the current intake
// state. The pointer refers into b.sent and is valid only while that vector is unchanged.
const Sent* last_intake(const Batch& b) {
    for (auto it = b.sent.rbegin(); it != b.sent.rend(); ++it) {
        if (it->to == "intake") {
            return &*it;
        }
    }
    return nullptr;
}

bool waits(const Batch& b) {
    const Sent* last = last_intake(b);
    return last && last->pending;
}

// Picks batches whose latest intake attempt failed for good with a detail mentioning the key or
// connecting. A waiting or delivered batch does not match, so a batch already requeued is not
// queued twice.
bool wants_requeue(const Batch& b) {
    const Sent* last = last_intake(b);
    return last && !last->ok && !last->pending &&
           (last->detail.find("key") != std::string::npos ||
            last->detail.find("Connect Vyr Intake") != std::string::npos);
}

bool same_bytes(const fs::path& a, const fs::path& b) {
    std::error_code ec1, ec2;
    auto size_a = fs::file_size(a, ec1);
    auto size_b = fs::file_size(b, ec2);
    // Differing sizes settle the matter without reading; a file whose size cannot be read counts
    // as different.
    if (ec1 || ec2 || size_a != size_b) {
        return false;
    }
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) {
        return false;
    }
    std::vector<char> ba(65536), bb(65536);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        // The counts are compared as well as the bytes, since the last block is short: 70000 bytes
        // arrive as 65536 and then 4464. The comparison runs before the loop tests the streams, so
        // that tail is checked too.
        if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) {
            return false;
        }
    }
    // A read error also ends the loop, and only end of file on both sides proves that everything
    // was compared.
    return fa.eof() && fb.eof();
}

// The file a resend sends: the delivered copy only while it still holds what this batch's
// save wrote (a later save of another batch may have reused its name), else scan.pdf.
std::optional<fs::path> resend_file(const Batch& b) {
    // Without scan.pdf there is nothing to check the delivered copy against, so the batch is not
    // resent at all.
    fs::path scan = b.dir / "scan.pdf";
    std::error_code ec;
    if (!fs::is_regular_file(scan, ec)) {
        return std::nullopt;
    }
    if (b.pdf && *b.pdf != scan && same_bytes(*b.pdf, scan)) {
        return *b.pdf;
    }
    return scan;
}

// Appends the record to the batch as stored now, so records a save added meanwhile stay.
void append_record(const fs::path& folder, const Sent& record,
                   const std::function<bool(const Batch&)>& still) {
    auto hold = lock_batch(folder);
    auto fresh = Batch::load(folder);
    // The condition is tested again on the batch loaded under the lock, because the caller judged
    // an earlier copy that may have changed since. An empty still means append regardless.
    if (!fresh || (still && !still(*fresh))) {
        return;
    }
    fresh->sent.push_back(record);
    (void)fresh->save();
}

// Reads a value in shell-style quoting. Double quotes allow backslash escapes, so "a\"b" gives
// a"b; single quotes are literal; a bare value loses its trailing blanks and carriage return.
std::string unquote(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    std::string out;
    if (!v.empty() && v.front() == '"') {
        for (std::size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            out.push_back(v[i]);
        }
        return out;
    }
    if (!v.empty() && v.front() == '\'') {
        auto end = v.find('\'', 1);
        // The text starts at index 1, so its length is end - 1: in 'Lab' the closing quote is at 4
        // and 3 characters are taken. An unclosed quote takes the rest.
        return std::string(v.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    }
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    return std::string(v);
}

}  // namespace

// Fills in only what the caller left empty, so single parts can be replaced. The key store is held
// as a plain pointer and must outlive the link.
IntakeLink::IntakeLink(IntakeEnv env) : env_(std::move(env)) {
    if (!env_.keys) {
        env_.keys = &platform::system_key_store();
    }
    if (!env_.settings) {
        env_.settings = [] { return vyr_scan_core::config::Config::load().intake; };
    }
    if (!env_.now) {
        env_.now = [] { return vyr_scan_core::batch::now_seconds(); };
    }
    if (!env_.computer_name) {
        env_.computer_name = [] { return computer_name(); };
    }
}

std::optional<std::string> IntakeLink::intake_key() const {
    auto bytes = env_.keys->read();
    // An unreadable, empty or non-UTF-8 key counts as no key, which makes intake_connection return
    // none.
    if (!bytes || bytes->empty() || !vyr_scan_core::valid_utf8(*bytes)) {
        return std::nullopt;
    }
    return bytes;
}

std::string IntakeLink::station_name() const {
    return station_name_of(env_.computer_name());
}

std::optional<intake::Connection> IntakeLink::intake_connection() const {
    vyr_scan_core::config::Intake settings = env_.settings();
    auto key = intake_key();
    if (!key) {
        return std::nullopt;
    }
    return intake::Connection{std::move(settings.host), std::move(*key), std::move(settings.source)};
}

Sent IntakeLink::send_to_intake(const fs::path& pdf, const Batch& batch) const {
    // The connection is passed on even when it is empty, leaving intake::send to produce the
    // outcome for that case.
    return intake::send(intake_connection(), pdf, batch);
}

bool intake_resend_running() {
    return resend_running.load();
}

std::size_t IntakeLink::resend_intake(const fs::path& data) const {
    // exchange tests and sets in one step, so of two simultaneous callers just one goes on. The
    // flag belongs to the process, not the link, so separate IntakeLink objects exclude each other
    // too.
    if (resend_running.exchange(true)) {
        return 0;
    }
    // Clears the flag on every way out, exceptions included. It is declared after the check above
    // so that a caller turned away does not clear the flag of the running resend.
    struct Release {
        ~Release() { resend_running.store(false); }
    } release;

    auto conn = intake_connection();
    if (!conn) {
        return 0;
    }
    std::size_t delivered = 0;
    for (const Batch& listed : Batch::recent(data)) {
        if (!waits(listed)) {
            continue;
        }
        // A save of the batch rewrites scan.pdf and then records its copy and its own intake
        // delivery: wait for it to end, and go by what it stored.
        auto save_lock = vyr_scan_core::batch::lock_save(listed.dir);
        if (!save_lock) {
            continue;
        }
        // The listed copy was read before the save lock was held, so the batch is loaded and
        // tested again; a save may have delivered it meanwhile.
        auto b = Batch::load(listed.dir);
        if (!b || !waits(*b)) {
            continue;
        }
        auto file = resend_file(*b);
        if (!file) {
            continue;
        }
        intake::Attempt attempt = intake::attempt(conn, *file, *b);
        // Recorded without a condition, since the request has already been made. This also happens
        // before the break below, so the attempt that found the service down is kept.
        append_record(b->dir, attempt.sent, {});
        if (attempt.sent.ok) {
            ++delivered;
        }
        // While the service is down as a whole, one request per run is enough; a batch it
        // keeps answering oddly must not hold back the older ones.
        if (attempt.sent.pending && attempt.service_down) {
            break;
        }
    }
    return delivered;
}

// Makes failed batches eligible for resend_intake by appending a waiting record; it sends nothing
// itself.
void IntakeLink::requeue_intake(const fs::path& data) const {
    for (const Batch& b : Batch::recent(data)) {
        if (!wants_requeue(b)) {
            continue;
        }
        Sent again = Sent::waiting("intake", "Waiting to send to Vyr Intake");
        // A clock set before 1970 would give a negative time, which is raised to 0.
        again.at = std::max<int64_t>(env_.now(), 0);
        // Passing wants_requeue repeats the test under the lock, so two overlapping calls add one
        // waiting record, not two.
        append_record(b.dir, again, wants_requeue);
    }
}

bool IntakeLink::send_activity_report(std::string_view state, uint64_t pages) const {
    auto conn = intake_connection();
    if (!conn) {
        return false;
    }
    intake::activity(*conn, state, pages);
    // True means that a connection was set up and the call was made, not that the service accepted
    // the report.
    return true;
}

ActivityReporter::ActivityReporter(IntakeLink link) : link_(std::move(link)) {}

// Waits for the worker, which sends everything still queued before it stops, so destruction can
// take as long as those requests.
ActivityReporter::~ActivityReporter() {
    {
        // Set under the lock so that the worker cannot miss the wake-up between testing its
        // condition and going to sleep.
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool ActivityReporter::report(std::string_view state, uint64_t pages) {
    std::lock_guard<std::mutex> hold(lock_);
    // The thread starts with the first report. If it cannot start, nothing is queued and the next
    // call tries again.
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { serve(); });
        } catch (const std::system_error&) {
            return false;
        }
    }
    queue_.emplace_back(std::string(state), pages);
    wake_.notify_one();
    return true;
}

void ActivityReporter::serve() {
    for (;;) {
        std::pair<std::string, uint64_t> next;
        {
            std::unique_lock<std::mutex> hold(lock_);
            wake_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
            // Tests the queue, not stopping_, so that a stop request takes effect only after the
            // remaining reports are sent.
            if (queue_.empty()) {
                return;
            }
            // Taken out under the lock but sent after the block ends, so report() can add entries
            // during a slow request. A single worker keeps them in order.
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        (void)link_.send_activity_report(next.first, next.second);
    }
}

std::optional<std::string> intake_key() {
    return IntakeLink().intake_key();
}
std::string station_name() {
    return IntakeLink().station_name();
}
std::optional<intake::Connection> intake_connection() {
    return IntakeLink().intake_connection();
}
Sent send_to_intake(const fs::path& pdf, const Batch& batch) {
    return IntakeLink().send_to_intake(pdf, batch);
}
std::size_t resend_intake(const fs::path& data) {
    return IntakeLink().resend_intake(data);
}
void requeue_intake(const fs::path& data) {
    IntakeLink().requeue_intake(data);
}
void start_activity_report(std::string_view state, uint64_t pages) {
    // Never destroyed: the process ends without joining its threads.
    static ActivityReporter* const reporter = new ActivityReporter();
    (void)reporter->report(state, pages);
}

// Lowercases ASCII letters and joins runs of letters and digits with single dashes: "Front Desk
// (2)" becomes "front-desk-2-scanner". Bytes of non-ASCII characters count as separators.
std::string station_name_of(std::string_view name) {
    std::string text = vyr_scan_core::lossy_utf8(name);
    std::string out;
    bool dash = false;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain) {
            dash = true;
            continue;
        }
        // The dash is written only when another plain character follows, so separators at either
        // end leave none and a run of them leaves one.
        if (dash && !out.empty()) {
            out.push_back('-');
        }
        dash = false;
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    return out.empty() ? "mac-scanner" : out + "-scanner";
}

// Prefers the first non-empty PRETTY_HOSTNAME in the file; if the file is absent or has none, the
// system's host name is used. Empty when that fails as well.
std::string computer_name(const fs::path& machine_info) {
    std::ifstream in(machine_info);
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
        if (line.rfind(kKey, 0) == 0) {
            std::string pretty = unquote(std::string_view(line).substr(kKey.size()));
            if (!pretty.empty()) {
                return pretty;
            }
        }
    }
    char host[256] = {0};
    // The size passed leaves out the last byte, which stays zero, so the name is terminated even
    // if it was cut short.
    if (::gethostname(host, sizeof host - 1) != 0) {
        return {};
    }
    return host;
}

}  // namespace vyr_scan
