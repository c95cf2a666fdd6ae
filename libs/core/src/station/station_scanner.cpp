// The scanner thread: driver, connection, button and sensor polling, and the scan run.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "vyr_scan_core/station/station.hpp"

namespace vyr_scan_core::station {

namespace {

using namespace std::chrono_literals;
using vyr_sane::Status;
using vyr_sane::Value;

// The most bytes one read can deliver; the device may give fewer.
constexpr size_t kChunk = 262'144;
// Rows to reserve for when the device does not know the length of the page. It is no limit: a
// longer page makes the buffer grow.
constexpr uint64_t kUnknownRows = 3300;
// A backend may report the whole 876 mm page height (316 MB at 600 dpi colour) although the
// paper ends long before; beyond this the buffer grows as the bytes arrive.
constexpr uint64_t kMaxReserve = 64ull << 20;
// Also how often a frame in progress looks for a Stop, since the commands are checked only after a
// progress report.
constexpr auto kProgressEvery = 120ms;
// The pause before another start when the sensor still reports paper. With at most eight in a row,
// a stuck sensor delays the end by 3.2 seconds.
constexpr auto kPaperWait = 400ms;
constexpr auto kEmptyReadPause = 2ms;
// How long one polling attempt waits for a command before it reads the button, so it sets the pace
// at which button and sensors are read.
constexpr auto kPollWait = 250ms;
constexpr auto kRetryWait = 3s;
// A button press this soon after a finished scan carries that scan on instead of beginning a new
// one.
constexpr auto kContinueWindow = 3s;

// A Bool's value, an Int not 0; anything else is no reading.
std::optional<bool> reading(const vyr_sane::Result<Value>& v) {
    if (!v) {
        return std::nullopt;
    }
    if (auto* b = v->as<Value::Bool>()) {
        return b->value;
    }
    if (auto* i = v->as<Value::Int>()) {
        return i->value != 0;
    }
    return std::nullopt;
}

// An option that is missing, fails or has another type counts as off.
bool sensor(const vyr_sane::Device& d, std::string_view name) {
    return reading(d.get(name)).value_or(false);
}

// Gives the log form of the source list, such as ["ADF Front", "ADF Back"], or [] when there is
// none.
std::string list_text(const std::vector<std::string>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        out += fmt::format("{}\"{}\"", i ? ", " : "", list[i]);
    }
    return out + "]";
}

// Only a range has a maximum to take. A missing option or a list of allowed values gives the
// fallback.
double range_max_or(const vyr_sane::Device& d, std::string_view name, double fallback) {
    if (const auto* o = d.option(name)) {
        if (const auto* r = o->constraint.as<vyr_sane::Constraint::Range>()) {
            return r->max;
        }
    }
    return fallback;
}

// Some backends pad each row beyond width × channels; the pipeline takes whole rows of exactly
// that, and a padded frame of the right total size would be stored sheared.
void repack_rows(vyr_paper::Pixels& data, uint64_t bytes_per_line, uint64_t row, uint64_t rows) {
    // Nothing to do for a width of 0 or for rows without padding. Rows shorter than expected, as
    // in a single colour pass, are also left as they are.
    if (row == 0 || bytes_per_line <= row) {
        return;
    }
    // Row 0 is already in place. With 30 bytes kept of every 32, row 1 moves from 32 to 30 and row
    // 2 from 64 to 60. Going upwards, a row is never written over one still to be moved, but its
    // old and new places can overlap, hence memmove.
    for (uint64_t y = 1; y < rows; ++y) {
        std::memmove(data.data() + y * row, data.data() + y * bytes_per_line, size_t(row));
    }
    // Cuts off what is left behind the last row: three rows of 32 bytes shrink from 96 to 90.
    data.resize(size_t(row * rows));
}

// Up to 1 MiB of spare room is left alone, because shrinking may copy the whole frame. Beyond
// that, a short page would hold on to the large reservation for as long as it is kept.
void release_spare(vyr_paper::Pixels& data) {
    if (data.capacity() - data.size() > (1u << 20)) {
        data.shrink_to_fit();
    }
}

// Other means that a command was taken out of the channel and is lost. Nothing also covers a
// channel whose senders are gone.
enum class Taken { Nothing, Stop, Other };

// Takes at most one command and never blocks, so a Stop behind other commands is found only after
// a look for each of them.
Taken take_waiting(Receiver<ScannerCommand>& commands) {
    auto got = commands.try_recv();
    if (got.index() != 0) {
        return Taken::Nothing;
    }
    return std::holds_alternative<ScannerCommand::Stop>(std::get<0>(got).value) ? Taken::Stop : Taken::Other;
}

// The state of one scan run. It holds references only, so it must not outlive the call of scan_run
// that creates it.
struct Run {
    vyr_sane::Device& device;
    const ScanSettings& settings;
    const std::optional<std::filesystem::path>& log;
    Receiver<ScannerCommand>& commands;
    Router& router;
    Clock& clock;
    bool duplex = false;
    // Counts only the frames passed on. It decides front or back in duplex, chooses between an
    // empty and a finished end, and appears in the error sentences.
    uint32_t pages = 0;
    int retries = 0;

