// The settings page's logic on the entity: what the page shows, what its controls store and send,
// the choosers and the calibration. The window's page only binds to these.
#include <sys/stat.h>

#include <fmt/format.h>
#include <QSignalSpy>
#include <QUrl>

#include "settings/choosers.hpp"
#include "settings/settings_fixture.hpp"
#include "settings/view.hpp"
#include "vyr_scan_core/pages/calibration_gains.hpp"
#include "vyr_scan_core/records/files.hpp"
#include "vyr_testing/fake_program.hpp"

namespace vyr_scan::testing_settings {
namespace {

namespace fs = std::filesystem;
namespace cal = vyr_scan_core::calibration;
using settings::Choice;
using settings::PageView;
using D = vyr_scan_core::profile::Destination;
using Kind = vyr_scan_core::scanner::ScannerState::Kind;

// Gives the ids of all marked choices in list order and not just the first, so a test can tell
// none from one and notice two marked at once.
std::vector<std::string> chosen(const std::vector<Choice>& list) {
    std::vector<std::string> ids;
    for (const auto& c : list)
        if (c.chosen) ids.push_back(c.id);
    return ids;
}
std::vector<std::string> ids(const std::vector<Choice>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.id);
    return out;
}

// ---- view

class SettingsView : public SettingsFixture {};

// While no page is open, `page_view` gives a view with `open` false and empty lists, which lets
// the window read it at any time without asking first whether the page exists.
TEST_F(SettingsView, AClosedPageShowsNothing) {
    auto& a = make();
    const PageView v = settings::page_view(a);
    EXPECT_FALSE(v.open);
    EXPECT_TRUE(v.profiles.empty());
    EXPECT_TRUE(v.dpi.empty());
}

// Each row sets one mix of scanner, paper, stored record and running calibration. The button needs
// Ready and paper and no calibration under way; Remove needs a serial with a record and no
// calibration under way. So "calibrated, scanning" can be removed but not made again, and "ready,
// no serial" can start but shows no record.
TEST_F(SettingsView, CalibrationRowFollowsTheScannerAndTheRecords) {
    struct Row {
        const char* what;
        std::optional<std::string> serial;
        Kind state;
        bool paper;
        bool stored;
        bool calibrating;
        const char* status;
        Role colour;
        const char* instruction;
        const char* label;
        bool enabled;
        bool remove;
    };
    // The instruction depends on the scanner's state and paper alone: not Ready asks for the
    // scanner, Ready without paper for the sheet, Ready with paper for the button. A stored record
    // does not change it.
    const char* ask_ready = "The scanner needs to be connected and ready.";
    const char* ask_sheet = "Load one clean, plain white sheet, letter or A4, with nothing on either side.";
    const char* ask_press = "Press Calibrate. The sheet is read on both sides; nothing is saved or sent.";
    const Row rows[] = {
        {"ready with paper, not calibrated", "S1", Kind::Ready, true, false, false, "Not calibrated.",
         Role::text, ask_press, "Calibrate", true, false},
        {"ready without paper, calibrated", "S1", Kind::Ready, false, true, false, "Calibrated on {}.",
         Role::ok, ask_sheet, "Calibrate again", false, true},
        {"calibrating", "S1", Kind::Ready, true, true, true, "Calibrated on {}.", Role::ok, ask_press,
         "Calibrate again", false, false},
        {"no scanner", std::nullopt, Kind::NotConnected, false, false, false,
         "Connect the scanner to calibrate it.", Role::text, ask_ready, "Calibrate", false, false},
        {"ready, no serial", std::nullopt, Kind::Ready, true, true, false,
         "Connect the scanner to calibrate it.", Role::text, ask_press, "Calibrate", true, false},
        {"calibrated, scanning", "S1", Kind::Scanning, true, true, false, "Calibrated on {}.", Role::ok,
         ask_ready, "Calibrate again", false, true},
    };
    auto& a = make();
    a.open_settings();
    const cal::Calibration record{1'700'000'000, std::nullopt, std::nullopt};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Records are on disk and outlive a row, so the one from the row before is removed first.
        // Removing where there is none also counts as success, as the first row shows.
        ASSERT_TRUE(cal::forget(a.data(), "S1").has_value());
        if (r.stored) {
            ASSERT_TRUE(cal::store(a.data(), "S1", record).has_value());
        }
        // Back to defaults before the row's fields are set, so nothing the scanner held in the row
        // before carries over.
        a.scanner = {};
        a.scanner.serial = r.serial;
        a.scanner.state.kind = r.state;
        a.scanner.page_loaded = r.paper;
        a.calibrating = r.calibrating;
        const PageView v = settings::page_view(a);
        // `fmt::runtime` is needed because the format comes from the table. A status without "{}"
        // simply ignores the date, and taking the date from `made_label` keeps its format out of
        // this test.
        EXPECT_EQ(v.calibration_status.text, fmt::format(fmt::runtime(r.status), cal::made_label(record)));
        EXPECT_EQ(v.calibration_status.colour, a.palette[size_t(r.colour)]);
        EXPECT_EQ(v.calibration_instruction.text, r.instruction);
        EXPECT_EQ(v.calibrate_label, r.label);
        EXPECT_EQ(v.calibrate_enabled, r.enabled);
        EXPECT_EQ(v.calibrate_busy, r.calibrating);
        EXPECT_EQ(v.show_remove, r.remove);
    }
}

// A stored value that is none of those offered leaves its list with nothing marked; the nearest is
// not taken. Quality 92, 250 dpi and 14 days are three such values.
TEST_F(SettingsView, ChoicesMarkOnlyAnExactlyStoredValue) {
    auto& a = make();
    a.open_settings();
    a.edit_profile("photos");  // quality 92, 600 dpi, front, colour, no blank pages left out
    PageView v = settings::page_view(a);
    EXPECT_EQ(ids(v.dpi), (std::vector<std::string>{"dpi-0", "dpi-1", "dpi-2", "dpi-3", "dpi-4"}));
    EXPECT_EQ(chosen(v.dpi), std::vector<std::string>{"dpi-4"});
    EXPECT_EQ(chosen(v.sides), std::vector<std::string>{"sides-1"});
    EXPECT_EQ(chosen(v.color), std::vector<std::string>{"color-1"});
    EXPECT_TRUE(chosen(v.quality).empty()) << "92 is none of Smaller, Balanced, Best";
    EXPECT_TRUE(v.blank.empty()) << "no sensitivity while blank pages are kept";
    EXPECT_EQ(chosen(v.profiles), std::vector<std::string>{"edit-photos"}) << "the edited, not the current";

    // 250 is stored as it is, though the page has no button for it.
    a.choose_dpi(settings::set_dpi, 250);
    a.choose_color(settings::set_color, settings::ColorMode::Gray);
    a.set_profile_flag(settings::set_drop_blank, true);
    a.on_keep_click(14);
    v = settings::page_view(a);
    EXPECT_TRUE(chosen(v.dpi).empty());
    EXPECT_EQ(chosen(v.color), std::vector<std::string>{"color-2"});
    // The levels exist in the view once blank pages are left out, and the one marked comes from
    // the sensitivity the profile already held.
    EXPECT_EQ(ids(v.blank), (std::vector<std::string>{"blank-0", "blank-1", "blank-2"}));
    EXPECT_EQ(chosen(v.blank), std::vector<std::string>{"blank-1"});
    EXPECT_TRUE(chosen(v.keep).empty()) << "14 days is none of the three";
    a.on_keep_click(90);
    EXPECT_EQ(chosen(settings::page_view(a).keep), std::vector<std::string>{"keep-90"});
}

TEST_F(SettingsView, DeleteNeedsTwoProfiles) {
    // Written before `make`, so that the entity starts from this file with its single profile.
    vyr_testing::write_text(data.path() / "config.json",
                            R"({"version":2,"current":"only","profiles":[{"id":"only","name":"Only"}]})");
    auto& a = make();
    a.open_settings();
    EXPECT_FALSE(settings::page_view(a).delete_enabled);
    // Called in spite of the disabled button: the entity itself refuses to delete the last
    // profile, so the config is not left without one.
    a.delete_profile();
    EXPECT_EQ(a.config.profiles.size(), 1u);
    a.add_profile();
    EXPECT_TRUE(settings::page_view(a).delete_enabled);
}

TEST_F(SettingsView, SavingSectionStates) {
    auto& a = make();
    vyr_testing::write_text(data.path() / "config.json",
                            R"({"version":2,"current":"p","profiles":[{"id":"p","name":"P","destinations":[],
                                "name_pattern":"{first-line}"}]})");
    // The file was written after the entity was made, so it is loaded by hand before the page
    // opens and copies its texts from the profile.
    a.config = Config::load();
    a.open_settings();
    PageView v = settings::page_view(a);
    // With no folder destination in the profile, the page shows Documents/Scans in the home
    // folder.
    EXPECT_EQ(v.folder, (home.path() / "Documents" / "Scans").string());
    EXPECT_EQ(v.example, "For example: ACME Corp Invoice 1042.pdf");
    EXPECT_EQ(v.open_state, PageView::Open::None);
    EXPECT_EQ(v.open_label, "Open when saved");
    EXPECT_EQ(v.devonthink, PageView::Devonthink::None);
    EXPECT_EQ(v.devonthink_hint, "DEVONthink is not installed.");
    // Groups are put in by hand to show that a known list alone is not enough: the area stays
    // empty until the profile has a DEVONthink destination.
    a.settings_page->groups.value = settings::DevonthinkGroups::Listed{{{"Inbox", "U1"}}};
    EXPECT_FALSE(settings::page_view(a).group_line);
    EXPECT_TRUE(settings::page_view(a).groups.empty()) << "no DEVONthink destination, no group area";
    // The name the folder copy gets: folders typed into the pattern are not followed.
    a.on_pattern_input("../{profile}/ {first-line}");
    // "{profile}" gives "P" and "{first-line}" gives "ACME Corp Invoice 1042"; the dots and
    // slashes around them leave nothing behind, so the example is a single file name and not a
    // path.
    EXPECT_EQ(settings::page_view(a).example, "For example: P ACME Corp Invoice 1042.pdf");

    a.toggle_open_destination(true);
    a.toggle_devonthink(true);
    a.on_pattern_input("");
    v = settings::page_view(a);
    EXPECT_EQ(v.open_state, PageView::Open::Default);
    EXPECT_EQ(v.open_label, "Open when saved");
    EXPECT_EQ(v.devonthink, PageView::Devonthink::GlobalInbox);
    EXPECT_EQ(ids(v.groups), (std::vector<std::string>{"dt-global", "dt-0"}));
    EXPECT_EQ(chosen(v.groups), std::vector<std::string>{"dt-global"});
    // An emptied pattern falls back to a name that begins with "Scan ". `rfind` with position 0
    // looks at the start of the text only, and the rest is left open here.
    EXPECT_EQ(v.example.rfind("For example: Scan ", 0), 0u) << v.example;

    // A stored group that is not in the list marks nothing, not even the Global Inbox, since scans
    // are not set to go there.
    a.choose_devonthink_group("not-listed");
    EXPECT_TRUE(chosen(settings::page_view(a).groups).empty());
    a.choose_devonthink_group("U1");
    EXPECT_EQ(chosen(settings::page_view(a).groups), std::vector<std::string>{"dt-0"});
    a.settings_page->groups.value = settings::DevonthinkGroups::NotLoaded{};
    EXPECT_EQ(settings::page_view(a).group_line->text, "Looking for DEVONthink's groups…");
    a.settings_page->groups.value = settings::DevonthinkGroups::Failed{"not running"};
    v = settings::page_view(a);
    EXPECT_EQ(v.group_line->text,
              "Scans go to DEVONthink's Global Inbox. (Could not list its groups: not running)");
    EXPECT_EQ(v.group_line->colour, a.palette[size_t(Role::muted)]);
}

