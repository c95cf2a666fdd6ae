// The pages thread: chooses the batch of each scan, stores its pages, watches for a plain white
// sheet, and measures and keeps white-sheet calibrations.
#include <cfloat>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "vyr_scan_core/pages/calibration_gains.hpp"
#include "vyr_scan_core/pages/flow.hpp"
#include "vyr_scan_core/pages/pipeline.hpp"
#include "vyr_scan_core/records/batch_lock.hpp"
#include "vyr_scan_core/station/station.hpp"

namespace vyr_scan_core::station {

namespace {

using namespace std::chrono_literals;
using calibration::Calibration;
using calibration::SideGains;

constexpr auto kCalibrationWindow = 16s;
constexpr std::string_view kNoSerial =
    "The scanner did not give its serial number, so the calibration could not be kept.";
constexpr std::string_view kNoSheet = "No paper in the feeder. Load one plain white sheet and try again.";

// Whether a sheet's gains look like plain white paper: its mean red, green and blue gains within 5 %.
bool plain_white(const SideGains& g) {
    if (g.gains.empty()) {
        return false;
    }
    double sum[3] = {0, 0, 0};
    for (const auto& c : g.gains) {
        for (int i = 0; i < 3; ++i) {
            sum[i] += c[size_t(i)];
        }
    }
    float m = 0;
    float n = FLT_MAX;
    for (double s : sum) {
        const float mean = float(s / double(g.gains.size()));
        m = std::fmax(m, mean);
        n = std::fmin(n, mean);
    }
    const float ratio = m / n;
    return ratio <= 1.05f;  // false for a ratio that is not a number
}

// The sides through their two stages: each cleaned on the pages thread as it comes, then the
// upright guess, the turn, the files that depend on it, and the side's event one after another on
// a thread of its own (or, without one, where it was cleaned). The pages thread cleans the next
// side meanwhile, one side waiting beside the one being finished; it waits for the sides to run
// dry before it sends anything itself, so the events keep their order.
class Finisher {
  public:
    struct Side {
        std::filesystem::path folder;
        uint32_t id = 0;
        Frame frame;
        const profile::Profile* profile = nullptr;
        const SideGains* gains = nullptr;
    };

    Finisher(Sender<StationEvent>& events, const batch::UprightFn& upright)
        : events_(events), upright_(upright), flow_(limits(), steps()) {}

    // Cleans the side, once the side cleaned before it has been taken up.
    void hand_over(Side side) { flow_.add(std::move(side)); }

    void drain() { flow_.drain(); }

  private:
    struct Cleaned {
        std::filesystem::path folder;
        uint32_t id = 0;
        tl::expected<batch::Developing, std::string> developing;
    };

    static flow::Limits limits() {
        flow::Limits l;
        l.prepare_lanes = 0;
        l.finish_lanes = 1;
        l.finishing_pages = 2;
        return l;
    }

    flow::Steps<Side, Cleaned> steps() {
        flow::Steps<Side, Cleaned> s;
        s.prepare = [](size_t, Side side, const std::function<void(size_t)>&) {
            return Cleaned{
                side.folder, side.id,
                batch::prepare(side.folder, side.id, std::move(side.frame), *side.profile, side.gains)};
        };
        s.finishing = [](const Cleaned& c) -> std::optional<size_t> {
            if (!c.developing) return std::nullopt;
            return c.developing->image.data.size();
        };
        // One lane: each side's event goes out as it is finished, in order.
        s.finish = [this](Cleaned& c) { finish(c.folder, *c.developing); };
        s.end = [this](size_t, Cleaned& c) {
            if (!c.developing)
                events_.send(StationEvent{StationEvent::Notice{
                    fmt::format("Page {} could not be saved: {}", c.id, c.developing.error()), c.id}});
            return true;
        };
        return s;
    }

    void finish(std::filesystem::path& folder, batch::Developing& developing) {
        const uint32_t id = developing.page.id;
        if (auto done = batch::finish(folder, developing, upright_)) {
            events_.send(
                StationEvent{StationEvent::PageSaved{std::move(folder), std::move(developing.page)}});
        } else {
            events_.send(StationEvent{
                StationEvent::Notice{fmt::format("Page {} could not be saved: {}", id, done.error()), id}});
        }
    }

    Sender<StationEvent>& events_;
    const batch::UprightFn& upright_;
    flow::Flow<Side, Cleaned> flow_;
};

class Pages {
  public:
    Pages(Receiver<PagesMessage> messages, Sender<ScannerCommand> commands, Sender<StationEvent> events,
          profile::Profile profile, std::filesystem::path data, batch::UprightFn upright,
          std::shared_ptr<Clock> clock)
        : messages_(std::move(messages)),
          commands_(std::move(commands)),
          events_(std::move(events)),
          profile_(std::move(profile)),
          data_(std::move(data)),
          upright_(std::move(upright)),
          clock_(std::move(clock)) {}

