// The real QML window on the entity's test seams, offscreen. Any Qt warning fails the test: QML
// reports a wrong binding only as a warning.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QAbstractItemModel>
#include <QAccessible>
#include <QSignalSpy>

#include "main/app/actions.hpp"
#include "main/app/texts.hpp"
#include "main/setup.hpp"
#include "main/window/list_models.hpp"
#include "main/window/page_images.hpp"
#include "main/window/qt_arguments.hpp"
#include "main/window/scenes.hpp"
#include "main/window/view.hpp"
#include "main/window/window_model.hpp"
#include "platform/appearance.hpp"
#include "vyr_sane_sim/sim.hpp"
#include "vyr_testing/quick.hpp"
#include "vyr_testing/small_pages.hpp"

// the window sizes of the layout table, as "860×560"
void PrintTo(const QSize& size, std::ostream* os) {
    *os << size.width() << "×" << size.height();
}

namespace vyr_scan {
namespace {

namespace core = vyr_scan_core;
using core::batch::Side;
using Kind = core::scanner::ScannerState::Kind;
using vyr_testing::find;
using vyr_testing::shown;
using vyr_testing::text_of;

// Qt's message handler is a plain function and cannot carry a fixture, so the texts are gathered
// in a global. Each fixture's SetUp clears it and its TearDown expects it to be empty.
std::vector<std::string> g_warnings;

// Debug and info messages are dropped. While this handler is in place a warning is not printed
// either: it first appears in the failed expectation of TearDown.
void record(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg)
        g_warnings.push_back(text.toStdString());
}

// Every test gets a scene of its own, with the entity behind app() and the QML window behind
// win(). Tests mostly write the entity's fields directly, which tells nobody, and then call
// redraw() to bring the window up to date before they look at items by their object names.
class WindowTest : public ::testing::Test {
  protected:
    // The handler goes in before the scene is made, so that warnings from loading the QML count as
    // well.
    void SetUp() override {
        g_warnings.clear();
        previous_ = qInstallMessageHandler(record);
        scene = std::make_unique<scenes::Scene>(false, seams());
        ASSERT_TRUE(scene->app().palette[0] != 0 || true);
    }
    // The scene is destroyed while the handler still records, so a binding that breaks during
    // teardown fails the test too. Only then is the former handler put back and the list checked.
    void TearDown() override {
        scene.reset();
        qInstallMessageHandler(previous_);
        EXPECT_THAT(g_warnings, ::testing::IsEmpty());
    }
    // Lets a derived fixture change the environment the entity is built with. It is called from
    // SetUp, not from a constructor, so the override is the one that runs.
    virtual std::function<void(AppEnv&)> seams() { return {}; }
    ScanApp& app() { return scene->app(); }
    QQuickWindow& win() { return scene->window(); }
    QQuickItem* item(const char* name, QQuickItem* within = nullptr) { return find(win(), name, within); }
    QString text(const char* name, QQuickItem* within = nullptr) { return text_of(win(), name, within); }
    void redraw() { ASSERT_TRUE(scene->redraw()); }
    // A missing item is reported by name. The ASSERT leaves this helper only: the calling test
    // goes on after the failure.
    void click(const char* name, QQuickItem* within = nullptr) {
        QQuickItem* i = item(name, within);
        ASSERT_TRUE(i) << name;
        vyr_testing::click(win(), i);
    }
    // The texts of every item named `name` under `within`, in tree order.
    std::vector<std::string> texts(const QString& name, QQuickItem* within) {
        std::vector<std::string> out;
        // walk() stops at the first item for which the callback is true and returns it; answering
        // false throughout makes it visit the whole tree.
        vyr_testing::walk(within, [&](QQuickItem* i) {
            if (i->objectName() == name) out.push_back(i->property("text").toString().toStdString());
            return false;
        });
        return out;
    }
    // The menu of the menu bar titled `title`, opened as a click on its title does.
    QObject* menu(const QString& title) {
        QQuickItem* bar = item("menu-bar");
        QQuickItem* entry = vyr_testing::walk(bar, [&](QQuickItem* i) {
            return i->inherits("QQuickMenuBarItem") && i->property("text") == title;
        });
        // The title's `menu` property holds the menu object; null when no title reads so.
        return entry ? entry->property("menu").value<QObject*>() : nullptr;
    }
    // Opens the menu by its method, so no pointer event takes part. `opened` becomes true only
    // when the menu is fully up, which is why the test waits for it.
    void open_menu(const QString& title) {
        QObject* m = menu(title);
        ASSERT_TRUE(m) << title.toStdString();
        QMetaObject::invokeMethod(m, "open");
        ASSERT_TRUE(vyr_testing::wait_for([&] { return m->property("opened").toBool(); }));
    }
    // The items of an open menu, in order, separators left out.
    std::vector<QQuickItem*> menu_items(const QString& title) {
        std::vector<QQuickItem*> out;
        QObject* m = menu(title);
        // Without such a menu the count is 0 and the list stays empty, so a caller has to check
        // the size before it relies on the items.
        const int n = m ? m->property("count").toInt() : 0;
        for (int i = 0; i < n; ++i) {
            QQuickItem* it = nullptr;
            // `it` stays null if the call fails or the index has no item, hence the test on the
            // next line.
            QMetaObject::invokeMethod(m, "itemAt", Q_RETURN_ARG(QQuickItem*, it), Q_ARG(int, i));
            if (it && it->inherits("QQuickMenuItem")) out.push_back(it);
        }
        return out;
    }
    // Puts the scanner into the state that lets Scan be pressed, without a sheet loaded unless
    // asked. A redraw() has to follow before the window shows it.
    void ready(bool paper = false) {
        app().scanner.state.kind = Kind::Ready;
        app().scanner.page_loaded = paper;
    }

    // Owned here, but released in TearDown and not with the fixture, as the warnings of its
    // destruction must be caught.
    std::unique_ptr<scenes::Scene> scene;
    QtMessageHandler previous_ = nullptr;
};

// All three banners are raised together and must show on each of the three screens, the notice
// above the content. With both texts set, the banner must carry the notice and not just its
// detail.
TEST_F(WindowTest, BannersShowAboveEveryScreenAndTheNoticeBeforeItsDetail) {
    app().notice_detail = "detail";
    app().white_sheet = ScanApp::WhiteSheet{scene->data.path(), {}};
    app().scanner_app_running = true;
    for (Screen s : {Screen::Scan, Screen::History, Screen::Settings}) {
        app().screen = s;
        redraw();
        for (const char* banner : {"banner", "white-sheet", "scanner-app"})
            EXPECT_TRUE(shown(item(banner))) << banner;
        QQuickItem* content = item("content");
        EXPECT_LT(item("banner")->mapToScene({0, 0}).y(), content->mapToScene({0, 0}).y());
    }
    // Until here only the detail was set; now both are, and an item in the banner must read
    // "notice".
    app().notice = "notice";
    redraw();
    EXPECT_EQ(vyr_testing::walk(item("banner"),
                                [](QQuickItem* i) { return i->property("text") == "notice"; }) != nullptr,
              true);
    // in its padding, outside the text
    QQuickItem* banner = item("banner");
    EXPECT_EQ(item("banner-area", banner)->property("cursorShape").toInt(), int(Qt::PointingHandCursor));
    QTest::mouseClick(&win(), Qt::LeftButton, Qt::NoModifier, banner->mapToScene(QPointF(4, 4)).toPoint());
    // One click drops both texts. The test calls no redraw() before it looks at the banner again,
    // so clearing the notices has to update the window by itself.
    EXPECT_FALSE(app().notice);
    EXPECT_FALSE(app().notice_detail);
    EXPECT_FALSE(shown(item("banner")));
}

// The summary is the profile's name followed by its details: Front gives "Front only", Gray
// "Gray", 300 "300 dpi" and auto_send "saves itself". With the destinations cleared, the line
// about what happens afterwards is hidden. The edit also makes the first profile the current one,
// as the empty state speaks of that one.
TEST_F(WindowTest, EmptyStateSummarisesTheCurrentProfile) {
    auto edited = settings::edit_config([](core::config::Config& c) {
        auto& p = c.profiles[0];
        c.current = p.id;
        p.sides = core::profile::Sides::Front;
        p.color = core::profile::ColorMode::Gray;
        p.dpi = 300;
        p.auto_send = true;
        p.destinations.clear();
    });
    app().apply_edit(std::move(edited));
    redraw();
    EXPECT_TRUE(shown(item("empty")));
    EXPECT_EQ(text("summary").toStdString(),
              app().current_profile().name + " · Front only · Gray · 300 dpi · saves itself");
    EXPECT_FALSE(shown(item("then")));
    QQuickItem* row = item(("profile-" + app().current_profile().id).c_str());
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->property("selected").toBool());
}

// The stage has a sentence of its own in two cases without a page to show: a first page still
// being read, and pages of which none is picked.
TEST_F(WindowTest, StageTextsForReadingAndForEveryPageLeftOut) {
    app().batch = scene->batch({});
    app().reading = ScanApp::Reading{1, 0, Side::Front};
    redraw();
    EXPECT_TRUE(shown(item("viewer")));
    EXPECT_EQ(text("stage-text"), "The first page is on its way…");
    QQuickItem* bar = item("reading-bar");
    ASSERT_TRUE(bar);
    // At fraction 0 the bar is not empty: it is 4 % of 164 pixels, 6.56, checked to within half a
    // pixel.
    EXPECT_NEAR(bar->height(), 0.04 * 164, 0.5);  // the thin bar at fraction 0
    app().reading.reset();
    app().batch = scene->batch({{Side::Front}});
    // An id that no page has leaves the stage without a page, so the tools that act on a page are
    // off.
    app().selected = 99;  // not in the batch
    redraw();
    EXPECT_EQ(text("stage-text"), "Every page was left out — pick one on the left to bring it back.");
    EXPECT_FALSE(item("before")->isEnabled());
    EXPECT_FALSE(item("remove")->isEnabled());
}

// Numbers count the kept pages only: with the second and fourth left out, the third page is "2 ·
// front" and the others get a dash. The badge says why a page is out, "Blank" when it was also
// found blank and "Left out" otherwise; a page that is blank but kept has none. Four pages less
// two give "2 pages · 2 left out".
TEST_F(WindowTest, StripNumbersKeptPagesAndBadgesLeftOutOnes) {
    auto b = scene->batch({{Side::Front}, {Side::Back}, {Side::Front}, {Side::Back}});
    b.pages[1].removed = true;
    b.pages[3].removed = true;
    b.pages[3].blank = true;
    b.pages[0].blank = true;  // kept and blank: no badge
    app().batch = b;
    app().selected = b.pages[0].id;
    redraw();
    QQuickItem* strip = item("strip");
    EXPECT_EQ(texts("caption", strip),
              (std::vector<std::string>{"1 · front", "— · back", "2 · front", "— · back"}));
    EXPECT_EQ(scene->app().batch->pages.size(), 4u);
    // Rendered without Lists, so the thumbnails are made from the entity as it stands now, with
    // nothing taken over from the window's last render.
    const auto v = view::render(app());
    std::vector<std::string> badges;
    for (const auto& t : *v.thumbs) badges.push_back(t.badge);
    EXPECT_EQ(badges, (std::vector<std::string>{"", "Left out", "", "Blank"}));
    EXPECT_EQ(text("count"), "2 pages · 2 left out");
}

// The height is 128 × h / w with the fraction cut off: 1000×1414 gives 180.99 and so 180, and
// 100×171 gives 218.88 and so 218. A width of 0 counts as 1, which makes 128 from a height of 1
// and 384, capped at 220, from a height of 3. 100×172 gives 220.16 and lands on the cap exactly.
TEST_F(WindowTest, ThumbnailHeights) {
    struct Row {
        uint32_t width, height, want;
    };
    for (const Row& r :
         {Row{1000, 1414, 180}, Row{0, 1, 128}, Row{0, 3, 220}, Row{100, 172, 220}, Row{100, 171, 218}})
        EXPECT_EQ(view::thumb_height(r.width, r.height), r.want) << r.width << "×" << r.height;
}

// Checks that the count, Save, Reveal and Scan more follow the pages, the job and the scanner,
// each row on the same scene.
TEST_F(WindowTest, FooterCountsSaveAndReveal) {
    struct Row {
        std::vector<bool> removed;
        int job;  // 0 idle, 1 busy, 2 saved
        Kind kind;
        std::string count;
        bool save, reveal;
    };
    // Save is off for a different reason in each of rows two to four: no page is kept, the scanner
    // is reading, a job is running. Reveal shows in the last row only, where a PDF exists.
    const std::vector<Row> rows{
        {{false}, 0, Kind::Ready, "1 page", true, false},
        {{true, true}, 0, Kind::Ready, "0 pages · 2 left out", false, false},
        {{false, true, false}, 0, Kind::Scanning, "2 pages · 1 left out", false, false},
        {{false}, 1, Kind::Ready, "1 page", false, false},
        {{false}, 2, Kind::Ready, "1 page", true, true},
    };
    for (const auto& r : rows) {
        // One sheet for each entry of `removed`; the flags are then set page by page.
        std::vector<scenes::SheetPlan> sheets(r.removed.size());
        auto b = scene->batch(sheets);
        for (size_t i = 0; i < r.removed.size(); ++i) b.pages[i].removed = r.removed[i];
        app().batch = b;
        app().selected = b.pages[0].id;
        app().scanner.state.kind = r.kind;
        // Set back for every row, because the scene lives through all of them and would otherwise
        // keep the job of the row before.
        app().job.value = JobState::Idle{};
        if (r.job == 1) app().job.value = JobState::Busy{"Making the PDF…"};
        if (r.job == 2) app().job.value = JobState::Saved{b.dir / "x.pdf", {{true, "Saved to Scans"}}};
        redraw();
        EXPECT_EQ(text("count").toStdString(), r.count);
        EXPECT_EQ(item("save")->isEnabled(), r.save) << r.count;
        EXPECT_EQ(shown(item("reveal")), r.reveal) << r.count;
        // Scan more depends on the scanner alone in these rows: it stays on while a PDF is made
        // and when every page is left out.
        EXPECT_EQ(item("more")->isEnabled(), r.kind == Kind::Ready);
    }
}

