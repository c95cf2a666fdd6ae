// The main window's cost during a long scan, on the real QML window offscreen:
//
//   window_bench counts     under `valgrind --tool=callgrind --instr-atstart=no`: one callgrind dump
//                           per case, named "progress-10", "progress-500" (20 Progress events, each
//                           with the frame it draws, at 10 and 500 pages in the strip) and
//                           "saved-10", "saved-500" (the window's share of one PageSaved: the
//                           refresh after the entity stored the page, and the frames until its
//                           thumbnail shows); it fails when a Progress made a delegate.
//   window_bench lateness   the worst lateness of a 16 ms timer while Space shows a 300 dpi colour
//                           page as scanned, and the page's decode time; prints their ratio.
//   window_bench drawing    while a save shows its progress (the busy Save button, a progress
//                           text a second), five seconds: the frames drawn and the CPU time of
//                           each of the window's threads; run it under a display (xvfb-run, with
//                           QT_QPA_PLATFORM=xcb) to see the drawing that competes with the save.
//
// bench/window_bench.sh runs the first two and prints the figures.
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "main/app/actions.hpp"
#include "main/window/page_images.hpp"
#include "main/window/scenes.hpp"
#include "main/window/window_model.hpp"
#include "vyr_testing/quick.hpp"

namespace {

namespace core = vyr_scan_core;
namespace fs = std::filesystem;
using vyr_scan::ScanApp;
using vyr_scan::scenes::Scene;
using E = core::station::StationEvent;
using Side = core::batch::Side;

constexpr int kProgressEvents = 20;

// A batch of `pages` pages: ten made by the page pipeline, the rest sharing their previews.
core::batch::Batch long_batch(Scene& scene, uint32_t pages) {
    std::vector<vyr_scan::scenes::SheetPlan> sheets(std::min<uint32_t>(pages, 10));
    for (size_t i = 0; i < sheets.size(); ++i) sheets[i].side = i % 2 ? Side::Back : Side::Front;
    auto b = scene.batch(sheets);
    const size_t made = b.pages.size();
    for (uint32_t id = uint32_t(made) + 1; id <= pages; ++id) {
        auto p = b.pages[(id - 1) % made];
        const fs::path from = p.view(b.dir);
        p.id = id;
        std::error_code ec;
        fs::copy_file(from, p.view(b.dir), fs::copy_options::overwrite_existing, ec);
        b.pages.push_back(std::move(p));
    }
    (void)b.save();
    return b;
}

std::set<QQuickItem*> thumbs(QQuickWindow& w) {
    std::set<QQuickItem*> out;
    vyr_testing::walk(vyr_testing::find(w, "strip"), [&](QQuickItem* i) {
        if (i->objectName().startsWith("thumb-")) out.insert(i);
        return false;
    });
    return out;
}

// A scene scanning page `pages` + 1, the strip at its end.
void show_scanning(Scene& scene, uint32_t pages) {
    auto& a = scene.app();
    a.batch = long_batch(scene, pages);
    a.selected = a.batch->pages.back().id;
    a.scanner.state.kind = core::scanner::ScannerState::Kind::Scanning;
    a.on_station_event(E{E::Progress{620, 0, pages + 1, false}});
    scene.redraw();
    QMetaObject::invokeMethod(vyr_testing::find(scene.window(), "strip"), "positionViewAtEnd");
    scene.redraw();
}

void progress(Scene& scene, uint32_t pages, uint64_t from) {
    for (int i = 0; i < kProgressEvents; ++i) {
        scene.app().on_station_event(E{E::Progress{620, from + uint64_t(i) * 10, pages + 1, false}});
        vyr_testing::next_frame(scene.window());
    }
}

bool count_progress(uint32_t pages) {
    Scene scene;
    show_scanning(scene, pages);
    progress(scene, pages, 10);  // warm: the texts' glyphs, the bindings
    const auto before = thumbs(scene.window());
    const std::string name = "progress-" + std::to_string(pages);
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_ZERO_STATS;
    progress(scene, pages, 300);
    CALLGRIND_DUMP_STATS_AT(name.c_str());
    CALLGRIND_STOP_INSTRUMENTATION;
    const auto after = thumbs(scene.window());
    size_t made = 0;
    for (auto* t : after) made += before.count(t) == 0;
    std::printf("%s: %d Progress events, %zu delegates made\n", name.c_str(), kProgressEvents, made);
    return made == 0;
}

void count_saved(uint32_t pages) {
    Scene scene;
    show_scanning(scene, pages);
    auto& a = scene.app();
    // The page the station stored: a copy of the last one under the next id.
    auto page = a.batch->pages.back();
    page.id = pages + 1;
    std::error_code ec;
    fs::copy_file(a.batch->pages.back().view(a.batch->dir), page.view(a.batch->dir), ec);
    // The entity's part (its state file) runs without the window; the window's part is measured.
    auto* model =
        qobject_cast<vyr_scan::window::WindowModel*>(scene.window().property("m").value<QObject*>());
    if (!model) {
        std::fprintf(stderr, "no window model\n");
        std::exit(1);
    }
    QObject::disconnect(&a, &ScanApp::changed, model, nullptr);
    a.on_station_event(E{E::PageSaved{a.batch->dir, page}});
    const std::string name = "saved-" + std::to_string(pages);
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_ZERO_STATS;
    model->refresh();
    vyr_testing::next_frame(scene.window());
    vyr_testing::images_settled(scene.window());
    vyr_testing::next_frame(scene.window());
    CALLGRIND_DUMP_STATS_AT(name.c_str());
    CALLGRIND_STOP_INSTRUMENTATION;
    std::printf("%s: thumb-%u %s\n", name.c_str(), pages + 1,
                vyr_testing::find(scene.window(), QString("thumb-%1").arg(pages + 1)) ? "shown" : "not made");
}

// Worst lateness of a 16 ms timer around Space, and the decode time of the page it shows.
std::pair<double, double> lateness_once() {
    Scene scene;
    auto& a = scene.app();
    auto b = scene.batch({{Side::Front, false, 300, true}});
    a.batch = b;
    a.selected = b.pages[0].id;
    scene.redraw();
    vyr_scan::install_shortcuts(scene.window(), a);

    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 worst = 0;
    bool measuring = false;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(16);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (measuring && last) worst = std::max(worst, now - last - 16'000'000);
        last = now;
    });
    timer.start();
    vyr_testing::wait_for([] { return false; }, std::chrono::milliseconds(200));
    measuring = true;
    QTest::keyClick(&scene.window(), Qt::Key_Space);
    QQuickItem* image = vyr_testing::find(scene.window(), "page-image");
    const bool shown = vyr_testing::wait_for([&] {
        return a.show_before && image && image->property("ready").toBool() &&
               image->property("source").toString().startsWith("image://pam/");
    });
    vyr_testing::next_frame(scene.window());
    vyr_testing::wait_for([] { return false; }, std::chrono::milliseconds(100));
    measuring = false;
    timer.stop();
    if (!shown) {
        std::fprintf(stderr, "the page as scanned never showed\n");
        std::exit(1);
    }

    const QString hex =
        QString::fromLatin1(QByteArray::fromStdString(b.pages[0].raw(b.dir).string()).toHex());
    std::vector<qint64> decodes;
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer t;
        t.start();
        const QImage img = vyr_scan::window::decode_page(hex, QSize(1400, 1400));
        decodes.push_back(t.nsecsElapsed());
        if (img.isNull()) std::exit(1);
    }
    std::sort(decodes.begin(), decodes.end());
    return {double(worst) / 1e6, double(decodes[1]) / 1e6};
}