    // Applies the settings in a fixed order, the source first. Only the answer for the source
    // matters later; if the device refuses one of the others, the run goes on with whatever the
    // device has.
    void set_options() {
        std::vector<std::string> offered;
        if (const auto* o = device.option("source")) {
            if (const auto* list = o->constraint.as<vyr_sane::Constraint::StringList>()) {
                offered = list->strings;
            }
        }
        const std::string source = choose_source(offered, settings.sides);
        scanner::note(log, fmt::format("source {} of {}", source, list_text(offered)));

        // Duplex is what the device took, not what was asked: a backend without the option, or one
        // that refused "ADF Duplex", scans one side, and its pages must not alternate front, back.
        auto taken = device.set("source", Value::Text{source});
        if (taken) {
            // The device may have settled on another source than the one requested, so the value
            // is read back. If that fails, the value returned by set is used.
            auto now = device.get("source");
            const Value& v = now ? *now : *taken;
            const auto* t = v.as<Value::Text>();
            duplex = t && t->value.find("Duplex") != std::string::npos;
        }
        (void)device.set("mode", Value::Text{settings.gray ? "Gray" : "Color"});
        (void)device.set("resolution", Value::Int{int32_t(std::min<uint32_t>(settings.dpi, INT32_MAX))});
        (void)device.set("bgcolor", Value::Text{"Black"});
        (void)device.set("df-action", Value::Text{"Stop"});
        (void)device.set("ald", Value::Bool{true});
        (void)device.set("page-width", Value::Fixed{range_max_or(device, "page-width", 215.872)});
        (void)device.set("page-height", Value::Fixed{range_max_or(device, "page-height", 876.0)});
    }

    // Finds the side of the frame about to be read. A Bool of true or an Int of 1 means back.
    bool read_back() const {
        auto v = device.get("side");
        bool back = false;
        if (v) {
            if (auto* b = v->as<Value::Bool>()) {
                back = b->value;
            } else if (auto* i = v->as<Value::Int>()) {
                back = i->value == 1;
            }
        }
        // In duplex a front reading proves nothing, as a device may report front for each page, so
        // the position decides: with 0 pages done it is a front, with 1 a back. This works only as
        // long as pages does not yet include the current frame.
        if (duplex && !back) {
            back = pages % 2 == 1;
        }
        return back;
    }

    ScanEnd stopped(Status s) const { return ScanEnd::stopped(scanner::stopped(device, s, pages)); }