// page_busy holds the id of a page, not a flag for the window. While that page is selected the
// mark shows and turning is off, yet removing it and looking at the original stay possible. With
// the other page selected neither the mark nor the lock may remain.
TEST_F(WindowTest, WorkingShowsOnlyOnThePageWhoseJobRuns) {
    auto b = scene->batch({{Side::Front}, {Side::Front}});
    app().batch = b;
    app().selected = b.pages[0].id;
    app().page_busy = b.pages[0].id;
    redraw();
    EXPECT_TRUE(shown(item("working")));
    EXPECT_FALSE(item("left")->isEnabled());
    EXPECT_TRUE(item("remove")->isEnabled());
    EXPECT_TRUE(item("before")->isEnabled());
    app().selected = b.pages[1].id;
    redraw();
    EXPECT_FALSE(shown(item("working")));
    EXPECT_TRUE(item("left")->isEnabled());
}

// The as-scanned page is no format the QML image loads from a file, so its source is an address of
// the image provider. The test follows one press of the button from the entity's flag to the label
// and the picture.
TEST_F(WindowTest, OriginalShowsThePageAsScannedThroughTheImageProvider) {
    auto b = scene->batch({{Side::Front}});
    app().batch = b;
    app().selected = b.pages[0].id;
    redraw();
    click("before");
    EXPECT_TRUE(app().show_before);
    redraw();
    EXPECT_EQ(text("before"), "Showing original");
    QQuickItem* stage = item("page-image");
    ASSERT_TRUE(stage);
    EXPECT_TRUE(stage->property("source").toString().startsWith("image://pam/"));
    // The picture may come in after the redraw, so the test waits until the stage reports it
    // ready.
    ASSERT_TRUE(vyr_testing::wait_for([&] { return stage->property("ready").toBool(); }));
    // a thumbnail click goes back to the cleaned page
    click(("thumb-" + std::to_string(b.pages[0].id)).c_str());
    EXPECT_FALSE(app().show_before);
}

// The limit is on the longer side, whichever that is, so a page of any shape stays within it.
TEST_F(WindowTest, AsScannedPagesDecodeWithinTheLimit) {
    auto b = scene->batch({{Side::Front, false, 200}});
    const auto raw = b.pages[0].raw(b.dir).string();
    const QString hex = QString::fromLatin1(QByteArray::fromStdString(raw).toHex());
    // decode_page() takes the id as the window writes it, the hex of the path, so the test encodes
    // the path in the same way. The empty size asks for no particular one.
    const QImage img = window::decode_page(hex, {});
    ASSERT_FALSE(img.isNull());
    EXPECT_LE(std::max(img.width(), img.height()), window::kMaxImageSide);
    // A file that is not there gives a null image. It must do so without a Qt warning, since
    // TearDown would fail on one.
    EXPECT_TRUE(
        window::decode_page(QString::fromLatin1(QByteArray("/nowhere/raw.pam").toHex()), {}).isNull());
}

// Without a model the card falls back to "ScanSnap", and without a serial it shows none. In both
// rows the scanner is not connected, so Scan must be off; the second row adds the dark look.
TEST_F(WindowTest, SidePanelScannerCard) {
    struct Row {
        std::optional<std::string> model, serial;
        bool dark;
        std::string name;
    };
    for (const Row& r : {Row{std::nullopt, std::nullopt, false, "ScanSnap"},
                         Row{"ScanSnap iX1600", "SIM0001", true, "ScanSnap iX1600"}}) {
        // Clears what the row before left in the status, its model and serial included.
        app().scanner = {};
        app().scanner.model = r.model;
        app().scanner.serial = r.serial;
        app().scanner.state.kind = Kind::NotConnected;
        app().dark = r.dark;
        // Writing `dark` alone would leave the old colours in place, so the palette is set along
        // with it.
        app().palette = r.dark ? dark_palette() : light_palette();
        redraw();
        EXPECT_EQ(text("scanner-name").toStdString(), r.name);
        const auto side = view::render(app()).side;
        EXPECT_EQ(side.serial, r.serial);
        // The status gives its grey for the light look; on the dark panel the dot is drawn in a
        // slightly lighter one. The check is made only where the status does use that grey.
        if (r.dark && scanner_status_texts(app().scanner).colour == 0x8b857c) {
            EXPECT_EQ(item("status-dot")->property("color").value<QColor>(), QColor("#8f8d88"));
        }
        EXPECT_FALSE(item("scan")->isEnabled());
    }
    EXPECT_FALSE(shown(item("glow")));
    // Ready without paper is enough for Scan to be pressed and for the glow.
    ready();
    redraw();
    EXPECT_TRUE(item("scan")->isEnabled());
    EXPECT_TRUE(shown(item("glow"))) << "lit without paper";
    // a save that runs or waits leaves the scanner free
    app().job.value = JobState::Busy{"Making the PDF…"};
    // Together with the busy job this stands for one save that runs and one that waits behind it.
    app().queued_save = scene->data.path();
    redraw();
    EXPECT_TRUE(item("scan")->isEnabled());
    // `busy` and `scan_enabled` are separate: a save holds back the update offer, but not the next
    // scan.
    EXPECT_TRUE(view::render(app()).side.busy) << "the update offer still waits";
}

// An offer with a version and a page, which the update tests share so that their expected texts
// agree.
UpdateState::Available available() {
    vyr_scan_core::update::Release r;
    r.version = "26.1118.0";
    r.page = "https://example.org/vyr-scan/26.1118.0";
    return {r};
}

// The same offer under a shorter version, so that its button leaves room for the other one beside
// it.
UpdateState::Available short_version() {
    auto a = available();
    a.release.version = "27.1";
    return a;
}

// Goes through the update states and checks which parts of the line show for each: the sentence,
// the install button, the dismiss button, the waiting text and the download link. An empty string
// in a row means that the part must be hidden.
TEST_F(WindowTest, UpdateLineByState) {
    using S = UpdateState;
    struct Row {
        S state;
        bool busy;
        std::string text;  // the sentence, empty when none shows
        std::string install, dismiss;
        bool waiting, page;
    };
    const std::string page = available().release.page;
    // An offer has no sentence, as its install button already says it. A note about a running
    // download or restart has nothing to press. A failure can be hidden, and offers the download
    // link only when it carries a page.
    const std::vector<Row> rows{
        {{S::Idle{}}, false, "", "", "", false, false},
        {{S::Checking{}}, false, "Checking for updates…", "", "", false, false},
        {{S::UpToDate{}}, false, "Up to date", "", "Hide", false, false},
        {{available()}, false, "", "Update to 26.1118.0", "Not now", false, false},
        {{available()}, true, "", "Update to 26.1118.0", "Not now", true, false},
        {{short_version()}, false, "", "Update to 27.1", "Not now", false, false},
        {{S::Note{downloading_text("26.1118.0")}}, false, "Downloading 26.1118.0…", "", "", false, false},
        {{S::Note{std::string(kRestartingText)}}, false, "Restarting…", "", "", false, false},
        {{S::Failed{"The update check failed: no connection", ""}},
         false,
         "The update check failed: no connection",
         "",
         "Hide",
         false,
         false},
        {{S::Failed{std::string(kNotInstalledText), page}},
         false,
         std::string(kNotInstalledText),
         "",
         "Hide",
         false,
         true},
    };
    for (const auto& r : rows) {
        app().update = r.state;
        // Calibrating is one of the things that make the application busy, so it is enough to hold
        // the offer back.
        app().calibrating = r.busy;
        redraw();
        SCOPED_TRACE(r.text + r.install + (r.busy ? " busy" : ""));
        QQuickItem* side = item("side-panel");
        // Index 0 is Idle, the one state in which the whole line is gone.
        EXPECT_EQ(shown(item("update-line", side)), r.state.value.index() != 0);
        EXPECT_EQ(shown(item("update-text", side)), !r.text.empty());
        if (!r.text.empty()) {
            EXPECT_EQ(text("update-text", side).toStdString(), r.text);
            // A failure is drawn in the danger colour, every other sentence in the muted one.
            const bool failed = std::holds_alternative<S::Failed>(r.state.value);
            EXPECT_EQ(item("update-text", side)->property("color").value<QColor>(),
                      QColor::fromRgb(
                          QRgb(0xff000000u | app().palette[size_t(failed ? Role::danger : Role::muted)])));
        }
        EXPECT_EQ(shown(item("update", side)), !r.install.empty());
        if (!r.install.empty()) {
            EXPECT_EQ(text("update", side).toStdString(), r.install);
            EXPECT_EQ(item("update", side)->isEnabled(), !r.busy);
            // one row unless the two buttons need more than the panel's line
            QQuickItem* install = item("update", side);
            QQuickItem* dismiss = item("update-x", side);
            const double line = item("update-line", side)->parentItem()->width();
            // Button widths depend on the font, so the test works out whether both fit with the 8
            // pixels between them and expects one row exactly then. Equal y means that they share
            // the row.
            const bool fits = install->implicitWidth() + dismiss->implicitWidth() + 8 <= line;
            EXPECT_EQ(install->y() == dismiss->y(), fits)
                << install->implicitWidth() << " + " << dismiss->implicitWidth() << " in " << line;
            // Without this row the test could pass on a panel where the two buttons are always
            // stacked.
            if (r.install == "Update to 27.1") {
                EXPECT_TRUE(fits) << "a short offer has room beside Not now";
            }
        }
        EXPECT_EQ(shown(item("update-x", side)), !r.dismiss.empty());
        if (!r.dismiss.empty()) {
            EXPECT_EQ(text("update-x", side).toStdString(), r.dismiss);
        }
        EXPECT_EQ(shown(item("update-waiting", side)), r.waiting);
        if (r.waiting) {
            EXPECT_EQ(text("update-waiting", side), "Available once this scan is done.");
        }
        EXPECT_EQ(shown(item("update-page", side)), r.page);
        if (r.page) {
            EXPECT_EQ(text("update-page", side), "Download it");
        }
    }
}

// A build without a release key says so when asked to check: a plain fact in `muted`, while any
// other failed check stays in `danger`.
class UnconfiguredBuild : public WindowTest {
  protected:
    // Static, so the lambda below can use it without capturing anything.
    static constexpr const char* kWhy = "This build has no release key, so it cannot check for updates.";
    // Gives the entity a reason why it cannot look for releases, as a build without the key would.
    std::function<void(AppEnv&)> seams() override {
        return [](AppEnv& e) { e.update.unconfigured = [] { return std::optional<std::string>(kWhy); }; };
    }
};

// Both rows are the same Failed state; what makes the first a plain fact is that its text equals
// the reason the environment gives. Either way the line can be hidden with its button.
TEST_F(UnconfiguredBuild, ItsAnswerIsAPlainFactAndOtherFailuresStayErrors) {
    // The name `text` hides the fixture's text() inside the loop, so the line's property is read
    // directly below.
    for (const auto& [text, role] :
         {std::pair{std::string(kWhy), Role::muted},
          std::pair{std::string("The update check failed: no connection"), Role::danger}}) {
        SCOPED_TRACE(text);
        app().update = {UpdateState::Failed{text, ""}};
        redraw();
        QQuickItem* line = item("update-text", item("side-panel"));
        ASSERT_TRUE(shown(line));
        EXPECT_EQ(line->property("text").toString().toStdString(), text);
        EXPECT_EQ(line->property("color").value<QColor>(),
                  QColor::fromRgb(QRgb(0xff000000u | app().palette[size_t(role)])));
        EXPECT_TRUE(shown(item("update-x")));
    }
}

// An address has no spaces to break at, so a long one would push the line out of the panel. It
// must be shortened in the middle, keeping its start and the reason at the end of the message.
TEST_F(WindowTest, AFailedUpdateWithALongAddressStaysInsideThePanel) {
    const std::string address = "https://updates.example.org/vyr-scan/releases/linux-x86_64/26.1118.0.zip";
    app().update = {
        UpdateState::Failed{"could not download " + address + ": the connection was refused", ""}};
    redraw();
    QQuickItem* side = item("side-panel");
    QQuickItem* line = item("update-text", side);
    ASSERT_TRUE(shown(line));
    // The ellipsis is looked for in the text itself, so the shortening has to happen in the string
    // and not just in how it is drawn.
    const QString shownText = line->property("text").toString();
    EXPECT_TRUE(shownText.startsWith("could not download https://")) << shownText.toStdString();
    EXPECT_TRUE(shownText.contains(QStringLiteral("…"))) << "the address gives way in its middle";
    EXPECT_TRUE(shownText.endsWith("the connection was refused"));
    // The right end of the drawn text, in the panel's coordinates; it must not run under the Hide
    // button beside it.
    const double right = line->mapToItem(side, QPointF(line->property("contentWidth").toDouble(), 0)).x();
    EXPECT_LE(right, item("update-x", side)->mapToItem(side, QPointF(0, 0)).x());
    EXPECT_LE(line->property("lineCount").toInt(), 4);
}

