#pragma once
// The main window behind a seam: the Qt Quick window plugs in here; until then a bare window with
// the main window's options stands in and draws the entity's state in plain words.
#include <functional>
#include <memory>

#include <QRectF>
#include <QSize>
#include <QString>

class QWindow;

namespace vyr_scan {

class ScanApp;

struct WindowOptions {
    QString title = QStringLiteral("Vyr Scan");
    QSize minimum{860, 560};
    QRectF bounds;
};

class MainWindow {
  public:
    virtual ~MainWindow() = default;
    virtual QWindow& window() = 0;
};

// Opens the window for the entity; none when it cannot be opened.
using WindowOpener = std::function<std::unique_ptr<MainWindow>(ScanApp&, const WindowOptions&)>;

std::unique_ptr<MainWindow> open_bare_window(ScanApp& app, const WindowOptions& options);

}  // namespace vyr_scan