TEST_F(SettingsView, IntakeSectionTexts) {
    auto& a = make();
    a.open_settings();
    PageView v = settings::page_view(a);
    EXPECT_EQ(v.intake_status, (settings::Line{"Checking the keyring…", a.palette[size_t(Role::muted)]}))
        << "no verdict before the key store answers";
    EXPECT_FALSE(v.show_connect);
    // Opening the page queued one job, the key read. Until it has run, the page can say neither
    // that a key is stored nor that none is, so Connect stays hidden.
    ASSERT_EQ(executor->jobs.size(), 1u);
    executor->finish(0);  // no key stored
    v = settings::page_view(a);
    EXPECT_EQ(v.intake_status, (settings::Line{"Not connected.", a.palette[size_t(Role::muted)]}));
    EXPECT_TRUE(v.show_connect);
    EXPECT_EQ(v.connect_label, "Connect");
    EXPECT_FALSE(v.show_disconnect);
    EXPECT_EQ(v.key_hint, "An intake:ingest key from Vyr Intake. Kept in the keyring, never in a file.");
    // Set directly, with no server asked. A connected page may be checking a new key and show a
    // refusal at the same time: the status stays "Connected" in the ok colour while the note takes
    // the danger colour.
    a.settings_page->connected = true;
    a.settings_page->checking = true;
    a.settings_page->note = settings::PageNote{false, "Vyr Intake did not accept that key."};
    v = settings::page_view(a);
    EXPECT_EQ(v.intake_status, (settings::Line{"Connected — the key is in this computer's keyring.",
                                               a.palette[size_t(Role::ok)]}));
    EXPECT_EQ(v.connect_label, "Check and save");
    EXPECT_TRUE(v.connect_busy);
    EXPECT_TRUE(v.show_disconnect);
    EXPECT_EQ(v.intake_note->colour, a.palette[size_t(Role::danger)]);
}