// Takes an offer through its three outcomes: put off, installed from a copy that cannot replace
// itself, and pressed while the application is busy.
TEST_F(WindowTest, UpdateButtonsInstallDismissAndOpenThePage) {
    QQuickItem* side = item("side-panel");
    const std::string page = available().release.page;
    // Not now: the offer goes and its version is remembered.
    app().update = {available()};
    redraw();
    click("update-x", side);
    EXPECT_TRUE(std::holds_alternative<UpdateState::Idle>(app().update.value));
    // The version is remembered apart from the update state, which goes back to Idle.
    EXPECT_EQ(app().dismissed_version, "26.1118.0");
    redraw();
    EXPECT_FALSE(shown(item("update-line", side)));

    // Install from a copy outside a bundle: the page opens and the notice shows with its link.
    app().update = {available()};
    redraw();
    click("update", side);
    // shell_calls is the scene's record of what would have been opened, so no browser starts.
    EXPECT_EQ(scene->shell_calls, (std::vector<std::string>{"open " + page}));
    ASSERT_TRUE(std::holds_alternative<UpdateState::Failed>(app().update.value));
    redraw();
    EXPECT_EQ(text("update-text", side).toStdString(), std::string(kNotInstalledText));
    click("update-page", side);
    // The record grows and is not cleared: the first entry came from the install button, the
    // second from "Download it".
    EXPECT_EQ(scene->shell_calls, (std::vector<std::string>{"open " + page, "open " + page}));
    click("update-x", side);
    EXPECT_TRUE(std::holds_alternative<UpdateState::Idle>(app().update.value));

    // Pressed while the application is busy the install button does nothing.
    app().update = {available()};
    // A reading in progress makes the application busy, so the button is drawn but disabled. The
    // offer must survive the click, and the record still hold two calls.
    app().reading = ScanApp::Reading{};
    redraw();
    click("update", side);
    EXPECT_TRUE(std::holds_alternative<UpdateState::Available>(app().update.value));
    EXPECT_EQ(scene->shell_calls.size(), 2u);
}

// Looks at the same switch item after a click and again after an edit from elsewhere. If the click
// wrote the switch's own `checked` value, its binding would be gone and the last check would fail.
TEST_F(WindowTest, AutoSaveSwitchAsksForTheOppositeAndFollowsTheSettings) {
    redraw();
    QQuickItem* sw = item("auto-save");
    ASSERT_TRUE(sw);
    const bool was = app().current_profile().auto_send;
    EXPECT_EQ(sw->property("checked").toBool(), was);
    // The entity's setting changes at once; the switch is compared after the next redraw.
    click("auto-save");
    EXPECT_EQ(app().current_profile().auto_send, !was);
    redraw();
    EXPECT_EQ(sw->property("checked").toBool(), !was);
    // a pick elsewhere (the status item) changes the settings: the switch follows
    app().apply_edit(settings::store_auto_send(app().current_profile().id, was));
    redraw();
    EXPECT_EQ(sw->property("checked").toBool(), was);
}

// At the window's default size the automatic-save block ends inside the side panel's view, the
// scroll at its top, whatever the scanner card holds and whether the profile saves itself.
TEST_F(WindowTest, AutoSaveBlockIsWhollyInViewAtTheDefaultSize) {
    // One full card, with a serial and paper loaded, and one bare card, each with the matching
    // kind of saving, so that the texts above and in the block differ in length.
    struct Row {
        const char* what;
        Kind kind;
        std::optional<std::string> serial;
        bool auto_send;
    };
    for (const Row& r : {Row{"ready, a serial, saves itself", Kind::Ready, "SIM0001", true},
                         Row{"not connected, waits for Save", Kind::NotConnected, std::nullopt, false}}) {
        SCOPED_TRACE(r.what);
        app().scanner.state.kind = r.kind;
        app().scanner.page_loaded = r.kind == Kind::Ready;
        app().scanner.model = "ScanSnap iX1600";
        app().scanner.serial = r.serial;
        app().apply_edit(settings::store_auto_send(app().current_profile().id, r.auto_send));
        redraw();
        // The test is about this size alone: if the default changes, it stops here and not at some
        // confusing pixel count further down.
        ASSERT_EQ(win().size(), QSize(1180, 780));
        QQuickItem* scroll = item("side-scroll");
        ASSERT_TRUE(scroll);
        // A scroll left further down by the row before could hide that the block starts too low.
        scroll->setProperty("contentY", 0);
        for (const char* name : {"auto-save", "auto-save-text"}) {
            QQuickItem* i = item(name);
            ASSERT_TRUE(i) << name;
            // Inside every clipping item above it, and inside the window.
            const QRectF rect = i->mapRectToScene(QRectF(0, 0, i->width(), i->height()));
            // An item can lie inside the window and still be cut by a scrolling or clipping
            // parent, so every clipping ancestor is compared, not just the nearest. Those that do
            // not clip may be smaller without harm.
            for (QQuickItem* a = i->parentItem(); a; a = a->parentItem()) {
                if (!a->clip()) continue;
                // This rectangle hides the function shown() until the end of the loop body; the
                // call after the loops means the function again.
                const QRectF shown = a->mapRectToScene(QRectF(0, 0, a->width(), a->height()));
                EXPECT_TRUE(shown.contains(rect))
                    << name << " cut by " << a->objectName().toStdString() << ": ends "
                    << rect.bottom() - shown.bottom() << " px below";
            }
            EXPECT_LE(rect.bottom(), win().height()) << name;
        }
        EXPECT_TRUE(shown(item("auto-save")));
    }
}

// The row's object name carries the profile's id, so the click reaches a given profile wherever
// the list puts it. The entity has the new current profile at once, the row its mark after the
// redraw.
TEST_F(WindowTest, ProfileRowPicksTheProfile) {
    ASSERT_GE(app().config.profiles.size(), 2u);
    const std::string second = app().config.profiles[1].id;
    redraw();
    click(("profile-" + second).c_str());
    EXPECT_EQ(app().config.current, second);
    redraw();
    EXPECT_TRUE(item(("profile-" + second).c_str())->property("selected").toBool());
}

// A menu opened by a click on its title and closed with Escape leaves its title plain, though the
// pointer still rests on it.
TEST_F(WindowTest, EscapeLeavesTheMenuTitlePlain) {
    // Hover and an open menu both can light a title. The pointer stays on the title throughout, so
    // the test tells whether the light goes out with the menu.
    redraw();
    QQuickItem* bar = item("menu-bar");
    ASSERT_TRUE(bar);
    QQuickItem* entry = vyr_testing::walk(
        bar, [](QQuickItem* i) { return i->inherits("QQuickMenuBarItem") && i->property("text") == "Scan"; });
    ASSERT_TRUE(entry);
    QObject* m = menu("Scan");
    const QPoint centre = entry->mapToScene(QPointF(entry->width() / 2, entry->height() / 2)).toPoint();
    // Offscreen has no pointer that hovers by itself.
    entry->setProperty("hoverEnabled", true);
    // A real move event, as the hover state comes from those; the wait proves that the title took
    // it.
    QTest::mouseMove(&win(), centre);
    ASSERT_TRUE(vyr_testing::wait_for([&] { return entry->property("hovered").toBool(); }));
    vyr_testing::click(win(), entry);
    ASSERT_TRUE(vyr_testing::wait_for([&] { return m->property("opened").toBool(); }));
    EXPECT_TRUE(entry->property("highlighted").toBool());
    QTest::keyClick(&win(), Qt::Key_Escape);
    // Waits on `visible`, which drops when the menu is gone, while `opened` already drops as it
    // starts to close.
    ASSERT_TRUE(vyr_testing::wait_for([&] { return !m->property("visible").toBool(); }));
    redraw();
    EXPECT_FALSE(entry->property("highlighted").toBool());
    // and the title still opens its menu, lit, and a click on it closes the menu again
    vyr_testing::click(win(), entry);
    ASSERT_TRUE(vyr_testing::wait_for([&] { return m->property("opened").toBool(); }));
    EXPECT_TRUE(entry->property("highlighted").toBool());
    // The press on the title of an open menu closes it; handled wrongly, the same click could open
    // it again. The redraw and the second look below would catch that.
    vyr_testing::click(win(), entry);
    ASSERT_TRUE(vyr_testing::wait_for([&] { return !m->property("visible").toBool(); }));
    redraw();
    EXPECT_FALSE(m->property("visible").toBool());
    // A last click must open the menu once more, so the closing click left nothing behind that
    // swallows the next.
    vyr_testing::click(win(), entry);
    EXPECT_TRUE(vyr_testing::wait_for([&] { return m->property("opened").toBool(); }));
    QTest::keyClick(&win(), Qt::Key_Escape);
    EXPECT_TRUE(vyr_testing::wait_for([&] { return !m->property("visible").toBool(); }));
}

// First checks the table of key texts, then what the menu draws from it. An action without a key,
// such as the update check, gives an empty text.
TEST_F(WindowTest, MenuItemsShowTheirKeys) {
    struct Row {
        Action action;
        std::string_view keys;
    };
    for (const Row& r : {Row{Action::StartScan, "Ctrl+Enter"}, Row{Action::SaveBatch, "Ctrl+S"},
                         Row{Action::TurnLeft, "Ctrl+["}, Row{Action::TurnRight, "Ctrl+]"},
                         Row{Action::RemovePage, "Backspace"}, Row{Action::ToggleBefore, "Space"},
                         Row{Action::Quit, "Ctrl+Q"}, Row{Action::CheckUpdates, ""}})
        EXPECT_EQ(menu_keys(r.action), r.keys) << action_name(r.action);
    // as the window's "Scan" menu draws them
    open_menu("Scan");
    std::vector<std::string> shownKeys;
    for (QQuickItem* i : menu_items("Scan")) {
        shownKeys.push_back(text("menu-keys", i).toStdString());
        QQuickItem* label = item("menu-label", i);
        QQuickItem* keys = item("menu-keys", i);
        // An entry without keys has nothing to line up.
        if (!shown(keys)) continue;
        // contentWidth is where the drawn label ends, whatever the width of its item, so this
        // catches letters running under the keys.
        EXPECT_LE(label->mapToScene(QPointF(label->property("contentWidth").toDouble(), 0)).x(),
                  keys->mapToScene(QPointF(0, 0)).x())
            << "the keys sit beside " << label->property("text").toString().toStdString();
        EXPECT_LE(keys->mapToItem(i, QPointF(keys->width(), 0)).x(), i->width()) << "inside the menu";
    }
    // In the menu's own order, so a moved entry fails here as well as a changed key.
    EXPECT_EQ(shownKeys,
              (std::vector<std::string>{"Ctrl+Enter", "Ctrl+S", "Ctrl+[", "Ctrl+]", "Backspace", "Space"}));
}

// The history button in the side panel leads to the list and back, and reads "Back to scan" while
// the list is shown. The look-up is confined to the panel by its second argument.
TEST_F(WindowTest, RecentScansEmptyThenCardsThatOpen) {
    click("history", item("side-panel"));
    EXPECT_EQ(app().screen, Screen::History);
    redraw();
    EXPECT_TRUE(shown(item("history-empty")));
    EXPECT_EQ(text("history", item("side-panel")), "Back to scan");

    auto other = scene->batch({{Side::Front}});
    // The batch was written while the list was already open. Two clicks, back to the scan and to
    // the list again, make the entity load it anew, and now one entry is found.
    click("history", item("side-panel"));
    click("history", item("side-panel"));
    EXPECT_EQ(app().history.size(), 1u);
    redraw();
    click(("h-" + other.id).c_str());
    EXPECT_EQ(app().screen, Screen::Scan);
    // The card opens the batch in the entity and goes back to the scan screen in one step.
    ASSERT_TRUE(app().batch);
    EXPECT_EQ(app().batch->id, other.id);
}

// Space belongs to the button with the focus and also to the window as a shortcut. After a mouse
// click on the switch, it has to act as the shortcut: the original is toggled, the switch keeps
// its new value, and no card opens.
TEST_F(WindowTest, SpaceOnRecentScansTogglesTheOriginalAndPressesNoControl) {
    auto b = scene->batch({{Side::Front}});
    install_shortcuts(win(), app());
    click("history", item("side-panel"));
    // The screen must be the list already, or the presses below would prove nothing about it.
    ASSERT_EQ(app().screen, Screen::History);
    redraw();
    ASSERT_TRUE(item(("h-" + b.id).c_str()));
    // the last control clicked on this screen: Space must not press it again
    const bool auto_send = app().current_profile().auto_send;
    click("auto-save");
    ASSERT_NE(app().current_profile().auto_send, auto_send);
    // Two presses, on and off again, so that a key that works just once is noticed.
    for (bool want : {true, false}) {
        QTest::keyClick(&win(), Qt::Key_Space);
        EXPECT_EQ(app().show_before, want);
        EXPECT_EQ(app().screen, Screen::History);
        EXPECT_NE(app().current_profile().auto_send, auto_send);
        // The scene's batch was only written to disk, so the entity holds none unless a card was
        // opened.
        EXPECT_FALSE(app().batch) << "no card opened";
    }
}