    // Starts and reads frame after frame until the paper ends, a Stop arrives or something fails.
    // The device is not cancelled between frames; scan_run does that once at the end.
    ScanEnd frames() {
        for (;;) {
            // Looked at before start, so a stop between two frames does not pull in another sheet.
            // Any other command taken here is dropped.
            if (take_waiting(commands) == Taken::Stop) {
                return ScanEnd::cancelled();
            }
            vyr_sane::Result<vyr_sane::Parameters> params = tl::unexpected(Status::Invalid);
            if (auto ok = device.start(); !ok) {
                params = tl::unexpected(ok.error());
            } else {
                // SANE guarantees exact parameters only once the frame has started, so they are
                // not asked for earlier.
                params = device.parameters();
            }
            if (!params) {
                const Status s = params.error();
                if (s == Status::NoDocs) {
                    // The sensor is asked only where its answer could matter. An empty feeder at
                    // the beginning ends the run at once, an odd count in duplex means the sheet
                    // has no second side to wait for, and after eight waits the sensor is no
                    // longer believed.
                    const bool waiting = pages == 0 || retries > 7 || (duplex && pages % 2 == 1)
                                             ? false
                                             : scanner::paper_waiting(device);
                    scanner::note(log, fmt::format("no paper after {} pages; paper still in the feeder: {}",
                                                   pages, waiting ? "true" : "false"));
                    if (waiting) {  // at most 8 in a row: retries above 7 stop the waiting
                        clock.sleep(kPaperWait);
                        ++retries;
                        continue;
                    }
                    return pages == 0 ? ScanEnd::empty() : ScanEnd::done();
                }
                scanner::note(log, fmt::format("start failed after {} pages: {}", pages, s.debug()));
                return stopped(s);
            }
            if (auto end = frame(*params)) {
                return *end;
            }
            // The limit is for waits in a row, so a frame that was read gives the next gap its
            // full eight again.
            retries = 0;
        }
    }

    // Reads one frame; an end when the run is over.
    std::optional<ScanEnd> frame(const vyr_sane::Parameters& p) {
        // Negative sizes from the device become 0, as they would turn into huge numbers when made
        // unsigned.
        const uint64_t bpl = uint64_t(std::max<int32_t>(p.bytes_per_line, 0));
        const uint32_t width = uint32_t(std::max<int32_t>(p.pixels_per_line, 0));
        // SANE gives -1 when the length is not known in advance; 0 is treated the same way.
        const std::optional<uint64_t> total =
            p.lines > 0 ? std::optional<uint64_t>(uint64_t(p.lines)) : std::nullopt;
        // Format 0 is SANE's gray frame. All others count as colour, including the single passes
        // of a three-pass scan.
        const bool gray = p.format == 0;
        const bool back = read_back();

        vyr_paper::Pixels data;
        // With 2550 bytes a line and no known length, this reserves 2550 × 3300, about 8.4 MB.
        data.reserve(size_t(std::min(bpl * total.value_or(kUnknownRows), kMaxReserve)));
        std::vector<uint8_t> chunk(kChunk);
        auto timer = clock.now();
        bool stop = false;
        for (;;) {
            auto got = device.read(chunk);
            if (!got) {
                if (got.error() == Status::Eof) {
                    break;
                }
                // Once a stop was requested, a failing read ends the run as cancelled and not with
                // an error.
                if (stop) {
                    return ScanEnd::cancelled();
                }
                scanner::note(log, fmt::format("read failed on page {}: {}", pages + 1, got.error().debug()));
                return stopped(got.error());
            }
            const size_t n = std::min(*got, chunk.size());
            // An empty read is not the end of the frame, which comes as Eof. The pause keeps the
            // loop from spinning while the device has nothing to give.
            if (n == 0) {
                clock.sleep(kEmptyReadPause);
                continue;
            }
            data.insert(data.end(), chunk.begin(), chunk.begin() + long(n));
            // The check on bpl protects the division below. The division also rounds down, so a
            // row that is only partly there is not reported.
            if (bpl >= 1 && clock.now() - timer > kProgressEvery) {
                timer = clock.now();
                router.forward(ScannerEvent{ScannerEvent::Progress{total, data.size() / bpl, back}});
                // A stop is only remembered here. The frame is still read to its end and then
                // thrown away.
                if (take_waiting(commands) == Taken::Stop) {
                    stop = true;
                }
            }
        }
        // Drops a last row that is not complete: with 2550 bytes a line, 6000 bytes become 5100.
        if (bpl > 0) {
            data.resize(size_t(data.size() / bpl * bpl));
        }
        if (stop) {
            return ScanEnd::cancelled();
        }
        // Must come before the row count, which divides by bpl.
        if (bpl == 0 || p.depth != 8) {
            return ScanEnd::stopped(
                fmt::format("the scanner sent {}-bit pages, which Vyr Scan cannot read yet", p.depth));
        }
        const uint64_t rows = data.size() / bpl;
        // A frame without one whole row is left out and not counted, and the run goes on with the
        // next start.
        if (rows == 0) {
            return std::nullopt;
        }
        repack_rows(data, bpl, uint64_t(width) * (gray ? 1 : 3), rows);
        release_spare(data);
        // Counted only now, after the side was determined and the frame is sure to be passed on.
        ++pages;
        Frame f;
        f.data = std::move(data);
        f.width = width;
        f.height = uint32_t(std::min<uint64_t>(rows, UINT32_MAX));
        // The resolution that was asked for, not one read back from the device.
        f.dpi = settings.dpi;
        f.side = back ? batch::Side::Back : batch::Side::Front;
        f.gray = gray;
        router.forward(ScannerEvent{ScannerEvent::Page{std::move(f)}});
        return std::nullopt;
    }
};

// The outer loop of the scanner thread.
class Scanner {
  public:
    // Members are initialised in the order they are declared, so router_ must stay ahead of
    // setup_: it copies or reads setup.spool before setup is moved from.
    Scanner(Receiver<ScannerCommand> commands, Sender<PagesMessage> pages, Sender<StationEvent> events,
            ScannerSetup setup, std::shared_ptr<Clock> clock)
        : commands_(std::move(commands)),
          router_(std::move(pages), std::move(events), setup.spool),
          setup_(std::move(setup)),
          clock_(std::move(clock)) {}