// ---- controls

class SettingsControls : public SettingsFixture {};

// The page edits "receipts" while "documents" is active, which keeps apart what is stored and what
// is sent: the edit must reach "receipts" in the file and in memory, yet the station is handed
// "documents".
TEST_F(SettingsControls, EachControlStoresTheEditedProfileAndSendsTheActiveOne) {
    struct Row {
        const char* what;
        std::function<void(ScanApp&)> act;
        std::function<bool(const Profile&)> holds;
        // False for an action that must change nothing: then no profile is sent and no redraw is
        // asked for.
        bool edits = true;
    };
    // The rows share one entity and run in order, each on what the last ones left. The emptied
    // name expects the "A" typed just before it, and switching DEVONthink off expects Intake to be
    // last again because an earlier row added it.
    const std::vector<Row> rows{
        {"sides", [](ScanApp& a) { a.choose_sides(settings::set_sides, settings::Sides::Front); },
         [](const Profile& p) { return p.sides == settings::Sides::Front; }},
        {"colour", [](ScanApp& a) { a.choose_color(settings::set_color, settings::ColorMode::Bw); },
         [](const Profile& p) { return p.color == settings::ColorMode::Bw; }},
        {"dpi", [](ScanApp& a) { a.choose_dpi(settings::set_dpi, 600); },
         [](const Profile& p) { return p.dpi == 600; }},
        {"quality", [](ScanApp& a) { a.choose_level(settings::set_quality, 70); },
         [](const Profile& p) { return p.quality == 70; }},
        {"blank level", [](ScanApp& a) { a.choose_level(settings::set_blank_sensitivity, 80); },
         [](const Profile& p) { return p.cleanup.blank_sensitivity == 80; }},
        {"switch", [](ScanApp& a) { a.set_profile_flag(settings::set_ocr, false); },
         [](const Profile& p) { return !p.ocr; }},
        {"auto", [](ScanApp& a) { a.set_profile_flag(settings::set_auto_send, false); },
         [](const Profile& p) { return !p.auto_send; }},
        {"pattern", [](ScanApp& a) { a.on_pattern_input("{profile}"); },
         [](const Profile& p) { return p.name_pattern == "{profile}"; }},
        {"name trimmed", [](ScanApp& a) { a.on_name_input(" A "); },
         [](const Profile& p) { return p.name == "A"; }},
        {"name emptied keeps it", [](ScanApp& a) { a.on_name_input(" "); },
         [](const Profile& p) { return p.name == "A"; }, false},
        {"intake", [](ScanApp& a) { a.toggle_intake(true); },
         [](const Profile& p) { return p.destinations.back().kind() == D::Kind::Intake; }},
        {"global inbox", [](ScanApp& a) { a.use_global_inbox(); },
         [](const Profile& p) { return p.destinations.back() == D{D::Devonthink{}}; }},
        {"group", [](ScanApp& a) { a.choose_devonthink_group("G"); },
         [](const Profile& p) { return p.destinations.back() == D{D::Devonthink{"G"}}; }},
        {"devonthink off", [](ScanApp& a) { a.toggle_devonthink(false); },
         [](const Profile& p) { return p.destinations.back().kind() == D::Kind::Intake; }},
    };
    auto& a = make();
    a.open_settings();
    a.edit_profile("receipts");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // A new spy for each row starts counting at zero, so the limit of one redraw holds per
        // action.
        QSignalSpy redraws(&a, &ScanApp::changed);
        r.act(a);
        EXPECT_TRUE(r.holds(profile_of(stored(), "receipts")));
        EXPECT_TRUE(r.holds(profile_of(a.config, "receipts")));
        // The whole active profile is compared with the default, so an edit that strayed into any
        // of its fields is caught.
        EXPECT_EQ(profile_of(stored(), "documents"), Profile::make_default()) << "only the edited profile";
        EXPECT_EQ(taken_profiles(),
                  r.edits ? std::vector<std::string>{"documents"} : std::vector<std::string>{})
            << "the active profile";
        EXPECT_EQ(redraws.count(), r.edits ? 1 : 0);
    }
    EXPECT_EQ(a.settings_page->name_input, " ") << "the field keeps what was typed";
}