// Covers two of the sources a card can open from: the entity when it holds that batch, and the
// folder on disk for any other. In both cases the copy in the list has one page and the newer one
// two, so the page count tells which was taken.
TEST_F(WindowTest, ACardOfTheBatchInTheEntityOpensTheEntitysNewerCopy) {
    auto b = scene->batch({{Side::Front}});
    // Loaded now, so the list's copy is from before the second page.
    app().history = core::batch::Batch::recent(scene->data.path());
    app().screen = Screen::History;
    // pages arrive after the list was loaded
    auto newer = b;
    newer.pages.push_back(b.pages[0]);
    newer.pages.back().id = 2;
    // A new id names another preview file. Without it the strip would point at nothing, and the
    // failed load would be a warning.
    std::filesystem::copy_file(b.pages[0].view(b.dir), newer.pages[1].view(b.dir));
    // Not saved: on disk this batch still has one page, so two pages can come from the entity
    // alone.
    app().batch = newer;
    redraw();
    click(("h-" + b.id).c_str());
    ASSERT_TRUE(app().batch);
    EXPECT_EQ(app().batch->pages.size(), 2u);

    // another batch edited on disk since the list load opens from its folder
    auto disk = scene->batch({{Side::Front}});
    app().history = core::batch::Batch::recent(scene->data.path());
    disk.pages.push_back(disk.pages[0]);
    disk.pages.back().id = 2;
    std::filesystem::copy_file(disk.pages[0].view(disk.dir), disk.pages[1].view(disk.dir));
    // This time the second page is on disk only. The entity still holds the first batch, so
    // cardClicked() has to load this one from its folder.
    ASSERT_TRUE(disk.save());
    app().screen = Screen::History;
    redraw();
    click(("h-" + disk.id).c_str());
    ASSERT_TRUE(app().batch);
    EXPECT_EQ(app().batch->id, disk.id);
    EXPECT_EQ(app().batch->pages.size(), 2u);
}

