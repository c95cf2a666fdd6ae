/*
 * Holds the working state of the scan application and advances it from two sides: events of the
 * scan station and actions of the user. The station's threads post a wake, drain_events empties
 * the queue on the main thread, and on_station_event turns each event into changes of batch, run,
 * reading and notices before changed() asks for a redraw. Scanner progress and stored pages arrive
 * independently, so run counts both, and begin_run and page_arrived bring them together.
 * scan_generation ties a delayed automatic save to the scan that armed it. Slow work goes through
 * spawn, which brings its result back to the main thread.
 */
#include "main/app/app.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <QCoreApplication>

#include "main/app/saving.hpp"
#include "main/store/batch_store.hpp"
#include "main/store/profile_choice.hpp"
#include "main/store/settings_file.hpp"
#include "platform/apps.hpp"

namespace vyr_scan {

namespace core = vyr_scan_core;
namespace st = vyr_scan_core::station;
namespace fs = std::filesystem;
using core::batch::Batch;

Palette light_palette() {
    return {0xf5f3ef, 0xfbfaf8, 0xffffff, 0xe7e3dc, 0x1d1c1a, 0x8b857c,
            0x2563eb, 0xe6eefc, 0x23a55a, 0xd4870f, 0xd23f36, 0xe9e5de};
}

Palette dark_palette() {
    return {0x18181a, 0x1f1f22, 0x27272b, 0x323237, 0xecebe7, 0x8f8d88,
            0x5b8dff, 0x22304d, 0x3cc275, 0xf0a43a, 0xff6b61, 0x111113};
}

// An empty result means there is nothing to tell the user; on_station_event relies on that both to
// clear the notice and to skip the desktop notification.
std::optional<std::string> ending_text(const st::ScanEnd& end) {
    switch (end.kind) {
        case st::ScanEnd::Kind::Done:
            return std::nullopt;
        case st::ScanEnd::Kind::Empty:
            return std::string(kNoPaperText);
        case st::ScanEnd::Kind::Cancelled:
            return "Scan stopped.";
        case st::ScanEnd::Kind::Stopped:
            return end.text;
    }
    return std::nullopt;
}

// Wraps the factory so that the decision falls when the status item is made. An empty factory
// gives null too, so callers need to test the resulting pointer alone.
StatusItemFactory unless_snapshot(StatusItemFactory factory, bool snapshot) {
    return [factory = std::move(factory), snapshot](ScanApp& app) -> std::shared_ptr<tray::Tray> {
        if (snapshot || !factory) return nullptr;
        return factory(app);
    };
}

ScanApp::ScanApp(AppEnv env, QObject* parent) : QObject(parent), env_(std::move(env)) {
    // Look, forced or following the system's.
    if (const char* look = std::getenv("VYR_SCAN_LOOK")) {
        // Any value other than "light" or "dark" leaves forced_dark_ empty, and the look follows
        // the system.
        if (std::string_view(look) == "light") forced_dark_ = false;
        if (std::string_view(look) == "dark") forced_dark_ = true;
    }
    choose_look();
    if (env_.appearance) {
        // The watcher can be called after the entity is gone; the QPointer is null by then and the
        // callback returns.
        QPointer<ScanApp> self(this);
        env_.appearance->watch([self](bool) {
            if (!self) return;
            self->choose_look();
            self->recolour_status_item();
            emit self->changed();
        });
    }

    // The settings come first: the prune below needs keep_days, and the station is started with
    // the current profile.
    config = core::config::Config::load();
    data_ = core::config::base();
    notice = settings_problem(data_);
    // By the entity's clock, the one its batches are dated by.
    Batch::prune(data_, config.keep_days, env_.now ? env_.now() : core::batch::now_seconds());

    // The station, with the driver paths main worked out before any thread started.
    if (env_.start_station)
        station.emplace(env_.start_station(env_.setup, data_, current_profile(), env_.upright));
    if (station) {
        QPointer<ScanApp> self(this);
        // The flag is shared by value with the hook and the posted call, so both can still use it
        // when the entity has been destroyed.
        auto posted = drain_posted_;
        // Called on the station's threads: post a drain to the main thread, at most one waiting.
        station->events.set_wake([self, posted] {
            // exchange returns the old value: the first wake finds false and posts, and later ones
            // find true and return, since the waiting drain will take their events as well.
            if (posted->exchange(true)) return;
            auto* loop = QCoreApplication::instance();
            if (!loop) return;
            QMetaObject::invokeMethod(
                loop,
                [self, posted] {
                    // Cleared before draining. An event sent while the queue is being emptied can
                    // then post another drain; cleared afterwards, its wake would be swallowed and
                    // the event left lying until the next one.
                    posted->store(false);
                    if (self) self->drain_events();
                },
                Qt::QueuedConnection);
        });
        // Events sent before the hook was set.
        QMetaObject::invokeMethod(
            this, [this] { drain_events(); }, Qt::QueuedConnection);
    }

    if (env_.scheduler) {
        QPointer<ScanApp> self(this);
        env_.scheduler->after(std::chrono::milliseconds(200), [self] {
            if (self) self->tick();
        });
    }
    // The factory is given this entity, so the status item is made after the settings, look and
    // station it may read are in place.
    rebuild_status_item();
    history = Batch::recent(data_);
    ocr = std::make_shared<const core::export_::OcrFn>(env_.ocr);
    read_app_names();
}

ScanApp::~ScanApp() = default;

void ScanApp::choose_look() {
    // A forced look wins over the system's; with neither a forced look nor an appearance source
    // the result is light.
    dark = forced_dark_ ? *forced_dark_ : (env_.appearance && env_.appearance->dark());
    palette = dark ? dark_palette() : light_palette();
}

const core::profile::Profile& ScanApp::current_profile() const {
    return vyr_scan::current_profile(config);
}

void ScanApp::store(Batch& b, const std::function<void(Batch&)>& change) {
    (void)store_batch(b, change);
}

void ScanApp::drain_events() {
    // Alternative 0 holds an event; any other one means there is nothing to take now and ends the
    // loop.
    while (station) {
        auto got = station->events.try_recv();
        if (got.index() != 0) return;
        on_station_event(std::move(std::get<0>(got)));
    }
}

namespace {

bool has_intake(const core::profile::Profile& p) {
    return std::any_of(p.destinations.begin(), p.destinations.end(),
                       [](const auto& d) { return d.kind() == core::profile::Destination::Kind::Intake; });
}

// Pages the user left out stay in the batch with removed set, so the size of the page list would
// count too many.
uint64_t kept_pages(const std::optional<Batch>& b) {
    if (!b) return 0;
    return uint64_t(
        std::count_if(b->pages.begin(), b->pages.end(), [](const auto& p) { return !p.removed; }));
}

}  // namespace

// The event is taken by value and its parts are moved into the state. Each event ends in one
// changed(), whichever branch handled it, so branches need not emit it themselves.
void ScanApp::on_station_event(st::StationEvent event) {
    using E = st::StationEvent;
    std::visit(
        [this](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, E::Status>) {
                scanner = std::move(e.status);
                if (scanner.state.kind != core::scanner::ScannerState::Kind::Scanning) reading.reset();
            } else if constexpr (std::is_same_v<T, E::BatchStarted>) {
                // A new generation voids an automatic save still waiting from the previous scan,
                // which on_auto_save_due compares against.
                ++scan_generation;
                white_sheet.reset();
                Batch b;
                b.id = e.id;
                // The clock's value is held at zero or above.
                b.created = std::max<int64_t>(env_.now ? env_.now() : core::batch::now_seconds(), 0);
                b.profile = config.current;
                b.dir = e.folder;
                batch = std::move(b);
                const auto& profile = current_profile();
                if (has_intake(profile) && env_.report_activity) env_.report_activity("scanning", 0);
                // A profile that sends by itself needs no attention, so the window is brought
                // forward only for the others.
                if (!profile.auto_send && env_.shell.activate) env_.shell.activate();
                screen = Screen::Scan;
                selected.reset();
                // a notice is about the batch it came with
                notice.reset();
                notice_detail.reset();
                job = {};
                lost_pages_ = 0;
                begin_run(e.folder, 0);
            } else if constexpr (std::is_same_v<T, E::BatchContinued>) {
                ++scan_generation;
                lost_pages_ = 0;
                if (white_sheet && same_folder(white_sheet->folder, e.folder)) white_sheet.reset();
                // The batch already shown is kept as it is in memory; another one is loaded from
                // its folder, and if that fails the shown batch stays.
                if (!(batch && same_folder(batch->dir, e.folder))) {
                    if (auto loaded = Batch::load(e.folder)) {
                        batch = std::move(*loaded);
                        screen = Screen::Scan;
                    }
                }
                notice.reset();
                notice_detail.reset();
                const bool shown = batch && same_folder(batch->dir, e.folder);
                // The page count becomes the run's base: with 4 pages in the batch, the scanner's
                // page 1 is shown as page 5. It is 0 when the continued batch could not be shown.
                begin_run(e.folder, shown ? uint32_t(batch->pages.size()) : 0);
            } else if constexpr (std::is_same_v<T, E::Progress>) {
                // The scanner's first rows may come before the pages thread named the batch.
                if (!run || run->ended) run = Run{};
                // Beginning a page proves the earlier ones were read: the first event of page 3
                // sets seen to 3 and read to at least 2. Later events of page 3 leave both alone.
                if (e.page > run->seen) {
                    run->read = std::max(run->read, e.page - 1);
                    run->seen = e.page;
                }
                // When the total is known, its last row completes the page without waiting for the
                // next one to begin. max keeps the count from going back.
                if (e.total && e.rows >= *e.total) run->read = std::max(run->read, e.page);
                Reading r;
                r.page = run->base + e.page;
                // With a total the fraction is rows over total, a total of 0 counting as 1 to
                // avoid dividing by zero. Without one, 3300 rows stand for a full page: 1650 rows
                // give 0.5, and the value stops at 0.95 because the end is not known.
                if (e.total)
                    r.fraction =
                        std::min(1.0f, float(double(e.rows) / double(std::max<uint64_t>(*e.total, 1))));
                else
                    r.fraction = std::min(0.95f, float(double(e.rows) / 3300.0));
                r.side = e.back ? core::batch::Side::Back : core::batch::Side::Front;
                reading = r;
            } else if constexpr (std::is_same_v<T, E::PageSaved>) {
                // Counted before the record is written, so a page whose record fails still leaves
                // the run's outstanding pages.
                page_arrived(e.folder);
                if (batch && same_folder(batch->dir, e.folder)) {
                    const bool kept = !e.page.removed;
                    const uint32_t id = e.page.id;
                    // A page whose record cannot be written is as lost as one whose files could not be.
                    if (auto stored =
                            store_batch(*batch, [&](Batch& b) { core::batch::put_page(b, e.page); });
                        !stored)
                        page_lost(fmt::format("Page {} could not be saved: {}", id, stored.error().text()));
                    // The selection follows the newest page, except one that arrives already left
                    // out.
                    if (kept) selected = id;
                } else if (auto other = Batch::load(e.folder)) {
                    // The user may have opened another batch meanwhile; the page then goes into
                    // its own batch's state file and the view stays as it is.
                    store(*other, [&](Batch& b) { core::batch::put_page(b, e.page); });
                }
            } else if constexpr (std::is_same_v<T, E::ScanEnded>) {
                reading.reset();
                if (run) {
                    run->ended = true;
                    // A scan that ended well read every page it began.
                    if (e.end.kind == st::ScanEnd::Kind::Done) run->read = std::max(run->read, run->seen);
                    // Pages can still be on their way when the scanner is done. The run then
                    // stays, and page_arrived drops it with the last of them.
                    if (!scan_under_way()) run.reset();
                }
                const auto text = ending_text(e.end);
                bool shown = false;
                if (batch && e.folder && same_folder(batch->dir, *e.folder)) {
                    shown = true;
                    // Also written for a scan that ended well: the empty text replaces the ending
                    // of an earlier scan into the same batch.
                    store(*batch, [&](Batch& b) { b.ended = text; });
                    // Nothing came of it (no paper, a jam at the first sheet, stopped): nothing to
                    // keep. A scan that ended well may still be carried on by the scanner's button.
                    if (e.end.kind != st::ScanEnd::Kind::Done && batch->pages.empty()) {
                        // With an error code remove_all does not throw; a folder that cannot be
                        // deleted is left behind and the batch still leaves the screen.
                        std::error_code ec;
                        fs::remove_all(batch->dir, ec);
                        batch.reset();
                        selected.reset();
                    }
                    notice = text;
                }
                // A scan started from the status item with the window out of sight would
                // otherwise end without a word.
                if (text && e.end.kind != st::ScanEnd::Kind::Cancelled && env_.shell.hidden &&
                    env_.shell.hidden())
                    show_notification(
                        env_.notify,
                        e.end.kind == st::ScanEnd::Kind::Empty ? "Nothing was scanned" : "The scan stopped",
                        *text);
                if (station) {
                    station->pages.send(st::PagesMessage{st::PagesMessage::Target{std::nullopt, 1}});
                    // A scan run drops the settings sent while it ran: send the profile again.
                    station->set_profile(current_profile());
                }
                if (has_intake(current_profile()) && env_.report_activity)
                    env_.report_activity("idle", kept_pages(batch));
                // A scan with a hole in it is not what was fed: the user decides whether to save it.
                if (e.end.kind == st::ScanEnd::Kind::Done && shown && batch && lost_pages_ == 0 &&
                    !(white_sheet && same_folder(white_sheet->folder, batch->dir)) &&
                    current_profile().auto_send && kept_pages(batch) > 0)
                    arm_auto_save(batch->dir);
            } else if constexpr (std::is_same_v<T, E::Notice>) {
                // A lost page also counts as arrived, otherwise the run would wait for a page that
                // is not coming.
                if (e.lost_page) {
                    if (run) page_arrived(run->folder);
                    page_lost(std::move(e.text));
                } else
                    notice_detail = std::move(e.text);
            } else if constexpr (std::is_same_v<T, E::Calibrated>) {
                // Read before the flag is cleared below, since it decides whether the result also
                // appears as the main notice.
                const bool from_sheet = sheet_calibrating;
                calibrating = false;
                sheet_calibrating = false;
                reading.reset();
                run.reset();
                Note note;
                if (!e.result) {
                    note = {false, e.result.error()};
                } else if (!e.result->back) {
                    note = {
                        true,
                        "Calibrated the front. The back was not read; use Both sides to calibrate it too."};
                } else {
                    // Adds the weak spots of both sides, a missing front counting as 0: 2 in front
                    // and 3 at the back report 5.
                    const uint32_t n = (e.result->front ? e.result->front->weak : 0) + e.result->back->weak;
                    note = {true,
                            n > 0 ? fmt::format("Calibrated both sides. {} narrow spots read darker than the "
                                                "rest and are now evened out.",
                                                n)
                                  : "Calibrated both sides. Every part of the scanner read evenly."};
                }
                calibration_note = note;
                if (from_sheet) notice = note.text;
            } else if constexpr (std::is_same_v<T, E::WhiteSheet>) {
                // While this is set for the shown batch's folder, the end of a scan does not arm
                // the automatic save.
                white_sheet = WhiteSheet{std::move(e.folder), std::move(e.calibration)};
            }
        },
        event.value);
    emit changed();
}