// Switching Open off forgets its application: what remains is Folder and Intake, and switching on
// again adds a bare Open behind them. The viewer chosen at the start does not come back.
TEST_F(SettingsControls, OpenOffAndOnStoresItWithoutApplicationPlacedLast) {
    auto& a = make();
    a.open_settings();
    a.on_open_app_chosen("/usr/share/applications/viewer.desktop");
    a.toggle_intake(true);
    a.toggle_open_destination(false);
    a.toggle_open_destination(true);
    // Named, because `d` refers into it; a reference into the temporary from `stored()` would
    // dangle on the next line.
    const Config c = stored();
    const auto& d = profile_of(c, "documents").destinations;
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].kind(), D::Kind::Folder);
    EXPECT_EQ(d[1].kind(), D::Kind::Intake);
    EXPECT_EQ(d[2], D{D::Open{}});
}

// A copy's id is the source's id with the next free number: "documents" gives "documents-2", then
// "documents-3" as 2 is taken. Copying "documents-3" adds to the whole of it and gives
// "documents-3-2", and the names follow the same way.
TEST_F(SettingsControls, AddTwiceThenDelete) {
    auto& a = make();
    a.open_settings();
    const int items = status_items;
    a.add_profile();
    EXPECT_EQ(a.settings_page->profile_id, "documents-2");
    EXPECT_EQ(a.settings_page->name_input, "Documents 2");
    EXPECT_EQ(status_items, items + 1) << "the status item is rebuilt with the new profile";
    a.edit_profile("documents");
    a.add_profile();
    EXPECT_EQ(profile_of(stored(), "documents-3").name, "Documents 3");
    a.add_profile();  // now editing documents-3
    EXPECT_EQ(profile_of(stored(), "documents-3-2").name, "Documents 3 2");
    // With id and name set back, one comparison covers all remaining fields, so a field added to
    // Profile later is checked here without a change.
    Profile copy = profile_of(stored(), "documents-3-2");
    copy.id = "documents";
    copy.name = "Documents";
    EXPECT_EQ(copy, Profile::make_default()) << "every other field copied";
    EXPECT_TRUE(taken_profiles().empty()) << "adding leaves the active profile alone";

    // Deleting the active profile makes the first one left active and sends it.
    a.edit_profile("documents");
    // "documents" was both edited and active. "receipts" is now first in the list, so it becomes
    // current, fills the page's fields and is sent to the station.
    a.delete_profile();
    const Config c = stored();
    EXPECT_EQ(c.profiles.front().id, "receipts");
    EXPECT_EQ(c.current, "receipts");
    EXPECT_EQ(a.settings_page->profile_id, "receipts");
    EXPECT_EQ(a.settings_page->name_input, "Receipts");
    EXPECT_EQ(taken_profiles(), std::vector<std::string>{"receipts"});
    // Three adds and one delete, each rebuilding the status item once; moving between profiles
    // with `edit_profile` does not.
    EXPECT_EQ(status_items, items + 4);
}

