#pragma once
// The application entity: the state behind the main window, the owner of the scan station and
// the receiver of every user action. Qt Core only; the views read it and call its methods, and
// `changed()` asks them to draw again. Main thread only.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "main/app/actions.hpp"
#include "main/app/app_env.hpp"
#include "main/app/job.hpp"
#include "main/app/texts.hpp"
#include "settings/edit.hpp"
#include "settings/page.hpp"
#include "vyr_scan_core/records/batch.hpp"
#include "vyr_scan_core/records/batch_lock.hpp"
#include "vyr_scan_core/records/calibration.hpp"
#include "vyr_scan_core/records/config.hpp"
#include "vyr_scan_core/station/station.hpp"

namespace vyr_scan {

// The window colours, in slot order.
enum class Role : uint8_t {
    background,
    panel,
    surface,
    border,
    text,
    muted,
    accent,
    accent_soft,
    ok,
    warn,
    danger,
    backdrop
};
using Palette = std::array<uint32_t, 12>;
Palette light_palette();
Palette dark_palette();

// The batch's text for how a scan ended: none for Done.
std::optional<std::string> ending_text(const vyr_scan_core::station::ScanEnd& end);

inline constexpr std::string_view kNoPaperText =
    "No paper in the feeder. Load the pages face down, top first, and press the button again.";

class ScanApp : public QObject {
    Q_OBJECT

  public:
    struct WhiteSheet {
        std::filesystem::path folder;
        vyr_scan_core::calibration::Calibration calibration;
    };
    struct Note {
        bool ok = false;
        std::string text;
        bool operator==(const Note&) const = default;
    };
    struct Reading {
        uint32_t page = 0;
        float fraction = 0;
        vyr_scan_core::batch::Side side = vyr_scan_core::batch::Side::Front;
        bool operator==(const Reading&) const = default;
    };
    // The pages of the scan under way, counted within it: the scanner's and the pages thread's
    // events come on two roads, so the scanner can be done while pages are still cleaned up.
    struct Run {
        std::filesystem::path folder;  // empty until the batch is named
        uint32_t base = 0;             // pages the batch had before this scan
        uint32_t seen = 0;             // the last page the scanner began
        uint32_t read = 0;             // pages read whole, handed to the pages thread
        uint32_t stored = 0;           // pages stored, or lost with a notice
        bool ended = false;            // the station said the scan ended
        uint32_t quiet_ticks = 0;      // ticks since its last event, once ended
        bool operator==(const Run&) const = default;
    };
    // An ended scan whose last pages say nothing for 30 s is over.
    static constexpr uint32_t kQuietTicks = 150;

    // Builds the entity in the order the application needs: look, settings, old batches pruned,
    // the station, its event drain, the tick, the status item, the history.
    explicit ScanApp(AppEnv env, QObject* parent = nullptr);
    ~ScanApp() override;

    // ---- fields (read by the views; changed only on the main thread)
    std::optional<vyr_scan_core::station::Station> station;
    std::optional<settings::SettingsPage> settings_page;
    vyr_scan_core::config::Config config;
    std::vector<vyr_scan_core::batch::Batch> history;
    vyr_scan_core::scanner::ScannerStatus scanner;
    std::optional<vyr_scan_core::batch::Batch> batch;
    std::optional<std::string> notice;
    std::optional<std::string> notice_detail;
    std::shared_ptr<tray::Tray> tray;
    std::optional<std::filesystem::path> queued_save;
    std::optional<WhiteSheet> white_sheet;
    std::optional<std::string> dismissed_version;
    std::optional<Note> calibration_note;
    JobState job;
    UpdateState update;
    std::optional<uint32_t> selected;
    std::optional<uint32_t> page_busy;
    std::shared_ptr<const vyr_scan_core::export_::OcrFn> ocr;
    uint64_t scan_generation = 0;
    Palette palette{};
    bool dark = false;
    // The page the scanner reads now (the batch's number), none between pages and after the last.
    std::optional<Reading> reading;
    std::optional<Run> run;
    bool show_before = false;
    bool scanner_app_running = false;
    bool calibrating = false;
    bool sheet_calibrating = false;
    Screen screen = Screen::Scan;

