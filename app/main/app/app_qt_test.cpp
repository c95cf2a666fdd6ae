// The application entity on raw station channels, and on the simulated scanner.
#include "main/app/app.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <QSignalSpy>

#include "main/setup.hpp"
#include "testing/app_fakes.hpp"
#include "testing/entity_parts.hpp"
#include "testing/platform_fakes.hpp"
#include "vyr_sane_sim/sim.hpp"
#include "vyr_testing/small_pages.hpp"
#include "vyr_testing/testing.hpp"

namespace vyr_scan {
namespace {

namespace fs = std::filesystem;
namespace st = vyr_scan_core::station;
using vyr_scan_core::batch::Batch;
using vyr_scan_core::batch::PageRec;
using E = st::StationEvent;

// Fixture for the entity on raw channels: a test sends station events through `raw` and then reads
// the entity's fields, the batch files and the calls recorded here. `app` is declared last, so it
// is destroyed first, while `shell_calls` and `reports`, which its hooks write to, still exist.
class AppTest : public ::testing::Test, protected fakes::EntityParts {
  protected:
    // Every call builds a new environment from the fields as they stand, so a test that replaces
    // `appearance` or edits the returned struct must do so before the entity is constructed. The
    // hooks capture `this` and belong to the fixture.
    AppEnv env() {
        AppEnv e = parts_env();
        e.appearance = appearance;
        e.shell.activate = [this] { shell_calls.push_back("activate"); };
        e.shell.hide = [this] { shell_calls.push_back("hide"); };
        e.shell.minimise = [this] { shell_calls.push_back("minimise"); };
        e.report_activity = [this](std::string_view s, uint64_t n) { reports.emplace_back(s, n); };
        return e;
    }
    // A second call replaces the entity: the new one is constructed first, then the old one is
    // destroyed, so references from an earlier call dangle.
    ScanApp& make() {
        app = std::make_unique<ScanApp>(env());
        return *app;
    }
    // A batch folder as the pages thread makes it.
    fs::path new_batch(const std::string& id) {
        // Batch::create chooses the folder itself and `id` is ignored. The id sent in BatchStarted
        // therefore need not match the folder's name; tests address a batch by the returned path.
        auto b = Batch::create(data.path(), "documents");
        EXPECT_TRUE(b);
        (void)id;
        return b->dir;
    }
    // `removed` marks a page that stays in the batch's records but is left out of the kept ones.
    static PageRec page(uint32_t id, bool removed = false) {
        PageRec p;
        p.id = id;
        p.removed = removed;
        p.kind = vyr_paper::Kind::Gray;
        return p;
    }

