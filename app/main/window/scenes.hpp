#pragma once
// The window on the entity's test seams, with page files made by the real page pipeline from
// generated sheets: what the window tests, the shots and the benchmark stand on.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QQuickWindow>

#include "main/app/app.hpp"
#include "main/window.hpp"
#include "testing/app_fakes.hpp"
#include "vyr_testing/testing.hpp"

namespace vyr_scan::scenes {

struct SheetPlan {
    vyr_scan_core::batch::Side side = vyr_scan_core::batch::Side::Front;
    bool blank = false;
    uint32_t dpi = 75;
    bool colour = false;
};

class Scene {
  public:
    // An entity on manual seams and its QML window, shown at 1180 × 780, in the look given (none:
    // the appearance seam's); `adjust` changes the seams before the entity is built (the real
    // station, say).
    explicit Scene(std::optional<bool> dark = false, std::function<void(AppEnv&)> adjust = {});
    ~Scene();

    ScanApp& app() { return *app_; }
    // The seams the entity stands on (the test's scheduler, executor, raw station, shell).
    AppEnv env();
    QQuickWindow& window();
    // A new batch in the data folder whose pages went through the page pipeline.
    vyr_scan_core::batch::Batch batch(const std::vector<SheetPlan>& sheets);
    // The entity's `changed()` and the event loop until every image is settled.
    bool redraw();
    // The window's picture once its images are settled.
    QImage grab();

    vyr_testing::TempHome data;
    vyr_testing::TempDir home;
    std::shared_ptr<fakes::ManualScheduler> scheduler = std::make_shared<fakes::ManualScheduler>();
    std::shared_ptr<fakes::ManualExecutor> executor = std::make_shared<fakes::ManualExecutor>();
    std::shared_ptr<fakes::SwitchedAppearance> appearance = std::make_shared<fakes::SwitchedAppearance>();
    fakes::RawStation raw;
    std::vector<std::string> shell_calls;
    // the settings page: a key store in memory, applications looked for in home/Applications
    platform::RecordingKeyStore keys;

  private:
    std::function<void(AppEnv&)> adjust_;
    std::unique_ptr<ScanApp> app_;
    std::unique_ptr<MainWindow> window_;
};

}  // namespace vyr_scan::scenes