    // ---- methods
    // The profile `current` names, else the first.
    const vyr_scan_core::profile::Profile& current_profile() const;
    const std::filesystem::path& data() const { return data_; }
    // An application's name for the views: its desktop entry's once a job has read it.
    std::string app_name(const std::filesystem::path& app) const { return app_names_.of(app); }

    // Applies one station event.
    void on_station_event(vyr_scan_core::station::StationEvent event);
    // Takes every waiting station event; the wake hook posts it.
    void drain_events();

    // What a key or menu item does.
    void trigger(Action action);
    void start_scan();
    // Shows the file in the file manager from a job; a failure becomes a notice.
    void reveal(const std::filesystem::path& file);
    void move_selection(int32_t step);
    void toggle_before();
    // The history screen with the list read again, or back to the scan screen.
    void toggle_history();
    // Shows page `id` of the shown batch, cleaned.
    void select_page(uint32_t id);
    // Saving (saving.cpp), page work (pages.cpp), the update check (update_offer.cpp), the tick (tick.cpp).
    void save_batch();
    void on_auto_save_due(const std::filesystem::path& folder, uint64_t generation);
    void turn_page(uint32_t quarter_turns);
    void toggle_removed();
    virtual void check_for_updates(bool manual);
    void tick();

    // Takes the settings an edit returned, hands the current profile to the station again and
    // shows a failed save.
    void apply_edit(settings::Edited edited);
    // The status item again (after the profiles changed); none in snapshot mode.
    void rebuild_status_item();
    // The window's close button: hide when a status item exists, else minimise.
    void close_requested();
    const Shell& shell() const { return env_.shell; }

    // ---- progress, for every view alike: a scan is under way from its first event until the
    // scanner is done and each page it read is stored; `finishing` counts the pages read and not
    // stored yet.
    bool scan_under_way() const;
    uint32_t finishing() const;

    // ---- the one busy test: a page is read, a calibration pending, a save running or queued, or
    // the scanner scanning. Scan and the update's install wait while it holds.
    bool busy() const;

    // ---- status item
    // The text colour of the look that follows the system (VYR_SCAN_LOOK is the window's only).
    uint32_t panel_text_colour() const;
    // That colour where the desktop states its scheme; else the light look's text ringed in its
    // surface colour, which shows on a panel of either look.
    tray::IconColours panel_icon_colours() const;

    // ---- update offer
    void on_update_checked(CheckResult result, bool visible);
    void dismiss_update();
    void install_update();
    void on_update_installed(InstallResult result, const std::string& page);

    // Runs `job` on the executor; `then` gets its result on the main thread, unless the entity is gone.
    template <class R, class Job, class Then>
    void spawn(Job job, Then then) {
        QPointer<ScanApp> self(this);
        env_.executor->run([job = std::move(job), then = std::move(then), self]() -> std::function<void()> {
            auto result = std::make_shared<R>(job());
            return [self, then, result] {
                if (self) then(*self, std::move(*result));
            };
        });
    }

    // ---- the settings page (app/settings/): opening and closing it, its profiles, the profile
    // edits, the choosers, the intake connection and the calibration.
    const AppEnv& env() const { return env_; }
    // The profile the page edits; the active one while the page is closed or names none.
    vyr_scan_core::profile::Profile edited_profile() const;
    void open_settings();
    void edit_profile(std::string id);
    void add_profile();
    void delete_profile();
    void on_keep_click(uint32_t days);
    void on_done_click();
    void choose_sides(settings::Setter<settings::Sides> setter, settings::Sides value);
    void choose_color(settings::Setter<settings::ColorMode> setter, settings::ColorMode value);
    void choose_level(settings::Setter<uint8_t> setter, uint8_t value);
    void choose_dpi(settings::Setter<uint32_t> setter, uint32_t value);
    void set_profile_flag(settings::Setter<bool> setter, bool value);
    void rename_profile(std::string_view text);
    void set_name_pattern(std::string text);
    void choose_devonthink_group(std::string group);
    void use_global_inbox();
    void toggle_open_destination(bool on);
    void toggle_devonthink(bool on);
    void toggle_intake(bool on);
    // The fields' edits by the user (not the texts edit_profile sets).
    void on_name_input(std::string text);
    void on_pattern_input(std::string text);
    void on_address_input(std::string text);
    void on_source_input(std::string text);
    void on_key_input(std::string text);
    // Lists the applications into `app_choices`; a pick stores its entry, a cancel clears the list.
    void choose_open_app();
    void pick_open_app(size_t row);
    void cancel_open_app();
    void on_open_app_chosen(std::filesystem::path app);
    void on_folder_chosen(std::filesystem::path folder);
    void load_devonthink_groups();
    void connect_intake();
    void disconnect_intake();
    void start_calibration();
    void forget_calibration();

