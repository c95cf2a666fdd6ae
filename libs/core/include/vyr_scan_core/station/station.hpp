#pragma once
// The scan station: the "scanner" thread that drives the device, the "pages" thread that turns
// its frames into batch pages or a calibration, and the messages between them and the application.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>
#include <vyr_sane/sane.hpp>

#include "vyr_scan_core/pages/frame.hpp"
#include "vyr_scan_core/records/batch.hpp"
#include "vyr_scan_core/records/batch_lock.hpp"
#include "vyr_scan_core/records/calibration.hpp"
#include "vyr_scan_core/records/profile.hpp"
#include "vyr_scan_core/station/channel.hpp"
#include "vyr_scan_core/station/scanner.hpp"

namespace vyr_scan_core::station {

using scanner::Frame;
using scanner::ScannerState;
using scanner::ScannerStatus;

// ---- time, injectable so that the 3 s, 16 s, 400 ms and 120 ms rules can be tested quickly

class Clock {
  public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() = 0;
    virtual void sleep(duration d) = 0;
    // Whether now() follows the steady clock exactly, so that a channel's own timed wait serves.
    virtual bool real() const { return false; }
};

// The steady clock and real sleeps.
std::shared_ptr<Clock> real_clock();

// Runs with the steady clock, but its sleeps return at once (moving it on by the time slept) and
// a test can move it forward. Safe to use from several threads.
class SkipClock final : public Clock {
  public:
    time_point now() override;
    void sleep(duration d) override;
    void advance(duration d);

  private:
    std::atomic<int64_t> skipped_{0};  // nanoseconds
};

// Waits up to `limit` on `clock` for a message.
template <class T>
std::variant<T, Missing> recv_for(Receiver<T>& rx, Clock& clock, Clock::duration limit) {
    if (clock.real()) {
        return rx.recv_for(limit);
    }
    const auto deadline = clock.now() + limit;
    for (;;) {
        auto left = deadline - clock.now();
        if (left <= Clock::duration::zero()) {
            return rx.try_recv();
        }
        auto got = rx.recv_for(std::min<Clock::duration>(left, std::chrono::milliseconds(5)));
        if (got.index() == 0 || std::get<Missing>(got) == Missing::Disconnected) {
            return got;
        }
    }
}

// ---- messages

class FrameSpool;
class FrameWait;

// What the scanner thread needs to reach the driver.
struct ScannerSetup {
    std::filesystem::path library;             // the SANE backend library
    std::filesystem::path config_dir;          // its configuration folder (sane.d)
    std::optional<std::filesystem::path> log;  // the scanner log; none: nothing is logged
    // Where frames wait for the pages thread beyond its memory budget; none: all in memory.
    std::shared_ptr<FrameSpool> spool = nullptr;
};

// Sets SANE_CONFIG_DIR to the setup's configuration folder. Call once in main, before any other
// thread starts: setenv beside another thread's getenv is a data race in the C library. The
// scanner thread itself never touches the environment.
tl::expected<void, std::string> use_driver_config(const ScannerSetup& setup);

struct ScanSettings {
    uint32_t dpi = 300;
    profile::Sides sides = profile::Sides::Both;
    bool gray = false;

    // Gray for the gray and black-and-white modes; auto and colour scan in colour.
    static ScanSettings from(const profile::Profile& p);
    bool operator==(const ScanSettings&) const = default;
};

struct ScannerCommand {
    struct Settings {
        ScanSettings settings;
        bool operator==(const Settings&) const = default;
    };
    struct Scan {
        bool operator==(const Scan&) const = default;
    };
    struct Stop {
        bool operator==(const Stop&) const = default;
    };
    std::variant<Settings, Scan, Stop> value;
    bool operator==(const ScannerCommand&) const = default;
};

// How a scan ended.
struct ScanEnd {
    enum class Kind : uint8_t { Done, Empty, Cancelled, Stopped };
    Kind kind = Kind::Done;
    std::string text;  // why the scanner stopped; empty for the other kinds

