#pragma once
// The Qt Quick main window behind the window seam.
#include <memory>

#include "main/window.hpp"

class QQuickWindow;

namespace vyr_scan {

// The QML window with its model and image provider; none when the QML fails to load.
std::unique_ptr<MainWindow> open_quick_window(ScanApp& app, const WindowOptions& options);

// The QML window of one opened by open_quick_window, for tests and screenshots.
QQuickWindow* quick_window(MainWindow& window);

}  // namespace vyr_scan
