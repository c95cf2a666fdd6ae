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
#include "settings/edit.hpp"
#include "vyr_scan_core/records/calibration.hpp"
#include "vyr_testing/quick.hpp"

namespace {

namespace core = vyr_scan_core;
using vyr_scan::Role;
using vyr_scan::ScanApp;
using vyr_scan::scenes::Scene;
using vyr_scan::scenes::SheetPlan;
using Side = core::batch::Side;
using Kind = core::scanner::ScannerState::Kind;

// Writes the scanner's state straight into the entity, so a picture needs no device. The serial
// matters beyond the text: settings_calibrated stores its calibration under the same "SIM0001",
// and the two must stay alike for the page to find it.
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
    // The flags are set by hand on this copy of the batch, after the pipeline has made the page
    // files, so the picture does not depend on what the pipeline itself takes for blank. They are
    // not saved, so only the entity's copy has them.
    b.pages[1].removed = true;
    b.pages[1].blank = true;
    b.pages[3].removed = true;
    a.batch = b;
    // The colour front, the third page, is the one in the viewer. The callers that show the
    // original or mark a page as busy rely on a page being selected here.
    a.selected = b.pages[2].id;
    // Ready with an empty feeder: the view then reports no paper but still lets a scan start.
    scanner(a, Kind::Ready, false);
}

void saved(Scene& s) {
    pages(s);
    auto& a = s.app();
    // Needs pages() first, because the PDF's path is built from the batch's folder. No PDF is
    // written there; the path and the outcomes, two good and one failed, are only shown.
    a.job.value = vyr_scan::JobState::Saved{a.batch->dir / "2026-12-16 09-05.pdf",
                                            {{true, "Saved to Scans"},
                                             {true, "Opened in Document Viewer"},
                                             {false, "Vyr Intake: no connection"}}};
}

// Sets the notice, the white sheet and the running scanner application together, so the picture
// shows how they share the space. There is no batch behind them.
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
        // Only the middle batch gets a PDF. It has to be saved, because the history below is read
        // back from the data folder and not from these local copies; without the save all three
        // cards would say "not saved".
        if (i == 1) {
            b.pdf = b.dir / "saved.pdf";
            (void)b.save();
        }
    }
    a.history = core::batch::Batch::recent(s.data.path());
    a.screen = vyr_scan::Screen::History;
    scanner(a, Kind::Ready, false);
}

// The offer used by the update pictures. Its page address also serves some of the failure lines,
// which show a page to go to.
vyr_scan_core::update::Release release() {
    vyr_scan_core::update::Release r;
    r.version = "26.1118.0";
    r.page = "https://example.org/vyr-scan/26.1118.0";
    return r;
}

// The update line over the pages: an offer, its download, or a failed install.
std::function<void(Scene&)> update_line(vyr_scan::UpdateState state) {
    // The state is captured by value because the function runs later, in the loop of main, when
    // the argument is long gone. It is set after pages(), over a window that already has its
    // batch.
    return [state](Scene& s) {
        pages(s);
        s.app().update = state;
    };
}

// The page as scanned, before the clean-up.
void showing_original(Scene& s) {
    // The selected page from pages() is what gets shown; the flag makes the view take its raw file
    // instead of the cleaned one.
    pages(s);
    s.app().show_before = true;
}

// A failed download whose address is longer than the side panel is wide.
vyr_scan::UpdateState long_address_failure() {
    // The second value, the page to go to, is left empty, so the long text stands without one.
    return {vyr_scan::UpdateState::Failed{
        "could not download https://updates.example.org/vyr-scan/releases/linux-x86_64/26.1118.0.zip: "
        "the connection was refused",
        ""}};
}

// A profile name of 40 characters and three outcomes that failed.
void crowded(Scene& s) {
    pages(s);
    auto& a = s.app();
    // The rename goes through the entity's own edit path and touches the current profile only,
    // since that is the name the side panel and the summary show.
    a.apply_edit(vyr_scan::settings::edit_config([](core::config::Config& c) {
        for (auto& p : c.profiles)
            if (p.id == c.current) p.name = "Quarterly receipts and supplier invoices";
    }));
    a.job.value = vyr_scan::JobState::Saved{a.batch->dir / "2026-12-16 09-05.pdf",
                                            {{false, "DEVONthink: the script could not run on this computer"},
                                             {false, "Vyr Intake: no connection to intake.example.org"},
                                             {false, "Could not open the PDF in Document Viewer"}}};
}

