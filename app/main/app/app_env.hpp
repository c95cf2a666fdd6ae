#pragma once
// What the application entity stands on, in one struct: tests replace each part, so nothing in
// the entity waits on a real timer, thread, scanner or desktop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "main/app/update_offer.hpp"
#include "platform/devonthink.hpp"
#include "platform/keystore.hpp"
#include "platform/opener.hpp"
#include "platform/vendor_apps.hpp"
#include "vyr_scan_core/documents/export.hpp"
#include "vyr_scan_core/records/batch.hpp"
#include "vyr_scan_core/records/profile.hpp"
#include "vyr_scan_core/station/station.hpp"

namespace vyr_scan {

class ScanApp;
namespace tray {
struct Tray;
struct IconColours;
}  // namespace tray

// Runs `fn` on the main thread once `delay` has passed.
class Scheduler {
  public:
    virtual ~Scheduler() = default;
    virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

// Runs a job away from the main thread; the continuation it returns runs on the main thread.
// The continuation is made by ScanApp::spawn and does nothing once the entity is gone.
class Executor {
  public:
    using Job = std::function<std::function<void()>()>;
    virtual ~Executor() = default;
    virtual void run(Job job) = 0;
};

// The system's look: dark or not, and a call at every change.
class Appearance {
  public:
    virtual ~Appearance() = default;
    virtual bool dark() const = 0;
    // Whether the desktop named its scheme, dark or light; with no word from it, dark() is false.
    virtual bool stated() const { return true; }
    virtual void watch(std::function<void(bool dark)> changed) = 0;
};

// What the application does to itself on the desktop.
struct Shell {
    std::function<void()> activate;  // show the window and bring it to the front
    std::function<void()> hide;
    std::function<void()> minimise;
    std::function<void()> quit;  // ends the process at once
    // Stops answering later launches, so that a relaunched copy becomes the instance.
    std::function<void()> close_instance;
    // Whether the window is out of sight (hidden or minimised); none: never.
    std::function<bool()> hidden;
};

using StationStarter = std::function<vyr_scan_core::station::Station(
    vyr_scan_core::station::ScannerSetup, std::filesystem::path data, vyr_scan_core::profile::Profile,
    vyr_scan_core::batch::UprightFn)>;

// Posts one desktop notification (headline, detail); failures are the notifier's to ignore.
using Notifier = std::function<void(const std::string& headline, const std::string& detail)>;

// Builds the status item for the entity, or none (no tray host, snapshot mode).
using StatusItemFactory = std::function<std::shared_ptr<tray::Tray>(ScanApp&)>;

struct AppEnv {
    std::shared_ptr<Scheduler> scheduler;
    std::shared_ptr<Executor> executor;
    StationStarter start_station;
    Shell shell;
    std::shared_ptr<Appearance> appearance;  // none: always light
    Notifier notify;
    StatusItemFactory make_status_item;
    std::function<int64_t()> now;  // unix seconds
    // The driver's paths and log, computed by main before any thread started.
    vyr_scan_core::station::ScannerSetup setup;
    vyr_scan_core::batch::UprightFn upright;
    vyr_scan_core::export_::OcrFn ocr;
    // Reports the station's activity to the intake service (state, pages).
    std::function<void(std::string_view state, uint64_t pages)> report_activity;
    // Saving and the tick: the deliveries the core does not write (none: deliver_hook), the
    // intake resend (none: resend_job), and the vendor applications' check.
    vyr_scan_core::export_::DeliverFn deliver;
    std::function<std::size_t(const std::filesystem::path& data)> resend;
    std::shared_ptr<VendorApps> vendor_apps = system_vendor_apps();
    // Opening saved scans and release pages, showing files in the file manager.
    std::shared_ptr<platform::Opener> opener = platform::system_opener();
    // The self-updater and what the update offer needs around it.
    UpdateHooks update;

    // The settings page's outside parts.
    platform::KeyStore* keys = nullptr;  // none: the system's key store
    platform::KeyStore::Limit key_read_limit = platform::KeyStore::kReadLimit;
    platform::KeyStore::Limit key_write_limit = platform::KeyStore::kWriteLimit;
    std::filesystem::path applications = "/Applications";  // where DEVONthink is looked for
    // Lists DEVONthink's groups.
    std::shared_ptr<DevonthinkScripts> devonthink = system_devonthink();
    // Drops a scanner's stored calibration; none: calibration::forget.
    std::function<vyr_scan_core::IoResult<void>(std::string_view serial)> forget_calibration;
};

// Wraps a factory so that it makes no status item in snapshot mode (platform::snapshot_mode()).
StatusItemFactory unless_snapshot(StatusItemFactory factory, bool snapshot);

}  // namespace vyr_scan