    static ScanEnd done() { return {Kind::Done, {}}; }
    static ScanEnd empty() { return {Kind::Empty, {}}; }
    static ScanEnd cancelled() { return {Kind::Cancelled, {}}; }
    static ScanEnd stopped(std::string why) { return {Kind::Stopped, std::move(why)}; }
    // Done, Empty, Cancelled, or Stopped("…") with the text quoted and escaped.
    std::string log_form() const;
    bool operator==(const ScanEnd&) const = default;
};

// What the scanner thread's loop hands to its router; never crosses a channel.
struct ScannerEvent {
    struct Status {
        ScannerStatus status;
    };
    struct Start {
        std::optional<std::string> serial;
        bool continues = false;
    };
    struct Progress {
        std::optional<uint64_t> total;
        uint64_t rows = 0;
        bool back = false;
    };
    struct Page {
        Frame frame;
    };
    struct End {
        ScanEnd end;
    };
    std::variant<Status, Start, Progress, Page, End> value;
};

struct PagesMessage {
    struct Profile {
        profile::Profile profile;
    };
    // The next scan adds to the batch in `folder`, numbering from `next`; no folder withdraws it.
    struct Target {
        std::optional<std::filesystem::path> folder;
        uint32_t next = 1;
    };
    struct Start {
        std::optional<std::string> serial;
        bool continues = false;
    };
    struct Calibrate {};
    struct ForgetCalibration {};
    struct UseSheet {
        calibration::Calibration calibration;
    };
    struct Page {
        Frame frame;
        // Set by a FrameSpool: the frame's pixels on disk, or its share of the memory budget.
        std::shared_ptr<FrameWait> wait = nullptr;
    };
    struct End {
        ScanEnd end;
    };
    std::variant<Profile, Target, Start, Calibrate, ForgetCalibration, UseSheet, Page, End> value;
};

struct StationEvent {
    struct Status {
        ScannerStatus status;
    };
    struct BatchStarted {
        std::string id;
        std::filesystem::path folder;
    };
    struct BatchContinued {
        std::filesystem::path folder;
    };
    struct Progress {
        std::optional<uint64_t> total;
        uint64_t rows = 0;
        uint32_t page = 0;  // 1 for the scan's first page
        bool back = false;
    };
    struct PageSaved {
        std::filesystem::path folder;
        batch::PageRec page;
    };
    struct ScanEnded {
        std::optional<std::filesystem::path> folder;
        ScanEnd end;
        // The batch's scan mark, let go with the last copy of the event: the batch reads as being
        // scanned until whoever stores its pages has taken this event, and with it every page.
        std::shared_ptr<const batch::ScanMark> mark = nullptr;
    };
    struct Notice {
        std::string text;
        uint32_t lost_page = 0;  // the page the notice says could not be stored; 0: none
    };
    // The calibration now in use, or why none was kept.
    struct Calibrated {
        tl::expected<calibration::Calibration, std::string> result;
    };
    struct WhiteSheet {
        std::filesystem::path folder;
        calibration::Calibration calibration;
    };
    std::variant<Status, BatchStarted, BatchContinued, Progress, PageSaved, ScanEnded, Notice, Calibrated,
                 WhiteSheet>
        value;
};

// ---- frames on their way to the pages thread

// A scanner feeds pages faster than they are cleaned, and a day's batch of 300 dpi colour sides is
// gigabytes. Frames waiting for the pages thread stay in memory up to `budget` bytes; the pixels
// of the others wait in a file without a name in `folder` until the pages thread comes to them.
// Their write runs on a thread of its own so that the scanner is never held up mid-feed; a frame
// is in memory only for that write. A frame that cannot be written waits in memory after all.
class FrameSpool {
  public:
    FrameSpool(std::filesystem::path folder, size_t budget);

    // The message that carries a frame the scanner has read.
    PagesMessage::Page hold(Frame frame);