    void run() {
        for (;;) {
            expire_request();
            if (request_ && !request_->begun) {
                auto got =
                    recv_for(messages_, *clock_, request_->arrived + kCalibrationWindow - clock_->now());
                if (got.index() == 1) {
                    if (std::get<Missing>(got) == Missing::Disconnected) {
                        return;
                    }
                    continue;
                }
                handle(std::move(std::get<0>(got)));
            } else {
                auto got = messages_.recv();
                if (!got) {
                    return;
                }
                handle(std::move(*got));
            }
        }
    }

  private:
    struct Request {
        std::optional<SideGains> front;
        std::optional<SideGains> back;
        std::optional<std::string> error;
        bool begun = false;
        Clock::time_point arrived;
    };
    struct Watch {
        std::optional<SideGains> front;
        std::optional<SideGains> back;
        uint32_t count = 0;
    };
    struct Open {
        std::filesystem::path folder;
        uint32_t next = 1;
    };

    void send(StationEvent::Calibrated c) { events_.send(StationEvent{std::move(c)}); }
    void restore_settings() {
        commands_.send(ScannerCommand{ScannerCommand::Settings{ScanSettings::from(profile_)}});
    }

    // A waiting request that no scan took up within 16 seconds: the Scan command that should have
    // followed it was lost, and the application is still waiting for an answer.
    void expire_request() {
        if (!request_ || request_->begun ||
            std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - request_->arrived) <
                kCalibrationWindow) {
            return;
        }
        finisher_.drain();
        request_.reset();
        // The scanner may still hold the calibration's settings; a scan run drops settings, so
        // they go again once the running scan (if any) has ended.
        restore_pending_ = true;
        if (!scan_running_) {
            restore_settings();
        }
        send({tl::unexpected(std::string(kCalibrationExpired))});
    }

    void handle(PagesMessage message) {
        expire_request();
        if (!std::holds_alternative<PagesMessage::Page>(message.value)) finisher_.drain();
        std::visit([&](auto& m) { on(m); }, message.value);
    }

    void on(PagesMessage::Profile& m) { profile_ = std::move(m.profile); }

    void on(PagesMessage::Target& m) {
        if (m.folder) {
            target_ = Open{std::move(*m.folder), m.next};
        } else {
            target_.reset();
        }
    }

    void on(PagesMessage::Calibrate&) {
        request_ = Request{};
        request_->arrived = clock_->now();
        restore_pending_ = false;
    }

    void on(PagesMessage::ForgetCalibration&) { in_use_.reset(); }

    void on(PagesMessage::UseSheet& m) {
        Calibration c = std::move(m.calibration);
        c.made = batch::now_seconds();
        send({keep(std::move(c))});
    }

    tl::expected<Calibration, std::string> keep(Calibration c) {
        if (!serial_) {
            return tl::unexpected(std::string(kNoSerial));
        }
        if (auto stored = calibration::store(data_, *serial_, c); !stored) {
            return tl::unexpected("Could not keep the calibration: " + stored.error().text());
        }
        return remember_calibration(in_use_, std::move(c));
    }

    void on(PagesMessage::Start& m) {
        if (m.serial && m.serial != serial_) {
            auto all = calibration::load(data_);
            auto it = all.find(*m.serial);
            in_use_ = it == all.end() ? std::nullopt : std::optional<Calibration>(it->second);
            serial_ = std::move(m.serial);
        }
        scan_running_ = true;
        if (request_) {
            request_->begun = true;  // expire_request has dropped one that came too early
            return;
        }
        watch_.reset();
        std::optional<std::filesystem::path> refused;
        if (target_) {
            open_ = std::move(*target_);
            target_.reset();
            if (mark_scanning()) return;
            refused = open_->folder;
        } else if (open_ && m.continues) {
            if (mark_scanning()) {
                events_.send(StationEvent{StationEvent::BatchContinued{open_->folder}});
                return;
            }
            refused = open_->folder;
        }
        // Its pages are being cleaned again: these would be lost in its record, so they start
        // a scan of their own.
        if (refused)
            events_.send(StationEvent{StationEvent::Notice{
                fmt::format("Scan {} is being cleaned up again, so these pages start a new scan.",
                            refused->filename().string())}});
        auto made = batch::Batch::create(data_, profile_.id);
        if (!made) {
            open_.reset();
            events_.send(StationEvent{
                StationEvent::Notice{"Could not make a folder for the scan: " + made.error().text()}});
            return;
        }
        open_ = Open{made->dir, 1};
        mark_scanning();
        watch_ = Watch{};
        events_.send(StationEvent{StationEvent::BatchStarted{made->id, made->dir}});
    }