// CPU seconds of each thread of this process, by its name.
std::map<std::string, double> thread_cpu() {
    std::map<std::string, double> out;
    const double tick = double(::sysconf(_SC_CLK_TCK));
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm"), stat(task.path() / "stat");
        std::string name, line;
        std::getline(comm, name);
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stod(field);
            if (i == 15) stime = std::stod(field);
        }
        out[name] += (utime + stime) / tick;
    }
    return out;
}

int drawing() {
    Scene scene;
    auto& a = scene.app();
    auto b = scene.batch({{Side::Front}, {Side::Back}, {Side::Front}});
    a.batch = b;
    a.selected = b.pages[0].id;
    a.job.value = vyr_scan::JobState::Busy{"Making the PDF…"};
    scene.redraw();
    int frames = 0;
    QObject::connect(&scene.window(), &QQuickWindow::frameSwapped, [&] { ++frames; });
    QTimer progress;
    int page = 0;
    QObject::connect(&progress, &QTimer::timeout,
                     [&] { a.on_save_progress("Making page " + std::to_string(++page % 3 + 1) + " of 3…"); });
    progress.start(1000);
    const auto before = thread_cpu();
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    const auto after = thread_cpu();
    std::printf("%s: %.1f frames a second\n", qPrintable(QGuiApplication::platformName()), frames / seconds);
    double total = 0;
    for (const auto& [name, cpu] : after) {
        const auto was = before.find(name);
        const double used = cpu - (was == before.end() ? 0 : was->second);
        total += used;
        if (used > 0.005) std::printf("  %-16s %5.1f %% of a core\n", name.c_str(), 100 * used / seconds);
    }
    std::printf("  all threads      %5.1f %% of a core\n", 100 * total / seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("OMP_THREAD_LIMIT", "1", 0);
    QApplication qapp(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "counts") {
        bool ok = true;
        for (uint32_t pages : {10u, 500u}) ok = count_progress(pages) && ok;
        for (uint32_t pages : {10u, 500u}) count_saved(pages);
        return ok ? 0 : 1;
    }
    if (what == "lateness") {
        double worst_ratio = 0;
        for (int round = 0; round < 3; ++round) {
            const auto [late, decode] = lateness_once();
            std::printf("round %d: worst lateness %.2f ms, decode %.2f ms, ratio %.3f\n", round + 1, late,
                        decode, late / decode);
            worst_ratio = std::max(worst_ratio, late / decode);
        }
        std::printf("worst ratio %.3f\n", worst_ratio);
        return 0;
    }
    if (what == "drawing") return drawing();
    std::fprintf(stderr, "usage: window_bench counts|lateness|drawing\n");
    return 2;
}
