// The settings page of the real QML window, offscreen: each control clicked or typed into once,
// checked in config.json, in what the station was handed and in what the page shows. Any Qt
// warning fails the test: QML reports a wrong binding only as a warning.
#include <cstdio>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QColor>
#include <QTest>
#include <QUrl>

#include "main/window/scenes.hpp"
#include "vyr_scan_core/records/files.hpp"
#include "vyr_testing/quick.hpp"

namespace vyr_scan {
namespace {

namespace fs = std::filesystem;
namespace core = vyr_scan_core;
using core::config::Config;
using core::profile::Profile;
using D = core::profile::Destination;
using vyr_testing::shown;

// A Qt message handler is a plain function pointer and cannot carry a fixture with it, so the
// texts collect in a global. `SetUp` empties it, `record` appends and `TearDown` wants it empty,
// which ties each warning to the test that was running when it came.
std::vector<std::string> g_warnings;

// Debug and info messages are dropped, not passed on to the previous handler. The text also goes
// to stderr at once, because Qt ends the process after a fatal message and `TearDown` would then
// have no chance to report the list.
void record(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) {
        g_warnings.push_back(text.toStdString());
        std::fprintf(stderr, "%s\n", qPrintable(text));
    }
}

// The result refers into `c`. With a temporary, as in `profile_of(stored(), "documents").dpi`, it
// is good to the end of that full expression and no longer; to keep the profile, name the Config
// first or copy the field out.
const Profile& profile_of(const Config& c, const std::string& id) {
    for (const auto& p : c.profiles)
        if (p.id == id) return p;
    // A fatal ASSERT needs a function returning void, so a missing id is recorded as a failure and
    // the first profile stands in to let the caller go on. `c.profiles` must therefore hold at
    // least one profile.
    ADD_FAILURE() << "no profile " << id;
    return c.profiles.front();
}

// One real window per test, with the page already open. Helpers that act click or type through the
// window and then redraw, so the next check sees the bindings' new values; helpers that read look
// the item up by name each time. An ASSERT inside a helper ends that helper and not the test,
// which runs on with the failure recorded.
class SettingsPage : public ::testing::Test {
  protected:
    void SetUp() override {
        g_warnings.clear();
        // Installed before the scene is made, so that warnings from loading the QML count too.
        previous_ = qInstallMessageHandler(record);
        scene = std::make_unique<scenes::Scene>();
        win().requestActivate();
        open();
    }
    void TearDown() override {
        // The scene goes while `record` is still installed, so a binding that complains during
        // destruction is caught as well. Checking the list before this line would miss those
        // warnings.
        scene.reset();
        qInstallMessageHandler(previous_);
        EXPECT_THAT(g_warnings, ::testing::IsEmpty());
    }
    ScanApp& app() { return scene->app(); }
    QQuickWindow& win() { return scene->window(); }
    void redraw() { ASSERT_TRUE(scene->redraw()); }
    // The page through the side panel's button; its items are looked up under its root, since
    // "settings" also names that button.
    void open() {
        // The first redraw gives the side panel a frame before the click is aimed at its button;
        // the one after the click lets the page appear before it is looked up.
        redraw();
        vyr_testing::click(win(),
                           vyr_testing::find(win(), "settings", vyr_testing::find(win(), "side-panel")));
        redraw();
        // A plain pointer to an item the window owns. Once Done has dropped the page it must not
        // be used until `open` sets it again, so a check in between has to search from `win()`.
        page = vyr_testing::find(win(), "settings", vyr_testing::find(win(), "settings-page"));
        ASSERT_TRUE(page);
    }
    // Null when no item of that name is under `page`; the tests use this to show that a deleted
    // profile's button is gone.
    QQuickItem* item(const char* name) { return vyr_testing::find(win(), name, page); }
    // Where popups and dialogs show: an item of the window's own, beside the screens.
    QQuickItem* overlay() {
        // `inherits` compares the class name as text, so the overlay's C++ type need not be known
        // here. Direct children are enough, and null comes back when the window has no overlay.
        for (QQuickItem* i : win().contentItem()->childItems())
            if (i->inherits("QQuickOverlay")) return i;
        return nullptr;
    }
    // Without `within` the search starts at the page; rows and buttons of popups need `overlay()`
    // passed, as they are not under the page. The item must be shown, since a click aimed at a
    // hidden one would land on whatever is at that spot.
    void click(const char* name, QQuickItem* within = nullptr) {
        QQuickItem* i = vyr_testing::find(win(), name, within ? within : page);
        ASSERT_TRUE(i) << name;
        ASSERT_TRUE(shown(i)) << name;
        vyr_testing::click(win(), i);
        redraw();
    }
    // A missing item gives "(no name-input)" or the like, so a failed comparison names what was
    // missing where a null pointer would crash the run.
    QString text(const char* name) {
        QQuickItem* i = item(name);
        return i ? i->property("text").toString() : QString("(no " + QString(name) + ")");
    }
    // False for a missing item as well as for one not highlighted. An EXPECT_FALSE on it therefore
    // does not prove that the item exists; the same goes for `checked`.
    bool highlighted(const char* name) {
        QQuickItem* i = item(name);
        return i && i->property("highlighted").toBool();
    }
    bool checked(const char* name) {
        QQuickItem* i = item(name);
        return i && i->property("checked").toBool();
    }
    // Keys as a person types them into the field named `name`.
    void type(const char* name, const QString& keys) {
        // The click gives the field the focus, Ctrl+A selects what it holds, and the first key
        // then replaces it. With empty `keys` the old text would stay, which is why `clear_field`
        // exists. Characters have to be in Latin-1, as `toLatin1` turns others into 0.
        click(name);
        ASSERT_TRUE(item(name)->hasActiveFocus()) << name;
        QTest::keyClick(&win(), Qt::Key_A, Qt::ControlModifier);
        for (QChar ch : keys) QTest::keyClick(&win(), ch.toLatin1());
        redraw();
    }
    void clear_field(const char* name) {
        // Does not click: the field must still have the focus from an earlier `type`, otherwise
        // the keys would go to another item.
        ASSERT_TRUE(item(name)->hasActiveFocus()) << name;
        QTest::keyClick(&win(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(&win(), Qt::Key_Backspace);
        redraw();
    }
    // Reads config.json from disk on each call, so a check on it proves that the edit was saved
    // and not just held in `app().config`.
    static Config stored() { return Config::load(); }
    std::string edited() { return app().edited_profile().id; }

    std::unique_ptr<scenes::Scene> scene;
    QQuickItem* page = nullptr;
    QtMessageHandler previous_ = nullptr;
};

TEST_F(SettingsPage, DoneGoesBackToTheScanScreenAndDropsThePage) {
    EXPECT_EQ(app().screen, Screen::Settings);
    EXPECT_TRUE(shown(page));
    EXPECT_TRUE(highlighted("done"));
    EXPECT_EQ(text("edit-documents"), "Documents");
    EXPECT_TRUE(highlighted("edit-documents"));
    click("done");
    EXPECT_EQ(app().screen, Screen::Scan);
    EXPECT_FALSE(app().settings_page);
    // Searched from the window, since `page` pointed at what Done has just removed.
    EXPECT_FALSE(vyr_testing::find(win(), "done"));
    open();
    EXPECT_TRUE(shown(item("done"))) << "made anew";
}

// Typing " A " stores "A" while the field keeps its blanks, so the text does not move under the
// user's cursor. Emptying the field stores nothing: "A" stays both in the file and on the
// profile's button.
TEST_F(SettingsPage, NameIsStoredTrimmedAndAnEmptiedFieldKeepsIt) {
    type("name-input", " A ");
    EXPECT_EQ(profile_of(stored(), "documents").name, "A");
    EXPECT_EQ(text("name-input"), " A ") << "the field keeps what was typed";
    EXPECT_EQ(text("edit-documents"), "A");
    clear_field("name-input");
    EXPECT_EQ(text("name-input"), "");
    EXPECT_EQ(profile_of(stored(), "documents").name, "A");
    EXPECT_EQ(text("edit-documents"), "A");

    // Another profile's texts come into the fields, also the one typed in, and store nothing.
    const std::string before = vyr_testing::read_text(scene->data.path() / "config.json");
    click("edit-receipts");
    // The click on the profile's button leaves the focus in the name field, so the refill is
    // checked on the very field the user was typing in.
    EXPECT_TRUE(item("name-input")->hasActiveFocus());
    EXPECT_EQ(text("name-input"), "Receipts");
    EXPECT_EQ(text("pattern-input").toStdString(), profile_of(stored(), "receipts").name_pattern);
    // The file must be the same byte for byte: filling the fields from a profile is not an edit.
    // If it counted as one, looking at another profile would rewrite the settings.
    EXPECT_EQ(vyr_testing::read_text(scene->data.path() / "config.json"), before);
    EXPECT_TRUE(highlighted("edit-receipts"));
    EXPECT_FALSE(highlighted("edit-documents"));
}

// Follows each typed text from the field to its place, the pattern to the file and the key and
// source to the entity's page state, then checks that a redraw caused by something else does not
// reset them.
TEST_F(SettingsPage, PatternAndIntakeFieldsKeepTheirTextsAndTheKeyIsMasked) {
    type("pattern-input", "x");
    const std::string pattern = profile_of(stored(), "documents").name_pattern;
    EXPECT_EQ(text("pattern-input").toStdString(), pattern);
    EXPECT_EQ(pattern.back(), 'x');
    EXPECT_TRUE(text("example").startsWith("For example: ")) << text("example").toStdString();

    type("key-input", "k1");
    EXPECT_EQ(item("key-input")->property("echoMode").toInt(), 2) << "TextInput.Password";
    EXPECT_EQ(app().settings_page->key_input, "k1");
    type("source-input", "z");
    EXPECT_EQ(app().settings_page->source_input.back(), 'z');
    EXPECT_EQ(text("source-input").toStdString(), app().settings_page->source_input);
    // a redraw from elsewhere (the station's status) leaves the typed texts
    app().scanner.state.kind = core::scanner::ScannerState::Kind::Ready;
    redraw();
    EXPECT_EQ(text("key-input"), "k1");
    // the key store has not answered yet: neither a verdict nor Connect
    EXPECT_EQ(text("intake-status"), "Checking the keyring…");
    EXPECT_FALSE(shown(item("connect")));
    while (!scene->executor->jobs.empty()) scene->executor->finish(0);
    // The loop before this runs the queued work, the key read among it, and tests for emptiness
    // each round, so a job queued by another one is run too. The answer is that no key is stored,
    // which allows the verdict and Connect to show.
    redraw();
    EXPECT_EQ(text("intake-status"), "Not connected.");
    EXPECT_EQ(text("connect"), "Connect");
    EXPECT_FALSE(shown(item("disconnect")));
}

TEST_F(SettingsPage, ChoicesStoreTheValueAndHandTheProfileToTheStation) {
    // Takes away what was handed to the station before the click, so that `handed` below holds
    // just what the click on "dpi-4" caused.
    scene->raw.taken(scene->raw.pages);
    click("dpi-4");
    EXPECT_EQ(profile_of(stored(), "documents").dpi, 600u);
    // All five buttons are checked, since a highlight left behind on the old value would go unseen
    // if only the new one were looked at.
    for (const char* id : {"dpi-0", "dpi-1", "dpi-2", "dpi-3", "dpi-4"})
        EXPECT_EQ(highlighted(id), std::string_view(id) == "dpi-4") << id;
    std::vector<std::string> handed;
    // The messages are variants, and other kinds are passed over. Comparing the whole list with
    // one "documents 600" also catches a profile that is sent twice or sent with its old dpi.
    for (auto& m : scene->raw.taken(scene->raw.pages))
        if (auto* p = std::get_if<core::station::PagesMessage::Profile>(&m.value))
            handed.push_back(p->profile.id + " " + std::to_string(p->profile.dpi));
    EXPECT_EQ(handed, std::vector<std::string>{"documents 600"});

    click("color-2");
    EXPECT_EQ(profile_of(stored(), "documents").color, core::profile::ColorMode::Gray);
    click("sides-1");
    EXPECT_EQ(profile_of(stored(), "documents").sides, core::profile::Sides::Front);
    click("quality-2");
    EXPECT_EQ(profile_of(stored(), "documents").quality, 95);
    click("keep-7");
    EXPECT_EQ(stored().keep_days, 7u);
    EXPECT_TRUE(highlighted("keep-7"));
    EXPECT_FALSE(highlighted("keep-30"));
}

// Guards the layout: if the chosen button were wider, each click would shift its neighbours and
// might wrap the row.
TEST_F(SettingsPage, AChoiceIsAsWideChosenAsNot) {
    auto widths = [&] {
        std::vector<double> out;
        for (const char* id : {"keep-7", "keep-30", "keep-90"}) out.push_back(item(id)->width());
        return out;
    };
    const auto before = widths();
    // Each of the three is the chosen one in turn and all three widths are compared each time, so
    // a button that grows and a button that shrinks on losing the choice are both noticed.
    for (const char* id : {"keep-90", "keep-7", "keep-30"}) {
        click(id);
        ASSERT_TRUE(highlighted(id));
        EXPECT_EQ(widths(), before) << id;
        EXPECT_EQ(item("keep-7")->y(), item("keep-90")->y()) << "one line";
    }
}

// The starting values are read from the entity and not assumed, so the test holds whichever way
// the default profile has its switches. Two clicks on `f-ocr` must bring it back to where it
// began.
TEST_F(SettingsPage, SwitchesShowWhatIsStored) {
    const bool ocr = app().edited_profile().ocr;
    EXPECT_EQ(checked("f-ocr"), ocr);
    click("f-ocr");
    EXPECT_EQ(profile_of(stored(), "documents").ocr, !ocr);
    EXPECT_EQ(checked("f-ocr"), !ocr);
    click("f-ocr");
    EXPECT_EQ(checked("f-ocr"), ocr);

    // The blank-page levels come and go with their switch.
    const bool blank = app().edited_profile().cleanup.drop_blank;
    // Compared with the stored flag before the click and with its opposite after it. If blank
    // pages start as dropped, the levels go away; if not, they appear.
    EXPECT_EQ(shown(item("blank-1")), blank);
    click("f-blank");
    EXPECT_EQ(shown(item("blank-1")), !blank);
}

// A QML switch flips its own `checked` when it is clicked. Here the stored value to show is the
// same before and after, so the page has to put the switch back even though no value it reads has
// changed.
TEST_F(SettingsPage, ASwitchWhoseEditChangedNothingShowsTheStoredValueAgain) {
    // The edited profile goes from the file behind the page's back: the click stores nothing
    // and the page falls back to the active profile, whose value is the one shown before.
    click("edit-receipts");
    // The case depends on both profiles having the same `ocr`. If they differed, the fall back to
    // the active profile would be an ordinary change of value and would prove nothing about
    // resetting the switch.
    ASSERT_EQ(app().edited_profile().ocr, profile_of(stored(), "documents").ocr);
    const bool before = checked("f-ocr");
    auto gone = settings::edit_config([](Config& c) {
        c.profiles.erase(std::remove_if(c.profiles.begin(), c.profiles.end(),
                                        [](const Profile& p) { return p.id == "receipts"; }),
                         c.profiles.end());
    });
    // If this save failed, "receipts" would still be in the file and the click below would be a
    // normal edit.
    ASSERT_FALSE(gone.save_error);
    click("f-ocr");
    EXPECT_EQ(profile_of(stored(), "documents").ocr, before);
    EXPECT_EQ(checked("f-ocr"), before);
}

// Starts from whatever the default profile has and clicks twice, so both directions are covered
// either way.
TEST_F(SettingsPage, OpenOffAndOn) {
    const auto has_open = [](const Profile& p) {
        return std::any_of(p.destinations.begin(), p.destinations.end(),
                           [](const D& d) { return d.kind() == D::Kind::Open; });
    };
    const bool was = has_open(app().edited_profile());
    EXPECT_EQ(checked("d-open"), was);
    click("d-open");
    EXPECT_EQ(has_open(profile_of(stored(), "documents")), !was);
    click("d-open");
    EXPECT_EQ(has_open(profile_of(stored(), "documents")), was);
    // Leaves the switch on for the checks below: if Open was there at first, two clicks have
    // restored it, and if not, a third is needed. In both cases it was newly added, so it is last
    // in the list and names no application.
    if (!was) click("d-open");
    EXPECT_TRUE(checked("d-open"));
    EXPECT_EQ(profile_of(stored(), "documents").destinations.back(), D{D::Open{}});
    EXPECT_EQ(text("d-open"), "Open when saved");
    EXPECT_TRUE(shown(item("choose-app")));
}

TEST_F(SettingsPage, DevonthinkSwitchedOnWhereItIsMissingSaysSoAtOnce) {
    // Drops the jobs queued when the page opened, such as the key read, so that an empty queue
    // after the click means no group lookup was queued.
    scene->executor->jobs.clear();
    click("d-dt");
    EXPECT_TRUE(checked("d-dt"));
    EXPECT_TRUE(scene->executor->jobs.empty()) << "no lookup can start";
    EXPECT_EQ(
        text("dt-line"),
        "Scans go to DEVONthink's Global Inbox. (Could not list its groups: DEVONthink is not installed)");
}

TEST_F(SettingsPage, DevonthinkSwitchedOnLooksForGroupsAndOffDoesNot) {
    // A folder of this name under the scene's home is enough for DEVONthink to count as installed;
    // nothing in it is run here.
    fs::create_directories(scene->home.path() / "Applications" / "DEVONthink 3.app");
    redraw();
    scene->executor->jobs.clear();
    ASSERT_FALSE(checked("d-dt"));
    click("d-dt");
    EXPECT_TRUE(checked("d-dt"));
    EXPECT_EQ(scene->executor->jobs.size(), 1u) << "the group lookup";
    EXPECT_EQ(text("dt-line"), "Looking for DEVONthink's groups…");
    click("d-dt");
    EXPECT_FALSE(checked("d-dt"));
    // Still the one job from switching on: switching off queues no second lookup, and the line
    // about groups is hidden without waiting for the first to finish.
    EXPECT_EQ(scene->executor->jobs.size(), 1u);
    EXPECT_FALSE(shown(item("dt-line")));
}

// The second add copies the profile made by the first, as that one is being edited by then. Its id
// is read from the file and used to find its button, so the test does not depend on how ids are
// formed.
TEST_F(SettingsPage, AddTwiceThenDelete) {
    const size_t n = app().config.profiles.size();
    click("add-profile");
    EXPECT_EQ(text("edit-documents-2"), "Documents 2");
    EXPECT_TRUE(highlighted("edit-documents-2"));
    EXPECT_EQ(text("name-input"), "Documents 2");
    click("add-profile");
    const Config c = stored();
    ASSERT_EQ(c.profiles.size(), n + 2);
    const std::string third = c.profiles.back().id;
    EXPECT_EQ(edited(), third);
    EXPECT_TRUE(highlighted(("edit-" + third).c_str()));
    EXPECT_TRUE(item("del-profile")->isEnabled());
    click("del-profile");
    EXPECT_EQ(stored().profiles.size(), n + 1);
    // Deleting takes away the edited profile's button and no other: the copy made first must still
    // have its own.
    EXPECT_FALSE(item(("edit-" + third).c_str()));
    EXPECT_TRUE(item("edit-documents-2"));
}

TEST_F(SettingsPage, AFailedSaveShowsTheNotice) {
    core::files::fail_writes_of("config.json", ENOSPC);
    click("dpi-0");
    // Lifted right after the click, before any ASSERT can end the test, because the failing write
    // is not tied to this scene. Making it fail any longer would also hit later saves.
    core::files::fail_writes_of({}, 0);
    QQuickItem* banner = vyr_testing::find(win(), "banner");
    ASSERT_TRUE(shown(banner));
    // The rest of the line is the reason for the failed write, so just its start is compared.
    QQuickItem* line = vyr_testing::walk(banner, [](QQuickItem* i) {
        return i->property("text").toString().startsWith("Could not save the settings: ");
    });
    EXPECT_TRUE(line) << (app().notice_detail ? *app().notice_detail : "no notice");
    EXPECT_TRUE(highlighted("dpi-0")) << "the window shows the change";
}

TEST_F(SettingsPage, CalibrationButtonsFollowTheScanner) {
    // Set straight on the entity in place of a station's report. The button needs Ready and a
    // loaded sheet, and the serial is what allows "Not calibrated." to be said of a particular
    // scanner.
    app().scanner.serial = "SIM0001";
    app().scanner.state.kind = core::scanner::ScannerState::Kind::Ready;
    app().scanner.page_loaded = true;
    redraw();
    EXPECT_EQ(text("cal-status"), "Not calibrated.");
    EXPECT_TRUE(item("calibrate")->isEnabled());
    EXPECT_FALSE(shown(item("forget-cal")));
    // Empties the command queue, so the count of 2 below covers the click on Calibrate alone.
    scene->raw.taken(scene->raw.commands);
    click("calibrate");
    EXPECT_TRUE(app().calibrating);
    EXPECT_FALSE(item("calibrate")->isEnabled());
    EXPECT_TRUE(item("calibrate")->property("busy").toBool());
    EXPECT_EQ(scene->raw.taken(scene->raw.commands).size(), 2u) << "settings, then scan";
}

// ---- choosers

class SettingsPageChoosers : public SettingsPage {
  protected:
    // Writes a launcher file under `dir`/applications; `body` adds the keys that matter to the
    // test, such as Name and MimeType. `true` is a program that exists, which matters because GLib
    // skips an entry whose program it cannot find.
    void entry(const fs::path& dir, const std::string& file, const std::string& body) {
        vyr_testing::write_text(dir / "applications" / file,
                                "[Desktop Entry]\nType=Application\nExec=true %f\n" + body);
    }
    QQuickItem* in_overlay(const QString& name) { return vyr_testing::find(win(), name, overlay()); }
    // A QML popup is an object but not an item, so it is found as a child object of the page,
    // while what it shows is an item in the overlay and is reached through `in_overlay`.
    QObject* popup(const char* name) { return page->findChild<QObject*>(name); }
};

TEST_F(SettingsPageChoosers, AppsPopupPickAndCancel) {
    // GLib reads these once per process: each test runs in a process of its own.
    const fs::path system = scene->home.path() / "system";
    ::setenv("XDG_DATA_HOME", (scene->home.path() / "share").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", system.c_str(), 1);
    // The markup in the name is on purpose: a label that took it for rich text would show a bold
    // word and lose the tags.
    entry(system, "viewer.desktop", "Name=<b>Viewer</b>\nMimeType=application/pdf;\n");
    entry(system, "other.desktop", "Name=Other\n");
    vyr_testing::write_text(system / "applications" / "mimeinfo.cache",
                            "[MIME Cache]\napplication/pdf=viewer.desktop;\n");
    if (!checked("d-open")) click("d-open");

    click("choose-app");
    ASSERT_FALSE(scene->executor->jobs.empty());
    // The newest job is the listing. Older ones, such as the key read, may still be waiting in
    // front of it, so index 0 could be the wrong one.
    scene->executor->finish(scene->executor->jobs.size() - 1);
    redraw();
    QObject* apps = popup("apps");
    ASSERT_TRUE(apps);
    EXPECT_TRUE(apps->property("visible").toBool());
    EXPECT_EQ(apps->property("title").toString(), "Open scans with");
    EXPECT_FALSE(vyr_testing::find(win(), "apps-0", page)) << "the rows live in the overlay";
    QQuickItem* first = in_overlay("apps-0");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->property("text").toString(), "<b>Viewer</b>") << "shown as written";
    EXPECT_EQ(in_overlay("apps-1")->property("text").toString(), "Other");
    click("apps-1", overlay());
    EXPECT_FALSE(apps->property("visible").toBool());
    EXPECT_EQ(profile_of(stored(), "documents").destinations.back(),
              D{D::Open{system / "applications" / "other.desktop"}});
    EXPECT_EQ(text("d-open"), "Open in Other");

    // Opens the list again to cancel it: the application picked in the first round must still be
    // stored afterwards, which also shows that Cancel does not clear the choice.
    click("choose-app");
    scene->executor->finish(scene->executor->jobs.size() - 1);
    redraw();
    ASSERT_TRUE(apps->property("visible").toBool());
    click("apps-cancel", overlay());
    EXPECT_FALSE(apps->property("visible").toBool());
    EXPECT_FALSE(app().settings_page->app_choices);
    EXPECT_EQ(profile_of(stored(), "documents").destinations.back(),
              D{D::Open{system / "applications" / "other.desktop"}});
}

// The window's own folder chooser, where no platform theme hands Qt's dialog to the desktop: the
// folders under "Scans", the path field, "New Folder" and the stored destination.
class SettingsOwnChooser : public SettingsPageChoosers {
  protected:
    void SetUp() override {
        // Has to come first: it makes the scene whose home is used below, and it opens the page,
        // without which `on_folder_chosen` would be ignored.
        SettingsPageChoosers::SetUp();
        scans = scene->home.path() / "Scans";
        fs::create_directories(scans / "Letters");
        vyr_testing::write_text(scans / "note.txt", "not a folder");
        app().on_folder_chosen(scans);
        redraw();
    }
    // Returns null if the page has no such object. The check is an EXPECT because the function
    // returns a value, so callers assert on the result before using it.
    QObject* open_chooser() {
        click("choose-folder");
        QObject* dialog = popup("folder-chooser");
        EXPECT_TRUE(dialog && dialog->property("visible").toBool());
        return dialog;
    }
    QQuickItem* part(const char* name) { return in_overlay(name); }
    QString part_text(const char* name) {
        QQuickItem* i = part(name);
        return i ? i->property("text").toString() : QString("(no ") + name + ")";
    }
    // Keys as a person types them into the chooser's field `name`, over what it holds.
    void type_into(const char* name, const std::string& keys) {
        click(name, overlay());
        ASSERT_TRUE(part(name)->hasActiveFocus()) << name;
        QTest::keyClick(&win(), Qt::Key_A, Qt::ControlModifier);
        // Unlike `type`, this deletes the selection first, so that empty `keys` really leaves the
        // field empty; the rows with an empty path or name need that. The keys are sent as single
        // chars, so keep them ASCII.
        QTest::keyClick(&win(), Qt::Key_Backspace);
        for (char ch : keys) QTest::keyClick(&win(), ch);
        redraw();
    }
    // Returned by value, as the config it is taken from is gone after this line. A newly chosen
    // folder is placed last among the destinations, hence `back()`.
    D stored_folder() { return profile_of(stored(), "documents").destinations.back(); }

    fs::path scans;
};

TEST_F(SettingsOwnChooser, OpensWithItsTitleAtTheShownFolderAndAClickedFolderIsChosenByItsBytes) {
    // The name is UTF-8 in separate literals because a hex escape takes in every hex digit that
    // follows: in one literal the "c" of "cher" would become part of \xBC.
    const fs::path books = scans /
                           "B\xC3\xBC"
                           "cher";
    fs::create_directories(books);
    QObject* dialog = open_chooser();
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(popup("folder-dialog")->property("visible").toBool()) << "Qt's own dialog";
    EXPECT_EQ(part_text("folder-chooser-title"), "Choose a folder");
    EXPECT_EQ(part_text("folder-chooser-path").toStdString(), scans.string());
    EXPECT_TRUE(vyr_testing::wait_for([&] { return part("folder-chooser-path")->hasActiveFocus(); }))
        << "ready to type";
    QQuickItem* row = nullptr;
    // The rows come from a directory listing that may arrive after the dialog opens, so the test
    // waits and keeps the row it finds for the click below.
    ASSERT_TRUE(vyr_testing::wait_for([&] {
        row = vyr_testing::walk(overlay(), [](QQuickItem* i) {
            return i->objectName() == "folder-chooser-row" &&
                   i->property("fileName").toString() == QString::fromUtf8(
                                                             "B\xC3\xBC"
                                                             "cher");
        });
        return row != nullptr;
    }));
    // Asked after a row has appeared, when the listing is there; earlier, the absence of note.txt
    // would mean nothing.
    EXPECT_FALSE(vyr_testing::walk(overlay(), [](QQuickItem* i) {
        return i->objectName() == "folder-chooser-row" && i->property("fileName").toString() == "note.txt";
    })) << "files are not offered";
    vyr_testing::click(win(), row);
    redraw();
    EXPECT_EQ(part_text("folder-chooser-path").toStdString(), books.string());
    click("folder-chooser-choose", overlay());
    EXPECT_FALSE(dialog->property("visible").toBool());
    EXPECT_EQ(stored_folder(), D{D::Folder{books}});
    EXPECT_EQ(text("folder-path").toStdString(), books.string());
}

// A folder without folders inside says so; one with folders lists them.
TEST_F(SettingsOwnChooser, AnEmptyFolderSaysThereAreNoFolders) {
    QObject* dialog = open_chooser();
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(vyr_testing::wait_for([&] { return part("folder-chooser-row") != nullptr; }));
    EXPECT_FALSE(shown(part("folder-chooser-empty")));
    vyr_testing::click(win(), part("folder-chooser-row"));  // into Letters, which holds none
    EXPECT_TRUE(vyr_testing::wait_for([&] { return shown(part("folder-chooser-empty")); }));
    EXPECT_EQ(part_text("folder-chooser-empty"), "No folders here");
}

TEST_F(SettingsOwnChooser, ATypedPathIsChosenOrSaysWhyNot) {
    struct Row {
        const char* what;
        std::string typed;
        fs::path chosen;  // empty: not taken
        std::string said;
    };
    // The three accepted spellings lead to the same folder: the full path, "Letters" taken from
    // the shown folder, and "~/Scans/Letters/" taken from the home folder with its last slash
    // dropped. A refusal names the full path, so "Nowhere" is reported as the one inside Scans.
    const std::string letters = (scans / "Letters").string();
    for (const Row& r : {
             Row{"absolute", letters, scans / "Letters", ""},
             Row{"inside the shown folder", "Letters", scans / "Letters", ""},
             Row{"from the home folder", "~/Scans/Letters/", scans / "Letters", ""},
             Row{"a file",
                 (scans / "note.txt").string(),
                 {},
                 (scans / "note.txt").string() + " is a file, not a folder."},
             Row{"missing", "Nowhere", {}, "There is no folder at " + (scans / "Nowhere").string() + "."},
             Row{"empty", "", {}, "Type the path of a folder."},
         }) {
        SCOPED_TRACE(r.what);
        // Back to Scans for each row. After an accepted one the stored folder is Letters, and a
        // relative "Letters" would then be looked for inside Letters itself.
        app().on_folder_chosen(scans);
        redraw();
        QObject* dialog = open_chooser();
        ASSERT_TRUE(dialog);
        type_into("folder-chooser-path", r.typed);
        click("folder-chooser-choose", overlay());
        // A refused path leaves the dialog open with the reason and the stored folder as it was.
        // Cancel then closes it, so that the next row can open it afresh.
        if (r.chosen.empty()) {
            EXPECT_TRUE(dialog->property("visible").toBool());
            EXPECT_TRUE(shown(part("folder-chooser-error")));
            EXPECT_EQ(part_text("folder-chooser-error").toStdString(), r.said);
            EXPECT_EQ(stored_folder(), D{D::Folder{scans}});
            click("folder-chooser-cancel", overlay());
        } else {
            EXPECT_FALSE(dialog->property("visible").toBool());
            EXPECT_EQ(stored_folder(), D{D::Folder{r.chosen}});
        }
    }
    // Enter in the path field chooses as the button does.
    open_chooser();
    // The last row above was refused and left Scans stored, so finding Letters here can come from
    // the Enter key alone.
    type_into("folder-chooser-path", letters);
    QTest::keyClick(&win(), Qt::Key_Return);
    redraw();
    EXPECT_EQ(stored_folder(), D{D::Folder{scans / "Letters"}});
}

TEST_F(SettingsOwnChooser, ANewFolderIsMadeInsideTheShownOneAndChosen) {
    open_chooser();
    EXPECT_FALSE(shown(part("folder-chooser-name")));
    click("folder-chooser-new", overlay());
    type_into("folder-chooser-name", "Receipts 2026");
    click("folder-chooser-make", overlay());
    // The folder is on disk as soon as "Make" is pressed and the path moves into it, yet the
    // profile changes later, with "Choose".
    EXPECT_TRUE(fs::is_directory(scans / "Receipts 2026"));
    EXPECT_FALSE(shown(part("folder-chooser-name")));
    EXPECT_EQ(part_text("folder-chooser-path").toStdString(), (scans / "Receipts 2026").string());
    click("folder-chooser-choose", overlay());
    EXPECT_EQ(stored_folder(), D{D::Folder{scans / "Receipts 2026"}});
}

TEST_F(SettingsOwnChooser, ABadNewFolderNameIsSaidAndNothingIsMade) {
    struct Row {
        const char* name;
        std::string said;
    };
    // Opened once for all rows: a refused name keeps the dialog and the name field up, and
    // `type_into` clears the last name before the next.
    open_chooser();
    click("folder-chooser-new", overlay());
    for (const Row& r :
         {Row{"", "Type a name for the new folder."},
          Row{"a/b", "A folder name cannot contain \xE2\x80\x9C/\xE2\x80\x9D."},
          Row{"..", "\xE2\x80\x9C..\xE2\x80\x9D cannot be a folder name."},
          Row{"note.txt", "There is already something named \xE2\x80\x9Cnote.txt\xE2\x80\x9D here."}}) {
        SCOPED_TRACE(r.name);
        type_into("folder-chooser-name", r.name);
        click("folder-chooser-make", overlay());
        EXPECT_EQ(part_text("folder-chooser-error").toStdString(), r.said);
        EXPECT_EQ(part_text("folder-chooser-path").toStdString(), scans.string());
    }
    // "note.txt" must still be the file it was, and "a/b" must not have made its first part "a" on
    // the way to being refused.
    EXPECT_TRUE(fs::is_regular_file(scans / "note.txt"));
    EXPECT_FALSE(fs::exists(scans / "a"));
    EXPECT_EQ(stored_folder(), D{D::Folder{scans}});
}

TEST_F(SettingsOwnChooser, CancelAndEscapeChangeNothing) {
    const std::string before = vyr_testing::read_text(scene->data.path() / "config.json");
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "escape" : "cancel");
        QObject* dialog = open_chooser();
        ASSERT_TRUE(dialog);
        // A path that would be accepted, so an unchanged file shows that the dialog was left
        // without choosing and not that the text was refused.
        type_into("folder-chooser-path", "Letters");
        if (escape) {
            QTest::keyClick(&win(), Qt::Key_Escape);
            redraw();
        } else {
            click("folder-chooser-cancel", overlay());
        }
        EXPECT_FALSE(dialog->property("visible").toBool());
        EXPECT_EQ(vyr_testing::read_text(scene->data.path() / "config.json"), before);
        EXPECT_EQ(text("folder-path").toStdString(), scans.string());
    }
}

// The desktop's own folder chooser through the portal, under testing/portal-session: the request
// asks for one folder with the "Choose" button, no dialog of Qt's own shows, the answer becomes
// the profile's folder and a cancelled chooser changes nothing.
class SettingsPortalChooser : public SettingsPageChoosers {
  protected:
    void SetUp() override {
        // gtest still runs `TearDown` after a skip. The scene is empty then and `previous_` is
        // null, which makes Qt go back to its default handler, so nothing there needs a guard.
        if (!std::getenv("VYR_PORTAL_HOME")) GTEST_SKIP() << "runs under testing/portal-session";
        SettingsPageChoosers::SetUp();
    }
    // One line per request, read from the file anew on each call, so the number of lines can be
    // polled to see a new request arrive.
    static std::vector<std::string> requests() {
        std::vector<std::string> lines;
        std::istringstream in(vyr_testing::read_text(work() / "portal-requests.jsonl"));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // The variable must be set, as a path cannot be made from null; the skip in `SetUp` ensures
    // that for the test body.
    static fs::path work() { return std::getenv("VYR_PORTAL_HOME"); }
};

TEST_F(SettingsPortalChooser, TheDesktopsChoiceArrivesAndACancelChangesNothing) {
    const fs::path scans = scene->home.path() / "Scans";
    // A space, "&" and a letter outside ASCII, so that a path escaped or cut on its way through
    // the portal would not match.
    const fs::path books = scans /
                           "B\xC3\xBC"
                           "cher & Hefte";
    fs::create_directories(books);
    app().on_folder_chosen(scans);
    redraw();
    struct Row {
        const char* what;
        std::string answer;  // the folder the desktop's chooser gives; empty: cancelled
        fs::path stored;
    };
    // The order matters: the cancelled row expects the folder that the first row stored.
    for (const Row& r : {Row{"chosen", books.string() + "\n", books}, Row{"cancelled", "", books}}) {
        SCOPED_TRACE(r.what);
        // Counted before the click, so the wait below is for this row's request and not satisfied
        // by the one before.
        const size_t asked = requests().size();
        click("choose-folder");
        QObject* dialog = popup("folder-dialog");
        ASSERT_TRUE(dialog);
        // `qWaitFor` keeps the event loop running, which the window needs while another process
        // answers. The long limit is spent only when no answer comes.
        ASSERT_TRUE(QTest::qWaitFor([&] { return requests().size() > asked; }, 30000));
        EXPECT_TRUE(dialog->property("visible").toBool());
        // The answer whole, as the desktop's chooser gives it when the person is done.
        vyr_testing::write_text(work() / "portal-answer.tmp", r.answer);
        // A rename within one directory takes effect in one step, so whoever waits for
        // "portal-answer" cannot read it half written.
        fs::rename(work() / "portal-answer.tmp", work() / "portal-answer");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->property("visible").toBool(); }, 30000));
        redraw();
        EXPECT_FALSE(vyr_testing::walk(overlay(), [](QQuickItem* i) {
            return i->objectName().startsWith("folderDialog");
        })) << "Qt's own dialog";
        const std::string request = requests().back();
        EXPECT_THAT(request, ::testing::HasSubstr("\"directory\": true")) << request;
        EXPECT_THAT(request, ::testing::HasSubstr("\"accept_label\": \"Choose\"")) << request;
        EXPECT_THAT(request, ::testing::Not(::testing::HasSubstr("\"multiple\": true"))) << request;
        EXPECT_EQ(profile_of(stored(), "documents").destinations.back(), D{D::Folder{r.stored}});
        EXPECT_EQ(text("folder-path").toStdString(), r.stored.string());
    }
}

}  // namespace
}  // namespace vyr_scan