// A save that fails keeps the change in memory and puts up the notice. Several kinds of control
// are tried, since profile edits, a new profile, the keep time and a chosen folder must each
// report it.
TEST_F(SettingsControls, AFailedSaveIsShown) {
    auto& a = make();
    a.open_settings();
    vyr_scan_core::files::fail_writes_of("config.json", ENOSPC);
    a.choose_dpi(settings::set_dpi, 150);
    EXPECT_EQ(a.edited_profile().dpi, 150u) << "the window shows the change";
    struct Row {
        const char* what;
        std::function<void()> act;
    };
    for (const Row& r :
         {Row{"dpi", [&] { a.choose_dpi(settings::set_dpi, 150); }}, Row{"add", [&] { a.add_profile(); }},
          Row{"keep", [&] { a.on_keep_click(7); }}, Row{"folder", [&] { a.on_folder_chosen("/tmp"); }}}) {
        SCOPED_TRACE(r.what);
        // Cleared before each action, or the notice left by the one before would satisfy the
        // check. The first row sets the dpi that is already set, so the save is tried again even
        // for an equal value.
        a.notice_detail.reset();
        r.act();
        ASSERT_TRUE(a.notice_detail);
        EXPECT_EQ(a.notice_detail->rfind("Could not save the settings: ", 0), 0u) << *a.notice_detail;
    }
    vyr_scan_core::files::fail_writes_of({}, 0);
}