    // Bytes of frames kept in memory for the pages thread now, and the most there have been.
    size_t in_memory() const;
    size_t most_in_memory() const;

    struct Shared;

  private:
    std::shared_ptr<Shared> s_;
};

// Puts back the pixels of a page that waited on disk, and lets go of its share of the budget.
tl::expected<void, std::string> take_pixels(PagesMessage::Page& page);

// ---- the handle

struct Station {
    Sender<ScannerCommand> commands;
    Sender<PagesMessage> pages;
    Receiver<StationEvent> events;

    // The profile's scan settings to the scanner thread, then the profile to the pages thread.
    void set_profile(const profile::Profile& profile) const;
};

// The frames that wait for the pages thread in memory: ten 300 dpi colour letter sides.
inline constexpr size_t kFrameBudget = size_t(256) << 20;

// Creates the channels, queues the profile's settings first, starts the detached "scanner" and
// "pages" threads and returns the handle. A thread that cannot be created stops the program.
Station start(ScannerSetup setup, std::filesystem::path data, profile::Profile profile,
              batch::UprightFn upright);
Station start(ScannerSetup setup, std::filesystem::path data, profile::Profile profile,
              batch::UprightFn upright, std::shared_ptr<Clock> clock);

// ---- the scanner thread (runs on "scanner")

// Sends the scanner thread's events on: status and progress to the application, the rest to the
// pages thread. Keeps the page counter and the last status sent.
class Router {
  public:
    // Without a spool the frames all wait in memory.
    Router(Sender<PagesMessage> pages, Sender<StationEvent> events,
           std::shared_ptr<FrameSpool> spool = nullptr)
        : pages_(std::move(pages)), events_(std::move(events)), spool_(std::move(spool)) {}

    void forward(ScannerEvent event);
    // Sends the status unless it equals the last one sent.
    void report_status(const ScannerStatus& status);

  private:
    Sender<PagesMessage> pages_;
    Sender<StationEvent> events_;
    std::shared_ptr<FrameSpool> spool_;
    uint32_t page_count_ = 0;
    std::optional<ScannerStatus> last_sent_;
};

// The source the scan run asks for: "ADF Duplex" / "ADF Front" when offered (or when the
// device offers no list), else the list's first entry.
std::string choose_source(const std::vector<std::string>& offered, profile::Sides sides);

// One scan on the open device, from setting the options to the end; cancels the device's scan
// before it returns. Takes commands only without waiting: Stop ends the scan, others are dropped.
ScanEnd scan_run(vyr_sane::Device& device, const ScanSettings& settings,
                 const std::optional<std::filesystem::path>& log, Receiver<ScannerCommand>& commands,
                 Router& router, Clock& clock);

// Returns only once the command channel has no sender left.
void scanner_thread(Receiver<ScannerCommand> commands, Sender<PagesMessage> pages,
                    Sender<StationEvent> events, ScannerSetup setup,
                    std::shared_ptr<Clock> clock = real_clock());

// ---- the pages thread (runs on "pages")

inline constexpr std::string_view kCalibrationExpired =
    "Calibration stopped: no sheet was scanned within 16 seconds.";

// Makes a copy of a calibration just stored the one in use and hands it on for `Calibrated`.
calibration::Calibration remember_calibration(std::optional<calibration::Calibration>& in_use,
                                              calibration::Calibration stored);

// Returns once the pages-message channel has no sender left, after the sides it holds are stored.
// Cleans a side while a second thread of its own guesses, turns and writes the side before
// (`upright` runs there); the events come in the order of the messages all the same.
void pages_thread(Receiver<PagesMessage> messages, Sender<ScannerCommand> commands,
                  Sender<StationEvent> events, profile::Profile profile, std::filesystem::path data,
                  batch::UprightFn upright, std::shared_ptr<Clock> clock = real_clock());

}  // namespace vyr_scan_core::station