// A long notice drawn once, then a short one in its place: the banner is as tall as the short one.
void after_long_notice(Scene& s) {
    pages(s);
    s.app().notice =
        "The scanner stopped: paper jam. Open the cover, take out the sheet that is stuck and close the "
        "cover again, then load the pages that were not read yet and press Scan once more.";
    // Draws the long notice before it is replaced. Without this the window would only ever lay out
    // the short one, and a banner that stays too tall would not show up in the picture.
    s.redraw();
    s.app().notice = "The scanner is connected again.";
}

// Six batches in two rows of cards at the minimum size.
void recent_rows(Scene& s) {
    for (int i = 0; i < 6; ++i) (void)s.batch({{Side::Front}});
    s.app().history = core::batch::Batch::recent(s.data.path());
    s.app().screen = vyr_scan::Screen::History;
    scanner(s.app(), Kind::Ready, false);
}

// The Scan menu opened, with the keys of its items.
void scan_menu(Scene& s) {
    pages(s);
    // The menu bar is looked up in the drawn window, so the state from pages() is settled first.
    s.redraw();
    QQuickItem* bar = vyr_testing::find(s.window(), "menu-bar");
    QQuickItem* entry = vyr_testing::walk(
        bar, [](QQuickItem* i) { return i->inherits("QQuickMenuBarItem") && i->property("text") == "Scan"; });
    // The menu belongs to the bar's entry as a property and is not a child item of it, so it is
    // fetched from there. When no entry says "Scan" the function ends with the menu closed.
    QObject* menu = entry ? entry->property("menu").value<QObject*>() : nullptr;
    if (!menu) return;
    QMetaObject::invokeMethod(menu, "open");
    // "opened" turns true only once the opening animation is over, so the picture does not catch
    // the menu half faded in.
    vyr_testing::wait_for([&] { return menu->property("opened").toBool(); });
}

// ---- the settings page, opened through the entity
void settings(Scene& s) {
    // The redraw lets the page's items come into being, which the functions that scroll, click or
    // look for a control afterwards depend on.
    s.app().open_settings();
    s.redraw();
}

// Looks only inside the settings page, so an item of the same name elsewhere in the window is not
// picked up. With a null name it gives the scrolling item itself, which scroll_to needs for its
// position.
QQuickItem* settings_item(Scene& s, const char* name) {
    QQuickItem* page =
        vyr_testing::find(s.window(), "settings", vyr_testing::find(s.window(), "settings-page"));
    return name ? vyr_testing::find(s.window(), name, page) : page;
}

// Scrolls the page so that the item named `at` is near its top.
void scroll_to(Scene& s, const char* at) {
    s.redraw();
    QQuickItem* page = settings_item(s, nullptr);
    QQuickItem* item = settings_item(s, at);
    if (!page || !item) return;
    // The mapped position is relative to the visible part, so what is already scrolled away is
    // added to get the place in the whole content. With the item 500 below the top and contentY at
    // 200, y is 700.
    const double y = item->mapToItem(page, QPointF(0, 0)).y() + page->property("contentY").toDouble();
    // Leaves 120 above the item, so 700 scrolls to 580. An item at 50 would give -70 and is held
    // at 0, the top of the page.
    page->setProperty("contentY", std::max(0.0, y - 120));
}

void settings_save_failed(Scene& s) {
    settings(s);
    // The view uses this detail as the window's notice only while no other notice is set, which is
    // the case here.
    s.app().notice_detail = "Could not save the settings: No space left on device";
}

void settings_calibrated(Scene& s) {
    scanner(s.app(), Kind::Ready, false);
    core::calibration::Calibration c;
    // A fixed time and not the clock's, so the picture does not change with the moment it is
    // taken.
    c.made = 1'765'875'600;
    c.front = core::calibration::SideGains{300, {{1.f, 1.f, 1.f}}, 0};
    (void)core::calibration::store(s.data.path(), "SIM0001", c);
    // Opened last, once the scanner's serial is set and the calibration stored under it, so the
    // page finds both when it is first drawn.
    settings(s);
}