// An unended run without a folder was started by early progress events, so its counts are carried
// over; anything else starts from zero.
void ScanApp::begin_run(const fs::path& folder, uint32_t base) {
    // Rows the scanner sent before the batch was named belong to this scan.
    Run r = run && !run->ended && run->folder.empty() ? *run : Run{};
    r.folder = folder;
    r.base = base;
    run = r;
    // The placeholder was numbered while the base was still 0. With a base of 4 and seen at 1 it
    // moves from page 1 to page 5.
    if (reading && run->seen) reading->page = base + run->seen;
}

void ScanApp::page_arrived(const fs::path& folder) {
    // Pages of another folder do not count towards this run; a run not named yet accepts any.
    if (!run || (!run->folder.empty() && !same_folder(run->folder, folder))) return;
    ++run->stored;
    run->quiet_ticks = 0;
    // The page the placeholder stood for is on the strip now.
    if (reading && reading->page <= run->base + run->stored) reading.reset();
    if (!scan_under_way()) run.reset();
}

void ScanApp::page_lost(std::string text) {
    ++lost_pages_;
    // The first loss shows its own text, later ones the running count followed by the latest text.
    notice_detail = lost_pages_ == 1 ? std::move(text)
                                     : fmt::format("{} pages could not be saved. {}", lost_pages_, text);
}

