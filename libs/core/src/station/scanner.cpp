/*
 * Keeps the scanner's log and turns device readings into what the user is told. Log lines are
 * stamped in local time and appended, and the file is moved aside once it has grown past its
 * limit. Sensor reads go through one helper that treats a failed read as clear, so both the paper
 * check and the stop message carry on without the sensor.
 */
#include "vyr_scan_core/station/scanner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

namespace vyr_scan_core::scanner {

namespace {

// A sensor reads as set for a true Bool or a non-zero Int; anything else, or a failed read, is clear.
bool reads_set(const vyr_sane::Result<vyr_sane::Value>& v) {
    if (!v) {
        return false;
    }
    if (auto* b = v->as<vyr_sane::Value::Bool>()) {
        return b->value;
    }
    if (auto* i = v->as<vyr_sane::Value::Int>()) {
        return i->value != 0;
    }
    return false;
}

}  // namespace

// Milliseconds are cut, not rounded, and stay within 0 to 999 before 1970 too: at -750 ms the cast
// gives 0 s, which is lowered to -1 s, leaving 250 ms.
std::string log_stamp(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto since = t.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    if (secs > since) {
        secs -= seconds(1);  // before 1970 the cast rounds toward zero
    }
    const auto ms = duration_cast<milliseconds>(since - secs).count();
    const std::time_t tt = std::time_t(secs.count());
    std::tm tm{};
    // localtime_r need not look at TZ itself, so a changed zone is picked up here.
    tzset();
    if (!localtime_r(&tt, &tm) && !gmtime_r(&tt, &tm)) {
        tm = {};
    }
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// Failures are swallowed: a log that cannot be written must not disturb the scan.
void note(const std::optional<std::filesystem::path>& log, std::string_view text) {
    if (!log) {
        return;
    }
    struct stat st {};
    // The size is checked before the append, so the log may pass the limit by one entry before the
    // next call moves it.
    if (::stat(log->c_str(), &st) == 0 && uintmax_t(st.st_size) > kLogLimit) {
        std::filesystem::path old = *log;
        // Turns "scanner.log" into "scanner.log.old"; the rename replaces an earlier file of that
        // name, so one old part is kept.
        old.replace_extension("log.old");
        ::rename(log->c_str(), old.c_str());  // a failure only means the log grows on
    }
    // The file is opened anew for each line, so after a move the line starts a fresh log.
    const int fd = ::open(log->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return;
    }
    std::string line = log_stamp(std::chrono::system_clock::now());
    line += ' ';
    line += text;
    line += '\n';
    // One write per line, so a line is never split by another writer's append.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        p += n;
        left -= size_t(n);
    }
    ::close(fd);
}

ScannerStatus identity(const vyr_sane::DeviceInfo& entry) {
    ScannerStatus s;
    s.model = entry.model;
    // The last colon counts, as the name may hold several: "a:b:c" gives "c". Without a colon, or
    // with nothing after it, the serial stays unset.
    const auto colon = entry.name.rfind(':');
    if (colon != std::string::npos && colon + 1 < entry.name.size()) {
        s.serial = entry.name.substr(colon + 1);
    }
    return s;
}

bool paper_waiting(const vyr_sane::Device& device) {
    (void)device.get("page-loaded");  // the first reading can be stale
    return reads_set(device.get("page-loaded"));
}

std::string stopped(const vyr_sane::Device& device, vyr_sane::Status status, uint32_t pages) {
    using K = vyr_sane::Status::Kind;
    std::string reason;
    // Asked before the status, so a double feed wins over whatever the status says, such as a jam.
    if (reads_set(device.get("double-feed"))) {
        reason = "Two sheets went through together (double feed)";
    } else {
        switch (status.kind()) {
            case K::Busy:
                reason = "The scanner is busy \u2014 another app may be using it";
                break;
            case K::Jammed:
                reason = "The paper jammed";
                break;
            case K::CoverOpen:
                reason = "The scanner cover is open";
                break;
            case K::Io:
                reason = "The scanner stopped answering";
                break;
            default:
                reason = "The scan stopped: " + status.text();
                break;
        }
    }
    // Added before the full stop: a jam with 2 pages gives "The paper jammed after 2 pages."
    if (pages > 0) {
        reason += fmt::format(" after {} page{}", pages, pages == 1 ? "" : "s");
    }
    reason += '.';
    return reason;
}

}  // namespace vyr_scan_core::scanner