TEST_F(SettingsControls, OpeningDoneAndChoicesAfterDone) {
    auto& a = make();
    a.open_settings();
    EXPECT_EQ(a.screen, Screen::Settings);
    EXPECT_EQ(a.settings_page->source_input, IntakeLink().station_name()) << "no source stored";
    EXPECT_EQ(a.settings_page->address_input, Config::make_default().intake.host);
    EXPECT_TRUE(a.settings_page->key_input.empty());
    a.on_done_click();
    EXPECT_EQ(a.screen, Screen::Scan);
    EXPECT_FALSE(a.settings_page);
    EXPECT_EQ(a.edited_profile().id, "documents") << "closed: the active profile";

    // The application list or the folder dialog may answer after Done. With no page open the
    // answer is dropped: neither the file nor the active profile may change.
    const std::string before = vyr_testing::read_text(data.path() / "config.json");
    a.on_folder_chosen("/tmp/elsewhere");
    a.on_open_app_chosen("/usr/share/applications/x.desktop");
    EXPECT_EQ(vyr_testing::read_text(data.path() / "config.json"), before) << "no page, no choice";
    EXPECT_EQ(a.current_profile(), Profile::make_default());
}

// The read is queued when the page opens and belongs to that page. An answer for a page since
// closed must not mark the next one as connected, even though the key is the same.
TEST_F(SettingsControls, TheKeyIsReadOffTheMainThreadForThePageThatAsked) {
    keys.value = "stored-key";
    auto& a = make();
    a.open_settings();
    EXPECT_FALSE(a.settings_page->connected) << "the page opens before the key store answers";
    // No call has reached the key store yet, which shows that opening the page does not wait for
    // it.
    EXPECT_TRUE(keys.calls.empty());
    a.on_done_click();
    a.open_settings();
    ASSERT_EQ(executor->jobs.size(), 2u);
    executor->finish(0);  // the first page's read
    EXPECT_FALSE(a.settings_page->connected);
    // Index 0 again: a finished job leaves the queue, so the second page's read has moved to the
    // front.
    executor->finish(0);
    EXPECT_TRUE(a.settings_page->connected);
    EXPECT_EQ(keys.limits, (std::vector<platform::KeyStore::Limit>{platform::KeyStore::kReadLimit,
                                                                   platform::KeyStore::kReadLimit}));
}

// ---- choosers

class SettingsChoosers : public SettingsFixture {
  protected:
    // Every entry gets a type and an Exec line, and `body` adds the rest. The file name counts as
    // the entry's id: a file of the same name in the user's directory takes precedence over the
    // system's.
    void entry(const fs::path& dir, const std::string& file, const std::string& body) {
        vyr_testing::write_text(dir / "applications" / file,
                                "[Desktop Entry]\nType=Application\nExec=true %f\n" + body);
    }
};

