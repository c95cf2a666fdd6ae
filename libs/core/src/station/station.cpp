/*
 * Builds the running station from two detached threads, one that drives the scanner and one that
 * stores pages, joined by three channels. The handle sends to both threads, each thread also holds
 * a sender to the other, and both report through the single event channel that the handle reads.
 * Both threads share one clock, so a skipping clock moves time for the whole station at once. The
 * folder for the driver's configuration goes through the process environment instead of an
 * argument.
 */
#include "vyr_scan_core/station/station.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "vyr_scan_core/records/utf8.hpp"

namespace vyr_scan_core::station {

namespace {

class RealClock final : public Clock {
  public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep(duration d) override { std::this_thread::sleep_for(d); }
    bool real() const override { return true; }
};

// Ends the process instead of returning, because start has no error result and a station with one
// thread would leave the other's messages unread.
[[noreturn]] void fatal(std::string_view what, const std::exception& e) {
    std::fputs(fmt::format("{}: {}\n", what, e.what()).c_str(), stderr);
    std::abort();
}

// A name shows in debuggers and in /proc; failing to set one changes nothing else.
void name_this_thread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

}  // namespace

std::shared_ptr<Clock> real_clock() {
    // Made on the first call and shared by later ones; initialising a function-local static is
    // thread-safe.
    static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
    return clock;
}

// Real steady time plus the total skipped so far: after advance(3s) it reads three seconds later
// although no time was spent waiting.
Clock::time_point SkipClock::now() {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(skipped_.load());
}

void SkipClock::sleep(duration d) {
    advance(d);
    // Still give way, so that a loop of short sleeps does not starve the other threads.
    std::this_thread::yield();
}

void SkipClock::advance(duration d) {
    skipped_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

tl::expected<void, std::string> use_driver_config(const ScannerSetup& setup) {
    const std::string& dir = setup.config_dir.native();
    // c_str() ends at the first NUL, so without this check a path like "/x\0y" would quietly
    // become "/x".
    if (dir.find('\0') != std::string::npos) {
        return tl::unexpected(std::string("the scanner driver's configuration folder path holds a NUL byte"));
    }
    // The final 1 replaces a value that is already set; the change holds for the whole process.
    if (::setenv("SANE_CONFIG_DIR", dir.c_str(), 1) != 0) {
        return tl::unexpected(
            fmt::format("could not set SANE_CONFIG_DIR: {}", std::generic_category().message(errno)));
    }
    return {};
}

ScanSettings ScanSettings::from(const profile::Profile& p) {
    using profile::ColorMode;
    // Black-and-white profiles are scanned in grey as well, so the last setting is true for both
    // modes.
    return {p.dpi, p.sides, p.color == ColorMode::Gray || p.color == ColorMode::Bw};
}

std::string ScanEnd::log_form() const {
    switch (kind) {
        case Kind::Done:
            return "Done";
        case Kind::Empty:
            return "Empty";
        case Kind::Cancelled:
            return "Cancelled";
        case Kind::Stopped:
            break;
    }
    return "Stopped(" + debug_quote(text) + ")";
}

// Both threads must be told: the scanner thread gets just the settings, while the pages thread
// keeps the whole profile and derives the settings again from it after a calibration.
void Station::set_profile(const profile::Profile& profile) const {
    commands.send(ScannerCommand{ScannerCommand::Settings{ScanSettings::from(profile)}});
    pages.send(PagesMessage{PagesMessage::Profile{profile}});
}

Station start(ScannerSetup setup, std::filesystem::path data, profile::Profile profile,
              batch::UprightFn upright) {
    return start(std::move(setup), std::move(data), std::move(profile), std::move(upright), real_clock());
}

Station start(ScannerSetup setup, std::filesystem::path data, profile::Profile profile,
              batch::UprightFn upright, std::shared_ptr<Clock> clock) {
    auto [event_tx, event_rx] = channel<StationEvent>();
    auto [command_tx, command_rx] = channel<ScannerCommand>();
    auto [pages_tx, pages_rx] = channel<PagesMessage>();

    // Queued before a thread or the handle exists, so it is the first command the scanner thread
    // receives. It must also come before the profile is moved into the pages thread.
    command_tx.send(ScannerCommand{ScannerCommand::Settings{ScanSettings::from(profile)}});
    // Beside the batches, on the disk they are stored on (not a temporary folder, which may be memory).
    if (!setup.spool) setup.spool = std::make_shared<FrameSpool>(data, kFrameBudget);

    try {
        // The senders and the clock are copied because the other thread and the handle still need
        // them; the receiver has one owner and is moved.
        std::thread scanner([rx = std::move(command_rx), pages = pages_tx, events = event_tx,
                             setup = std::move(setup), clock]() mutable {
            name_this_thread("scanner");
            scanner_thread(std::move(rx), std::move(pages), std::move(events), std::move(setup),
                           std::move(clock));
        });
        scanner.detach();
    } catch (const std::exception& e) {
        fatal("scanner thread", e);
    }
    try {
        std::thread pages([rx = std::move(pages_rx), commands = command_tx, events = event_tx,
                           profile = std::move(profile), data = std::move(data), upright = std::move(upright),
                           clock]() mutable {
            name_this_thread("pages");
            pages_thread(std::move(rx), std::move(commands), std::move(events), std::move(profile),
                         std::move(data), std::move(upright), std::move(clock));
        });
        pages.detach();
    } catch (const std::exception& e) {
        fatal("pages thread", e);
    }
    return Station{std::move(command_tx), std::move(pages_tx), std::move(event_rx)};
}

}  // namespace vyr_scan_core::station
