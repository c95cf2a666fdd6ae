// The window's states as PNG files for a person to look at: `vyr_window_shots <folder>`. Each
// picture is also probed at a few points (panel, background, banner) and the program fails when
// a probe shows the wrong colour, so a window that draws nothing is caught without a person.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <QApplication>
#include <QImage>

#include "main/window/scenes.hpp"
#include "vyr_testing/quick.hpp"

namespace {

namespace core = vyr_scan_core;
using vyr_scan::Role;
using vyr_scan::ScanApp;
using vyr_scan::scenes::Scene;
using vyr_scan::scenes::SheetSpec;
using Side = core::batch::Side;
using Kind = core::scanner::ScannerState::Kind;

void scanner(ScanApp& a, Kind kind, bool paper = true) {
    a.scanner.model = "ScanSnap iX1600";
    a.scanner.serial = "SIM0001";
    a.scanner.state.kind = kind;
    a.scanner.page_loaded = paper;
}

// Five pages: a front, a blank back left out, a front, a back left out by hand, a front.
void pages(Scene& s) {
    auto& a = s.app();
    auto b = s.batch(
        {{Side::Front}, {Side::Back, true}, {Side::Front, false, 75, true}, {Side::Back}, {Side::Front}});
    b.pages[1].removed = true;
    b.pages[1].blank = true;
    b.pages[3].removed = true;
    a.batch = b;
    a.selected = b.pages[2].id;
    scanner(a, Kind::Ready, false);
}

void saved(Scene& s) {
    pages(s);
    auto& a = s.app();
    a.job.value = vyr_scan::JobState::Saved{a.batch->dir / "2026-12-16 09-05.pdf",
                                            {{true, "Saved to Scans"},
                                             {true, "Opened in Document Viewer"},
                                             {false, "Vyr Intake: no connection"}}};
}

void banners(Scene& s) {
    auto& a = s.app();
    a.notice = "The scanner stopped: paper jam. Clear the feeder and press Scan again.";
    a.white_sheet = ScanApp::WhiteSheet{s.data.path(), {}};
    a.scanner_app_running = true;
    scanner(a, Kind::Ready);
}

void recent(Scene& s) {
    auto& a = s.app();
    for (int i = 0; i < 3; ++i) {
        auto b = s.batch({{Side::Front}, {Side::Front}});
        if (i == 1) {
            b.pdf = b.dir / "saved.pdf";
            (void)b.save();
        }
    }
    a.history = core::batch::Batch::recent(s.data.path());
    a.screen = vyr_scan::Screen::History;
    scanner(a, Kind::Ready, false);
}

vyr_scan_core::update::Release release() {
    vyr_scan_core::update::Release r;
    r.version = "26.1118.0";
    r.page = "https://example.org/vyr-scan/26.1118.0";
    return r;
}

// The update line over the pages: an offer, its download, or a failed install.
std::function<void(Scene&)> update_line(vyr_scan::UpdateState state) {
    return [state](Scene& s) {
        pages(s);
        s.app().update = state;
    };
}

struct Shot {
    std::string name;
    bool dark;
    std::function<void(Scene&)> set;
    std::string probe;  // an item whose inside must show `colour`
    std::string colour;
};

bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) <= 4 && std::abs(a.green() - b.green()) <= 4 &&
           std::abs(a.blue() - b.blue()) <= 4;
}

QColor role(ScanApp& a, Role r) {
    return QColor::fromRgb(QRgb(0xff000000u | a.palette[size_t(r)]));
}