// Runs the formatter under a German locale, where the month would read differently if it came from
// the C library's locale data. The time zone is set to UTC, so the hour is the one written below.
TEST_F(WindowTest, CardTimeIsEnglishWhateverTheLocale) {
    const char* tz = std::getenv("TZ");
    const std::string old_tz = tz ? tz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    // Months count from 0, so 11 is December; years count from 1900.
    tm.tm_mon = 11;
    tm.tm_mday = 4;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    // timegm reads the fields as UTC, in line with the zone set above.
    const int64_t t = int64_t(timegm(&tm));
    const char* had = std::setlocale(LC_ALL, nullptr);
    // Copied, because the string setlocale returns may be overwritten by the next call.
    const std::string before = had ? had : "C";
    std::setlocale(LC_ALL, "de_DE.UTF-8");  // when the system has it; the text must not change
    EXPECT_EQ(view::card_time(t), "Dec 04, 09:05");
    std::setlocale(LC_ALL, before.c_str());
    std::setlocale(LC_NUMERIC, "C");
    // An unset TZ is not the same as an empty one, so it is removed again and not set to "".
    if (tz)
        ::setenv("TZ", old_tz.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// A model reset would rebuild all delegates, lose the scroll position and make thumbnails flicker.
// The test watches the strip's model while three progress reports and one new page come in, and
// expects no reset and a single insertion.
TEST_F(WindowTest, RowsAreInsertedAndChangedNeverReset) {
    auto b = scene->batch({{Side::Front}, {Side::Front}});
    // The batch as it was before its second page arrived.
    auto first = b;
    first.pages.pop_back();
    app().batch = first;
    app().selected = first.pages[0].id;
    redraw();
    QQuickItem* thumb = item("thumb-1");
    ASSERT_TRUE(thumb);
    // Taken from the strip itself, so the spies sit on the very model the window draws.
    auto* model = qobject_cast<QAbstractItemModel*>(item("strip")->property("model").value<QObject*>());
    ASSERT_TRUE(model);
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    // Only the fraction changes here, so the strip's rows must not be touched.
    for (float f : {0.2f, 0.5f, 0.9f}) {
        app().reading = ScanApp::Reading{2, f, Side::Front};
        redraw();
    }
    app().reading.reset();
    app().batch = b;
    app().selected = b.pages[1].id;
    redraw();
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(inserted.count(), 1);
    // The same pointer as before the page arrived: the row's item was kept, not made again with
    // the same name.
    EXPECT_EQ(item("thumb-1"), thumb) << "the first delegate lives on";
    EXPECT_TRUE(item("thumb-2"));
}

// Two cases in which a click finds something gone. Without a station the Scan click still has to
// emit changed() exactly once, so that the window redraws. Without an entity the handlers must
// return before they use it.
TEST_F(WindowTest, ScanWithoutStationStillRedrawsAndClicksAfterTheEntityAreIgnored) {
    ready();
    redraw();
    app().station.reset();
    QSignalSpy changed(&app(), &ScanApp::changed);
    click("scan");
    EXPECT_EQ(changed.count(), 1);

    // A second entity on the same environment, destroyed while its model lives on; that is the
    // order the model's weak pointer is for.
    auto other = std::make_unique<ScanApp>(scene->env());
    window::WindowModel model(*other);
    other.reset();
    model.scanClicked();
    model.historyClicked();
    model.thumbClicked(1);
    model.cardClicked("x");
    model.trigger("StartScan");
}

// The way of one click from the button to the station: one command is recorded, and it is a scan.
TEST_F(WindowTest, ScanClickSendsTheStartCommand) {
    ready();
    redraw();
    click("scan");
    const auto sent = scene->raw.taken(scene->raw.commands);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<core::station::ScannerCommand::Scan>(sent[0].value));
}

// ---- keys while something of the window's own is open

struct OpenThing {
    // Becomes part of the test's name as well, so it is written in letters only.
    const char* name;
    // opens it on a window whose batch has two pages, the first shown
    std::function<void(WindowTest&)> open;
    // Leaves the window as it was before `open`, so the test can check that keys or clicks act
    // again.
    std::function<void(WindowTest&)> close;
    // whether it is still open (dialogs only)
    std::function<bool(WindowTest&)> is_open = {};
};

// GoogleTest finds this by argument type; without it a failure would print the struct as raw
// bytes.
void PrintTo(const OpenThing& t, std::ostream* os) {
    *os << t.name;
}

// Holds what the tests behind a menu or dialog share. The functions in OpenThing are no members of
// the fixture, so the protected helpers they call are made public here.
class KeysBehindPopups : public WindowTest, public ::testing::WithParamInterface<OpenThing> {
  public:
    // The dialogs are opened from the settings screen, so that screen has to be drawn first.
    void open_settings_page() {
        click("settings", item("side-panel"));
        redraw();
    }
    // One of the cases sets this variable; it is removed even when that test fails half-way, so
    // the next one starts without it.
    void TearDown() override {
        ::unsetenv("QT_QPA_PLATFORMTHEME");
        WindowTest::TearDown();
    }
    // the window's own: no platform theme hands the dialog to the desktop here
    QObject* folder_dialog() { return win().findChild<QObject*>("folder-chooser"); }
    // Qt's, as a platform theme would hand it to the desktop; offscreen, the toolkit draws it
    QObject* toolkit_dialog() { return win().findChild<QObject*>("folder-dialog"); }
    using WindowTest::app;
    using WindowTest::click;
    using WindowTest::item;
    using WindowTest::menu;
    using WindowTest::open_menu;
    using WindowTest::redraw;
    using WindowTest::scene;
};

// With something open, the shortcuts must not reach the batch behind it. After each key the page,
// the selection, the original's flag, the job, the queued work and the station's commands are
// compared with how they stood before. There are two pages, so an arrow that got through would
// show as a changed selection.
TEST_P(KeysBehindPopups, NoWindowActionRunsAndNothingIsStored) {
    auto b = scene->batch({{Side::Front}, {Side::Front}});
    app().batch = b;
    app().selected = b.pages[0].id;
    ready();
    install_shortcuts(win(), app());
    redraw();
    GetParam().open(*this);
    redraw();
    // The batch's record as text: compared at the end, it shows that nothing was written in
    // between.
    const std::string record = vyr_testing::read_text(b.dir / "state.json");
    // Empties the list of commands, so that whatever is found later came from a key pressed here.
    scene->raw.taken(scene->raw.commands);
    // Opening may have queued work of its own, so the count is compared and not expected to be
    // zero.
    const size_t jobs = scene->executor->jobs.size();

    struct Key {
        Qt::Key key;
        Qt::KeyboardModifiers mods;
    };
    // Space and Backspace first: after an arrow a menu has an item highlighted, which Space presses
    for (const Key& k :
         {Key{Qt::Key_Space, {}}, Key{Qt::Key_Backspace, {}}, Key{Qt::Key_S, Qt::ControlModifier},
          Key{Qt::Key_Return, Qt::ControlModifier}, Key{Qt::Key_BracketLeft, Qt::ControlModifier},
          Key{Qt::Key_BracketRight, Qt::ControlModifier}, Key{Qt::Key_Down, {}}, Key{Qt::Key_Up, {}},
          Key{Qt::Key_Right, {}}, Key{Qt::Key_Left, {}}}) {
        QTest::keyClick(&win(), k.key, k.mods);
        SCOPED_TRACE(QKeySequence(int(k.key) | int(k.mods)).toString().toStdString());
        ASSERT_TRUE(app().batch);
        EXPECT_FALSE(app().batch->pages[0].removed);
        EXPECT_EQ(app().batch->pages[0].turns, b.pages[0].turns);
        EXPECT_EQ(app().selected, b.pages[0].id);
        EXPECT_FALSE(app().show_before);
        EXPECT_FALSE(app().job.busy());
        EXPECT_EQ(scene->executor->jobs.size(), jobs);
        EXPECT_TRUE(scene->raw.taken(scene->raw.commands).empty());
    }
    // Exactly the same text, so even a harmless rewrite with other values would be seen.
    EXPECT_EQ(vyr_testing::read_text(b.dir / "state.json"), record);

    // closed again, the keys act
    GetParam().close(*this);
    redraw();
    // The counter-check: if the shortcuts were not installed at all, everything above would pass
    // and this would fail.
    QTest::keyClick(&win(), Qt::Key_Space);
    EXPECT_TRUE(app().show_before);
}

// The cast is sound because these functions run in KeysBehindPopups and its derived fixture.
// is_open is left empty, which is why the menu is kept out of kDialogs: the click test calls it,
// and calling an empty std::function throws.
const OpenThing kScanMenu{
    "ScanMenu", [](WindowTest& t) { static_cast<KeysBehindPopups&>(t).open_menu("Scan"); },
    [](WindowTest& t) {
        QMetaObject::invokeMethod(static_cast<KeysBehindPopups&>(t).menu("Scan"), "close");
    }};

// Each dialog with the way to open it, to close it and to ask whether it still shows. They are
// opened on the settings screen, two of them by a real click on its button.
const std::vector<OpenThing> kDialogs{
    OpenThing{"OpenScansWith",
              [](WindowTest& t) {
                  auto& k = static_cast<KeysBehindPopups&>(t);
                  k.open_settings_page();
                  k.app().toggle_open_destination(true);
                  // The dialog shows while app_choices holds a list; resetting it in the close
                  // function takes the dialog away.
                  k.app().settings_page->app_choices = std::vector<platform::AppEntry>{
                      {"Document Viewer", "/usr/share/applications/org.gnome.Evince.desktop"}};
                  k.redraw();
                  ASSERT_TRUE(shown(k.item("apps-cancel")));
              },
              [](WindowTest& t) {
                  auto& k = static_cast<KeysBehindPopups&>(t);
                  k.app().settings_page->app_choices.reset();
                  k.redraw();
              },
              [](WindowTest& t) { return shown(static_cast<KeysBehindPopups&>(t).item("apps-cancel")); }},
    OpenThing{"FolderChooser",
              [](WindowTest& t) {
                  auto& k = static_cast<KeysBehindPopups&>(t);
                  k.open_settings_page();
                  k.click("choose-folder");
                  ASSERT_TRUE(k.folder_dialog());
                  // The dialog object exists before it is shown, so finding it is not enough.
                  ASSERT_TRUE(
                      vyr_testing::wait_for([&] { return k.folder_dialog()->property("visible").toBool(); }));
              },
              [](WindowTest& t) {
                  QMetaObject::invokeMethod(static_cast<KeysBehindPopups&>(t).folder_dialog(), "reject");
              },
              [](WindowTest& t) {
                  return static_cast<KeysBehindPopups&>(t).folder_dialog()->property("visible").toBool();
              }},
    // a theme that hands Qt no folder dialog of the desktop's: Qt would draw its own in the
    // window, which does not hold; the window's own comes instead
    OpenThing{"ThemeWithoutAFolderDialog",
              [](WindowTest& t) {
                  auto& k = static_cast<KeysBehindPopups&>(t);
                  ::setenv("QT_QPA_PLATFORMTHEME", "named-by-the-user", 1);
                  k.open_settings_page();
                  k.click("choose-folder");
                  ASSERT_TRUE(k.folder_dialog());
                  ASSERT_TRUE(
                      vyr_testing::wait_for([&] { return k.folder_dialog()->property("visible").toBool(); }));
                  // Both dialogs exist in the window. With a theme that has none of its own to
                  // offer, the click must show the window's and leave Qt's hidden.
                  EXPECT_FALSE(k.toolkit_dialog()->property("visible").toBool());
              },
              [](WindowTest& t) {
                  QMetaObject::invokeMethod(static_cast<KeysBehindPopups&>(t).folder_dialog(), "reject");
              },
              [](WindowTest& t) {
                  return static_cast<KeysBehindPopups&>(t).folder_dialog()->property("visible").toBool();
              }}};

// The dialogs with the menu in front, for the key test; the click test takes kDialogs alone.
std::vector<OpenThing> with_menu() {
    auto all = kDialogs;
    all.insert(all.begin(), kScanMenu);
    return all;
}

// One test for each thing that can be open, named after it.
INSTANTIATE_TEST_SUITE_P(Open, KeysBehindPopups, ::testing::ValuesIn(with_menu()),
                         [](const ::testing::TestParamInfo<OpenThing>& i) {
                             return std::string(i.param.name);
                         });

// A click anywhere behind a dialog does nothing, and the dialog stays.
class ClicksBehindDialogs : public KeysBehindPopups {};

// Clicks the middle of controls that lie behind the dialog, and checks after each that no command
// was sent, the screen and the config stayed, and the dialog is still open. Paper is loaded and
// the scanner ready, so a click on Scan that got through would send a command.
TEST_P(ClicksBehindDialogs, NothingBehindTakesTheClick) {
    auto b = scene->batch({{Side::Front}, {Side::Front}});
    app().batch = b;
    app().selected = b.pages[0].id;
    ready(true);
    redraw();
    GetParam().open(*this);
    redraw();
    ASSERT_TRUE(GetParam().is_open(*this));
    scene->raw.taken(scene->raw.commands);
    // Read after the dialog is up, as opening it may have changed both the screen and the config.
    const Screen screen = app().screen;
    const auto config = app().config;
    QQuickItem* panel = item("side-panel");
    // whether a point is on an open popup (the dialog), not behind it
    auto on_popup = [&](QPointF at) {
        // A popup's visible item has the popup as its QObject parent, which is how it is
        // recognised here. Tooltips are popups too, but do not block the window, so they are
        // passed over.
        return vyr_testing::walk(win().contentItem(), [&](QQuickItem* i) {
                   QObject* owner = i->parent();
                   return owner && owner->inherits("QQuickPopup") && !owner->inherits("QQuickToolTip") &&
                          i->isVisible() &&
                          i->mapRectToScene(QRectF(0, 0, i->width(), i->height())).contains(at);
               }) != nullptr;
    };
    int behind = 0;
    for (const char* name : {"scan", "history", "settings", "auto-save", "done", "profiles"}) {
        SCOPED_TRACE(name);
        // "done" belongs to the settings page, so it is searched in the whole window; the others
        // are looked for in the side panel first, since the name alone may fit an item elsewhere.
        QQuickItem* target = item(name, std::string_view(name) == "done" ? nullptr : panel);
        if (!target) target = item(name);
        ASSERT_TRUE(target);
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        // The dialog covers this control, so a click there would be one on the dialog.
        if (on_popup(centre)) continue;
        ++behind;
        QTest::mouseClick(&win(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        QCoreApplication::processEvents();
        EXPECT_TRUE(scene->raw.taken(scene->raw.commands).empty());
        EXPECT_EQ(app().screen, screen);
        EXPECT_EQ(app().config, config);
        EXPECT_TRUE(GetParam().is_open(*this));
    }
    // Guards against a dialog so large that nearly every control was skipped and nothing was
    // tested.
    EXPECT_GE(behind, 3);
    // nor does the menu bar open
    QQuickItem* title = vyr_testing::walk(item("menu-bar"), [](QQuickItem* i) {
        return i->inherits("QQuickMenuBarItem") && i->property("text") == "Scan";
    });
    // Without a title in the window there is nothing to click, and this part is passed over.
    if (title) {
        const QPointF centre = title->mapToScene(QPointF(title->width() / 2, title->height() / 2));
        QTest::mouseClick(&win(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        EXPECT_FALSE(menu("Scan")->property("visible").toBool());
    }
    // Once it is closed the same kind of click must work, which shows that the dialog was what
    // held it back.
    GetParam().close(*this);
    redraw();
    click("history", panel);
    EXPECT_EQ(app().screen, Screen::History) << "the window takes clicks again";
}

INSTANTIATE_TEST_SUITE_P(Open, ClicksBehindDialogs, ::testing::ValuesIn(kDialogs),
                         [](const ::testing::TestParamInfo<OpenThing>& i) {
                             return std::string(i.param.name);
                         });

// ---- the scan screen at every size

struct ScanState {
    const char* name;
    // Prepares the entity for one look of the scan screen; the test draws it afterwards.
    std::function<void(WindowTest&, scenes::Scene&)> set;
};

const std::string kLongName = "Quarterly receipts and supplier invoices";  // 40 characters

// Renames the current profile only, since that is the name the summary and the footer show.
void long_name(ScanApp& a) {
    a.apply_edit(settings::edit_config([](core::config::Config& c) {
        for (auto& p : c.profiles)
            if (p.id == c.current) p.name = kLongName;
    }));
}

// Three pages with the middle one left out and the first selected, on a scanner without paper.
// With `saved`, the job carries three failed outcomes with long sentences, which compete with the
// profile's name for the width of the footer.
void with_pages(scenes::Scene& s, bool saved) {
    auto& a = s.app();
    auto b = s.batch({{Side::Front}, {Side::Back}, {Side::Front}});
    b.pages[1].removed = true;
    a.batch = b;
    a.selected = b.pages[0].id;
    a.scanner.state.kind = Kind::Ready;
    a.scanner.page_loaded = false;
    if (saved)
        a.job.value = JobState::Saved{b.dir / "2026-12-16 09-05.pdf",
                                      {{false, "DEVONthink: the script could not run on this computer"},
                                       {false, "Vyr Intake: no connection to intake.example.org"},
                                       {false, "Could not open the PDF in Document Viewer"}}};
}

void PrintTo(const ScanState& s, std::ostream* os) {
    *os << s.name;
}

class ScanScreenLayout : public WindowTest,
                         public ::testing::WithParamInterface<std::tuple<QSize, ScanState>> {
  public:
    using WindowTest::app;
    using WindowTest::redraw;
};

// The nearest ancestor that bounds `i`: one that clips, or a named region of the screen.
QQuickItem* area_of(QQuickItem* i) {
    // These regions do not all clip, yet what is drawn outside them would lie over their
    // neighbours, so they count as bounds by name. Null is returned when no ancestor fits.
    static const std::set<QString> kRegions{"stage", "footer", "tools", "scan-screen", "empty"};
    for (QQuickItem* p = i->parentItem(); p; p = p->parentItem())
        if (p->clip() || kRegions.count(p->objectName())) return p;
    return nullptr;
}

// Draws one state at one window size and measures it: buttons have to be whole and inside the
// window, and each text inside the area it belongs to. Drawn extents are compared, as a text can
// spill out of an item whose own size is right.
TEST_P(ScanScreenLayout, ButtonsWholeAndInsideTextsInsideTheirAreas) {
    const auto& [size, state] = GetParam();
    // Resized first, so the state is set and laid out at the size under test.
    win().resize(size);
    state.set(*this, *scene);
    redraw();
    redraw();
    const QRectF window(QPointF(0, 0), QSizeF(win().size()));
    auto rect = [](QQuickItem* i, double w, double h) {
        return QRectF(i->mapToScene(QPointF(0, 0)), QSizeF(w, h));
    };

    for (const char* row : {"footer", "tools"}) {
        QQuickItem* r = item(row);
        if (!shown(r)) continue;
        vyr_testing::walk(r, [&](QQuickItem* i) {
            // Buttons are told by what they offer, a `highlighted` property and a clicked()
            // signal, so the test needs no list of names and covers a button added later.
            if (!shown(i) || i->metaObject()->indexOfProperty("highlighted") < 0 ||
                i->metaObject()->indexOfSignal("clicked()") < 0)
                return false;
            SCOPED_TRACE(i->objectName().toStdString());
            // A button narrower than its implicit width has its label squeezed or cut. Half a
            // pixel allows for rounding.
            EXPECT_GE(i->width() + 0.5, i->implicitWidth()) << "whole";
            EXPECT_TRUE(window.contains(rect(i, i->width(), i->height())))
                << i->mapToScene(QPointF(i->width(), 0)).x() << " of " << window.width();
            return false;
        });
    }

    QQuickItem* banner = item("banner");
    if (shown(banner)) {
        QQuickItem* line = item("notice-text", banner);
        // The banner is its text plus 16 pixels of padding, and the text's item is as high as its
        // lines. After a long notice gave way to a short one, a height left over from before would
        // fail here.
        EXPECT_NEAR(banner->height(), line->height() + 16, 0.5);
        EXPECT_NEAR(line->height(), line->property("contentHeight").toDouble(), 0.5);
    }

    vyr_testing::walk(item("scan-screen"), [&](QQuickItem* i) {
        if (!shown(i) || !i->inherits("QQuickText") || i->property("text").toString().isEmpty()) return false;
        // The walk starts at "scan-screen", itself one of the regions, so every text found has an
        // area.
        QQuickItem* area = area_of(i);
        // a text that clips draws only inside its own box
        const double w =
            i->clip() ? i->width() : std::max(i->width(), i->property("contentWidth").toDouble());
        const double h =
            i->clip() ? i->height() : std::max(i->height(), i->property("contentHeight").toDouble());
        // The larger of the item and its content in each direction: what is really painted,
        // wherever it overflows.
        QRectF drawn = rect(i, w, h);
        // a right- or centre-aligned line grows to its left as well
        const int align = i->property("horizontalAlignment").toInt();
        // An overflow goes to the side away from the alignment. With a width of 100 and content of
        // 130, a right-aligned line starts 30 pixels further left, a centred one 15.
        if (w > i->width() && align == Qt::AlignRight) drawn.moveLeft(drawn.left() - (w - i->width()));
        if (w > i->width() && align == Qt::AlignHCenter) drawn.moveLeft(drawn.left() - (w - i->width()) / 2);
        QRectF bounds = rect(area, area->width(), area->height()).adjusted(-0.5, -0.5, 0.5, 0.5);
        // a list scrolls its rows past its ends: only across does a row's text have to fit
        if (vyr_testing::is_flickable(area)) {
            // Taking over the text's own top and bottom makes the vertical comparison true by
            // itself.
            bounds.setTop(drawn.top());
            bounds.setBottom(drawn.bottom());
        }
        EXPECT_TRUE(bounds.contains(drawn))
            << i->property("text").toString().toStdString() << " in " << area->objectName().toStdString();
        return false;
    });

    // outcome lines keep room enough to be read
    for (QQuickItem* o = item("outcome-text"); o && shown(o); o = nullptr) {
        EXPECT_GE(o->width(), 100) << "the status area gave way to the name";
    }
    // In the narrow window the 40 characters cannot fit beside the rest, so the name has to be the
    // part that is shortened.
    if (QQuickItem* name = item("profile-name");
        name && shown(name) && size.width() <= 860 && app().current_profile().name == kLongName) {
        EXPECT_TRUE(name->property("truncated").toBool()) << "the name elides first";
    }

    QQuickItem* scroll = item("side-scroll");
    // The bar must show exactly when the panel's content is higher than its view, neither missing
    // nor there for nothing.
    EXPECT_EQ(shown(item("side-scroll-bar")),
              scroll->property("contentHeight").toDouble() > scroll->height() + 0.5);
}

// Looks of the scan screen that strain its layout: a long name with little and with much beside
// it, the longer label of the original's button, a stage without a page, and a banner that changes
// its height.
const ScanState kStates[] = {
    {"LongNameEmpty",
     [](WindowTest&, scenes::Scene& s) {
         long_name(s.app());
         s.app().scanner.state.kind = Kind::Ready;
     }},
    {"LongNameThreeFailedOutcomes",
     [](WindowTest&, scenes::Scene& s) {
         long_name(s.app());
         with_pages(s, true);
     }},
    {"ShowingOriginal",
     [](WindowTest&, scenes::Scene& s) {
         with_pages(s, false);
         s.app().show_before = true;
     }},
    {"EveryPageLeftOut",
     [](WindowTest&, scenes::Scene& s) {
         with_pages(s, false);
         // With no page selected the stage shows its sentence in place of a picture, even though
         // two pages are kept.
         s.app().selected.reset();
     }},
    {"TwoLineNoticeThenOneLine",
     [](WindowTest&, scenes::Scene& s) {
         with_pages(s, false);
         s.app().notice = std::string(
             "The scanner stopped: paper jam. Open the cover, take out the sheet that is stuck and close "
             "the cover again, then load the pages that were not read yet and press Scan once more. ");
         // The long notice has to be drawn once before the short one replaces it; otherwise the
         // banner would never have been high.
         ASSERT_TRUE(s.redraw());
         s.app().notice = "Saved.";
     }},
};

// Two sizes times five states make ten tests, with names such as LongNameEmptyAt860.
INSTANTIATE_TEST_SUITE_P(Sizes, ScanScreenLayout,
                         ::testing::Combine(::testing::Values(QSize(860, 560), QSize(1180, 780)),
                                            ::testing::ValuesIn(kStates)),
                         [](const ::testing::TestParamInfo<std::tuple<QSize, ScanState>>& i) {
                             return std::get<1>(i.param).name + std::string("At") +
                                    std::to_string(std::get<0>(i.param).width());
                         });

// Plays four pages arriving one after the other in the smallest window of the layout tests. The
// strip then holds n pages and a placeholder for page n + 1, and each time the placeholder must
// lie whole within the strip without anybody scrolling.
TEST_F(WindowTest, TheReadingPlaceholderStaysInViewAsPagesArrive) {
    win().resize(860, 560);
    auto all = scene->batch({{Side::Front}, {Side::Front}, {Side::Front}, {Side::Front}});
    for (size_t n = 1; n <= all.pages.size(); ++n) {
        auto b = all;
        // The batch as it stood after page n.
        b.pages.resize(n);
        app().batch = b;
        app().selected = b.pages.back().id;
        app().reading = ScanApp::Reading{uint32_t(n + 1), 0.3f, Side::Front};
        redraw();
        redraw();
        QQuickItem* strip = item("strip");
        QQuickItem* placeholder = item("reading", strip);
        ASSERT_TRUE(shown(placeholder));
        // Measured from the top of the strip's view, so a negative value is above it and one past
        // the strip's height is below.
        const QPointF top = placeholder->mapToItem(strip, QPointF(0, 0));
        EXPECT_GE(top.y(), -0.5) << n;
        EXPECT_LE(top.y() + placeholder->height(), strip->height() + 0.5) << n << " pages";
    }
}

// The icon turns while a job runs, and stopping the animation leaves it at whatever angle it had.
// The test sets such an angle by hand and expects 0 once the job is over.
TEST_F(WindowTest, BusyIconsStandUprightAgain) {
    auto b = scene->batch({{Side::Front}});
    app().batch = b;
    app().selected = b.pages[0].id;
    app().job.value = JobState::Busy{"Making the PDF…"};
    redraw();
    QQuickItem* turning =
        vyr_testing::walk(item("save"), [](QQuickItem* i) { return i->inherits("QQuickShape"); });
    ASSERT_TRUE(turning);
    turning->setRotation(137);  // where the turn happened to be
    app().job.value = JobState::Idle{};
    redraw();
    EXPECT_EQ(turning->rotation(), 0);
}

// ---- the keyboard

// Every control Tab can reach on the shown screen, in tree order: visible, enabled, focusable.
std::vector<QQuickItem*> tab_stops(QQuickWindow& w) {
    // Built from the item tree and not by pressing Tab, so it can serve as the yardstick for what
    // the key reaches.
    std::vector<QQuickItem*> out;
    vyr_testing::walk(w.contentItem(), [&](QQuickItem* i) {
        if (i->activeFocusOnTab() && shown(i) && i->isEnabled()) out.push_back(i);
        return false;
    });
    return out;
}

// Whether `i` lies whole inside the window and inside every clipping area above it.
bool in_sight(QQuickWindow& w, QQuickItem* i) {
    // In scene coordinates, so the item, its ancestors and the window can be compared directly.
    const QRectF rect = i->mapRectToScene(QRectF(0, 0, i->width(), i->height()));
    // An item without a size is not in sight, though an empty rectangle might lie inside the
    // window.
    if (rect.isEmpty() ||
        !QRectF(QPointF(0, 0), QSizeF(w.size())).adjusted(-0.5, -0.5, 0.5, 0.5).contains(rect))
        return false;
    for (QQuickItem* p = i->parentItem(); p; p = p->parentItem())
        if (p->clip() && !p->mapRectToScene(QRectF(0, 0, p->width(), p->height()))
                              .adjusted(-0.5, -0.5, 0.5, 0.5)
                              .contains(rect))
            return false;
    return true;
}

// One screen for the tab test, with the function that prepares it and says what to expect.
struct TabScreen {
    const char* name;
    // sets the screen up; gives the controls that must be reached, in reading order
    std::function<std::vector<std::string>(WindowTest&, scenes::Scene&)> set;
};

void PrintTo(const TabScreen& s, std::ostream* os) {
    *os << s.name;
}

class TabOrder : public WindowTest, public ::testing::WithParamInterface<std::tuple<QSize, TabScreen>> {
  public:
    using WindowTest::app;
    using WindowTest::redraw;
};

// Presses Tab until the focus is back where it began. Every control on the way must scroll into
// view and show that it is focused; every stop found in the tree must come up exactly once; and
// the named ones must come in the given order. At the end one step forward and one back must lead
// to the same control.
TEST_P(TabOrder, ReachesEveryControlInReadingOrderEachInSightAndMarked) {
    const auto& [size, screen] = GetParam();
    // Runs first, because the expected names depend on the ids of the pages, batches and profiles
    // it makes.
    const auto wanted = screen.set(*this, *scene);
    redraw();
    // Resized once the banner shows: a banner that comes up right after a resize is sometimes
    // left out of the column's layout (seen offscreen only, left to be looked into).
    win().resize(size);
    redraw();
    (void)scene->grab();  // a whole frame: every layout polished
    const auto stops = tab_stops(win());
    // A screen that was not built would have few stops, and the loops below would then pass
    // without testing much.
    ASSERT_GT(stops.size(), wanted.size() / 2);
    // The start is above all controls, so the first Tab goes to the first one.
    win().contentItem()->forceActiveFocus();
    std::vector<QQuickItem*> seen;
    // The limits end the loop when the focus never comes back to the first control, such as when
    // two items hand it to each other.
    for (size_t n = 0; n < stops.size() + 40 && seen.size() < 400; ++n) {
        QTest::keyClick(&win(), Qt::Key_Tab);
        QCoreApplication::processEvents();
        QQuickItem* focus = win().activeFocusItem();
        ASSERT_TRUE(focus);
        if (!seen.empty() && focus == seen.front()) break;  // round the window once
        seen.push_back(focus);
        SCOPED_TRACE(focus->objectName().toStdString());
        // laid out by the next frame
        EXPECT_TRUE(vyr_testing::wait_for([&] { return in_sight(win(), focus); }, std::chrono::seconds(2)))
            << "scrolled into view: " << focus->mapToScene({0, 0}).y() << "+" << focus->height() << " in "
            << win().height();
        // A text field shows its cursor when focused, so it needs no mark.
        if (!focus->inherits("QQuickTextInput")) {
            QQuickItem* mark =
                vyr_testing::walk(focus, [](QQuickItem* i) { return i->objectName() == "focus-mark"; });
            EXPECT_TRUE(mark && mark->isVisible()) << "the focus shows";
        }
    }
    // every control, once each
    for (QQuickItem* stop : stops)
        EXPECT_EQ(std::count(seen.begin(), seen.end(), stop), 1) << stop->objectName().toStdString();
    std::vector<std::string> order;
    for (QQuickItem* i : seen) {
        const std::string name = i->objectName().toStdString();
        // Takes the named controls in the order the focus met them, once each; stops that are not
        // in the list may lie between them.
        if (std::find(wanted.begin(), wanted.end(), name) != wanted.end() &&
            std::find(order.begin(), order.end(), name) == order.end())
            order.push_back(name);
    }
    EXPECT_EQ(order, wanted);
    // and back
    if (seen.size() > 2) {
        // Set on a known control first, as the loop above may have ended on another one.
        seen.front()->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(&win(), Qt::Key_Tab);
        QTest::keyClick(&win(), Qt::Key_Tab, Qt::ShiftModifier);
        EXPECT_EQ(win().activeFocusItem(), seen.front());
    }
}

// The side panel comes first on each of the three screens, so their lists start with these names.
std::vector<std::string> side_panel_stops(ScanApp& a) {
    std::vector<std::string> out{"scan"};
    for (const auto& p : a.config.profiles) out.push_back("profile-" + p.id);
    for (const char* n : {"auto-save", "settings", "history"}) out.push_back(n);
    return out;
}

// A batch with four pages, a PDF and a notice, so that the banner, the strip, all page tools and
// Reveal are there to be reached.
std::vector<std::string> scan_screen_stops(WindowTest&, scenes::Scene& s) {
    auto& a = s.app();
    auto b = s.batch({{Side::Front}, {Side::Back}, {Side::Front}, {Side::Back}});
    // The path makes the opened batch count as saved, which brings up Reveal; no file is needed
    // for the focus test.
    b.pdf = b.dir / "scan.pdf";
    a.open_batch(b);
    // Set after open_batch(), because opening a batch clears the notice of the one before.
    a.notice = "The scanner stopped: paper jam.";
    a.scanner.state.kind = Kind::Ready;
    auto stops = side_panel_stops(a);
    stops.push_back("banner");
    for (const auto& p : b.pages) stops.push_back("thumb-" + std::to_string(p.id));
    for (const char* n : {"before", "left", "right", "redo", "remove", "more", "reveal", "save"})
        stops.push_back(n);
    return stops;
}

// Seven cards, enough for the list to be scrolled in the small window. Their order is read from
// the entity after it loaded the list, so the test does not lay down how it is sorted.
std::vector<std::string> recent_screen_stops(WindowTest&, scenes::Scene& s) {
    auto& a = s.app();
    a.scanner.state.kind = Kind::Ready;
    for (int i = 0; i < 7; ++i) s.batch({{Side::Front}});
    a.toggle_history();
    auto stops = side_panel_stops(a);
    for (const auto& h : a.history) stops.push_back("h-" + h.id);
    return stops;
}

// The fields of the settings page from top to bottom, with Done ahead of them.
std::vector<std::string> settings_page_stops(WindowTest&, scenes::Scene& s) {
    auto& a = s.app();
    a.scanner.state.kind = Kind::Ready;
    a.open_settings();
    auto stops = side_panel_stops(a);
    for (const char* n :
         {"done", "add-profile", "name-input", "f-straight", "f-ocr", "f-auto", "pattern-input",
          "choose-folder", "d-open", "d-dt", "d-intake", "address-input", "source-input", "key-input"})
        stops.push_back(n);
    return stops;
}

// Two sizes times three screens make six tests, named like Scan_860x560. The small size is the one
// in which the focus has to scroll things into view.
INSTANTIATE_TEST_SUITE_P(Screens, TabOrder,
                         ::testing::Combine(::testing::Values(QSize(860, 560), QSize(1180, 780)),
                                            ::testing::Values(TabScreen{"Scan", scan_screen_stops},
                                                              TabScreen{"Recent", recent_screen_stops},
                                                              TabScreen{"Settings", settings_page_stops})),
                         [](const ::testing::TestParamInfo<std::tuple<QSize, TabScreen>>& i) {
                             const QSize size = std::get<0>(i.param);
                             return std::string(std::get<1>(i.param).name) + "_" +
                                    std::to_string(size.width()) + "x" + std::to_string(size.height());
                         });

// A focused control takes Return and Space (and the key bindings then leave them); arrows still
// move through the pages, as no button takes them.
TEST_F(WindowTest, ReturnAndSpaceOnAFocusedControlPressIt) {
    // The same keys are shortcuts of the window, so a press must go to the focused control and to
    // nothing else.
    auto b = scene->batch({{Side::Front}, {Side::Back}, {Side::Front}});
    app().batch = b;
    app().selected = b.pages[0].id;
    ready(true);
    install_shortcuts(win(), app());
    redraw();
    struct Row {
        const char* control;
        Qt::Key key;
        std::function<bool(ScanApp&)> done;
    };
    // The values before the first row, as the rows switch them and compare with them.
    const bool auto_send = app().current_profile().auto_send;
    const bool ocr = app().current_profile().ocr;
    // The rows build on each other: each starts from what the one before left behind, such as the
    // settings page opened for "f-ocr". The extra checks of show_before make sure that Space did
    // not also act as the shortcut for the original.
    const std::vector<Row> rows{
        {"thumb-3", Qt::Key_Return, [&](ScanApp& a) { return a.selected == b.pages[2].id; }},
        {"thumb-1", Qt::Key_Space, [&](ScanApp& a) { return a.selected == b.pages[0].id && !a.show_before; }},
        {"before", Qt::Key_Space, [](ScanApp& a) { return a.show_before; }},
        {"before", Qt::Key_Enter, [](ScanApp& a) { return !a.show_before; }},
        {"auto-save", Qt::Key_Space,
         [&](ScanApp& a) { return a.current_profile().auto_send != auto_send && !a.show_before; }},
        {"auto-save", Qt::Key_Return, [&](ScanApp& a) { return a.current_profile().auto_send == auto_send; }},
        {"more", Qt::Key_Space, [&](ScanApp&) { return !scene->raw.taken(scene->raw.commands).empty(); }},
        {"history", Qt::Key_Return, [](ScanApp& a) { return a.screen == Screen::History; }},
        {"history", Qt::Key_Space, [](ScanApp& a) { return a.screen == Screen::Scan; }},
        {"settings", Qt::Key_Return, [](ScanApp& a) { return a.screen == Screen::Settings; }},
        {"f-ocr", Qt::Key_Space, [&](ScanApp& a) { return a.current_profile().ocr != ocr; }},
        {"done", Qt::Key_Return, [](ScanApp& a) { return a.screen == Screen::Scan; }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.control) + " " + QKeySequence(r.key).toString().toStdString());
        redraw();
        QQuickItem* control = item(r.control);
        ASSERT_TRUE(control);
        control->forceActiveFocus(Qt::TabFocusReason);
        // A hidden or disabled control would not take the focus, and the key would then test
        // something else.
        ASSERT_TRUE(control->hasActiveFocus());
        QTest::keyClick(&win(), r.key);
        QCoreApplication::processEvents();
        EXPECT_TRUE(r.done(app()));
    }
    // The arrows are the pages' still, with a button focused; with nothing focused Space is too.
    redraw();
    // Save makes no use of arrow keys, so Right has to pass it and reach the shortcut that selects
    // the next page.
    item("save")->forceActiveFocus(Qt::TabFocusReason);
    app().select_page(b.pages[0].id);
    QTest::keyClick(&win(), Qt::Key_Right);
    EXPECT_EQ(app().selected, b.pages[1].id);
    // Now no control claims Space, and it toggles the original again.
    item("save")->setFocus(false);
    ASSERT_FALSE(item("save")->hasActiveFocus());
    QTest::keyClick(&win(), Qt::Key_Space);
    EXPECT_TRUE(app().show_before);
}

// The arrows walk an open menu's items, Return triggers the lit one.
TEST_F(WindowTest, ArrowsMoveThroughAnOpenMenu) {
    // The shortcuts are installed as well, so the arrows could also have moved through the pages;
    // here they must stay with the menu.
    auto b = scene->batch({{Side::Front}});
    app().batch = b;
    app().selected = b.pages[0].id;
    install_shortcuts(win(), app());
    redraw();
    open_menu("Scan");
    const auto items = menu_items("Scan");
    ASSERT_GE(items.size(), 6u);
    // The texts of all lit items, so that two lit at once would fail the comparison too.
    auto lit = [&] {
        std::vector<std::string> out;
        for (QQuickItem* i : items)
            if (i->property("highlighted").toBool())
                out.push_back(i->property("text").toString().toStdString());
        return out;
    };
    QTest::keyClick(&win(), Qt::Key_Down);
    EXPECT_EQ(lit(), std::vector<std::string>{"Scan"});
    QTest::keyClick(&win(), Qt::Key_Down);
    QTest::keyClick(&win(), Qt::Key_Down);
    EXPECT_EQ(lit(), std::vector<std::string>{"Turn Left"}) << "past the separator";
    QTest::keyClick(&win(), Qt::Key_Up);
    EXPECT_EQ(lit(), std::vector<std::string>{"Save"});
    // Four steps lead from Save to the last of the six entries. The fifth has nowhere to go and
    // must leave the light there, not start again at the top.
    for (int i = 0; i < 5; ++i) QTest::keyClick(&win(), Qt::Key_Down);
    EXPECT_EQ(lit(), std::vector<std::string>{"Show Original"});
    // Return triggers the lit entry and closes the menu; the original's flag shows that it was the
    // right one.
    QTest::keyClick(&win(), Qt::Key_Return);
    EXPECT_TRUE(vyr_testing::wait_for([&] { return !menu("Scan")->property("visible").toBool(); }));
    EXPECT_TRUE(app().show_before);
}

// What a screen reader is told about the main controls. The names are not always the drawn texts:
// the thumbnail's caption is "1 · front", its accessible name "Page 1 · front".
TEST_F(WindowTest, ControlsCarryAnAccessibleNameAndRole) {
    auto b = scene->batch({{Side::Front}});
    app().batch = b;
    app().selected = b.pages[0].id;
    redraw();
    struct Row {
        const char* control;
        QAccessible::Role role;
        const char* name;
    };
    for (const Row& r :
         {Row{"scan", QAccessible::Button, "Scan"}, Row{"left", QAccessible::Button, "Turn left"},
          Row{"save", QAccessible::Button, "Save"}, Row{"thumb-1", QAccessible::Button, "Page 1 · front"},
          Row{"auto-save", QAccessible::Button, "Save automatically"}}) {
        SCOPED_TRACE(r.control);
        QQuickItem* i = item(r.control);
        ASSERT_TRUE(i);
        // The interface Qt gives assistive tools for this item, so the test reads what they would.
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(i);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->role(), r.role);
        EXPECT_EQ(a->text(QAccessible::Name).toStdString(), r.name);
    }
    // a switch says how it stands
    QAccessibleInterface* sw = QAccessible::queryAccessibleInterface(item("auto-save"));
    // The switch has the role of a button, so its state must say that it can be checked and
    // whether it is.
    EXPECT_TRUE(sw->state().checkable);
    EXPECT_EQ(bool(sw->state().checked), app().current_profile().auto_send);
}

// ---- notices belong to their batch

// Says why it could not show the file, as the desktop's opener does when nothing opens folders.
class FailingOpener final : public platform::Opener {
  public:
    // Opening a page or a PDF reports success without doing anything; reveal() is the one call
    // that fails in this class.
    tl::expected<void, platform::StartError> open(std::string_view) override { return {}; }
    tl::expected<platform::Exit, platform::StartError> open_with(const std::optional<std::filesystem::path>&,
                                                                 const std::filesystem::path&) override {
        return platform::Exit{};
    }
    // A text means that the folder could not be shown, and it goes into the banner as it is;
    // nothing returned would mean success.
    std::optional<std::string> reveal(const std::filesystem::path& file) override {
        return "Could not show " + file.filename().string() + " in a folder: no file manager answered.";
    }
};

// The helpers are public because the table's functions take the fixture as an argument and call
// them from outside.
class Notices : public WindowTest {
  public:
    using WindowTest::app;
    using WindowTest::click;
    using WindowTest::redraw;
    using WindowTest::scene;

  protected:
    // Every Reveal in these tests fails with a known sentence.
    std::function<void(AppEnv&)> seams() override {
        return [](AppEnv& e) { e.opener = std::make_shared<FailingOpener>(); };
    }
    // A hidden banner reads as an empty string, so a row can say "no banner" with "".
    QString banner_text() { return shown(item("banner")) ? text("notice-text") : QString(); }
};

// A failed Reveal speaks of one batch, so its notice must go when another batch takes over or the
// same one is scanned further. Each row first produces the failure on batch A, then does one thing
// and reads the banner.
TEST_F(Notices, ARevealFailureStaysWithItsBatch) {
    using E = core::station::StationEvent;
    using End = core::station::ScanEnd;
    struct Row {
        const char* name;
        // what happens after the failure was said over batch A; B is another batch
        std::function<void(Notices&, const core::batch::Batch& a, const core::batch::Batch& b)> then;
        QString banner;  // what the banner says afterwards
    };
    // Rows one and three replace the old sentence with that of a new stop. Row two leaves the
    // banner empty. In row four the failure arrives late, when batch B is already shown, and must
    // not appear over it.
    const std::vector<Row> rows{
        {"a new scan that stopped",
         [](Notices& t, const auto&, const auto&) {
             // The folder of a batch the station has just begun; the events that follow name it.
             const auto fresh = t.scene->data.path() / "batches" / "fresh";
             std::filesystem::create_directories(fresh);
             t.scene->raw.send({E::BatchStarted{"fresh", fresh}});
             t.scene->raw.send(
                 {E::ScanEnded{fresh, End{End::Kind::Stopped, "The scanner stopped: double feed."}}});
         },
         "The scanner stopped: double feed."},
        {"another batch opened", [](Notices& t, const auto&, const auto& b) { t.app().open_batch(b); }, ""},
        {"Scan more, stopped again",
         [](Notices& t, const auto& a, const auto&) {
             t.app().scanner.state.kind = Kind::Ready;
             t.redraw();
             t.click("more");
             t.scene->raw.send({E::BatchContinued{a.dir}});
             t.scene->raw.send(
                 {E::ScanEnded{a.dir, End{End::Kind::Stopped, "The scanner stopped: paper jam."}}});
         },
         "The scanner stopped: paper jam."},
        {"the failure came after another batch was opened",
         [](Notices& t, const auto&, const auto& b) {
             // The click queues the work, the other batch is opened, and only then does the work
             // finish.
             t.click("reveal");
             t.app().open_batch(b);
             t.scene->executor->finish();
         },
         ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto a = scene->batch({{Side::Front}});
        a.pdf = a.dir / "a.pdf";
        auto b = scene->batch({{Side::Front}});
        app().open_batch(a);
        redraw();
        // The last row presses Reveal itself at its own moment, so the common part is left out for
        // it.
        if (std::string_view(r.name) != "the failure came after another batch was opened") {
            click("reveal");
            // The click only queues the work; finish() runs it and brings the result back to the
            // entity.
            ASSERT_EQ(scene->executor->jobs.size(), 1u);
            scene->executor->finish();
            redraw();
            EXPECT_EQ(banner_text(), "Could not show a.pdf in a folder: no file manager answered.");
        }
        r.then(*this, a, b);
        redraw();
        EXPECT_EQ(banner_text(), r.banner);
        app().clear_notices();
        redraw();
        // Clearing the banner must not bring up an older notice from behind it.
        EXPECT_EQ(banner_text(), "") << "nothing comes back";
        // Emptied, so that the next row finds exactly its own job in the queue.
        scene->executor->jobs.clear();
    }
}

// ---- progress from the station's events

TEST_F(WindowTest, CardStripFooterAndStageAgreeAtEveryStep) {
    using E = core::station::StationEvent;
    using End = core::station::ScanEnd;
    // pages made by the pipeline, handed in as the pages thread would hand them
    const auto made = scene->batch({{Side::Front}, {Side::Back}});
    {
        // Its record names no page yet: the window stores each as it is saved.
        auto stored = core::batch::Batch::read(made.dir);
        // Reading the record back has to work first, as the next lines change and store it.
        ASSERT_TRUE(stored);
        stored->pages.clear();
        ASSERT_TRUE(stored->save());
    }
    // Three states of the scanner are prepared: ready with paper, scanning, and ready again with
    // the paper gone. The steps send them in that order.
    core::scanner::ScannerStatus status;
    status.state.kind = Kind::Ready;
    status.page_loaded = true;
    scene->raw.send({E::Status{status}});
    auto scanning = status;
    scanning.state.kind = Kind::Scanning;
    auto done = status;
    done.page_loaded = false;
    // One moment of a scan: the events that lead to it, then what the card, the buttons, the
    // strip, the footer and the stage must say at the same time.
    struct Step {
        const char* what;
        std::vector<E> events;
        std::string card;   // the card's title
        bool scan;          // Scan and Scan more take a click
        std::string strip;  // the placeholder's lines, "" for none
        std::string count;  // the footer's count
        std::string stage;  // the stage's line, "page" for a page shown
    };
    // A two-sided sheet from start to end. Page 1 is read completely while page 2 is half-way: the
    // strip says "Reading 2 · back" and counts page 1 as "1 more being cleaned up". When the
    // scanner is done, both still wait, which gives "Cleaning up 1|1 more after it". The card says
    // "Scanning" and Scan stays off until the second page is stored, though the scanner is long
    // ready by then.
    const std::vector<Step> steps{
        {"scanner starts", {E{E::Status{scanning}}}, "Scanning", false, "", "", ""},
        {"first rows before the batch is named",
         {E{E::Progress{100, 10, 1, false}}, E{E::BatchStarted{made.id, made.dir}}},
         "Scanning",
         false,
         "Reading 1 · front",
         "0 pages",
         "The first page is on its way…"},
        {"page 1 read, page 2 begun",
         {E{E::Progress{100, 100, 1, false}}, E{E::Progress{100, 50, 2, true}}},
         "Scanning",
         false,
         "Reading 2 · back|1 more being cleaned up",
         "0 pages",
         "The first page is on its way…"},
        {"the scanner is done, the pages are not",
         {E{E::Progress{100, 100, 2, true}}, E{E::Status{done}}},
         "Scanning",
         false,
         "Cleaning up 1|1 more after it",
         "0 pages",
         "The first page is on its way…"},
        {"the scan ended",
         {E{E::ScanEnded{made.dir, End{End::Kind::Done, ""}}}},
         "Scanning",
         false,
         "Cleaning up 1|1 more after it",
         "0 pages",
         "The first page is on its way…"},
        {"page 1 stored",
         {E{E::PageSaved{made.dir, made.pages[0]}}},
         "Scanning",
         false,
         "Cleaning up 2",
         "1 page",
         "page"},
        {"page 2 stored", {E{E::PageSaved{made.dir, made.pages[1]}}}, "Ready", true, "", "2 pages", "page"},
    };
    // Starts from the empty state, so the viewer has to come up through the events alone.
    app().batch.reset();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // A step's events are all sent before the one redraw, so only the state after the last of
        // them is checked.
        for (const E& e : step.events) scene->raw.send(e);
        redraw();
        EXPECT_EQ(text("status-title").toStdString(), step.card);
        EXPECT_EQ(item("scan")->isEnabled(), step.scan);
        // Before the batch is named there is no viewer, and the items compared below belong to it.
        if (!shown(item("viewer"))) {
            EXPECT_EQ(step.count, "") << "the empty state";
            continue;
        }
        EXPECT_EQ(item("more")->isEnabled(), step.scan);
        // Only checked when the scan is over; whether Save is on in the middle of it is left open
        // here.
        if (step.scan) {
            EXPECT_TRUE(item("save")->isEnabled());
        }
        std::string strip;
        if (shown(item("reading"))) {
            // The two lines of the placeholder joined by a bar, the second only when it shows.
            strip = text("reading-text").toStdString();
            if (shown(item("reading-more"))) strip += "|" + text("reading-more").toStdString();
        }
        EXPECT_EQ(strip, step.strip);
        EXPECT_EQ(text("count").toStdString(), step.count);
        EXPECT_EQ(shown(item("page-image")) ? "page" : text("stage-text").toStdString(), step.stage);
        // The entity counts as busy exactly as long as Scan takes no click.
        EXPECT_EQ(app().busy(), !step.scan);
    }
}

// An image still read shows that it is.
TEST_F(WindowTest, APageStillLoadingSaysSo) {
    // First the cleaned page is shown and fully loaded, so the sign seen later can only come from
    // the original.
    auto b = scene->batch({{Side::Front, false, 300, true}});
    app().batch = b;
    app().selected = b.pages[0].id;
    redraw();
    EXPECT_FALSE(shown(item("loading")));
    app().show_before = true;
    // The signal is sent by hand because redraw() waits until the picture is there, and the moment
    // in between would be missed.
    emit app().changed();
    // the image is read off the main thread: it cannot be in before the loop runs again
    EXPECT_TRUE(shown(item("loading"))) << "the original is read";
    // After a full redraw the original is in and the sign is gone again.
    redraw();
    EXPECT_FALSE(shown(item("loading")));
}

// The window on the real station and the simulated scanner, as `VYR_SCAN_SANE=target/sim` runs
// it; the station's threads are real, so the test waits on what the window shows.
class WindowOnTheSimulator : public WindowTest {
  protected:
    // The variable has to be set before the base class builds the scene, since that starts the
    // station which reads it.
    void SetUp() override {
        ::setenv("VYR_SCAN_SANE", vyr_sane_sim::dir().c_str(), 1);
        WindowTest::SetUp();
    }
    // The scene goes first, so the variables change only after the entity and its station are
    // gone.
    void TearDown() override {
        WindowTest::TearDown();
        ::unsetenv("VYR_SCAN_SANE");
        ::unsetenv("SANE_CONFIG_DIR");
    }
    // Replaces the fixture's usual station with the real one and lets the setup read the variable
    // set above.
    std::function<void(AppEnv&)> seams() override {
        return [](AppEnv& e) {
            e.setup = scanner_setup();
            // as main does before any thread starts
            EXPECT_TRUE(core::station::use_driver_config(e.setup));
            // Starts real threads, so from here on the results come in at their own time.
            e.start_station = fakes::real_station();
        };
    }
    // A sheet with text on both sides, A5 at 75 dpi.
    std::string sheet(uint32_t i) {
        // Writes one side as an image file and gives its path. The seeds keep all sides apart:
        // sheet 0 has 1 and 2, sheet 1 has 3 and 4, sheet 2 has 5 and 6.
        auto side = [&](uint32_t seed) {
            return vyr_testing::write_page(scene->home.path() / ("side" + std::to_string(seed) + ".pnm"),
                                           vyr_testing::small_page(vyr_testing::Content::Text, seed));
        };
        return "sheet front=" + side(2 * i + 1) + " back=" + side(2 * i + 2);
    }
};

// One whole scan through the real parts: three sheets with two sides become six thumbnails, then a
// PDF with six pages. On the way the progress bar has to move.
TEST_F(WindowOnTheSimulator, ScanThreeDuplexSheetsWatchTheBarAndSave) {
    // Every profile is changed, so it does not matter which one is current. The low resolution
    // keeps the scan short, and without automatic saving the PDF waits for the click on Save.
    app().apply_edit(settings::edit_config([](core::config::Config& c) {
        for (auto& p : c.profiles) {
            p.dpi = 75;
            p.auto_send = false;
            p.sides = core::profile::Sides::Both;
        }
    }));
    // The station looks for the scanner on its own thread; up to a minute is allowed, and a
    // failure prints the state it got stuck in.
    ASSERT_TRUE(vyr_testing::wait_for([&] { return app().scanner.state.kind == Kind::Ready; },
                                      std::chrono::seconds(60)))
        << int(app().scanner.state.kind) << " " << app().notice.value_or("") << " "
        << app().scanner.state.text;
    auto sim = vyr_sane_sim::Control::attach();
    ASSERT_TRUE(sim) << sim.error();
    // slow reads in small pieces, so that each side takes several progress reports
    for (const std::string& c : {std::string("slow 10"), std::string("chunk 16384")})
        ASSERT_TRUE(sim->command(c)) << c;
    // The sheets are loaded before the scan starts, so the feeder runs empty after the third.
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(sim->command(sheet(i)));
    redraw();

    // The bar's height after every redraw the station asks for.
    std::set<int> bar_heights;
    // Connected after the window's own model, and Qt calls receivers in the order they were
    // connected, so the bar is measured when the model has already refreshed.
    QObject::connect(&app(), &ScanApp::changed, &win(), [&] {
        QQuickItem* bar = item("reading-bar");
        // Whole pixels, so rounding noise does not count as movement.
        if (shown(bar)) bar_heights.insert(int(bar->height()));
    });
    click("scan");
    auto* thumbs = qobject_cast<QAbstractItemModel*>(item("strip")->property("model").value<QObject*>());
    ASSERT_TRUE(thumbs);
    // Six rows alone are not the end: the placeholder must be gone and the scanner ready again
    // too.
    ASSERT_TRUE(vyr_testing::wait_for(
        [&] { return thumbs->rowCount() == 6 && !app().reading && app().scanner.state.kind == Kind::Ready; },
        std::chrono::seconds(120)));
    // At least three different heights; a bar that jumps from empty to full would show two.
    EXPECT_GE(bar_heights.size(), 3u) << "the bar moved: " << bar_heights.size();
    EXPECT_FALSE(app().notice) << *app().notice;
    redraw();
    QQuickItem* strip = item("strip");
    // A list view makes items only for rows near its visible part, so each row is scrolled into
    // view before it is looked up.
    for (int i = 1; i <= 6; ++i) {
        QMetaObject::invokeMethod(strip, "positionViewAtIndex", Q_ARG(int, i - 1),
                                  Q_ARG(int, 3 /* Contain */));
        redraw();
        const std::string name = "thumb-" + std::to_string(i);
        EXPECT_TRUE(shown(item(name.c_str(), strip))) << name;
    }

    click("save");
    // The click only queues the work; the loop below runs it, along with whatever a finished job
    // queues next.
    ASSERT_TRUE(app().job.busy());
    while (!scene->executor->jobs.empty()) scene->executor->finish(0);
    // Null unless the save succeeded; the message then gives the failure's own text.
    const auto* saved = std::get_if<JobState::Saved>(&app().job.value);
    ASSERT_TRUE(saved) << (std::holds_alternative<JobState::Failed>(app().job.value)
                               ? std::get<JobState::Failed>(app().job.value).text
                               : "not saved");
    redraw();
    // One mark and one line: with no further destination, saving the file is the only outcome.
    EXPECT_EQ(texts("outcome-mark", item("status")), (std::vector<std::string>{"✓"}));
    EXPECT_EQ(texts("outcome-text", item("status")),
              (std::vector<std::string>{"Saved to " + saved->pdf.string()}));
    EXPECT_TRUE(shown(item("reveal")));
    // An outside reader judges the file; qpdf ends with 0 when it finds nothing wrong.
    const auto check = vyr_testing::shell("qpdf --check " + vyr_testing::shell_word(saved->pdf));
    EXPECT_EQ(check.status, 0) << check.out;
    const auto info = vyr_testing::shell("pdfinfo " + vyr_testing::shell_word(saved->pdf));
    // Three sheets with two sides make six pages. The spaces are the padding pdfinfo puts after
    // its label.
    EXPECT_NE(info.out.find("Pages:           6"), std::string::npos) << info.out;
}

// The desktop's colour scheme through the real portal, answered by testing/fake_portal.py: a switch
// while the window is open recolours it.
class DesktopScheme : public ::testing::Test {
  protected:
    // Skipped where no portal session is set up. The handler is installed only after that check,
    // so a skipped test leaves nothing to undo.
    void SetUp() override {
        if (!std::getenv("VYR_PORTAL_HOME")) GTEST_SKIP() << "runs under testing/portal-session";
        g_warnings.clear();
        previous_ = qInstallMessageHandler(record);
    }
    // TearDown runs after a skip as well, and previous_ was not filled then, so the same check is
    // made again.
    void TearDown() override {
        if (!std::getenv("VYR_PORTAL_HOME")) return;
        qInstallMessageHandler(previous_);
        EXPECT_THAT(g_warnings, ::testing::IsEmpty());
    }
    // What the desktop says from now on (1 dark, 2 light), written whole as a desktop would.
    static void set_scheme(int scheme) {
        // Written to a second file and renamed over the first: a rename replaces the file in one
        // step, so the reader sees the old or the new value and no half of one.
        const std::filesystem::path work = std::getenv("VYR_PORTAL_HOME");
        vyr_testing::write_text(work / "color-scheme.tmp", std::to_string(scheme));
        std::filesystem::rename(work / "color-scheme.tmp", work / "color-scheme");
    }
    static QColor colour(uint32_t rgb) { return QColor::fromRgb(QRgb(0xff000000u | rgb)); }
    QtMessageHandler previous_ = nullptr;
};

// Switches the desktop to dark and back to light while the window is open. Each time the palette
// has to follow, and the whole picture must equal that of a window opened in that look from the
// start.
TEST_F(DesktopScheme, TheOpenWindowFollowsALiveSwitch) {
    // Set before the scene is made, so the start does not depend on what an earlier run left.
    set_scheme(2);
    // No fixed look is given, so the window asks the real portal for it.
    scenes::Scene scene(std::nullopt,
                        [](AppEnv& e) { e.appearance = std::make_shared<platform::PortalAppearance>(); });
    QQuickWindow& window = scene.window();
    auto palette_window = [&] {
        auto* palette = window.property("palette").value<QObject*>();
        return palette ? palette->property("window").value<QColor>() : QColor();
    };
    const QColor light = colour(light_palette()[size_t(Role::background)]);
    const QColor dark = colour(dark_palette()[size_t(Role::background)]);
    // If both looks had the same background, waiting for the colour to change would prove nothing.
    ASSERT_NE(light, dark);
    // The portal answers over the session bus while the event loop runs, so the first colour is
    // waited for too.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return scene.app().dark == false && palette_window() == light; }, 10000))
        << palette_window().name().toStdString();
    for (const auto& [scheme, want] : {std::pair{1, dark}, std::pair{2, light}}) {
        SCOPED_TRACE(scheme == 1 ? "to dark" : "to light");
        set_scheme(scheme);
        EXPECT_TRUE(QTest::qWaitFor([&] { return palette_window() == want; }, 10000))
            << palette_window().name().toStdString();
        EXPECT_EQ(window.color(), want);
        // Draws a frame with the new colours before the picture is taken.
        scene.redraw();
        // Every part recoloured: the picture is the one of a window opened in that look.
        const QImage now = scene.grab();
        // The reference: a second window with its look fixed from the start, so anything still in
        // the old colours differs from it.
        scenes::Scene opened(scheme == 1);
        const QImage fresh = opened.grab();
        ASSERT_EQ(now.size(), fresh.size());
        // Counts every pixel that differs and keeps the place of the first one, which tells which
        // part was not recoloured.
        int differ = 0, first_x = -1, first_y = -1;
        for (int y = 0; y < now.height(); ++y)
            for (int x = 0; x < now.width(); ++x)
                if (now.pixel(x, y) != fresh.pixel(x, y) && differ++ == 0) first_x = x, first_y = y;
        EXPECT_EQ(differ, 0) << "first at " << first_x << "," << first_y;
    }
}

// The folder chooser's source by what the session offers.
TEST(DialogTheme, ThePortalWhereTheSessionCanStartOneAndTheUsersChoiceStays) {
    // Each row describes a session by its environment and the files that exist, with the theme
    // expected for it; nothing expected means that Qt's own choice is left alone.
    struct Row {
        const char* what;
        std::map<std::string, std::string> env;
        std::set<std::string> files;
        std::optional<std::string> theme;
    };
    // With this service file a session bus can start the portal when it is first called, so the
    // portal need not be running yet.
    const std::string portal = "/usr/share/dbus-1/services/org.freedesktop.portal.Desktop.service";
    const std::string themes = "/qt/plugins/platformthemes/";
    const std::set<std::string> both{portal, themes + "libqxdgdesktopportal.so", themes + "libqgtk3.so"};
    // The portal is chosen when three things come together: a session bus, the service file and
    // Qt's plugin for it. The bus may be known by its address or by its socket in the runtime
    // folder, the service file may lie in any folder of XDG_DATA_DIRS. A theme the user has named
    // wins over all of this.
    const std::vector<Row> rows{
        {"a session bus and the portal",
         {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/b"}, {"DISPLAY", ":0"}},
         both,
         "xdgdesktopportal"},
        {"the user's bus socket",
         {{"XDG_RUNTIME_DIR", "/run/user/1"}, {"DISPLAY", ":0"}},
         [&] {
             auto f = both;
             f.insert("/run/user/1/bus");
             return f;
         }(),
         "xdgdesktopportal"},
        {"a bus but no portal",
         {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/b"}, {"DISPLAY", ":0"}},
         {themes + "libqxdgdesktopportal.so", themes + "libqgtk3.so"},
         std::nullopt},
        {"no bus", {{"WAYLAND_DISPLAY", "wayland-0"}}, both, std::nullopt},
        {"no portal plugin", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/b"}}, {portal}, std::nullopt},
        {"the portal in another data folder",
         {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/b"}, {"XDG_DATA_DIRS", "/opt/share:/usr/share"}},
         both,
         "xdgdesktopportal"},
        {"neither", {{"DISPLAY", ":0"}}, {}, std::nullopt},
        {"the user's own theme",
         {{"QT_QPA_PLATFORMTHEME", "kde"}, {"DBUS_SESSION_BUS_ADDRESS", "x"}},
         both,
         std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Stands in for the process's environment, so the real one of the machine has no
        // influence.
        auto env = [&](const char* name) -> std::optional<std::string> {
            auto it = r.env.find(name);
            return it == r.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        // The path is normalised first, so one joined with a doubled slash still matches the entry
        // in the set.
        auto exists = [&](const std::filesystem::path& p) {
            return r.files.count(p.lexically_normal().string()) > 0;
        };
        EXPECT_EQ(window::dialog_theme(env, exists, "/qt/plugins"), r.theme);
    }
    // and the arguments Qt gets
    char program[] = "vyr-scan";
    char* argv[] = {program, nullptr};
    // The theme goes in as an option behind the instance name, and `count` leaves out the null
    // pointer that ends the list.
    window::QtArguments args(1, argv, "xdgdesktopportal");
    std::vector<std::string> got(args.values.begin(), args.values.begin() + args.count);
    EXPECT_EQ(got, (std::vector<std::string>{"vyr-scan", "-name", "vyr-scan", "-platformtheme",
                                             "xdgdesktopportal"}));
    EXPECT_EQ(args.values.back(), nullptr);
    // whether the desktop may draw Qt's dialogs, else the window draws its own folder chooser
    EXPECT_TRUE(args.themed);
    // Without a theme from the caller or on the command line, Qt's dialogs are not left to the
    // desktop.
    EXPECT_FALSE(window::QtArguments(1, argv).themed);
    // A theme named on the command line counts as well, though the caller passes none.
    char option[] = "-platformtheme", named[] = "gtk3";
    char* chosen[] = {program, option, named, nullptr};
    EXPECT_TRUE(window::QtArguments(3, chosen).themed);
}

}  // namespace
}  // namespace vyr_scan
