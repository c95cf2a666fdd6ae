#include "main/window/open_window.hpp"

#include <iostream>

#include <QtQml/qqmlextensionplugin.h>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>

#include "main/app/app.hpp"
#include "main/window/page_images.hpp"
#include "main/window/window_model.hpp"

Q_IMPORT_QML_PLUGIN(VyrScan_WindowPlugin)

namespace vyr_scan {

namespace {

class QuickWindow final : public MainWindow {
  public:
    QuickWindow(std::unique_ptr<window::WindowModel> model, std::unique_ptr<QQmlApplicationEngine> engine,
                QQuickWindow* window)
        : model_(std::move(model)), engine_(std::move(engine)), window_(window) {}
    ~QuickWindow() override {
        // The QML reads the model: the engine and its window go first.
        engine_.reset();
        model_.reset();
    }
    QWindow& window() override { return *window_; }
    QQuickWindow* quick() { return window_; }

  private:
    std::unique_ptr<window::WindowModel> model_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    QQuickWindow* window_;
};

}  // namespace

std::unique_ptr<MainWindow> open_quick_window(ScanApp& app, const WindowOptions& options) {
    // The window's controls name the Basic style in their imports. The application's style is
    // what Qt's own folder dialog (the fall-back when the desktop has none) is drawn in: Fusion's
    // takes every colour from the window's palette, where Basic's keeps a white path bar and
    // writes a selected row white on pale blue. Qt takes the style only before the first QML is
    // loaded, so only the first window of a process (the tests and shots open many) sets it.
    static const bool styled = [] {
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
        return true;
    }();
    (void)styled;
    auto model = std::make_unique<window::WindowModel>(app);
    auto engine = std::make_unique<QQmlApplicationEngine>();
    engine->addImageProvider(QStringLiteral("pam"), new window::PageImages);
    engine->setInitialProperties({{QStringLiteral("m"), QVariant::fromValue(model.get())}});
    engine->load(QUrl(QStringLiteral("qrc:/VyrScan/Window/Main.qml")));
    if (engine->rootObjects().isEmpty()) return nullptr;
    auto* window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    if (!window) return nullptr;
    window->setTitle(options.title);
    window->setMinimumSize(options.minimum);
    if (options.bounds.isValid()) window->setGeometry(options.bounds.toRect());
    return std::make_unique<QuickWindow>(std::move(model), std::move(engine), window);
}

QQuickWindow* quick_window(MainWindow& window) {
    auto* quick = dynamic_cast<QuickWindow*>(&window);
    return quick ? quick->quick() : nullptr;
}

}  // namespace vyr_scan