    std::shared_ptr<fakes::SwitchedAppearance> appearance = std::make_shared<fakes::SwitchedAppearance>();
    std::vector<std::string> shell_calls;
    std::vector<std::pair<std::string, uint64_t>> reports;
    std::unique_ptr<ScanApp> app;
};

// The file names a current profile that does not exist and lists none at all. Loading still has to
// yield at least one profile, because the entity hands the first to the station when `current`
// matches nothing.
TEST_F(AppTest, ConstructionGivesTheStationTheCurrentProfileElseTheFirst) {
    vyr_testing::write_text(data.path() / "config.json", R"({"current":"nothing","profiles":[]})");
    auto& a = make();
    ASSERT_TRUE(raw.profile);
    EXPECT_EQ(raw.profile->id, a.config.profiles.front().id);
    EXPECT_EQ(raw.setup->library, "lib.so");
    EXPECT_EQ(a.scanner.state.kind, vyr_scan_core::scanner::ScannerState::Kind::Starting);
    EXPECT_EQ(a.screen, Screen::Scan);
    EXPECT_TRUE(a.job == JobState{});
}

// A broken file must not stop the start. The notice is checked only up to the opening bracket and
// after the closing one, so the parser's reason in between may change its wording.
TEST_F(AppTest, AnUnreadableSettingsFileStartsOnTheDefaultsAndSaysSo) {
    vyr_testing::write_text(data.path() / "config.json", "{not json");
    auto& a = make();
    EXPECT_EQ(a.config.profiles, vyr_scan_core::config::Config::make_default().profiles);
    ASSERT_TRUE(a.notice);
    EXPECT_NE(a.notice->find("settings: " + (data.path() / "config.json").string() + " could not be read ("),
              std::string::npos);
    EXPECT_NE(a.notice->find("); using the default settings"), std::string::npos);
}

TEST_F(AppTest, LookForcedOrFollowingTheSystem) {
    struct Row {
        const char* look;  // nullptr: unset
        bool system_dark;
        bool dark_at_start;
        bool dark_after_switch;  // the system flips to the other look
    };
    // "Dark" with a capital is not a recognised value, so that row follows the system just as the
    // unset one does: light at first, dark after the flip. The unset row comes last, which also
    // leaves the variable cleared for later tests.
    for (const Row& r : {Row{"dark", false, true, true}, Row{"light", true, false, false},
                         Row{"Dark", false, false, true}, Row{nullptr, true, true, false}}) {
        SCOPED_TRACE(r.look ? r.look : "unset");
        if (r.look)
            ::setenv("VYR_SCAN_LOOK", r.look, 1);
        else
            ::unsetenv("VYR_SCAN_LOOK");
        // A new object for each row, set before the entity exists: the first `set` reaches no
        // watcher, and the previous row's entity is not told of this row's changes.
        appearance = std::make_shared<fakes::SwitchedAppearance>();
        appearance->set(r.system_dark);
        auto& a = make();
        EXPECT_EQ(a.dark, r.dark_at_start);
        EXPECT_EQ(a.palette, r.dark_at_start ? dark_palette() : light_palette());
        QSignalSpy redraws(&a, &ScanApp::changed);
        appearance->set(!r.system_dark);
        EXPECT_EQ(a.dark, r.dark_after_switch);
        // A change of the system's look redraws once even where the look is forced and `dark`
        // keeps its value.
        EXPECT_EQ(redraws.count(), 1);
    }
}

TEST_F(AppTest, ClosingHidesWithAStatusItemElseMinimises) {
    auto& a = make();
    a.close_requested();
    // Only the presence of a status item matters here. The pointer is the entity's own address in
    // disguise, with an empty deleter so that nothing is freed; it must never be read through as a
    // Tray.
    a.tray = std::shared_ptr<tray::Tray>(reinterpret_cast<tray::Tray*>(&a), [](tray::Tray*) {});
    a.close_requested();
    EXPECT_EQ(shell_calls, (std::vector<std::string>{"minimise", "hide"}));
}

// With a total, the fraction is rows over total: 1650 of 3300 gives 0.5. Without one it is an
// estimate: 330 rows give 0.1, and 5000 rows stop at 0.95, so a page of unknown length never looks
// finished. A total of 0 counts as full instead of dividing by zero.
TEST_F(AppTest, ProgressPageAndFraction) {
    struct Row {
        size_t pages_before;
        uint32_t number;
        std::optional<uint64_t> total;
        uint64_t rows;
        uint32_t page;
        float fraction;
    };
    auto& a = make();
    const fs::path folder = new_batch("b");
    raw.send({E::BatchStarted{"b", folder}});
    // the page is the batch's: the pages it had when this scan began, and the scan's own number
    for (const Row& r : {Row{0, 1, std::nullopt, 5000, 1, 0.95f}, Row{0, 1, 0, 10, 1, 1.0f},
                         Row{4, 1, 3300, 1650, 5, 0.5f}, Row{2, 6, std::nullopt, 330, 8, 0.1f}}) {
        // The pages are put straight into the shown batch, and BatchContinued then fixes how many
        // there were when the scan began. With 4 pages before, the scan's page 1 shows as 5; with
        // 2 before, its page 6 shows as 8.
        a.batch->pages.clear();
        for (size_t i = 0; i < r.pages_before; ++i) a.batch->pages.push_back(page(uint32_t(i + 1)));
        raw.send({E::BatchContinued{folder}});
        // The last field says that the back is being read, hence Side::Back below.
        raw.send({E::Progress{r.total, r.rows, r.number, true}});
        ASSERT_TRUE(a.reading);
        EXPECT_EQ(a.reading->page, r.page);
        EXPECT_FLOAT_EQ(a.reading->fraction, r.fraction);
        EXPECT_EQ(a.reading->side, vyr_scan_core::batch::Side::Back);
    }
}

TEST_F(AppTest, PagesAreStoredAndOnlyKeptOnesSelected) {
    auto& a = make();
    const fs::path folder = new_batch("b");
    raw.send({E::BatchStarted{"b", folder}});
    // The appended empty part gives the path a trailing slash, which makes it unequal to `folder`
    // when paths are compared part by part. The entity must still see it as the shown batch.
    raw.send({E::PageSaved{folder / "", page(1)}});
    raw.send({E::PageSaved{folder, page(2, true)}});
    // Page 2 arrived as removed, so the selection stays on page 1 although both are stored.
    EXPECT_EQ(a.selected, 1u);
    EXPECT_EQ(Batch::load(folder)->pages.size(), 2u);
    // A page of another batch goes into that batch's file, not the shown one.
    const fs::path other = new_batch("c");
    raw.send({E::PageSaved{other, page(1)}});
    EXPECT_EQ(Batch::load(other)->pages.size(), 1u);
    EXPECT_EQ(a.batch->pages.size(), 2u);
}

TEST_F(AppTest, StoringKeepsRecordsAnotherJobAppended) {
    auto& a = make();
    const fs::path folder = new_batch("b");
    raw.send({E::BatchStarted{"b", folder}});
    raw.send({E::PageSaved{folder, page(1)}});
    // A resend appends a record to the file meanwhile.
    auto on_disk = Batch::load(folder);
    // The file changes behind the entity's back: the shown batch in memory knows neither the
    // record nor the reference. Writing that copy out unmerged at the next page would lose both.
    on_disk->sent.push_back(vyr_scan_core::batch::Sent::delivered("intake", "Sent"));
    on_disk->intake_ref = "ref";
    ASSERT_TRUE(on_disk->save());
    raw.send({E::PageSaved{folder, page(2)}});
    auto after = Batch::load(folder);
    EXPECT_EQ(after->pages.size(), 2u);
    ASSERT_EQ(after->sent.size(), 1u);
    EXPECT_EQ(after->intake_ref, "ref");
    // The merge goes both ways: the shown batch takes on the record found in the file.
    EXPECT_EQ(a.batch->sent.size(), 1u);
}

// After an end the station gets its target first and the profile second, then the scanner
// settings. The target names no folder here because the batch has just been removed. Commands are
// drained after construction so that only those caused by the end are counted.
TEST_F(AppTest, AnEmptyFeederRemovesTheBatchAndEveryEndSendsTargetAndProfileAgain) {
    auto& a = make();
    (void)raw.taken(raw.commands);
    const fs::path folder = new_batch("b");
    raw.send({E::BatchStarted{"b", folder}});
    raw.send({E::ScanEnded{folder, st::ScanEnd::empty()}});
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(a.batch);
    EXPECT_EQ(a.notice, std::string(kNoPaperText));
    auto pages = raw.taken(raw.pages);
    ASSERT_EQ(pages.size(), 2u);
    auto* target = std::get_if<st::PagesMessage::Target>(&pages[0].value);
    ASSERT_TRUE(target);
    EXPECT_FALSE(target->folder);
    EXPECT_TRUE(std::holds_alternative<st::PagesMessage::Profile>(pages[1].value));
    auto commands = raw.taken(raw.commands);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<st::ScannerCommand::Settings>(commands[0].value));
}

// A scan that brought no page leaves no batch, however it ended; one that ended well may still be
// carried on by the scanner's button and stays.
TEST_F(AppTest, AScanThatEndedWithoutAPageLeavesNoBatch) {
    struct Row {
        const char* name;
        st::ScanEnd end;
        bool kept;
    };
    auto& a = make();
    // One entity takes all rows, each with a new batch. The kept one comes last, so no shown batch
    // is left over when a row expects none.
    for (const Row& r :
         {Row{"jam", st::ScanEnd::stopped("Paper jam."), false},
          Row{"stopped", st::ScanEnd::cancelled(), false}, Row{"done", st::ScanEnd::done(), true}}) {
        SCOPED_TRACE(r.name);
        const fs::path folder = new_batch(r.name);
        raw.send({E::BatchStarted{r.name, folder}});
        raw.send({E::ScanEnded{folder, r.end}});
        EXPECT_EQ(fs::exists(folder), r.kept);
        EXPECT_EQ(bool(a.batch), r.kept);
    }
}

TEST_F(AppTest, EndingTextsAndTheDoneEndClearsThem) {
    auto& a = make();
    const fs::path folder = new_batch("b");
    raw.send({E::BatchStarted{"b", folder}});
    // A page is needed first: a stopped scan without one would remove the folder, and there would
    // be no file to load `ended` from.
    raw.send({E::PageSaved{folder, page(1)}});
    raw.send({E::ScanEnded{folder, st::ScanEnd::stopped("Paper jam.")}});
    EXPECT_EQ(a.notice, "Paper jam.");
    EXPECT_EQ(Batch::load(folder)->ended, "Paper jam.");
    raw.send({E::ScanEnded{folder, st::ScanEnd::cancelled()}});
    EXPECT_EQ(a.notice, "Scan stopped.");
    // A good end clears both places where the reason was put: the notice on screen and `ended` in
    // the batch's file.
    raw.send({E::ScanEnded{folder, st::ScanEnd::done()}});
    EXPECT_FALSE(a.notice);
    EXPECT_FALSE(Batch::load(folder)->ended);
}

// A scan started from the status item while the window is out of sight: an end that says
// something becomes a notification, since no one sees the notice.
TEST_F(AppTest, AnEarlyEndWithTheWindowHiddenIsANotification) {
    using Note = std::pair<std::string, std::string>;
    struct Row {
        const char* name;
        st::ScanEnd end;
        bool hidden;
        std::vector<Note> expect;
    };
    // A stop by the user stays silent here, although it does set a notice, and so does a good end.
    // The last row shows that the same empty feeder sends nothing while the window is visible.
    const Row rows[] = {
        {"empty feeder", st::ScanEnd::empty(), true, {{"Nothing was scanned", std::string(kNoPaperText)}}},
        {"jam", st::ScanEnd::stopped("Paper jam."), true, {{"The scan stopped", "Paper jam."}}},
        {"stopped by the user", st::ScanEnd::cancelled(), true, {}},
        {"done", st::ScanEnd::done(), true, {}},
        {"empty feeder, window shown", st::ScanEnd::empty(), false, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<Note> notes;
        auto e = env();
        e.shell.hidden = [&r] { return r.hidden; };
        e.notify = [&notes](const std::string& h, const std::string& d) { notes.emplace_back(h, d); };
        app = std::make_unique<ScanApp>(std::move(e));
        const fs::path folder = new_batch("b");
        raw.send({E::BatchStarted{"b", folder}});
        raw.send({E::ScanEnded{folder, r.end}});
        EXPECT_EQ(notes, r.expect);
        // The entity holds hooks that refer to `notes` and `r`, so it has to go before both leave
        // scope at the end of the row.
        app.reset();
    }
}

// The file manager is asked from a job: gdbus may wait seconds for an answer. Its reason
// for not showing the file comes back as a notice.
TEST_F(AppTest, ShowInFolderRunsAsAJobAndSaysWhyItCouldNot) {
    auto opener = std::make_shared<fakes::RecordingOpener>();
    for (const std::optional<std::string>& why :
         {std::optional<std::string>(), std::optional<std::string>("no file manager")}) {
        SCOPED_TRACE(why.value_or("shown"));
        opener->reveal_answer = why;
        auto e = env();
        e.opener = opener;
        app = std::make_unique<ScanApp>(std::move(e));
        // Drops whatever construction queued, so that the count below covers the reveal alone.
        executor->jobs.clear();
        app->reveal("/scans/a.pdf");
        EXPECT_TRUE(opener->calls.empty()) << "asked on the main thread";
        ASSERT_EQ(executor->jobs.size(), 1u);
        // Runs the job and then its continuation: the opener is called in the first, and
        // `notice_detail` is set in the second, staying empty when the opener gave no reason.
        executor->finish();
        EXPECT_EQ(opener->calls.back(), (std::vector<std::string>{"reveal", "/scans/a.pdf"}));
        EXPECT_EQ(app->notice_detail, why);
        opener->calls.clear();
    }
}

// Activation depends on the profile's `auto_send`: with it on, the window is not brought forward
// at the end of a scan. The reports to the intake service are the same either way, and the idle
// one counts kept pages only: two saved, one of them removed, gives 1.
TEST_F(AppTest, ActivationOnlyWithoutAutoSendAndIntakeReports) {
    for (bool auto_send : {true, false}) {
        shell_calls.clear();
        reports.clear();
        auto c = vyr_scan_core::config::Config::load();
        c.profiles.front().auto_send = auto_send;
        c.profiles.front().destinations = {{vyr_scan_core::profile::Destination::Intake{}}};
        c.current = c.profiles.front().id;
        // The entity reads its configuration when constructed, so the file has to be written
        // before make().
        ASSERT_TRUE(c.save());
        make();
        const fs::path folder = new_batch("b");
        raw.send({E::BatchStarted{"b", folder}});
        raw.send({E::PageSaved{folder, page(1)}});
        raw.send({E::PageSaved{folder, page(2, true)}});
        raw.send({E::ScanEnded{folder, st::ScanEnd::done()}});
        EXPECT_EQ(shell_calls, auto_send ? std::vector<std::string>{} : std::vector<std::string>{"activate"});
        EXPECT_EQ(reports, (std::vector<std::pair<std::string, uint64_t>>{{"scanning", 0}, {"idle", 1}}));
    }
}

TEST_F(AppTest, OnlyTheLastArmingOfTheAutoSaveCounts) {
    auto& a = make();
    const fs::path folder = new_batch("b");
    raw.send({E::BatchStarted{"b", folder}});
    raw.send({E::PageSaved{folder, page(1)}});
    raw.send({E::ScanEnded{folder, st::ScanEnd::done()}});
    // `scan_generation` tells one arming from the next. Continuing the batch and ending again
    // moves it on by two, so a save armed under `first` no longer matches and is passed over.
    const uint64_t first = a.scan_generation;
    raw.send({E::BatchContinued{folder}});
    raw.send({E::ScanEnded{folder, st::ScanEnd::done()}});
    EXPECT_EQ(a.scan_generation, first + 2);
    // A white-sheet offer for the batch holds the save back.
    raw.send({E::WhiteSheet{folder, {}}});
    const uint64_t before = a.scan_generation;
    // With the offer open, this end arms nothing, which shows as an unchanged counter.
    raw.send({E::ScanEnded{folder, st::ScanEnd::done()}});
    EXPECT_EQ(a.scan_generation, before);
}

TEST_F(AppTest, ContinuingADeletedBatchKeepsTheShownOne) {
    auto& a = make();
    const fs::path folder = new_batch("b");
    raw.send({E::BatchStarted{"b", folder}});
    // No such folder exists, so there is nothing to load; the entity must keep the batch it shows
    // instead of ending up with none.
    raw.send({E::BatchContinued{data.path() / "batches" / "gone"}});
    ASSERT_TRUE(a.batch);
    EXPECT_EQ(a.batch->dir, folder);
}

TEST_F(AppTest, CalibrationNotes) {
    struct Row {
        bool sheet;
        tl::expected<vyr_scan_core::calibration::Calibration, std::string> result;
        std::string text;
    };
    // The count in the text is the sum over both sides: 2 weak spots in front and 1 at the back
    // make 3. `even` leaves `weak` untouched on both sides and gets the text without a count.
    vyr_scan_core::calibration::Calibration front_only, both, even;
    front_only.front.emplace();
    both.front.emplace();
    both.back.emplace();
    both.front->weak = 2;
    both.back->weak = 1;
    even.front.emplace();
    even.back.emplace();
    auto& a = make();
    for (const Row& r :
         {Row{false, front_only,
              "Calibrated the front. The back was not read; use Both sides to calibrate it too."},
          Row{true, both,
              "Calibrated both sides. 3 narrow spots read darker than the rest and are now evened out."},
          Row{true, even, "Calibrated both sides. Every part of the scanner read evenly."},
          Row{false, tl::unexpected(std::string("No sheet.")), "No sheet."}}) {
        // Needed between rows: a sheet calibration leaves a notice behind, and the last row
        // expects none.
        a.notice.reset();
        // Which of the two flags is set tells the entity where the result was asked for. Both
        // kinds fill `calibration_note`, but only a sheet calibration also raises a notice. One
        // event clears either flag, also when the calibration failed.
        a.calibrating = !r.sheet;
        a.sheet_calibrating = r.sheet;
        raw.send({E::Calibrated{r.result}});
        ASSERT_TRUE(a.calibration_note);
        EXPECT_EQ(a.calibration_note->text, r.text);
        EXPECT_EQ(a.calibration_note->ok, bool(r.result));
        EXPECT_EQ(a.notice, r.sheet ? std::optional(r.text) : std::nullopt);
        EXPECT_FALSE(a.calibrating || a.sheet_calibrating);
    }
}

TEST_F(AppTest, KeysAndMenuActions) {
    auto& a = make();
    (void)raw.taken(raw.commands);
    const fs::path folder = new_batch("b");
    raw.send({E::BatchStarted{"b", folder}});
    for (uint32_t id : {1u, 2u, 3u}) raw.send({E::PageSaved{folder, page(id)}});
    a.trigger(Action::NextPage);
    EXPECT_EQ(a.selected, 3u);  // already on the last page
    a.trigger(Action::ToggleBefore);
    EXPECT_TRUE(a.show_before);
    // Moving to another page also switches the view of the unprocessed page off again, so
    // `show_before` does not carry over.
    a.trigger(Action::PrevPage);
    EXPECT_EQ(a.selected, 2u);
    EXPECT_FALSE(a.show_before);
    a.trigger(Action::StartScan);
    auto commands = raw.taken(raw.commands);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<st::ScannerCommand::Scan>(commands[0].value));
    // Without a station nothing is sent, and the view still redraws.
    a.station.reset();
    QSignalSpy redraws(&a, &ScanApp::changed);
    a.trigger(Action::StartScan);
    EXPECT_EQ(redraws.count(), 1);
    // Each name in the table must lead back to its own action; two entries sharing a name would
    // fail here.
    for (const auto& info : kActions) EXPECT_EQ(action_named(info.name), info.action);
}

TEST_F(AppTest, AFailedSettingsSaveShowsItsReason) {
    auto& a = make();
    // Taking the write permission from the data folder makes the save fail. It is given back
    // straight after the edit, before any check can leave the test, so that the folder can be
    // written and cleaned up again.
    ASSERT_EQ(::chmod(data.path().c_str(), 0500), 0);
    a.apply_edit(settings::store_keep_days(7));
    ::chmod(data.path().c_str(), 0700);
    // Root is not held back by permission bits, so the save would succeed and there would be no
    // reason to check.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    ASSERT_TRUE(a.notice_detail);
    EXPECT_EQ(a.notice_detail->rfind("Could not save the settings: ", 0), 0u);
    // The edit holds in memory even though it could not be stored.
    EXPECT_EQ(a.config.keep_days, 7u);
}

// The settings' applications are named as their entries say, localised; a job reads the entries,
// then the views draw again. Runs in a process of its own, so setting the language is safe.
TEST_F(AppTest, ApplicationNamesAreReadByAJobThenDrawn) {
    using D = vyr_scan_core::profile::Destination;
    ::setenv("LANGUAGE", "de", 1);
    const auto entry = home.path() / "viewer.desktop";
    vyr_testing::write_text(
        entry, "[Desktop Entry]\nType=Application\nName=Viewer\nName[de]=Betrachter\nExec=true\n");
    auto c = vyr_scan_core::config::Config::make_default();
    // The entry becomes known to the entity through a profile that opens scans with it.
    c.profiles.front().destinations.push_back(D{D::Open{entry}});
    ASSERT_TRUE(c.save());
    auto& a = make();
    // Until the job has run, the name is the file's stem, here "viewer".
    EXPECT_EQ(a.app_name(entry), "viewer") << "the entry is not read on the main thread";
    ASSERT_FALSE(executor->jobs.empty());
    QSignalSpy redraws(&a, &ScanApp::changed);
    // The newest job is the one that reads the entry; earlier ones may have been queued before it.
    executor->finish(executor->jobs.size() - 1);
    EXPECT_EQ(a.app_name(entry), "Betrachter");
    EXPECT_EQ(redraws.count(), 1);
    const size_t jobs = executor->jobs.size();
    a.apply_edit(settings::store_keep_days(7));
    EXPECT_EQ(executor->jobs.size(), jobs) << "an entry is read once";
}

TEST_F(AppTest, ResultsOfJobsAreDroppedOnceTheEntityIsGone) {
    auto& a = make();
    int applied = 0;
    a.spawn<int>([] { return 4; }, [&](ScanApp&, int v) { applied += v; });
    a.spawn<int>([] { return 5; }, [&](ScanApp&, int v) { applied += v; });
    // The later job finishes first, so only its 5 is added. The first job finishes after the
    // entity is gone: its work still runs, but its continuation must not touch anything, and the
    // sum stays 5 rather than 9.
    executor->finish(1);
    EXPECT_EQ(applied, 5);
    app.reset();
    executor->finish(0);
    EXPECT_EQ(applied, 5);
}

// The real station on the simulated scanner.
class SimulatedScanner : public AppTest {
  protected:
    // The simulator's configuration has to be on disk before start() builds the entity, since the
    // station opens the scanner from there.
    void SetUp() override {
        AppTest::SetUp();
        fs::create_directories(conf());
        write_conf({});
    }
    fs::path conf() const { return home.path() / "sane.d"; }
    void write_conf(const std::vector<std::string>& extra) {
        std::string text = "device ScanSnap iX1600:SIM0001\n";
        for (const auto& l : extra) text += l + "\n";
        vyr_testing::write_text(conf() / "sim.conf", text);
    }
    // Swaps the raw channels for a real station that loads the simulator as its SANE library. The
    // variable is set before construction so that the library finds this test's folder.
    ScanApp& start() {
        ::setenv("SANE_CONFIG_DIR", conf().c_str(), 1);
        auto e = env();
        e.start_station = fakes::real_station();
        e.setup = {vyr_sane_sim::library(), conf(), std::nullopt};
        app = std::make_unique<ScanApp>(std::move(e));
        return *app;
    }
    bool ready() const {
        return app->scanner.state.kind == vyr_scan_core::scanner::ScannerState::Kind::Ready;
    }
    // A text front and a blank back: A5 at 75 dpi on the scanner's background.
    std::string sheet(uint32_t i) {
        auto make = [&](const std::string& name, vyr_testing::Content c, uint32_t seed) {
            return vyr_testing::write_page(home.path() / (name + std::to_string(seed) + ".pnm"),
                                           vyr_testing::small_page(c, seed));
        };
        return "sheet front=" + make("text", vyr_testing::Content::Text, 2 * i + 1) +
               " back=" + make("blank", vyr_testing::Content::Blank, 2 * i + 2);
    }
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on to its
    // next wait. The tests call it once ready() holds.
    void command(const std::string& text) {
        auto sim = vyr_sane_sim::Control::attach();
        ASSERT_TRUE(sim) << sim.error();
        auto ok = sim->command(text);
        ASSERT_TRUE(ok) << text << ": " << ok.error();
    }
};

TEST_F(SimulatedScanner, CtrlEnterScansThreeDuplexSheetsIntoABatch) {
    // Every profile is changed, so it does not matter which one is current. 75 dpi matches the
    // small test pages, and without auto-send the batch stays on screen to be checked.
    auto c = vyr_scan_core::config::Config::load();
    for (auto& p : c.profiles) {
        p.dpi = 75;
        p.auto_send = false;
    }
    ASSERT_TRUE(c.save());
    auto& a = start();
    ASSERT_TRUE(fakes::run_until([&] { return ready(); }));
    for (uint32_t i = 0; i < 3; ++i) command(sheet(i));
    a.trigger(Action::StartScan);
    // Six stored pages alone are not the end: the scanner must also be ready again and no page
    // still being read, or the checks would race with the last events.
    ASSERT_TRUE(
        fakes::run_until([&] { return a.batch && a.batch->pages.size() == 6 && ready() && !a.reading; }));
    const auto stored = Batch::load(a.batch->dir);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->pages.size(), 6u);
    // Ids run through fronts and backs in order: fronts are 1, 3 and 5, blank backs 2, 4 and 6.
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(stored->pages[i].id, i + 1);
    // Blank backs are left out: the last kept page, the third front, is selected.
    EXPECT_EQ(a.selected, 5u);
    EXPECT_FALSE(a.notice);
}

TEST_F(SimulatedScanner, AnEmptyFeederLeavesNoBatchAndAJamSaysSo) {
    auto& a = start();
    ASSERT_TRUE(fakes::run_until([&] { return ready(); }));
    a.trigger(Action::StartScan);
    ASSERT_TRUE(fakes::run_until([&] { return a.notice.has_value(); }));
    EXPECT_EQ(a.notice, std::string(kNoPaperText));
    EXPECT_FALSE(a.batch);
    EXPECT_TRUE(Batch::recent(data.path()).empty());
    // The notice can appear before the scanner is ready again, and the next scan must not start
    // until it is.
    ASSERT_TRUE(fakes::run_until([&] { return ready(); }));
    command(sheet(0) + " fault=jam");
    a.trigger(Action::StartScan);
    // The first scan's notice may still be showing, so the wait is for a different text, not just
    // for any notice.
    ASSERT_TRUE(fakes::run_until([&] { return a.notice.has_value() && *a.notice != kNoPaperText; }));
    EXPECT_NE(a.notice->find("jam"), std::string::npos) << *a.notice;
}

}  // namespace
}  // namespace vyr_scan
