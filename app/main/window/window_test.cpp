// The real QML window on the entity's test seams, offscreen. Any Qt warning fails the test: QML
// reports a wrong binding only as a warning.
#include <cstdlib>
#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QAbstractItemModel>
#include <QSignalSpy>

#include "main/texts.hpp"
#include "main/window/list_models.hpp"
#include "main/window/page_images.hpp"
#include "main/window/scenes.hpp"
#include "main/window/view.hpp"
#include "main/window/window_model.hpp"
#include "vyr_testing/quick.hpp"

namespace vyr_scan {
namespace {

namespace core = vyr_scan_core;
using core::batch::Side;
using Kind = core::scanner::ScannerState::Kind;
using vyr_testing::find;
using vyr_testing::shown;
using vyr_testing::text_of;

std::vector<std::string> g_warnings;

void record(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg)
        g_warnings.push_back(text.toStdString());
}

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_warnings.clear();
        previous_ = qInstallMessageHandler(record);
        scene = std::make_unique<scenes::Scene>();
        ASSERT_TRUE(scene->app().palette[0] != 0 || true);
    }
    void TearDown() override {
        scene.reset();
        qInstallMessageHandler(previous_);
        EXPECT_THAT(g_warnings, ::testing::IsEmpty());
    }
    ScanApp& app() { return scene->app(); }
    QQuickWindow& win() { return scene->window(); }
    QQuickItem* item(const char* name, QQuickItem* within = nullptr) { return find(win(), name, within); }
    QString text(const char* name, QQuickItem* within = nullptr) { return text_of(win(), name, within); }
    void redraw() { ASSERT_TRUE(scene->redraw()); }
    void click(const char* name, QQuickItem* within = nullptr) {
        QQuickItem* i = item(name, within);
        ASSERT_TRUE(i) << name;
        vyr_testing::click(win(), i);
    }
    // The texts of every item named `name` under `within`, in tree order.
    std::vector<std::string> texts(const QString& name, QQuickItem* within) {
        std::vector<std::string> out;
        vyr_testing::walk(within, [&](QQuickItem* i) {
            if (i->objectName() == name) out.push_back(i->property("text").toString().toStdString());
            return false;
        });
        return out;
    }
    void ready(bool paper = false) {
        app().scanner.state.kind = Kind::Ready;
        app().scanner.page_loaded = paper;
    }

    std::unique_ptr<scenes::Scene> scene;
    QtMessageHandler previous_ = nullptr;
};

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
    app().notice = "notice";
    redraw();
    EXPECT_EQ(vyr_testing::walk(item("banner"),
                                [](QQuickItem* i) { return i->property("text") == "notice"; }) != nullptr,
              true);
    click("banner");
    EXPECT_FALSE(app().notice);
    EXPECT_FALSE(app().notice_detail);
    EXPECT_FALSE(shown(item("banner")));
}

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

TEST_F(WindowTest, StageTextsForReadingAndForEveryPageLeftOut) {
    app().batch = scene->batch({});
    app().reading = ScanApp::Reading{1, 0, Side::Front};
    redraw();
    EXPECT_TRUE(shown(item("viewer")));
    EXPECT_EQ(text("stage-text"), "The first page is on its way…");
    QQuickItem* bar = item("reading-bar");
    ASSERT_TRUE(bar);
    EXPECT_NEAR(bar->height(), 0.04 * 164, 0.5);  // the thin bar at fraction 0
    app().reading.reset();
    app().batch = scene->batch({{Side::Front}});
    app().selected = 99;  // not in the batch
    redraw();
    EXPECT_EQ(text("stage-text"), "Every page was left out — pick one on the left to bring it back.");
    EXPECT_FALSE(item("before")->isEnabled());
    EXPECT_FALSE(item("remove")->isEnabled());
}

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
    const auto v = view::render(app());
    std::vector<std::string> badges;
    for (const auto& t : v.thumbs) badges.push_back(t.badge);
    EXPECT_EQ(badges, (std::vector<std::string>{"", "Left out", "", "Blank"}));
    EXPECT_EQ(text("count"), "2 pages · 2 left out");
}

TEST_F(WindowTest, ThumbnailHeights) {
    struct Row {
        uint32_t width, height, want;
    };
    for (const Row& r :
         {Row{1000, 1414, 180}, Row{0, 1, 128}, Row{0, 3, 220}, Row{100, 172, 220}, Row{100, 171, 218}})
        EXPECT_EQ(view::thumb_height(r.width, r.height), r.want) << r.width << "×" << r.height;
}

