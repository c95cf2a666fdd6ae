#include "main/window/open_window.hpp"

#include <iostream>

#include <QtQml/qqmlextensionplugin.h>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>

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

// Whether OpenGL here is drawn by the processor (Mesa's llvmpipe on a display without a graphics
// card, Xvfb, most virtual machines). It then draws the whole window for every frame: a busy mark's
// four steps a second took an eighth of the process's time from the save beside it.
bool gl_drawn_by_processor() {
    QOpenGLContext context;
    if (!context.create()) return false;
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!context.makeCurrent(&surface)) return false;
    const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    const QByteArray renderer = QByteArray(name ? name : "").toLower();
    context.doneCurrent();
    return renderer.contains("llvmpipe") || renderer.contains("softpipe") || renderer.contains("swrast");
}

}  // namespace

std::unique_ptr<MainWindow> open_quick_window(ScanApp& app, const WindowOptions& options) {
    // The window's controls name the Basic style in their imports. The application's style is
    // what Qt's own folder dialog (the fall-back when the desktop has none) is drawn in: Fusion's
    // takes every colour from the window's palette, where Basic's keeps a white path bar and
    // writes a selected row white on pale blue. Qt takes the style only before the first QML is
    // loaded, so only the first window of a process (the tests and shots open many) sets it.
    // Qt Quick's own software renderer, where OpenGL has no card beneath it, repaints only what
    // changed. Set before the first window; a backend named in the environment is left to Qt.
    static const bool chosen = [] {
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
        if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND") && !qEnvironmentVariableIsSet("QSG_RHI_BACKEND") &&
            gl_drawn_by_processor()) {
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
            // Its single-threaded loop left a banner that came with a focus unplaced in a narrow
            // window, drawn over by the screen below it; the threaded one places it.
            if (!qEnvironmentVariableIsSet("QSG_RENDER_LOOP")) qputenv("QSG_RENDER_LOOP", "threaded");
        }
        return true;
    }();
    (void)chosen;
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