void settings_calibrating(Scene& s) {
    scanner(s.app(), Kind::Ready, true);
    // Only the flag is set; no calibration runs, so the page stays in this state for as long as
    // the picture takes.
    s.app().calibrating = true;
    settings(s);
}

void settings_connected(Scene& s) {
    auto& a = s.app();
    settings(s);
    // The page is opened first because these lines write into its state. The connection is not
    // made: the flag, the key field and the note are filled in by hand, so no server is needed.
    a.settings_page->connected = true;
    a.settings_page->key_input = "secret-key";
    a.settings_page->note =
        vyr_scan::settings::PageNote{true, "Connected. Scans from this computer go to Vyr Intake."};
    scroll_to(s, "intake-status");
}

void settings_groups_failed(Scene& s) {
    auto& a = s.app();
    // An empty folder with the application's name, in the place where the scene looks for
    // applications. It has to exist before the page is opened and the switch is turned on, so that
    // DEVONthink counts as installed and the failure shown is the one about groups.
    std::filesystem::create_directories(s.home.path() / "Applications" / "DEVONthink 3.app");
    settings(s);
    a.toggle_devonthink(true);
    // Put in after the switch, so that this failure replaces whatever the switch left in the
    // groups' state.
    a.settings_page->groups.value =
        vyr_scan::settings::DevonthinkGroups::Failed{"osascript is not installed on this computer."};
    scroll_to(s, "d-open");
}

// Switched on where DEVONthink is missing: the failure line at once.
void settings_devonthink_missing(Scene& s) {
    auto& a = s.app();
    settings(s);
    a.toggle_devonthink(true);
    // Asks for the groups with no application folder made in the scene's home. The failure thus
    // comes from the entity itself, unlike the one settings_groups_failed writes in.
    a.load_devonthink_groups();
    scroll_to(s, "d-open");
}

void settings_apps(Scene& s) {
    auto& a = s.app();
    settings(s);
    a.toggle_open_destination(true);
    // A fixed list in place of the computer's own applications, so the picture looks the same
    // wherever it is made.
    a.settings_page->app_choices = std::vector<vyr_scan::platform::AppEntry>{
        {"Document Viewer", "/usr/share/applications/org.gnome.Evince.desktop"},
        {"Okular", "/usr/share/applications/org.kde.okular.desktop"},
        {"Firefox", "/usr/share/applications/firefox-esr.desktop"},
        {"GIMP", "/usr/share/applications/gimp.desktop"}};
    scroll_to(s, "d-open");
}

void settings_folder(Scene& s) {
    const auto scans = s.home.path() / "Documents" / "Scans";
    // The folders are made before the chooser opens, so that it has rows to list. The third name
    // is split into two literals because a hex escape takes in every hex digit after it, and the
    // "c" that follows would become part of the escape.
    for (const char* sub : {"2026", "Bills",
                            "B\xC3\xBC"
                            "cher",
                            "Receipts"})
        std::filesystem::create_directories(scans / sub);
    settings(s);
    vyr_testing::click(s.window(), settings_item(s, "choose-folder"));
    // The dialog's rows live in the window's overlay and not under the settings page, so the
    // search for them starts there.
    auto* overlay = qvariant_cast<QQuickItem*>(s.window().property("overlay"));
    // The rows may come after the click, so the picture waits until at least one is there.
    vyr_testing::wait_for([&] {
        return vyr_testing::walk(
                   overlay, [](QQuickItem* i) { return i->objectName() == "folder-chooser-row"; }) != nullptr;
    });
}

// The same with a new folder's name asked for and its sentence for an empty name.
void settings_folder_named(Scene& s) {
    settings_folder(s);
    auto* overlay = qvariant_cast<QQuickItem*>(s.window().property("overlay"));
    // The order matters: the first click asks for the name, the second tries to make the folder
    // with nothing typed, which brings up the sentence.
    vyr_testing::click(s.window(), vyr_testing::find(s.window(), "folder-chooser-new", overlay));
    vyr_testing::click(s.window(), vyr_testing::find(s.window(), "folder-chooser-make", overlay));
}