    void run() {
        auto sane = load();
        if (!sane) {
            status_.state = ScannerState::driver_missing(sane.error());
            router_.report_status(status_);
            // Without a driver the thread stays and discards commands until all senders are gone,
            // so that the rest of the program still has a receiver to send to.
            while (commands_.recv()) {
            }
            return;
        }
        while (connect(*sane)) {
        }
    }

  private:
    // Command and Timeout both lead to another try; Ended means nobody can send commands any more
    // and the thread must finish.
    enum class Wait { Command, Timeout, Ended };

    tl::expected<vyr_sane::Sane, std::string> load() {
        // The configuration folder goes to the backend through SANE_CONFIG_DIR, which main sets
        // before any thread starts; here a path that could never be set still means no driver.
        if (setup_.config_dir.native().find('\0') != std::string::npos) {
            return tl::unexpected(
                std::string("could not load the scanner driver: the scanner driver's configuration folder "
                            "path holds a NUL byte"));
        }
        auto sane = vyr_sane::Sane::load(setup_.library, std::nullopt);
        if (!sane) {
            // A status means the library was loaded but refused to start; without one, the loading
            // itself failed.
            if (auto s = sane.error().status()) {
                return tl::unexpected("the scanner driver did not start: " + s->text());
            }
            return tl::unexpected("could not load the scanner driver: " + sane.error().text());
        }
        return std::move(*sane);
    }

    // The 3-second wait between tries, ended early by a command: settings are kept, everything
    // else is dropped.
    Wait retry_wait() {
        auto got = recv_for(commands_, *clock_, kRetryWait);
        if (got.index() == 1) {
            return std::get<Missing>(got) == Missing::Disconnected ? Wait::Ended : Wait::Timeout;
        }
        if (auto* s = std::get_if<ScannerCommand::Settings>(&std::get<0>(got).value)) {
            settings_ = s->settings;
        }
        return Wait::Command;
    }

    void clear_sensors() { status_.page_loaded = status_.cover_open = status_.power_save = false; }