// The entries cover what decides the list: NoDisplay leaves "Secret" out, the user's Hidden entry
// takes "Gone" away although the system has it, and "My Own" replaces "System Mine".
TEST_F(SettingsChoosers, ApplicationsPdfViewersFirstThenTheRestByName) {
    // GLib reads these once per process: each test runs in a process of its own.
    const fs::path user = home.path() / "share", system = home.path() / "system";
    ::setenv("XDG_DATA_HOME", user.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", system.c_str(), 1);
    entry(system, "zeta.desktop", "Name=Zeta Viewer\nMimeType=application/pdf;\n");
    entry(system, "alpha.desktop", "Name=Alpha Viewer\nMimeType=application/pdf;\n");
    entry(system, "editor.desktop", "Name=editor\n");
    entry(system, "boring.desktop", "Name=Boring\n");
    entry(system, "secret.desktop", "Name=Secret\nNoDisplay=true\n");
    entry(system, "gone.desktop", "Name=Gone\n");
    entry(user, "gone.desktop", "Name=Gone\nHidden=true\n");
    entry(system, "mine.desktop", "Name=System Mine\n");
    entry(user, "mine.desktop", "Name=My Own\n");
    // What update-desktop-database writes on a real system, and GLib reads.
    vyr_testing::write_text(system / "applications" / "mimeinfo.cache",
                            "[MIME Cache]\napplication/pdf=zeta.desktop;alpha.desktop;\n");

    auto& a = make();
    a.open_settings();
    // Drops the key read queued by opening the page, so the one job counted below is the listing.
    executor->jobs.clear();
    a.choose_open_app();
    ASSERT_EQ(executor->jobs.size(), 1u) << "listed off the main thread";
    executor->finish();
    const PageView v = settings::page_view(a);
    std::vector<std::string> labels;
    for (const auto& c : v.apps) labels.push_back(c.label);
    // Both viewers come first and sorted, though the cache names zeta before alpha. The others
    // ignore case: by plain character codes "editor" would come after "My Own".
    EXPECT_EQ(labels, (std::vector<std::string>{"Alpha Viewer", "Zeta Viewer", "Boring", "editor", "My Own",
                                                "Cancel"}));
    EXPECT_EQ(ids(v.apps),
              (std::vector<std::string>{"apps-0", "apps-1", "apps-2", "apps-3", "apps-4", "apps-cancel"}));

    // The index counts in the list as shown, so 1 is Zeta Viewer. What gets stored is the path of
    // its desktop file, and the label is found from that file's name entry.
    a.pick_open_app(1);
    EXPECT_FALSE(a.settings_page->app_choices);
    EXPECT_EQ(profile_of(stored(), "documents").destinations.back(),
              D{D::Open{system / "applications" / "zeta.desktop"}});
    EXPECT_EQ(settings::page_view(a).open_label, "Open in Zeta Viewer");

    a.choose_open_app();
    executor->finish();
    a.cancel_open_app();
    EXPECT_TRUE(settings::page_view(a).apps.empty());
    // The list is gone after the cancel, so index 0 refers to nothing and the earlier choice has
    // to stay.
    a.pick_open_app(0);
    EXPECT_EQ(profile_of(stored(), "documents").destinations.back(),
              D{D::Open{system / "applications" / "zeta.desktop"}})
        << "a cancelled list picks nothing";
}

// A folder dialog answers with a URL. Turning it into a path must give back the name's exact
// bytes, here with a letter outside ASCII, or scans would be saved somewhere else.
TEST_F(SettingsChoosers, FolderTakesThePathsBytes) {
    auto& a = make();
    a.open_settings();
    const fs::path chosen = home.path() /
                            "B\xC3\xBC"
                            "cher";
    const fs::path got = settings::folder_path(QUrl::fromLocalFile(QString::fromStdString(chosen.string())));
    EXPECT_EQ(got, chosen);
    a.on_folder_chosen(got);
    // A second choice replaces the first: the profile keeps one folder destination, the one chosen
    // last.
    a.on_folder_chosen(got / "again");
    const Config c = stored();
    const auto& d = profile_of(c, "documents").destinations;
    EXPECT_EQ(std::count_if(d.begin(), d.end(), [](const D& x) { return x.kind() == D::Kind::Folder; }), 1);
    EXPECT_EQ(d.back(), D{D::Folder{chosen / "again"}});
    EXPECT_EQ(settings::page_view(a).folder, (chosen / "again").string());
}

// Uses the real osascript-based class with a fake program in place of osascript, so the program's
// output and exit status go through the same reading as on a Mac.
class SettingsGroups : public SettingsFixture {
  protected:
    AppEnv env() override {
        auto e = SettingsFixture::env();
        e.devonthink =
            std::make_shared<OsascriptDevonthink>(platform::Programs{.osascript = osascript.path()});
        return e;
    }
    vyr_testing::TempDir bin;
    // Must stay declared after `bin`: members are made in the order of declaration, and this one
    // needs the directory's path.
    vyr_testing::FakeProgram osascript{bin.path(), "osascript"};
};

TEST_F(SettingsGroups, ListedFailedAndDroppedAfterDone) {
    auto& a = make();
    a.open_settings();
    EXPECT_TRUE(executor->jobs.size() == 1u) << "not installed: only the key read";
    fs::create_directories(home.path() / "Applications" / "DEVONthink.app");
    executor->jobs.clear();

    // One group per line, its name and its id parted by a tab. The line without a tab is skipped
    // and does not spoil the rest, so two groups are expected from three lines.
    osascript.answer("Inbox\tU1\nno tab here\nWork \xE2\x80\xBA Bills\tU2\n");
    a.open_settings();
    a.toggle_devonthink(true);
    // Job 0 is the key read of the page just opened and job 1 the group lookup. The key read is
    // left waiting, which is why each lookup in this test is finished with index 1.
    ASSERT_EQ(executor->jobs.size(), 2u);
    executor->finish(1);
    EXPECT_EQ(a.settings_page->groups, (settings::DevonthinkGroups{settings::DevonthinkGroups::Listed{
                                           {{"Inbox", "U1"}, {"Work \xE2\x80\xBA Bills", "U2"}}}}));
    EXPECT_EQ(ids(settings::page_view(a).groups), (std::vector<std::string>{"dt-global", "dt-0", "dt-1"}));
    EXPECT_EQ(settings::page_view(a).devonthink_hint,
              "Adds the PDF with its text, so DEVONthink does not need to read it again.");

    // The program fails with a message this time. The page puts the message in brackets without
    // its line end and says where scans go meanwhile.
    osascript.answer("", 1, "DEVONthink is not running\n");
    a.load_devonthink_groups();
    executor->finish(1);
    EXPECT_EQ(
        settings::page_view(a).group_line->text,
        "Scans go to DEVONthink's Global Inbox. (Could not list its groups: DEVONthink is not running)");

    // The page is closed while a lookup is still queued. Its answer has no page to go to and must
    // not create one; the job still ends with a redraw.
    a.load_devonthink_groups();
    a.on_done_click();
    QSignalSpy redraws(&a, &ScanApp::changed);
    executor->finish(1);
    EXPECT_FALSE(a.settings_page);
    EXPECT_EQ(redraws.count(), 1);
}

// ---- calibration

class SettingsCalibration : public SettingsFixture {
  protected:
    // Runs when `make` builds the entity, so a test has to set `no_station` or `forget` before
    // that call. An empty `forget` leaves the entity to remove the record on its own.
    AppEnv env() override {
        auto e = SettingsFixture::env();
        if (no_station) e.start_station = nullptr;
        e.forget_calibration = forget;
        return e;
    }
    bool no_station = false;
    std::function<vyr_scan_core::IoResult<void>(std::string_view)> forget;
};

// A result from an earlier calibration is cleared at the start, so it cannot be taken for the
// result of this one. The page side is told to expect a calibration, and the scanner gets its
// settings before the scan; in the other order the sheet would be read with whatever was set
// before.
TEST_F(SettingsCalibration, CalibrateThenSettingsThenScan) {
    auto& a = make();
    a.open_settings();
    a.calibration_note = ScanApp::Note{true, "earlier"};
    a.start_calibration();
    EXPECT_TRUE(a.calibrating);
    EXPECT_FALSE(a.calibration_note);
    auto pages = raw.taken(raw.pages);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<st::PagesMessage::Calibrate>(pages[0].value));
    EXPECT_EQ(
        raw.taken(raw.commands),
        (std::vector<st::ScannerCommand>{{st::ScannerCommand::Settings{{300, settings::Sides::Both, false}}},
                                         {st::ScannerCommand::Scan{}}}));
}