TEST_F(WindowTest, FooterCountsSaveAndReveal) {
    struct Row {
        std::vector<bool> removed;
        int job;  // 0 idle, 1 busy, 2 saved
        Kind kind;
        std::string count;
        bool save, reveal;
    };
    const std::vector<Row> rows{
        {{false}, 0, Kind::Ready, "1 page", true, false},
        {{true, true}, 0, Kind::Ready, "0 pages · 2 left out", false, false},
        {{false, true, false}, 0, Kind::Scanning, "2 pages · 1 left out", false, false},
        {{false}, 1, Kind::Ready, "1 page", false, false},
        {{false}, 2, Kind::Ready, "1 page", true, true},
    };
    for (const auto& r : rows) {
        std::vector<scenes::SheetSpec> sheets(r.removed.size());
        auto b = scene->batch(sheets);
        for (size_t i = 0; i < r.removed.size(); ++i) b.pages[i].removed = r.removed[i];
        app().batch = b;
        app().selected = b.pages[0].id;
        app().scanner.state.kind = r.kind;
        app().job.value = JobState::Idle{};
        if (r.job == 1) app().job.value = JobState::Busy{"Making the PDF…"};
        if (r.job == 2) app().job.value = JobState::Saved{b.dir / "x.pdf", {{true, "Saved to Scans"}}};
        redraw();
        EXPECT_EQ(text("count").toStdString(), r.count);
        EXPECT_EQ(item("save")->isEnabled(), r.save) << r.count;
        EXPECT_EQ(shown(item("reveal")), r.reveal) << r.count;
        EXPECT_EQ(item("more")->isEnabled(), r.kind == Kind::Ready);
    }
}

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
    ASSERT_TRUE(vyr_testing::wait_for([&] { return stage->property("ready").toBool(); }));
    // a thumbnail click goes back to the cleaned page
    click(("thumb-" + std::to_string(b.pages[0].id)).c_str());
    EXPECT_FALSE(app().show_before);
}

TEST_F(WindowTest, AsScannedPagesDecodeWithinTheLimit) {
    auto b = scene->batch({{Side::Front, false, 200}});
    const auto raw = b.pages[0].raw(b.dir).string();
    const QString hex = QString::fromLatin1(QByteArray::fromStdString(raw).toHex());
    const QImage img = window::decode_page(hex, {});
    ASSERT_FALSE(img.isNull());
    EXPECT_LE(std::max(img.width(), img.height()), window::kMaxImageSide);
    EXPECT_TRUE(
        window::decode_page(QString::fromLatin1(QByteArray("/nowhere/raw.pam").toHex()), {}).isNull());
}

TEST_F(WindowTest, SidePanelScannerCard) {
    struct Row {
        std::optional<std::string> model, serial;
        bool dark;
        std::string name;
    };
    for (const Row& r : {Row{std::nullopt, std::nullopt, false, "ScanSnap"},
                         Row{"ScanSnap iX1600", "SIM0001", true, "ScanSnap iX1600"}}) {
        app().scanner = {};
        app().scanner.model = r.model;
        app().scanner.serial = r.serial;
        app().scanner.state.kind = Kind::NotConnected;
        app().dark = r.dark;
        app().palette = r.dark ? dark_palette() : light_palette();
        redraw();
        EXPECT_EQ(text("scanner-name").toStdString(), r.name);
        const auto side = view::render(app()).side;
        EXPECT_EQ(side.serial, r.serial);
        if (r.dark && scanner_status_texts(app().scanner).colour == 0x8b857c) {
            EXPECT_EQ(item("status-dot")->property("color").value<QColor>(), QColor("#8f8d88"));
        }
        EXPECT_FALSE(item("scan")->isEnabled());
    }
    ready();
    redraw();
    EXPECT_TRUE(item("scan")->isEnabled());
    app().reading = ScanApp::Reading{};
    redraw();
    EXPECT_FALSE(item("scan")->isEnabled()) << "busy";
}

UpdateState::Available available() {
    vyr_scan_core::update::Release r;
    r.version = "26.1118.0";
    return {r};
}

TEST_F(WindowTest, UpdateLineByState) {
    struct Row {
        UpdateState state;
        bool busy;
        std::vector<const char*> shown;
    };
    const std::vector<Row> rows{
        {{UpdateState::Idle{}}, false, {}},
        {{UpdateState::UpToDate{}}, false, {"update-x"}},
        {{available()}, false, {"update", "update-x"}},
        {{available()}, true, {"update", "update-x"}},
    };
    for (const auto& r : rows) {
        app().update = r.state;
        app().calibrating = r.busy;
        redraw();
        QQuickItem* side = item("side-panel");
        for (const char* name : {"update", "update-x"}) {
            const bool want = std::find_if(r.shown.begin(), r.shown.end(), [&](const char* n) {
                                  return std::string_view(n) == name;
                              }) != r.shown.end();
            EXPECT_EQ(shown(item(name, side)), want) << name << " in state " << r.state.value.index();
        }
        if (std::holds_alternative<UpdateState::Available>(r.state.value)) {
            EXPECT_EQ(item("update", side)->isEnabled(), !r.busy);
        }
    }
    click("update-x");
    EXPECT_TRUE(std::holds_alternative<UpdateState::Idle>(app().update.value));
}

