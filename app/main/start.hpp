#pragma once
// Start-up of the desktop application: the window's place, the single instance, the system's
// seams, the window with its shortcuts, and the run loop.
#include <array>
#include <optional>
#include <vector>

#include <QRectF>

#include "main/app/app_env.hpp"
#include "main/window.hpp"
#include "vyr_scan_core/station/station.hpp"

class QThreadPool;

namespace vyr_scan {

// The saved frame when it is at least 860 × 560 (each size tested on its own) and lies on a
// screen; else 1180 × 780 centred on the primary screen.
QRectF window_bounds(const std::optional<std::array<float, 4>>& saved, const std::vector<QRectF>& screens,
                     const QRectF& primary);

// QTimer on the main thread.
class QtScheduler final : public Scheduler {
  public:
    void after(std::chrono::milliseconds delay, std::function<void()> fn) override;
};

// A pool of its own (the global one has two threads on two cores); continuations are queued to
// the main thread.
class PoolExecutor final : public Executor {
  public:
    PoolExecutor();
    ~PoolExecutor() override;
    void run(Job job) override;

  private:
    std::unique_ptr<QThreadPool> pool_;
};

// The running application's seams (shell calls go to `window` once it exists).
AppEnv system_env(vyr_scan_core::station::ScannerSetup setup, std::shared_ptr<MainWindow*> window,
                  std::function<void()> before_quit);

// With no mode: the application object, the single-instance check, the entity and its window,
// then the run loop. When no platform can start, or the window cannot be opened, the process
// ends with "failed to open window" and status 1, as Quit ends it. `setup` was computed (and SANE_CONFIG_DIR
// set) before any thread started.
int start_app(int argc, char** argv, vyr_scan_core::station::ScannerSetup setup,
              WindowOpener open_window = open_bare_window);

}  // namespace vyr_scan