// With no station to carry out the scan, `calibrating` has to stay false, or the button would be
// busy with nothing to end it.
TEST_F(SettingsCalibration, WithoutStationOnlyARedraw) {
    no_station = true;
    auto& a = make();
    QSignalSpy redraws(&a, &ScanApp::changed);
    a.start_calibration();
    EXPECT_FALSE(a.calibrating);
    EXPECT_EQ(redraws.count(), 1);
}

TEST_F(SettingsCalibration, RemoveAndAFailedRemove) {
    auto& a = make();
    a.open_settings();
    a.scanner.serial = "S1";
    ASSERT_TRUE(cal::store(a.data(), "S1", {1'700'000'000, std::nullopt, std::nullopt}).has_value());
    a.calibration_note = ScanApp::Note{false, "earlier"};
    a.forget_calibration();
    // Removing has two halves: the record on disk goes, and the page side is told to forget it
    // too, so that later pages are not corrected with it.
    EXPECT_TRUE(cal::load(a.data()).empty());
    EXPECT_EQ(a.calibration_note, (ScanApp::Note{true, "Calibration removed."}));
    auto pages = raw.taken(raw.pages);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<st::PagesMessage::ForgetCalibration>(pages[0].value));
    EXPECT_EQ(settings::page_view(a).calibration_result->colour, a.palette[size_t(Role::ok)]);

    // Stored again, as the first half of the test removed it and the failing case needs a record
    // that can survive.
    ASSERT_TRUE(cal::store(a.data(), "S1", {1'700'000'000, std::nullopt, std::nullopt}).has_value());
    forget = [](std::string_view) -> vyr_scan_core::IoResult<void> {
        return tl::unexpected(
            vyr_scan_core::IoError{std::make_error_code(std::errc::read_only_file_system), ""});
    };
    // Made anew because `forget` is read when the entity is built; setting it has no effect on
    // `a`.
    auto& b = make();
    b.scanner.serial = "S1";
    b.open_settings();
    b.forget_calibration();
    ASSERT_TRUE(b.calibration_note);
    EXPECT_FALSE(b.calibration_note->ok);
    EXPECT_EQ(b.calibration_note->text, "Could not remove the calibration: Read-only file system");
    EXPECT_EQ(settings::page_view(b).calibration_result->colour, b.palette[size_t(Role::danger)]);
    // The record is still on disk after the failed removal, so the page goes on showing the
    // scanner as calibrated next to the error.
    EXPECT_EQ(settings::page_view(b).calibration, PageView::Calibration::Calibrated);
}

}  // namespace
}  // namespace vyr_scan::testing_settings
