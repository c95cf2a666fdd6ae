#include "main/start.hpp"

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <QApplication>
#include <QMenu>
#include <QScreen>
#include <QThreadPool>
#include <QTimer>
#include <QWindow>
#include <vyr_scan_core/records/cores.hpp>

#include "main/app/app.hpp"
#include "main/delivery/intake_link.hpp"
#include "main/window/qt_arguments.hpp"
#include "platform/appearance.hpp"
#include "platform/instance.hpp"
#include "platform/notifier.hpp"
#include "platform/ocr.hpp"
#include "platform/snapshot.hpp"
#include "tray/tray.hpp"

namespace vyr_scan {

namespace core = vyr_scan_core;

QRectF window_bounds(const std::optional<std::array<float, 4>>& saved, const std::vector<QRectF>& screens,
                     const QRectF& primary) {
    if (saved) {
        // Doubles throughout: a stored value outside the int range must not be converted to int.
        const double x = (*saved)[0], y = (*saved)[1], w = (*saved)[2], h = (*saved)[3];
        const bool wide = w >= 860, tall = h >= 560;
        bool on_screen = false;
        for (const auto& s : screens)
            on_screen = on_screen ||
                        (x < s.x() + s.width() && x + w > s.x() && y < s.y() + s.height() && y + h > s.y());
        if (wide && tall && on_screen) return {x, y, w, h};
    }
    const double w = 1180, h = 780;
    return {primary.x() + (primary.width() - w) / 2, primary.y() + (primary.height() - h) / 2, w, h};
}

void QtScheduler::after(std::chrono::milliseconds delay, std::function<void()> fn) {
    QTimer::singleShot(delay, QCoreApplication::instance(), std::move(fn));
}

PoolExecutor::PoolExecutor() : pool_(std::make_unique<QThreadPool>()) {
    pool_->setMaxThreadCount(int(std::max(4u, vyr_scan_core::cores::usable())));
}

// Jobs are detached: nothing waits for them (a quit ends the process without joining).
PoolExecutor::~PoolExecutor() {
    (void)pool_.release();
}

void PoolExecutor::run(Job job) {
    pool_->start([job = std::move(job)] {
        auto then = job();
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(then), Qt::QueuedConnection);
    });
}

namespace {

// The station's threads keep running: destructors under them, or a wait on the pool, could
// crash or hang. Quit and a failed start end alike.
[[noreturn]] void end_process(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
}

QtMessageHandler qt_handler = nullptr;

// Qt decides which platform of QT_QPA_PLATFORM (which may be a list such as "wayland;xcb")
// can start, and aborts when none can: that is the one fatal message while the application
// object is made.
void on_start_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) {
        std::cerr << message.toStdString() << "\nfailed to open window" << std::endl;
        end_process(1);
    }
    if (qt_handler)
        qt_handler(type, context, message);
    else
        std::cerr << qFormatLogMessage(type, context, message).toStdString() << std::endl;
}

// Shows the window in front, also after something outside Qt unmapped it (a minimise, or a
// desktop without a window manager), which Qt still counts as visible.
void bring_back(QWindow& w) {
    if (w.isVisible() && !w.isExposed()) w.hide();
    w.showNormal();
    w.raise();
    w.requestActivate();
}

}  // namespace

AppEnv system_env(core::station::ScannerSetup setup, std::shared_ptr<MainWindow*> window,
                  std::function<void()> before_quit) {
    AppEnv env;
    env.scheduler = std::make_shared<QtScheduler>();
    env.executor = std::make_shared<PoolExecutor>();
    env.start_station = [](core::station::ScannerSetup s, std::filesystem::path data,
                           core::profile::Profile p, core::batch::UprightFn upright) {
        return core::station::start(std::move(s), std::move(data), std::move(p), std::move(upright));
    };
    auto with_window = [window](auto fn) {
        return [window, fn] {
            if (*window) fn((*window)->window());
        };
    };
    env.shell.activate = with_window(bring_back);
    env.shell.hide = with_window([](QWindow& w) { w.hide(); });
    env.shell.minimise = with_window([](QWindow& w) { w.showMinimized(); });
    env.shell.hidden = [window] {
        if (!*window) return true;
        const QWindow& w = (*window)->window();
        return !w.isVisible() || !w.isExposed() || (w.windowStates() & Qt::WindowMinimized);
    };
    env.shell.quit = [before_quit] {
        if (before_quit) before_quit();
        end_process(0);
    };
    env.appearance = std::make_shared<platform::PortalAppearance>();
    env.shell.close_instance = before_quit;
    env.make_status_item = unless_snapshot(
        [](ScanApp& app) -> std::shared_ptr<tray::Tray> {
            // The profiles as stored, not the entity's copy.
            auto built = tray::build(tray::system_host(), core::config::Config::load().profiles,
                                     app.panel_icon_colours());
            if (!built) return nullptr;
            return std::make_shared<tray::Tray>(std::move(*built));
        },
        platform::snapshot_mode());
    env.notify = platform::desktop_notifier();
    env.now = [] { return core::batch::now_seconds(); };
    env.setup = std::move(setup);
    env.upright = upright_hook;
    env.ocr = ocr_hook;
    env.report_activity = [](std::string_view state, uint64_t pages) { start_activity_report(state, pages); };
    return env;
}

int start_app(int argc, char** argv, core::station::ScannerSetup setup, WindowOpener open_window) {
    qt_handler = qInstallMessageHandler(on_start_message);
    window::QtArguments qt_args(argc, argv, window::dialog_theme());
    QApplication qapp(qt_args.count, qt_args.values.data());
    qapp.setProperty(window::kDesktopDialogs, qt_args.themed);
    qInstallMessageHandler(qt_handler);
    // QApplication took the user's locale for everything; the C libraries below read numbers.
    std::setlocale(LC_NUMERIC, "C");
    QGuiApplication::setDesktopFileName(QStringLiteral("app.vyr.scan"));
    // The title a panel's tray host shows for the status item.
    QCoreApplication::setApplicationName(QStringLiteral("Vyr Scan"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Vyr Scan"));
    // Closing the window hides or minimises it; only Quit ends the run.
    QGuiApplication::setQuitOnLastWindowClosed(false);

    auto window = std::make_shared<MainWindow*>(nullptr);
    auto show = [window] {
        if (!*window) return;
        bring_back((*window)->window());
    };
    auto instance = platform::Instance::claim(core::config::base(), show);
    if (!instance) return 0;
    platform::Instance* guard = instance.get();

    auto app = std::make_unique<ScanApp>(system_env(std::move(setup), window, [guard] { guard->close(); }));

    std::vector<QRectF> screens;
    for (QScreen* s : QGuiApplication::screens()) screens.push_back(QRectF(s->geometry()));
    QScreen* primary = QGuiApplication::primaryScreen();
    WindowOptions options;
    options.bounds = window_bounds(app->config.window, screens,
                                   primary ? QRectF(primary->availableGeometry()) : QRectF(0, 0, 1180, 780));
    auto main_window = open_window(*app, options);
    if (!main_window) {
        std::cerr << "failed to open window" << std::endl;
        instance->close();
        end_process(1);
    }
    *window = main_window.get();
    install_shortcuts(main_window->window(), *app);
    show();
    const int status = qapp.exec();
    instance->close();
    return status;
}

}  // namespace vyr_scan