    void on(PagesMessage::Page& m) {
        if (auto back = take_pixels(m); !back) {
            if (open_ && !calibrating()) {
                const uint32_t id = open_->next++;
                events_.send(StationEvent{StationEvent::Notice{
                    fmt::format("Page {} could not be saved: {}", id, back.error()), id}});
            }
            return;
        }
        Frame& frame = m.frame;
        const bool back = frame.side == batch::Side::Back;
        if (calibrating()) {
            auto gains = calibration::measure(frame);
            if (gains) {
                (back ? request_->back : request_->front) = std::move(*gains);
            } else if (!request_->error) {
                request_->error = gains.error();
            }
            return;
        }
        if (watch_) {
            if (++watch_->count >= 3) {
                watch_.reset();
            } else if (auto gains = calibration::measure(frame); !gains) {
                watch_.reset();
            } else if (plain_white(*gains)) {
                (back ? watch_->back : watch_->front) = std::move(*gains);
            } else {
                watch_.reset();
            }
        }
        if (!open_) {
            return;
        }
        const uint32_t id = open_->next;
        open_->next = id + 1;
        const SideGains* gains = nullptr;
        if (in_use_) {
            const auto& side = back ? in_use_->back : in_use_->front;
            gains = side ? &*side : nullptr;
        }
        finisher_.hand_over({open_->folder, id, std::move(frame), &profile_, gains});
    }

    void on(PagesMessage::End& m) {
        scan_running_ = false;
        if (calibrating()) {
            end_calibration(m.end);
            return;
        }
        // Also the end of a scan that was already running when a calibration request came: the
        // request keeps waiting for the next scan.
        if (m.end.kind == ScanEnd::Kind::Done && watch_ && open_ && watch_->front) {
            Calibration offer{0, watch_->front, watch_->back};
            if (!in_use_ || !calibration::same(*in_use_, offer)) {
                events_.send(StationEvent{StationEvent::WhiteSheet{open_->folder, std::move(offer)}});
            }
        }
        if (restore_pending_) {
            restore_pending_ = false;
            restore_settings();
        }
        ended_ = {scanning_, open_ ? open_->folder : std::filesystem::path()};
        // Every page of the scan has been handed on by now.
        events_.send(StationEvent{StationEvent::ScanEnded{
            open_ ? std::optional<std::filesystem::path>(open_->folder) : std::nullopt, m.end,
            std::exchange(scanning_, nullptr)}});
        watch_.reset();
    }

    // A save from another process leaves the batch alone while its pages arrive. False when
    // another run (a re-clean) holds the batch; one that cannot be marked otherwise is still
    // scanned into.
    bool mark_scanning() {
        const bool ours_ended = ended_.folder == open_->folder;
        for (int attempt = 0;; ++attempt) {
            // The last scan's mark, kept by whoever has not yet taken in its end, holds the
            // batch for the scan that continues it.
            if (auto own = ended_.mark.lock(); own && ours_ended) {
                scanning_ = std::move(own);
                return true;
            }
            auto mark = batch::mark_scanning(open_->folder);
            if (mark) {
                scanning_ = std::make_shared<const batch::ScanMark>(std::move(*mark));
                return true;
            }
            if (!batch::marked_by_another(mark.error())) {
                scanning_.reset();
                return true;
            }
            // Refused by that mark, let go an instant ago and still on its way out.
            if (!ours_ended || attempt >= 50) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void end_calibration(const ScanEnd& end) {
        scanning_.reset();
        Request request = std::move(*request_);
        request_.reset();
        restore_pending_ = false;
        restore_settings();
        open_.reset();
        tl::expected<Calibration, std::string> result = tl::unexpected(std::string(kNoSheet));
        if (request.error) {
            result = tl::unexpected(*request.error);
        } else if (end.kind == ScanEnd::Kind::Cancelled) {
            result = tl::unexpected(std::string("Calibration stopped."));
        } else if (end.kind == ScanEnd::Kind::Stopped) {
            result = tl::unexpected(end.text);
        } else if (end.kind == ScanEnd::Kind::Done && request.front) {
            result =
                keep(Calibration{batch::now_seconds(), std::move(request.front), std::move(request.back)});
        }
        send({std::move(result)});
    }

    bool calibrating() const { return request_ && request_->begun; }

    Receiver<PagesMessage> messages_;
    Sender<ScannerCommand> commands_;
    Sender<StationEvent> events_;
    profile::Profile profile_;
    std::filesystem::path data_;
    batch::UprightFn upright_;
    std::shared_ptr<Clock> clock_;

    std::optional<std::string> serial_;
    std::optional<Calibration> in_use_;
    std::optional<Open> open_;
    std::optional<Open> target_;
    std::optional<Request> request_;
    std::optional<Watch> watch_;
    std::shared_ptr<const batch::ScanMark> scanning_;
    struct Ended {
        std::weak_ptr<const batch::ScanMark> mark;
        std::filesystem::path folder;
    } ended_;
    bool scan_running_ = false;
    bool restore_pending_ = false;
    // Last, so that it finishes the sides it holds while everything above is still there.
    Finisher finisher_{events_, upright_};
};

}  // namespace

Calibration remember_calibration(std::optional<Calibration>& in_use, Calibration stored) {
    in_use = stored;
    return stored;
}

void pages_thread(Receiver<PagesMessage> messages, Sender<ScannerCommand> commands,
                  Sender<StationEvent> events, profile::Profile profile, std::filesystem::path data,
                  batch::UprightFn upright, std::shared_ptr<Clock> clock) {
    Pages p(std::move(messages), std::move(commands), std::move(events), std::move(profile), std::move(data),
            std::move(upright), clock ? std::move(clock) : real_clock());
    p.run();
}

}  // namespace vyr_scan_core::station