  signals:
    void changed();

  private:
    void choose_look();
    // Reads the names of the settings' applications not read yet, off the main thread.
    void read_app_names();
    void arm_auto_save(const std::filesystem::path& folder);
    // The state file changed by `change` through store_batch; a failure is ignored.
    void store(vyr_scan_core::batch::Batch& b,
               const std::function<void(vyr_scan_core::batch::Batch&)>& change);
    // The icon again in the panel's text colour, after the system's look changed.
    void recolour_status_item();
    // Once an update is installed: the restart, as soon as nothing would be cut short.
    void restart_when_idle();
    std::optional<std::filesystem::path> restart_bundle_;

    AppEnv env_;
    std::filesystem::path data_;
    AppNames app_names_;
    std::optional<bool> forced_dark_;
    std::shared_ptr<std::atomic<bool>> drain_posted_ = std::make_shared<std::atomic<bool>>(false);

    // ---- saving, page work, batch and scan commands, the tick
  public:
    using PageResult = tl::expected<vyr_scan_core::batch::PageRec, std::string>;
    using SaveResult = tl::expected<vyr_scan_core::export_::Delivery, std::string>;

    void on_save_progress(const std::string& text);
    // Shows the result of the job, which stored it in the saved batch's own state file.
    void on_batch_saved(const std::filesystem::path& folder, SaveResult result);

    void redo_page();
    // The result of the page job that runs; a page job waiting behind it starts next.
    void on_page_redone(PageResult result);
    void on_page_turned(PageResult result);
    // Puts the record in place of its page in the batch of `folder`: the shown one when it is,
    // else the one stored there.
    void replace_page(const std::filesystem::path& folder, vyr_scan_core::batch::PageRec page);

    void open_batch(vyr_scan_core::batch::Batch b);
    void scan_more();
    void use_white_sheet();
    void skip_white_sheet();
    void select_profile(const std::string& id);
    void set_profile_choice(bool on);
    void clear_notices();

    void on_tick(uint32_t n);
    // The tick's first duty: acts on the menu's clicks, then brings the menu up to date.
    virtual void poll_status_item();
    void on_resend_done(std::size_t count);

  private:
    struct PageJob {
        std::filesystem::path folder;
        uint32_t id = 0;
        std::optional<vyr_scan_core::profile::Profile> redo;  // none: a turn
        uint32_t quarter_turns = 0;
        bool removed_at_start = false;
    };
    void ask_page_job(PageJob job);
    void start_page_job();
    void page_job_done(PageResult result, bool redo);
    // The page as it now stands in the batch of `folder`; none when it is not there.
    std::optional<vyr_scan_core::batch::PageRec> page_now(const std::filesystem::path& folder,
                                                          uint32_t id) const;

    // A scan's run begins with its batch (`base` pages in it already); a page of it arrived.
    void begin_run(const std::filesystem::path& folder, uint32_t base);
    void page_arrived(const std::filesystem::path& folder);
    // A page of the running scan could not be stored: says how many so far.
    void page_lost(std::string text);

    bool save_running_ = false;
    uint32_t lost_pages_ = 0;  // pages of the latest scan that could not be stored
    std::deque<PageJob> page_jobs_;
    std::optional<PageJob> page_job_;
};

}  // namespace vyr_scan