void ScanApp::arm_auto_save(const fs::path& folder) {
    // Raising the generation cancels any save armed earlier. If it goes from 7 to 8 here and a new
    // scan makes it 9 within the 2.5 seconds, the timer still carries 8 and does nothing.
    const uint64_t generation = ++scan_generation;
    if (!env_.scheduler) return;
    QPointer<ScanApp> self(this);
    env_.scheduler->after(std::chrono::milliseconds(2500), [self, folder, generation] {
        if (self) self->on_auto_save_due(folder, generation);
    });
}

// Everything is checked again because the user may have opened another batch or started a scan
// during the delay.
void ScanApp::on_auto_save_due(const fs::path& folder, uint64_t generation) {
    if (batch && same_folder(batch->dir, folder) && generation == scan_generation &&
        scanner.state.kind != core::scanner::ScannerState::Kind::Scanning)
        save_batch();
}

void ScanApp::trigger(Action action) {
    switch (action) {
        case Action::StartScan:
            return start_scan();
        case Action::SaveBatch:
            return save_batch();
        case Action::TurnLeft:
            // Turns are counted in clockwise quarters, so a left turn is three of them.
            return turn_page(3);
        case Action::TurnRight:
            return turn_page(1);
        case Action::RemovePage:
            return toggle_removed();
        case Action::NextPage:
            return move_selection(1);
        case Action::PrevPage:
            return move_selection(-1);
        case Action::ToggleBefore:
            return toggle_before();
        case Action::Quit:
            if (env_.shell.quit) env_.shell.quit();
            return;
        case Action::CheckUpdates:
            return check_for_updates(true);
    }
}