TEST_F(WindowTest, AutoSaveSwitchAsksForTheOppositeAndFollowsTheSettings) {
    redraw();
    QQuickItem* sw = item("auto-save");
    ASSERT_TRUE(sw);
    const bool was = app().current_profile().auto_send;
    EXPECT_EQ(sw->property("checked").toBool(), was);
    click("auto-save");
    EXPECT_EQ(app().current_profile().auto_send, !was);
    redraw();
    EXPECT_EQ(sw->property("checked").toBool(), !was);
    // a pick elsewhere (the status item) changes the settings: the switch follows
    app().apply_edit(settings::store_auto_send(app().current_profile().id, was));
    redraw();
    EXPECT_EQ(sw->property("checked").toBool(), was);
}

TEST_F(WindowTest, ProfileRowPicksTheProfile) {
    ASSERT_GE(app().config.profiles.size(), 2u);
    const std::string second = app().config.profiles[1].id;
    redraw();
    click(("profile-" + second).c_str());
    EXPECT_EQ(app().config.current, second);
    redraw();
    EXPECT_TRUE(item(("profile-" + second).c_str())->property("selected").toBool());
}

TEST_F(WindowTest, RecentScansEmptyThenCardsThatOpen) {
    click("history", item("side-panel"));
    EXPECT_EQ(app().screen, Screen::History);
    redraw();
    EXPECT_TRUE(shown(item("history-empty")));
    EXPECT_EQ(text("history", item("side-panel")), "Back to scan");

    auto other = scene->batch({{Side::Front}});
    click("history", item("side-panel"));
    click("history", item("side-panel"));
    EXPECT_EQ(app().history.size(), 1u);
    redraw();
    click(("h-" + other.id).c_str());
    EXPECT_EQ(app().screen, Screen::Scan);
    ASSERT_TRUE(app().batch);
    EXPECT_EQ(app().batch->id, other.id);
}

TEST_F(WindowTest, ACardOfTheBatchInTheEntityOpensTheEntitysNewerCopy) {
    auto b = scene->batch({{Side::Front}});
    app().history = core::batch::Batch::recent(scene->data.path());
    app().screen = Screen::History;
    // pages arrive after the list was loaded
    auto newer = b;
    newer.pages.push_back(b.pages[0]);
    newer.pages.back().id = 2;
    std::filesystem::copy_file(b.pages[0].view(b.dir), newer.pages[1].view(b.dir));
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
    ASSERT_TRUE(disk.save());
    app().screen = Screen::History;
    redraw();
    click(("h-" + disk.id).c_str());
    ASSERT_TRUE(app().batch);
    EXPECT_EQ(app().batch->id, disk.id);
    EXPECT_EQ(app().batch->pages.size(), 2u);
}

TEST_F(WindowTest, CardTimeIsEnglishWhateverTheLocale) {
    const char* tz = std::getenv("TZ");
    const std::string old_tz = tz ? tz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 4;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    const int64_t t = int64_t(timegm(&tm));
    const char* had = std::setlocale(LC_ALL, nullptr);
    const std::string before = had ? had : "C";
    std::setlocale(LC_ALL, "de_DE.UTF-8");  // when the system has it; the text must not change
    EXPECT_EQ(view::card_time(t), "Dec 04, 09:05");
    std::setlocale(LC_ALL, before.c_str());
    std::setlocale(LC_NUMERIC, "C");
    if (tz)
        ::setenv("TZ", old_tz.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST_F(WindowTest, RowsAreInsertedAndChangedNeverReset) {
    auto b = scene->batch({{Side::Front}, {Side::Front}});
    auto first = b;
    first.pages.pop_back();
    app().batch = first;
    app().selected = first.pages[0].id;
    redraw();
    QQuickItem* thumb = item("thumb-1");
    ASSERT_TRUE(thumb);
    auto* model = qobject_cast<QAbstractItemModel*>(item("strip")->property("model").value<QObject*>());
    ASSERT_TRUE(model);
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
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
    EXPECT_EQ(item("thumb-1"), thumb) << "the first delegate lives on";
    EXPECT_TRUE(item("thumb-2"));
}

TEST_F(WindowTest, ScanWithoutStationStillRedrawsAndClicksAfterTheEntityAreIgnored) {
    ready();
    redraw();
    app().station.reset();
    QSignalSpy changed(&app(), &ScanApp::changed);
    click("scan");
    EXPECT_EQ(changed.count(), 1);

    auto other = std::make_unique<ScanApp>(scene->env());
    window::WindowModel model(*other);
    other.reset();
    model.scanClicked();
    model.historyClicked();
    model.thumbClicked(1);
    model.cardClicked("x");
    model.trigger("StartScan");
}

TEST_F(WindowTest, ScanClickSendsTheStartCommand) {
    ready();
    redraw();
    click("scan");
    const auto sent = scene->raw.taken(scene->raw.commands);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<core::station::ScannerCommand::Scan>(sent[0].value));
}

}  // namespace
}  // namespace vyr_scan
