// Ctrl+Q while a save runs, in a process of its own: the process ends at once with status 0,
// its output flushed and its single-instance socket gone, without waiting on the job or running
// destructors under the station's threads.
#include <iostream>
#include <semaphore>

#include <gtest/gtest.h>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QWindow>

#include "main/app/app.hpp"
#include "main/setup.hpp"
#include "main/start.hpp"
#include "platform/instance.hpp"
#include "testing/app_fakes.hpp"
#include "vyr_sane_sim/sim.hpp"
#include "vyr_testing/small_pages.hpp"
#include "vyr_testing/testing.hpp"

namespace vyr_scan {
namespace {

namespace fs = std::filesystem;
namespace core = vyr_scan_core;
using core::batch::Batch;

constexpr const char* kChildVariable = "VYR_TEST_QUIT_CHILD";

QString socket_path(const fs::path& data) {
    return QDir::tempPath() + QLatin1Char('/') + platform::Instance::name_for(data);
}

// Printed only by exit(): _exit runs no destructor, static or not.
struct Tripwire {
    ~Tripwire() { std::cout << "destructors ran\n" << std::flush; }
};

// The child: the application as start_app builds it (the system's seams, the single instance, the
// real station on the simulated scanner, the window with its keys), one sheet scanned, a save
// held inside its recognition, then Ctrl+Q. Everything it prints waits in stdout's buffer.
void run_child() {
    static Tripwire tripwire;
    const fs::path home = std::getenv("HOME");
    const fs::path data = core::config::base();
    auto config = core::config::Config::load();
    for (auto& p : config.profiles) {
        p.dpi = 75;
        p.auto_send = false;
        p.ocr = true;
    }
    ASSERT_TRUE(config.save());
    const fs::path conf = home / "sane.d";
    vyr_testing::write_text(conf / "sim.conf", "device ScanSnap iX1600:SIM0001\n");
    core::station::ScannerSetup setup{vyr_sane_sim::library(), conf,
                                      scanner_log(std::nullopt, home.string())};
    ASSERT_TRUE(core::station::use_driver_config(setup));

    auto window = std::make_shared<MainWindow*>(nullptr);
    auto instance = platform::Instance::claim(data, [] {});
    ASSERT_TRUE(instance);
    platform::Instance* guard = instance.get();
    AppEnv env = system_env(setup, window, [guard] { guard->close(); });
    env.make_status_item = nullptr;
    env.notify = nullptr;
    // The save's recognition never returns: the pool's thread stays busy until the process ends.
    auto in_job = std::make_shared<std::binary_semaphore>(0);
    env.ocr = [in_job](const vyr_paper::Image&, uint32_t) {
        in_job->release();
        std::binary_semaphore never(0);
        never.acquire();
        return std::vector<core::pdf::Word>{};
    };
    auto app = std::make_unique<ScanApp>(std::move(env));
    WindowOptions options;
    options.bounds = QRectF(0, 0, 900, 600);
    auto main_window = open_bare_window(*app, options);
    *window = main_window.get();
    install_shortcuts(main_window->window(), *app);
    main_window->window().show();

    using Kind = core::scanner::ScannerState::Kind;
    ASSERT_TRUE(fakes::run_until([&] { return app->scanner.state.kind == Kind::Ready; }));
    auto page = [&](const std::string& name, vyr_testing::Content c, uint32_t seed) {
        return vyr_testing::write_page(home / (name + ".pnm"), vyr_testing::small_page(c, seed));
    };
    auto sim = vyr_sane_sim::Control::attach();
    ASSERT_TRUE(sim) << sim.error();
    ASSERT_TRUE(sim->command("sheet front=" + page("front", vyr_testing::Content::Text, 1) +
                             " back=" + page("back", vyr_testing::Content::Blank, 2)));
    QTest::keyClick(&main_window->window(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(fakes::run_until([&] {
        return app->batch && app->batch->pages.size() == 2 && app->scanner.state.kind == Kind::Ready &&
               !app->reading;
    }));
    QTest::keyClick(&main_window->window(), Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(in_job->try_acquire_for(std::chrono::seconds(60)));
    ASSERT_TRUE(app->busy());

    std::cout << "listening: " << QFileInfo::exists(socket_path(data)) << "\n";
    std::cout << "Ctrl+Q while the save runs\n";
    QTest::keyClick(&main_window->window(), Qt::Key_Q, Qt::ControlModifier);
    std::cout << "Quit returned\n" << std::flush;
    ::_exit(3);
}

TEST(QuitWhileAJobRuns, TheProcessEndsAtOnceFlushedAndWithoutItsSocket) {
    if (std::getenv(kChildVariable)) return run_child();

    vyr_testing::TempDir data, home;
    QProcess child;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
    environment.insert(QStringLiteral("VYR_SCAN_HOME"), QString::fromStdString(data.path().string()));
    environment.insert(QStringLiteral("HOME"), QString::fromStdString(home.path().string()));
    environment.remove(QStringLiteral("XDG_STATE_HOME"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(environment);
    child.setProgram(QString::fromStdString(fs::read_symlink("/proc/self/exe").string()));
    child.setArguments({QStringLiteral("--gtest_filter=QuitWhileAJobRuns.*")});
    child.start();
    ASSERT_TRUE(child.waitForStarted());
    // The cap is generous: a process that waited for its job would never end.
    const bool ended = child.waitForFinished(180'000);
    if (!ended) {
        child.kill();
        child.waitForFinished();
    }
    const std::string out = child.readAllStandardOutput().toStdString();
    const std::string err = child.readAllStandardError().toStdString();
    ASSERT_TRUE(ended) << out << err;
    ASSERT_EQ(child.exitStatus(), QProcess::NormalExit) << out << err;
    EXPECT_EQ(child.exitCode(), 0) << out << err;

    // What was only buffered came out, and no destructor ran.
    EXPECT_NE(out.find("listening: 1\nCtrl+Q while the save runs\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Quit returned"), std::string::npos) << out;
    EXPECT_EQ(out.find("destructors ran"), std::string::npos) << out;
    EXPECT_FALSE(QFileInfo::exists(socket_path(data.path())));

    // The records written before the quit are whole: the scanned pages and the save's reference.
    const auto batches = Batch::recent(data.path());
    ASSERT_EQ(batches.size(), 1u);
    const auto stored = Batch::load(batches[0].dir);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->pages.size(), 2u);
    EXPECT_TRUE(stored->intake_ref);
    EXPECT_FALSE(stored->pdf);
    const std::string log =
        vyr_testing::read_text(home.path() / ".local" / "state" / "vyr-scan" / "scanner.log");
    EXPECT_NE(log.find("opened "), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(home.path() / "Library"));
}

}  // namespace
}  // namespace vyr_scan