void ScanApp::start_scan() {
    // Sends the request and returns; batch, pages and ending come back later as station events.
    if (station) station->commands.send(st::ScannerCommand{st::ScannerCommand::Scan{}});
    emit changed();
}

void ScanApp::reveal(const fs::path& file) {
    spawn<std::optional<std::string>>(
        [opener = env_.opener, file] { return opener->reveal(file); },
        [folder = batch ? batch->dir : fs::path()](ScanApp& app, std::optional<std::string> why) {
            // said only over the batch it is about (or over none, when it was about none)
            const bool same =
                app.batch ? !folder.empty() && same_folder(app.batch->dir, folder) : folder.empty();
            if (!why || !same) return;
            app.notice_detail = std::move(*why);
            emit app.changed();
        });
}

void ScanApp::move_selection(int32_t step) {
    if (!batch || batch->pages.empty()) return;
    int64_t at = 0;
    for (size_t i = 0; i < batch->pages.size(); ++i)
        if (selected && batch->pages[i].id == *selected) at = int64_t(i);
    // Stops at both ends instead of wrapping: on the last of 5 pages, index 4 plus 1 stays 4.
    // Without a matching selection the step counts from index 0.
    at = std::clamp<int64_t>(at + step, 0, int64_t(batch->pages.size()) - 1);
    selected = batch->pages[size_t(at)].id;
    show_before = false;
    emit changed();
}