// `set`, then the keyboard's focus on the control named `name`, as Tab puts it there.
std::function<void(Scene&)> focused(std::function<void(Scene&)> set, std::string name) {
    return [set = std::move(set), name = std::move(name)](Scene& s) {
        set(s);
        // The control must exist before it can be found, and `set` may only just have changed the
        // screen.
        s.redraw();
        // The reason given is Tab because Qt Quick controls show their focus mark for focus from
        // the keyboard and not for focus from a click or from code. When the item is not found the
        // picture is taken without a focus.
        if (QQuickItem* item = vyr_testing::find(s.window(), QString::fromStdString(name)))
            item->forceActiveFocus(Qt::TabFocusReason);
    };
}

// One picture: the look is given to the scene when it is built, the window gets `size`, and then
// `set` brings it into its state. Most entries leave the size out and get the one a scene opens
// with.
struct Shot {
    std::string name;
    bool dark;
    std::function<void(Scene&)> set;
    // When empty, only the side panel and the background are checked.
    std::string probe;  // an item whose inside must show `colour`
    std::string colour;
    QSize size{1180, 780};
};

// Allows a difference of 4 in each channel, for rounding while drawing. Against #fff4e0 a red of
// 251 still passes and 250 does not. Alpha is not compared.
bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) <= 4 && std::abs(a.green() - b.green()) <= 4 &&
           std::abs(a.blue() - b.blue()) <= 4;
}

// Takes the wanted colour from the palette the entity has now, so the same check serves the light
// and the dark look. The alpha byte is filled in: 0x8b857c becomes 0xff8b857c.
QColor role(ScanApp& a, Role r) {
    return QColor::fromRgb(QRgb(0xff000000u | a.palette[size_t(r)]));
}

