// Start-up: the window's place, the key table on a real window, and the single instance.
#include "main/start.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>
#include <QDir>
#include <QKeyEvent>
#include <QTest>
#include <QWindow>

#include "main/app/app.hpp"
#include "platform/instance.hpp"
#include "platform/runner.hpp"
#include "testing/app_fakes.hpp"
#include "vyr_testing/testing.hpp"

namespace vyr_scan {
namespace {

namespace st = vyr_scan_core::station;
using Frame = std::optional<std::array<float, 4>>;

TEST(WindowBounds, ASavedFrameIsKeptOnlyWhenBigEnoughAndOnAScreen) {
    const QRectF primary(0, 0, 1920, 1080);
    const std::vector<QRectF> screens{primary, QRectF(1920, 0, 1280, 1024)};
    const QRectF centred(370, 150, 1180, 780);
    const float big = std::numeric_limits<float>::max();
    struct Row {
        const char* what;
        Frame saved;
        QRectF bounds;
    };
    for (const Row& r : {
             Row{"none", std::nullopt, centred},
             Row{"kept", std::array<float, 4>{100, 50, 900, 600}, QRectF(100, 50, 900, 600)},
             Row{"smallest kept", std::array<float, 4>{0, 0, 860, 560}, QRectF(0, 0, 860, 560)},
             Row{"on the second screen", std::array<float, 4>{2000, 100, 900, 600},
                 QRectF(2000, 100, 900, 600)},
             // Each size on its own: wide enough but too low, and the other way round.
             Row{"too low", std::array<float, 4>{100, 50, 2000, 559}, centred},
             Row{"too narrow", std::array<float, 4>{100, 50, 859, 2000}, centred},
             Row{"left of every screen", std::array<float, 4>{-5000, 0, 900, 600}, centred},
             Row{"below every screen", std::array<float, 4>{0, 1080, 900, 600}, centred},
             Row{"in the gap below the second screen", std::array<float, 4>{2000, 1030, 900, 600}, centred},
             // Beyond the int range: compared as floats, never converted.
             Row{"far beyond int", std::array<float, 4>{big, big, 900, 600}, centred},
             Row{"huge size off screen", std::array<float, 4>{3.0e10f, 0, big, big}, centred},
             Row{"not a number", std::array<float, 4>{std::nanf(""), 0, 900, 600}, centred},
         }) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(window_bounds(r.saved, screens, primary), r.bounds);
    }
    // With no screen at all only the centred default remains.
    EXPECT_EQ(window_bounds(std::array<float, 4>{0, 0, 900, 600}, {}, primary), centred);
}

// The key table on the real stand-in window, keys sent as the platform sends them.
class Keys : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        AppEnv e;
        e.scheduler = std::make_shared<fakes::ManualScheduler>();
        e.executor = std::make_shared<fakes::ManualExecutor>();
        e.start_station = raw.starter();
        e.shell.quit = [this] { ++quits; };
        e.setup = {"lib.so", "sane.d", std::nullopt};
        app = std::make_unique<ScanApp>(std::move(e));
        WindowOptions options;
        options.bounds = QRectF(0, 0, 900, 600);
        window = open_bare_window(*app, options);
        install_shortcuts(window->window(), *app);
        window->window().show();
        (void)raw.taken(raw.commands);
    }
    size_t scans() {
        size_t n = 0;
        for (const auto& c : raw.taken(raw.commands))
            n += std::holds_alternative<st::ScannerCommand::Scan>(c.value);
        return n;
    }

    vyr_testing::TempHome data;
    vyr_testing::TempDir home;
    fakes::RawStation raw;
    int quits = 0;
    std::unique_ptr<ScanApp> app;
    std::unique_ptr<MainWindow> window;
};