void ScanApp::toggle_before() {
    show_before = !show_before;
    emit changed();
}

void ScanApp::toggle_history() {
    screen = screen == Screen::History ? Screen::Scan : Screen::History;
    history = Batch::recent(core::config::base());
    emit changed();
}

void ScanApp::select_page(uint32_t id) {
    selected = id;
    show_before = false;
    emit changed();
}

void ScanApp::apply_edit(settings::Edited edited) {
    // Replaced first, because current_profile and read_app_names below both read config.
    config = std::move(edited.config);
    if (station) station->set_profile(current_profile());
    read_app_names();
    if (edited.save_error) notice_detail = fmt::format("Could not save the settings: {}", *edited.save_error);
    emit changed();
}

void ScanApp::rebuild_status_item() {
    tray = env_.make_status_item ? env_.make_status_item(*this) : nullptr;
}

void ScanApp::read_app_names() {
    auto apps = app_names_.to_read(config);
    // spawn uses the executor without a test, so its absence has to be caught here.
    if (apps.empty() || !env_.executor) return;
    using Named = std::vector<std::pair<fs::path, std::string>>;
    spawn<Named>(
        [apps = std::move(apps)] {
            Named named;
            // An application whose name cannot be read is still reported, with an empty text.
            for (const auto& app : apps)
                named.emplace_back(app, platform::app_display_name(app).value_or(""));
            return named;
        },
        [](ScanApp& app, Named named) {
            for (auto& [path, name] : named) app.app_names_.learn(path, std::move(name));
            emit app.changed();
        });
}

void ScanApp::close_requested() {
    // The status item alone decides the branch: when there is one but no hide callback, the window
    // is not minimised instead.
    if (tray) {
        if (env_.shell.hide) env_.shell.hide();
    } else if (env_.shell.minimise) {
        env_.shell.minimise();
    }
}

}  // namespace vyr_scan