    // One round of finding, opening and polling; false once the thread must end.
    bool connect(const vyr_sane::Sane& sane) {
        // A failed search and an empty list are treated alike. The status is reset only on the
        // first such round, which also clears the identity of a device that was there before.
        auto list = sane.devices();
        if (!list || list->empty()) {
            if (status_.state.kind != ScannerState::Kind::NotConnected) {
                status_ = ScannerStatus{};
                status_.state = {ScannerState::Kind::NotConnected, {}};
                router_.report_status(status_);
            }
            return retry_wait() != Wait::Ended;
        }
        const vyr_sane::DeviceInfo entry = list->front();
        auto device = sane.open(entry.name);
        status_ = scanner::identity(entry);
        clear_sensors();
        if (!device) {
            const Status s = device.error();
            // These errors are taken to mean that another program holds the device; any other
            // counts as not connected.
            const bool in_use = s == Status::Busy || s == Status::Io || s == Status::AccessDenied;
            status_.state = {in_use ? ScannerState::Kind::InUse : ScannerState::Kind::NotConnected, {}};
            router_.report_status(status_);
            return retry_wait() != Wait::Ended;
        }
        // Not reported yet: poll() sends the first Ready once the sensors have been read, so it
        // goes out with real readings.
        status_.state = {ScannerState::Kind::Ready, {}};
        scanner::note(setup_.log, fmt::format("opened {} {}", entry.model, entry.name));
        // A button already pressed when the device is opened therefore counts as a new press, and
        // a scan from before the reconnect cannot be carried on.
        previous_button_ = false;
        last_done_.reset();
        return poll(*device);
    }

    // Polls until the device stops answering (true: look for it again) or the thread must end.
    bool poll(vyr_sane::Device& device) {
        for (;;) {
            bool requested = false;
            std::optional<bool> button;
            // Reading the button is also the test that the device is alive. It may fail twice in a
            // row; a third failure gives the device up after at most 750 ms of waiting for
            // commands.
            for (int attempt = 0; attempt < 3 && !button; ++attempt) {
                auto got = recv_for(commands_, *clock_, kPollWait);
                requested = false;
                if (got.index() == 1) {
                    if (std::get<Missing>(got) == Missing::Disconnected) {
                        return false;
                    }
                } else {
                    auto& command = std::get<0>(got).value;
                    if (auto* s = std::get_if<ScannerCommand::Settings>(&command)) {
                        settings_ = s->settings;
                    } else if (std::holds_alternative<ScannerCommand::Scan>(command)) {
                        requested = true;
                    }
                }
                button = reading(device.get("scan"));
            }
            if (!button) {
                scanner::note(setup_.log, "scanner stopped answering");
                return true;
            }
            status_.page_loaded = sensor(device, "page-loaded");
            status_.cover_open = sensor(device, "cover-open");
            status_.power_save = sensor(device, "power-save");
            status_.state = {ScannerState::Kind::Ready, {}};
            // Called in each round; the router sends it on only when something has changed.
            router_.report_status(status_);

            // Only the change from released to pressed starts a scan, so a button held down gives
            // one scan and not one per round.
            const bool pressed = *button && !previous_button_;
            if (requested || pressed) {
                scan(device, requested ? "app" : "button");
            } else {
                previous_button_ = *button;
            }
        }
    }

    // Runs one scan with its framing: the Scanning state, then Start, the pages and End. It blocks
    // the polling loop, so during the scan the commands are read by the run alone.
    void scan(vyr_sane::Device& device, std::string_view trigger) {
        // Only the button can carry a scan on, and only after one that ended as done. The time is
        // cut to whole seconds: 2.9 s counts as 2 and continues, 3.0 s does not.
        const bool continues =
            trigger == "button" && last_done_ &&
            std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - *last_done_) < kContinueWindow;
        scanner::note(setup_.log, fmt::format("start ({}{}) paper={}", trigger,
                                              continues ? ", carries on the last scan" : "",
                                              status_.page_loaded ? "true" : "false"));
        status_.state = {ScannerState::Kind::Scanning, {}};
        router_.report_status(status_);
        router_.forward(ScannerEvent{ScannerEvent::Start{status_.serial, continues}});

        ScanEnd end = scan_run(device, settings_, setup_.log, commands_, router_, *clock_);
        // The earlier scan already has its pages, so finding no more paper is a normal finish. It
        // also opens the 3-second window again.
        if (continues && end.kind == ScanEnd::Kind::Empty) {
            end = ScanEnd::done();
        }
        scanner::note(setup_.log, fmt::format("ended {}", end.log_form()));
        if (end.kind == ScanEnd::Kind::Done) {
            last_done_ = clock_->now();
        } else {
            last_done_.reset();
        }
        router_.forward(ScannerEvent{ScannerEvent::End{std::move(end)}});
        // Read again after the scan, so a button still held down is not taken for a new press in
        // the next round.
        previous_button_ = reading(device.get("scan")).value_or(false);
    }