// Probes the picture; prints each wrong colour.
bool probe(Scene& s, const QImage& image, const Shot& shot) {
    auto& w = s.window();
    const qreal dpr = image.devicePixelRatio();
    bool ok = true;
    auto check = [&](const char* what, QQuickItem* item, QPointF at, QColor want) {
        if (!item) {
            std::fprintf(stderr, "%s: no %s\n", shot.name.c_str(), what);
            ok = false;
            return;
        }
        const QPointF p = item->mapToScene(at) * dpr;
        const QColor got = image.pixelColor(p.toPoint());
        if (!near(got, want)) {
            std::fprintf(stderr, "%s: %s at %d,%d is %s, not %s\n", shot.name.c_str(), what, int(p.x()),
                         int(p.y()), qPrintable(got.name()), qPrintable(want.name()));
            ok = false;
        }
    };
    QQuickItem* side = vyr_testing::find(w, "side-panel");
    check("side panel", side, QPointF(4, side ? side->height() - 4 : 0), role(s.app(), Role::panel));
    QQuickItem* column = vyr_testing::find(w, "main-column");
    check("background", column, QPointF(column ? column->width() - 4 : 0, -14),
          role(s.app(), Role::background));
    if (!shot.probe.empty()) {
        QQuickItem* item = vyr_testing::find(w, QString::fromStdString(shot.probe));
        check(shot.probe.c_str(), item, QPointF(4, item ? item->height() / 2 : 0),
              QColor(QString::fromStdString(shot.colour)));
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication qapp(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    const std::string out = argc > 1 ? argv[1] : "target/shots";
    std::filesystem::create_directories(out);

    const std::vector<Shot> shots{
        {"empty", false, [](Scene& s) { scanner(s.app(), Kind::Ready); }, "", ""},
        {"first-page", false,
         [](Scene& s) {
             auto& a = s.app();
             a.batch = s.batch({});
             a.reading = ScanApp::Reading{1, 0.35f, Side::Front};
             scanner(a, Kind::Scanning);
         },
         "", ""},
        {"scanning", false,
         [](Scene& s) {
             auto& a = s.app();
             a.batch = s.batch({{Side::Front}, {Side::Back}});
             a.selected = a.batch->pages[1].id;
             a.reading = ScanApp::Reading{3, 0.6f, Side::Front};
             vyr_scan_core::update::Release release;
             release.version = "26.1118.0";
             a.update = {vyr_scan::UpdateState::Available{release}};
             scanner(a, Kind::Scanning);
         },
         "", ""},
        {"pages", false,
         [](Scene& s) {
             pages(s);
             s.app().page_busy = s.app().selected;
         },
         "", ""},
        {"original", false,
         [](Scene& s) {
             pages(s);
             s.app().show_before = true;
         },
         "", ""},
        {"left-out", false,
         [](Scene& s) {
             pages(s);
             s.app().selected = s.app().batch->pages[3].id;
         },
         "", ""},
        {"saving", false,
         [](Scene& s) {
             pages(s);
             s.app().job.value = vyr_scan::JobState::Busy{"Making the PDF…"};
         },
         "", ""},
        {"saved", false, saved, "", ""},
        {"failed", false,
         [](Scene& s) {
             pages(s);
             s.app().job.value =
                 vyr_scan::JobState::Failed{"Could not write the PDF: No space left on device"};
         },
         "", ""},
        {"banners", false, banners, "banner", "#fff4e0"},
        {"recent", false, recent, "", ""},
        {"recent-empty", false,
         [](Scene& s) {
             s.app().screen = vyr_scan::Screen::History;
             scanner(s.app(), Kind::NotConnected, false);
         },
         "", ""},
        {"update-available", false, update_line({vyr_scan::UpdateState::Available{release()}}), "", ""},
        {"update-downloading", false,
         update_line({vyr_scan::UpdateState::Note{vyr_scan::downloading_text("26.1118.0")}}), "", ""},
        {"update-failed", false,
         update_line({vyr_scan::UpdateState::Failed{
             "could not download the update: the connection was refused", release().page}}),
         "", ""},
        {"dark-update-failed", true,
         update_line(
             {vyr_scan::UpdateState::Failed{std::string(vyr_scan::kNotInstalledText), release().page}}),
         "", ""},
        {"dark-empty", true, [](Scene& s) { scanner(s.app(), Kind::Ready); }, "", ""},
        {"dark-pages", true, pages, "", ""},
        {"dark-saved", true, saved, "", ""},
        {"dark-banners", true, banners, "banner", "#3a2c12"},
        {"dark-recent", true, recent, "", ""},
    };
    int failed = 0;
    for (const auto& shot : shots) {
        Scene scene(shot.dark);
        shot.set(scene);
        QImage image = scene.grab();
        const std::string path = fmt::format("{}/{}.png", out, shot.name);
        if (image.isNull() || !image.save(QString::fromStdString(path))) {
            std::fprintf(stderr, "%s: could not grab or write\n", shot.name.c_str());
            ++failed;
            continue;
        }
        if (!probe(scene, image, shot)) ++failed;
        std::printf("%s\n", path.c_str());
    }
    return failed ? 1 : 0;
}