TEST_F(Keys, CtrlReturnAndCtrlEnterScanAndCtrlQQuits) {
    QWindow& w = window->window();
    QTest::keyClick(&w, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(scans(), 1u);
    QTest::keyClick(&w, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
    EXPECT_EQ(scans(), 1u);
    QTest::keyClick(&w, Qt::Key_Return);  // without Ctrl: nothing
    EXPECT_EQ(scans(), 0u);
    QTest::keyClick(&w, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
    // Quit also acts in another window of the application; scanning does not.
    QWindow other;
    other.show();
    QTest::keyClick(&other, Qt::Key_Q, Qt::ControlModifier);
    QTest::keyClick(&other, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(quits, 2);
    EXPECT_EQ(scans(), 0u);
}

// A focused item that takes the key (a text field takes Space, Backspace and the arrows).
class Field : public QObject {
  public:
    bool event(QEvent* e) override {
        if (e->type() != QEvent::ShortcutOverride) return QObject::event(e);
        const int k = static_cast<QKeyEvent*>(e)->key();
        if (k == Qt::Key_Space || k == Qt::Key_Backspace || k == Qt::Key_Left || k == Qt::Key_Right)
            e->accept();
        return true;
    }
};

class FieldWindow : public QWindow {
  public:
    QObject* focusObject() const override { return focused ? focused : const_cast<FieldWindow*>(this); }
    QObject* focused = nullptr;
};

TEST_F(Keys, AFocusedFieldKeepsTheKeysItTakes) {
    FieldWindow w;
    install_shortcuts(w, *app);
    w.show();
    Field field;
    for (bool in_field : {false, true}) {
        SCOPED_TRACE(in_field);
        w.focused = in_field ? &field : nullptr;
        app->show_before = false;
        QTest::keyClick(&w, Qt::Key_Space);
        EXPECT_EQ(app->show_before, !in_field);
        // Ctrl+Return is not the field's: it scans either way.
        QTest::keyClick(&w, Qt::Key_Return, Qt::ControlModifier);
        EXPECT_EQ(scans(), 1u);
    }
}

TEST(SingleInstance, ASecondClaimAsksTheFirstToShowAndAStaleSocketIsRemoved) {
    vyr_testing::TempDir data;
    int shown = 0;
    auto first = platform::Instance::claim(data.path(), [&] { ++shown; });
    ASSERT_TRUE(first);
    EXPECT_FALSE(platform::Instance::claim(data.path(), [] {}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (shown == 0 && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(shown, 1);

    // Once the first closed, a socket file nobody listens on is left behind; the next claim
    // removes it and answers itself.
    first->close();
    first.reset();
    const std::string path =
        (QDir::tempPath() + QLatin1Char('/') + platform::Instance::name_for(data.path())).toStdString();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
    ::close(fd);
    int shown_again = 0;
    auto next = platform::Instance::claim(data.path(), [&] { ++shown_again; });
    ASSERT_TRUE(next);
    EXPECT_FALSE(platform::Instance::claim(data.path(), [] {}));
    while (shown_again == 0 && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(shown_again, 1);
}

}  // namespace
// Spelled with a trailing "/" or through a link, one data folder gave two live instances.
TEST(SingleInstance, TheNameIsTheFoldersNotItsSpelling) {
    vyr_testing::TempDir tmp;
    const std::filesystem::path data = tmp.path() / "data";
    std::filesystem::create_directory(data);
    std::filesystem::create_symlink(data, tmp.path() / "link");
    const std::string spellings[] = {data.string() + "/",
                                     data.string() + "/.",
                                     data.string() + "//",
                                     (tmp.path() / "link").string(),
                                     (tmp.path() / "link").string() + "/",
                                     (tmp.path() / "data" / ".." / "data").string()};
    const QString name = platform::Instance::name_for(data);
    for (const auto& spelled : spellings) {
        SCOPED_TRACE(spelled);
        EXPECT_EQ(platform::Instance::name_for(spelled), name);
    }
    // A folder not made yet is named alike with and without its "/".
    EXPECT_EQ(platform::Instance::name_for(tmp.path() / "later"),
              platform::Instance::name_for((tmp.path() / "later").string() + "/"));
    EXPECT_NE(platform::Instance::name_for(tmp.path() / "later"), name);

    auto first = platform::Instance::claim(data, [] {});
    ASSERT_TRUE(first);
    EXPECT_FALSE(platform::Instance::claim(tmp.path() / "link", [] {}));
    first->close();
}

// Qt picks the platform from QT_QPA_PLATFORM, which may be a list: "failed to open window" only
// when none of it could start ("wayland;offscreen" without Wayland was refused, though Qt would
// have started offscreen). A program that got its platform finds the test's own instance on its
// data folder, asks it to show and ends.
TEST(StartUp, QtDecidesWhichPlatformStarts) {
    vyr_testing::TempDir tmp;
    const std::filesystem::path data = tmp.path() / "data";
    std::filesystem::create_directory(data);
    auto first = platform::Instance::claim(data, [] {});
    ASSERT_TRUE(first);
    struct Row {
        const char* platform;  // nullptr: unset
        const char* display;   // DISPLAY, nullptr: unset (":4242" has no server)
        bool starts;
    };
    const Row rows[] = {
        {"wayland;offscreen", nullptr, true},
        {"offscreen", nullptr, true},
        {"nosuch;offscreen", nullptr, true},
        {"wayland;xcb", nullptr, false},
        {"xcb", ":4242", false},
        {"nosuch", nullptr, false},
        {nullptr, nullptr, false},
        {"wayland;xcb", ":4242", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << (row.platform ? row.platform : "(unset)")
                                        << " DISPLAY=" << (row.display ? row.display : "(unset)"));
        std::vector<std::string> args = {"-u",
                                         "WAYLAND_DISPLAY",
                                         "-u",
                                         "XDG_SESSION_TYPE",
                                         "-u",
                                         "QT_QPA_PLATFORM",
                                         "-u",
                                         "DISPLAY",
                                         "VYR_SCAN_HOME=" + data.string(),
                                         "HOME=" + (tmp.path() / "home").string()};
        if (row.platform) args.push_back(std::string("QT_QPA_PLATFORM=") + row.platform);
        if (row.display) args.push_back(std::string("DISPLAY=") + row.display);
        args.push_back(VYR_SCAN_PROGRAM);
        auto ran = platform::run("/usr/bin/env", args);
        ASSERT_TRUE(ran) << ran.error().text();
        EXPECT_EQ(ran->status.signal, 0) << ran->err;
        EXPECT_EQ(ran->status.code, row.starts ? 0 : 1) << ran->err;
        const auto said = ran->err.find("failed to open window\n");
        EXPECT_EQ(said != std::string::npos, !row.starts) << ran->err;
    }
    first->close();
}

}  // namespace vyr_scan