// Probes the picture; prints each wrong colour.
bool probe(Scene& s, const QImage& image, const Shot& shot) {
    auto& w = s.window();
    // The picture is in device pixels and the items in logical ones. At a ratio of 2 the point 4,4
    // is looked up at pixel 8,8.
    const qreal dpr = image.devicePixelRatio();
    bool ok = true;
    auto check = [&](const char* what, QQuickItem* item, QPointF at, QColor want) {
        // A missing item counts as a failure and not as a check left out, so renaming an item in
        // the QML cannot silence its probe.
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
    // behind the window's own dialog everything is dimmed
    if (const QObject* dialog = w.findChild<QObject*>("folder-chooser");
        dialog && dialog->property("visible").toBool())
        return ok;
    // Both fixed points lie 4 inside a corner, here the bottom left and for the background the top
    // right, away from the texts and the edge. The size is read only when the item was found;
    // check() reports a missing one.
    QQuickItem* side = vyr_testing::find(w, "side-panel");
    check("side panel", side, QPointF(4, side ? side->height() - 4 : 0), role(s.app(), Role::panel));
    QQuickItem* column = vyr_testing::find(w, "main-column");
    check("background", column, QPointF(column ? column->width() - 4 : 0, 4),
          role(s.app(), Role::background));
    if (!shot.probe.empty()) {
        QQuickItem* item = vyr_testing::find(w, QString::fromStdString(shot.probe));
        // Near the left edge at half height: for a banner 40 tall, the point 4,20.
        check(shot.probe.c_str(), item, QPointF(4, item ? item->height() / 2 : 0),
              QColor(QString::fromStdString(shot.colour)));
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication qapp(argc, argv);
    // Must come after the application object, because Qt on Unix sets the locale from the
    // environment when it is built. With the "C" numbers restored, the C functions read and print
    // decimals with a point.
    std::setlocale(LC_NUMERIC, "C");
    const std::string out = argc > 1 ? argv[1] : "target/shots";
    // A folder that is already there is fine, and its pictures of the same names are written over.
    std::filesystem::create_directories(out);

    // Each entry holds the name, the dark look, the state, the probed item with its colour and,
    // where it differs, the size. The state functions only run in the loop at the end, each on a
    // scene of its own.
    std::vector<Shot> shots{
        {"empty", false, [](Scene& s) { scanner(s.app(), Kind::Ready); }, "", ""},
        {"first-page", false,
         [](Scene& s) {
             auto& a = s.app();
             a.batch = s.batch({});
             // Page 1, read to 35 percent, while the batch has no page yet: the viewer has nothing
             // to show and the strip only has the progress.
             a.reading = ScanApp::Reading{1, 0.35f, Side::Front};
             scanner(a, Kind::Scanning);
         },
         "", ""},
        {"scanning", false,
         [](Scene& s) {
             auto& a = s.app();
             a.batch = s.batch({{Side::Front}, {Side::Back}});
             // The back page is selected while page 3 is being read, so the viewer and the
             // progress speak of different pages.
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
             // The busy page is the selected one, so the view marks it as being worked on and bars
             // turning it.
             s.app().page_busy = s.app().selected;
         },
         "", ""},
        {"original", false, showing_original, "", ""},
        {"left-out", false,
         [](Scene& s) {
             pages(s);
             // The back left out by hand: its badge reads "Left out" and not "Blank", and the
             // button offers to put it back.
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
        {"update-unconfigured", false,
         update_line({vyr_scan::UpdateState::Failed{
             "This build has no release key or address, so it cannot check for updates.", ""}}),
         "", ""},
        {"narrow-original", false, showing_original, "", "", {860, 560}},
        {"narrow-crowded", false, crowded, "", "", {860, 560}},
        {"narrow-empty",
         false,
         [](Scene& s) {
             scanner(s.app(), Kind::Ready);
             s.app().apply_edit(vyr_scan::settings::edit_config([](core::config::Config& c) {
                 for (auto& p : c.profiles)
                     if (p.id == c.current) p.name = "Quarterly receipts and supplier invoices";
             }));
         },
         "",
         "",
         {860, 560}},
        {"narrow-left-out",
         false,
         [](Scene& s) {
             pages(s);
             // Without a selection the view has no page to show and puts a sentence on the stage
             // instead.
             s.app().selected.reset();
         },
         "",
         "",
         {860, 560}},
        {"after-long-notice", false, after_long_notice, "banner", "#fff4e0"},
        {"narrow-update-available",
         false,
         update_line({vyr_scan::UpdateState::Available{release()}}),
         "",
         "",
         {860, 560}},
        {"narrow-update-failed", false, update_line(long_address_failure()), "", "", {860, 560}},
        {"settings-save-failed", false, settings_save_failed, "", ""},
        {"narrow-recent", false, recent_rows, "", "", {860, 560}},
        {"dark-narrow-recent", true, recent_rows, "", "", {860, 560}},
        {"menu-scan", false, scan_menu, "", ""},
        {"dark-menu-scan", true, scan_menu, "", ""},
        {"dark-narrow-crowded", true, crowded, "", "", {860, 560}},
        {"dark-narrow-original", true, showing_original, "", "", {860, 560}},
        {"dark-after-long-notice", true, after_long_notice, "banner", "#3a2c12"},
        {"dark-narrow-update-failed", true, update_line(long_address_failure()), "", "", {860, 560}},
        {"dark-update-failed", true,
         update_line(
             {vyr_scan::UpdateState::Failed{std::string(vyr_scan::kNotInstalledText), release().page}}),
         "", ""},
        {"dark-empty", true, [](Scene& s) { scanner(s.app(), Kind::Ready); }, "", ""},
        {"dark-pages", true, pages, "", ""},
        {"dark-saved", true, saved, "", ""},
        {"dark-banners", true, banners, "banner", "#3a2c12"},
        {"dark-recent", true, recent, "", ""},
        {"settings", false, settings_calibrated, "", ""},
        {"settings-calibrating", false, settings_calibrating, "", ""},
        {"settings-connected", false, settings_connected, "", ""},
        {"settings-groups-failed", false, settings_groups_failed, "", ""},
        {"settings-devonthink-missing", false, settings_devonthink_missing, "", ""},
        {"settings-apps", false, settings_apps, "", ""},
        {"settings-folder", false, settings_folder, "", ""},
        {"dark-settings", true, settings_calibrated, "", ""},
        {"dark-settings-calibrating", true, settings_calibrating, "", ""},
        {"dark-settings-connected", true, settings_connected, "", ""},
        {"dark-settings-groups-failed", true, settings_groups_failed, "", ""},
        {"dark-settings-apps", true, settings_apps, "", ""},
        {"dark-settings-folder", true, settings_folder, "", ""},
        {"settings-folder-named", false, settings_folder_named, "", ""},
        {"dark-settings-folder-named", true, settings_folder_named, "", ""},
        {"narrow-settings-folder", false, settings_folder, "", "", {860, 560}},
        {"dark-narrow-settings-folder-named", true, settings_folder_named, "", "", {860, 560}},
        {"large-pages", false, pages, "", "", {1700, 1060}},
        {"dark-large-pages", true, pages, "", "", {1700, 1060}},
        {"large-settings", false, settings_calibrated, "", "", {1700, 1060}},
    };
    // the focus mark on each screen, in both looks, at both sizes
    for (const bool dark : {false, true})
        for (const QSize size : {QSize(860, 560), QSize(1180, 780)}) {
            // The doubled braces come out of this first formatting as {}, which is filled below
            // with the screen's name: "dark-focus-{}-860x560" becomes "dark-focus-scan-860x560".
            // As the pattern is only known at run time it has to go through fmt::runtime. Two
            // looks, two sizes and five screens make 20 pictures.
            const std::string at =
                fmt::format("{}focus-{{}}-{}x{}", dark ? "dark-" : "", size.width(), size.height());
            shots.push_back(
                {fmt::format(fmt::runtime(at), "scan"), dark,
                 focused(
                     [](Scene& s) {
                         pages(s);
                         // The banner that takes the focus is there only because of this notice.
                         s.app().notice =
                             "The scanner stopped: paper jam. Clear the feeder and press Scan again.";
                     },
                     "banner"),
                 "", "", size});
            shots.push_back(
                {fmt::format(fmt::runtime(at), "strip"), dark, focused(pages, "thumb-3"), "", "", size});
            shots.push_back({fmt::format(fmt::runtime(at), "side"), dark,
                             focused([](Scene& s) { pages(s); }, "auto-save"), "", "", size});
            // focused() cannot be used here: it wants a fixed name, while a card's name is "h-"
            // and something that differs from card to card.
            shots.push_back({fmt::format(fmt::runtime(at), "recent"), dark,
                             [](Scene& s) {
                                 recent(s);
                                 s.redraw();
                                 // the second card
                                 int n = 0;
                                 if (QQuickItem* card =
                                         vyr_testing::walk(s.window().contentItem(), [&](QQuickItem* i) {
                                             // The counter goes up only for items whose name
                                             // starts with "h-", so the walk stops at the second
                                             // card whatever other items lie between.
                                             return i->objectName().startsWith("h-") && ++n == 2;
                                         }))
                                     card->forceActiveFocus(Qt::TabFocusReason);
                             },
                             "", "", size});
            shots.push_back({fmt::format(fmt::runtime(at), "settings"), dark,
                             focused(settings_calibrated, "d-intake"), "", "", size});
        }
    int failed = 0;
    for (const auto& shot : shots) {
        // A new entity, window and data folder for each picture, so nothing set for one shows up
        // in the next.
        Scene scene(shot.dark);
        // Resized before the state is set, because scrolling, menus and the focus work with the
        // layout at its final size.
        scene.window().resize(shot.size);
        shot.set(scene);
        QImage image = scene.grab();
        const std::string path = fmt::format("{}/{}.png", out, shot.name);
        // A picture that cannot be taken or written is counted, and the probe is left out since
        // there is nothing to look at; the other pictures are still made.
        if (image.isNull() || !image.save(QString::fromStdString(path))) {
            std::fprintf(stderr, "%s: could not grab or write\n", shot.name.c_str());
            ++failed;
            continue;
        }
        // Probed after it is written, so a picture with a wrong colour is in the folder to look
        // at.
        if (!probe(scene, image, shot)) ++failed;
        std::printf("%s\n", path.c_str());
    }
    // One failure or many give the same 1. The count itself would not do, since an exit status
    // keeps only its low 8 bits and 256 failures would read as success.
    return failed ? 1 : 0;
}