    Receiver<ScannerCommand> commands_;
    Router router_;
    ScannerSetup setup_;
    std::shared_ptr<Clock> clock_;
    // Kept across reconnects; the latest Settings command received outside a scan applies to the
    // next one.
    ScanSettings settings_;
    ScannerStatus status_;
    bool previous_button_ = false;
    std::optional<Clock::time_point> last_done_;
};

}  // namespace

// Splits the scanner's events over two channels: Status and Progress go to the events, while
// Start, Page and End share the pages channel, which keeps them in order.
void Router::forward(ScannerEvent event) {
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ScannerEvent::Status>) {
                events_.send(StationEvent{StationEvent::Status{std::move(e.status)}});
            } else if constexpr (std::is_same_v<E, ScannerEvent::Start>) {
                // The count starts over for each scan, also for one that carries on the last.
                page_count_ = 0;
                pages_.send(PagesMessage{PagesMessage::Start{std::move(e.serial), e.continues}});
            } else if constexpr (std::is_same_v<E, ScannerEvent::Progress>) {
                events_.send(StationEvent{StationEvent::Progress{e.total, e.rows, page_count_ + 1, e.back}});
            } else if constexpr (std::is_same_v<E, ScannerEvent::Page>) {
                ++page_count_;
                // With a spool, the frame is handed to it and the message it returns is sent in
                // place of the frame itself.
                pages_.send(PagesMessage{spool_ ? spool_->hold(std::move(e.frame))
                                                : PagesMessage::Page{std::move(e.frame)}});
            } else {
                // The remaining kind is End. A new kind of event without its own branch would end
                // up here and need a member named end.
                pages_.send(PagesMessage{PagesMessage::End{std::move(e.end)}});
            }
        },
        event.value);
}

// Remembers the last status sent and drops an equal one, so callers can report as often as they
// like.
void Router::report_status(const ScannerStatus& status) {
    if (last_sent_ && *last_sent_ == status) {
        return;
    }
    last_sent_ = status;
    forward(ScannerEvent{ScannerEvent::Status{status}});
}

// Picks the source name to request. An empty list means the device did not say what it offers, so
// the usual name is tried anyway; this also makes the calls of front() valid. For both sides with
// only "ADF Front" offered, the fronts are scanned.
std::string choose_source(const std::vector<std::string>& offered, profile::Sides sides) {
    auto has = [&](std::string_view s) {
        return std::find(offered.begin(), offered.end(), s) != offered.end();
    };
    if (sides == profile::Sides::Both) {
        if (offered.empty() || has("ADF Duplex")) {
            return "ADF Duplex";
        }
        if (has("ADF Front")) {
            return "ADF Front";
        }
        return offered.front();
    }
    if (offered.empty() || has("ADF Front")) {
        return "ADF Front";
    }
    return offered.front();
}

ScanEnd scan_run(vyr_sane::Device& device, const ScanSettings& settings,
                 const std::optional<std::filesystem::path>& log, Receiver<ScannerCommand>& commands,
                 Router& router, Clock& clock) {
    Run run{device, settings, log, commands, router, clock};
    run.set_options();
    ScanEnd end = run.frames();
    // All the ways out of frames() pass here, so a scan left open by a stop or an error is closed
    // before the caller uses the device again.
    if (device.active()) {
        device.cancel();
    }
    return end;
}

void scanner_thread(Receiver<ScannerCommand> commands, Sender<PagesMessage> pages,
                    Sender<StationEvent> events, ScannerSetup setup, std::shared_ptr<Clock> clock) {
    // Without a clock from the caller, the real one is used. The call returns only when the
    // command channel has lost its senders.
    Scanner s(std::move(commands), std::move(pages), std::move(events), std::move(setup),
              clock ? std::move(clock) : real_clock());
    s.run();
}

}  // namespace vyr_scan_core::station
