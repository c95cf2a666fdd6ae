// The whole station on the simulated scanner: both threads, from the button to the stored pages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "station_test_support.hpp"
#include "vyr_scan_core/records/calibration.hpp"

#include <set>

namespace {

using namespace station_test;
using vyr_scan_core::batch::Batch;
using vyr_scan_core::batch::Side;
using vyr_scan_core::profile::Profile;
using vyr_scan_core::profile::Sides;
using E = st::StationEvent;
using Kind = st::ScannerState::Kind;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The harness is made in run and not in SetUp, so a test can still change the profile and the
// simulator's configuration before the threads start.
class Station : public StationFixture {
  protected:
    void SetUp() override {
        StationFixture::SetUp();
        // Differs from the 300 dpi that the calibration test asks for, which lets that test see
        // the profile's own settings come back.
        profile.dpi = 100;
    }
    void TearDown() override {
        // The harness must go first, since it works in the folders of the base fixture, which is
        // torn down next.
        h.reset();
        StationFixture::TearDown();
    }
    void run(std::vector<std::string> conf = {}) {
        for (auto& line : conf) {
            // Replaces the first PAGE in a line with the path of a page image, so a table row like
            // "sheet front=PAGE" can be written before that image exists.
            if (auto at = line.find("PAGE"); at != std::string::npos)
                line.replace(at, 4, sheets.text().string());
        }
        write_conf(conf);
        h.emplace(setup(), profile, data());
    }
    // Numbers the images through the stack: sheet 0 gets 1 and 2, sheet 1 gets 3 and 4, sheet 2
    // gets 5 and 6. The extra text goes on the second sheet alone, so with n = 1 it has no effect.
    void load_sheets(int n, const std::string& extra_on_second = {}) {
        for (int i = 0; i < n; ++i) {
            command(sheet_line(sheets.text(uint32_t(2 * i + 1)), sheets.blank(uint32_t(2 * i + 2)),
                               i == 1 ? extra_on_second : ""));
        }
    }
    // Starts a scan and waits until the scanner thread is done with it (Scanning, then Ready);
    // the pages thread may still be storing its pages.
    std::vector<E> scan_on_scanner(bool press = true) {
        // A press goes through the simulated button and is logged as "button"; otherwise a Scan
        // command goes down the channel and is logged as "app". Only the button can carry on an
        // earlier batch.
        if (press) {
            command("press");
        } else {
            h->commands->send(st::ScannerCommand{st::ScannerCommand::Scan{}});
        }
        // Scanning has to be seen before Ready is waited for, or a Ready left from before the scan
        // could end the wait too early.
        auto ev = h->until_status([](auto& s) { return s.state.kind == Kind::Scanning; });
        auto rest = h->until_ready();
        ev.insert(ev.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
        return ev;
    }
    // Adds events until `ends` scans have ended in all.
    void finish(std::vector<E>& ev, size_t ends) {
        // Counts over the whole list, including ends already gathered by the caller. An empty
        // answer from the harness leaves the loop, so a missing end shows up as a failed check and
        // not as an endless wait.
        while (how_many<E::ScanEnded>(ev) < ends) {
            auto more = h->until<E::ScanEnded>();
            if (more.empty()) return;
            ev.insert(ev.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        }
    }
    std::vector<E> press_and_wait_end(bool press = true) {
        auto ev = scan_on_scanner(press);
        finish(ev, 1);
        return ev;
    }

    Profile profile;
    std::optional<Harness> h;
};

TEST_F(Station, AButtonPressScansThreeDuplexSheetsIntoANewBatch) {
    // The slow reads stretch each page enough for progress to be reported, which the check on page
    // numbers further down depends on.
    run({"slow 10", "chunk 50000"});
    h->until_ready();
    load_sheets(3);
    auto ev = scan_on_scanner();
    // A second press within 3 seconds of the end carries on that batch.
    load_sheets(1);
    auto more = scan_on_scanner();
    ev.insert(ev.end(), more.begin(), more.end());
    // Waits for both ends together, because the pages thread may still be storing the first scan
    // when the second one starts.
    finish(ev, 2);

    auto started = all_of<E::BatchStarted>(ev);
    ASSERT_EQ(started.size(), 1u);
    const auto folder = started[0].folder;
    EXPECT_EQ(folder.filename(), started[0].id);
    auto cont = all_of<E::BatchContinued>(ev);
    ASSERT_EQ(cont.size(), 1u);
    EXPECT_EQ(cont[0].folder, folder);
    auto saved = all_of<E::PageSaved>(ev);
    // Three sheets and then one more, two sides each, make eight pages in the one folder.
    ASSERT_EQ(saved.size(), 8u);
    for (size_t i = 0; i < saved.size(); ++i) {
        EXPECT_EQ(saved[i].folder, folder);
        // Page ids run on across the continued scan: index 6, the first page of the second scan,
        // has id 7 and is a front.
        EXPECT_EQ(saved[i].page.id, i + 1);
        EXPECT_EQ(saved[i].page.side, i % 2 ? Side::Back : Side::Front);
        EXPECT_EQ(saved[i].page.dpi, 100u);
        EXPECT_TRUE(fs::exists(saved[i].page.raw(folder)));
        EXPECT_TRUE(fs::exists(saved[i].page.view(folder)));
    }
    // The first scan's six pages come before its end.
    size_t first_end = 0;
    while (!std::holds_alternative<E::ScanEnded>(ev[first_end].value)) ++first_end;
    EXPECT_EQ(how_many<E::PageSaved>({ev.begin(), ev.begin() + long(first_end)}), 6u);
    // More than 120 ms per frame: progress for every page, numbered within the scan.
    std::set<uint32_t> numbered;
    for (auto& p : all_of<E::Progress>(ev)) numbered.insert(p.page);
    // Progress starts again at 1 for each scan, so pages 1 and 2 of the second scan add nothing
    // new to the set and it stops at 6, not 8.
    EXPECT_EQ(numbered, (std::set<uint32_t>{1, 2, 3, 4, 5, 6}));
    for (auto& e : all_of<E::ScanEnded>(ev)) {
        EXPECT_EQ(e.folder, folder);
        EXPECT_EQ(e.end, st::ScanEnd::done());
    }
    // The pages thread leaves the state file as it was made: the application saves the pages.
    auto stored = Batch::load(folder);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->pages.empty());

    auto lines = log_lines(log());
    // A single opening for two scans shows that the scanner stays open between them.
    EXPECT_EQ(count(lines, "opened ScanSnap iX1600 ScanSnap iX1600:SIM0001"), 1u);
    EXPECT_EQ(count(lines, "start (button) paper=true"), 1u);
    EXPECT_EQ(count(lines, "start (button, carries on the last scan) paper=true"), 1u);
    EXPECT_EQ(count(lines, "ended Done"), 2u);

    // Three seconds after the end a press starts afresh.
    h->clock->advance(3s);
    load_sheets(1);
    ev = press_and_wait_end();
    ASSERT_EQ(how_many<E::BatchStarted>(ev), 1u);
    EXPECT_NE(all_of<E::BatchStarted>(ev)[0].folder, folder);
}

TEST_F(Station, AContinuingPressOnAnEmptyFeederEndsDoneAndACommandNeverContinues) {
    run();
    h->until_ready();
    load_sheets(1);
    auto ev = scan_on_scanner();
    // This press comes within the three seconds, so it continues the batch. With no paper it still
    // ends as Done, where a fresh scan would end as Empty.
    auto more = scan_on_scanner();  // nothing left in the feeder
    ev.insert(ev.end(), more.begin(), more.end());
    finish(ev, 2);
    EXPECT_EQ(all_of<E::ScanEnded>(ev).at(1).end, st::ScanEnd::done());
    EXPECT_EQ(how_many<E::BatchContinued>(ev), 1u);

    // A Scan command sent within the same three seconds makes a batch of its own and so reports
    // Empty, the opposite of the press above.
    ev = press_and_wait_end(false);
    EXPECT_EQ(all_of<E::ScanEnded>(ev).at(0).end, st::ScanEnd::empty());
    EXPECT_EQ(how_many<E::BatchStarted>(ev), 1u);
    auto lines = log_lines(log());
    EXPECT_EQ(count(lines, "start (app) paper=false"), 1u);
    EXPECT_EQ(count(lines, "ended Empty"), 1u);
}

TEST_F(Station, ATargetSendsTheNextScanIntoANamedBatchAndFrontOnlyScansOneSide) {
    run();
    h->until_ready();
    auto named = Batch::create(data(), "documents");
    ASSERT_TRUE(named);
    profile.sides = Sides::Front;
    // A handle put together from the harness's senders, just to call set_profile. Its event
    // receiver belongs to an unrelated channel, as the harness keeps the real one.
    st::Station handle{*h->commands, *h->pages, st::channel<E>().second};
    handle.set_profile(profile);
    // The 4 is the id for the first page to arrive, as if the batch already held three, so the two
    // pages below get ids 4 and 5.
    h->pages->send(st::PagesMessage{st::PagesMessage::Target{named->dir, 4}});
    load_sheets(2);
    auto ev = press_and_wait_end(false);
    // A scan into a target announces no batch, neither as started nor as continued, because the
    // sender of the target already knows the folder.
    EXPECT_EQ(how_many<E::BatchStarted>(ev) + how_many<E::BatchContinued>(ev), 0u);
    auto saved = all_of<E::PageSaved>(ev);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].folder, named->dir);
    EXPECT_EQ(saved[0].page.id, 4u);
    EXPECT_EQ(saved[1].page.id, 5u);
    EXPECT_EQ(saved[1].page.side, Side::Front);
    // Compares the whole journal, so it also shows that the source was set just once.
    EXPECT_EQ(sim().journal("set source"), std::vector<std::string>{"set source ADF Front"});
    EXPECT_EQ(count(log_lines(log()), "source ADF Front of [\"ADF Front\", \"ADF Back\", \"ADF Duplex\"]"),
              1u);
}

TEST_F(Station, AJamAfterTwoPagesKeepsThemAndEndsWithItsSentence) {
    run();
    h->until_ready();
    // The fault sits on the second sheet, so the first sheet's two sides are complete and make up
    // the "2 pages" in the sentence below.
    load_sheets(3, "fault=jam");
    auto ev = press_and_wait_end();
    EXPECT_EQ(how_many<E::PageSaved>(ev), 2u);
    EXPECT_EQ(all_of<E::ScanEnded>(ev).at(0).end, st::ScanEnd::stopped("The paper jammed after 2 pages."));
    EXPECT_EQ(count(log_lines(log()), "ended Stopped(\"The paper jammed after 2 pages.\")"), 1u);
    // A stopped scan forgets the last Done: the next press makes a new batch.
    load_sheets(1);
    ev = press_and_wait_end();
    EXPECT_EQ(how_many<E::BatchStarted>(ev), 1u);
}

TEST_F(Station, StopDuringASlowPageCancelsTheScan) {
    run({"slow 30", "chunk 65536"});
    h->until_ready();
    load_sheets(2);
    command("press");
    // Waiting for progress makes sure that Stop arrives while a page is being read, not before the
    // scan has begun.
    h->until<E::Progress>();
    h->commands->send(st::ScannerCommand{st::ScannerCommand::Stop{}});
    auto ev = h->until<E::ScanEnded>();
    EXPECT_EQ(all_of<E::ScanEnded>(ev).at(0).end, st::ScanEnd::cancelled());
    // The page cut off by Stop is dropped and not stored in part.
    EXPECT_EQ(how_many<E::PageSaved>(ev), 0u);
}

TEST_F(Station, ACalibrationRequestAndAWhiteSheetStoreACalibrationUnderTheSerial) {
    run();
    h->until_ready();
    command(sheet_line(sheets.white(3), sheets.white(4)));
    // What the application sends to calibrate.
    h->pages->send(st::PagesMessage{st::PagesMessage::Calibrate{}});
    // Sent before the scan, so the calibration runs at 300 dpi on both sides; the final false asks
    // for colour and not grey.
    h->commands->send(st::ScannerCommand{st::ScannerCommand::Settings{{300, Sides::Both, false}}});
    auto ev = scan_on_scanner(false);
    // Ready comes from the scanner thread and Calibrated from the pages thread, so either may come
    // first. Waiting without this check would miss a result that is already in the list.
    if (how_many<E::Calibrated>(ev) == 0) {
        auto more = h->until<E::Calibrated>();
        ev.insert(ev.end(), more.begin(), more.end());
    }
    auto result = all_of<E::Calibrated>(ev).at(0).result;
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->front && result->back);
    EXPECT_EQ(result->front->dpi, 300u);
    // Reads the record back from disk, keyed by the scanner's serial, to show that the stored
    // calibration equals the reported one.
    EXPECT_EQ(vyr_scan_core::calibration::load(data()).at("SIM0001"), *result);
    // A calibration scan answers with Calibrated alone: it makes no batch, saves no page and sends
    // no ScanEnded.
    EXPECT_EQ(how_many<E::ScanEnded>(ev) + how_many<E::BatchStarted>(ev) + how_many<E::PageSaved>(ev), 0u);

    // The profile's settings are back for the next scan.
    load_sheets(1);
    press_and_wait_end();
    // The pages thread sends the profile's settings before it reports Calibrated, so they are
    // queued by the time this scan is pressed. The last resolution set must therefore be 100, not
    // the 300 of the calibration.
    auto res = sim().journal("set resolution");
    EXPECT_EQ(res.back(), "set resolution 100");
}

TEST_F(Station, AScanOfOnePlainWhiteSheetOffersItsCalibration) {
    run();
    h->until_ready();
    command(sheet_line(sheets.white(3), sheets.white(4)));
    auto ev = press_and_wait_end();
    // Without a calibration request the white sheet is an ordinary scan, so its two sides are
    // saved and the calibration is merely offered.
    EXPECT_EQ(how_many<E::PageSaved>(ev), 2u);
    auto offers = all_of<E::WhiteSheet>(ev);
    // The watch for white paper is given up at the third page, so one sheet with two sides is the
    // most that can lead to an offer.
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_TRUE(offers[0].calibration.front && offers[0].calibration.back);
    EXPECT_EQ(offers[0].folder, all_of<E::BatchStarted>(ev).at(0).folder);
}

// ---- the status

struct StatusRow {
    const char* name;
    std::vector<std::string> conf;
    Kind kind;
    bool page_loaded, cover_open, power_save;
    // Whether model and serial are expected. It is true even where opening fails, since the device
    // was still found in the list; it is false where no device is listed.
    bool identified;
};

// GoogleTest finds this by its name and argument types and prints the row's name in messages
// instead of its raw bytes.
void PrintTo(const StatusRow& row, std::ostream* os) {
    *os << row.name;
}

class ScannerStatusReport : public Station, public ::testing::WithParamInterface<StatusRow> {};

TEST_P(ScannerStatusReport, IsReportedFromTheDeviceAndItsSensors) {
    run(GetParam().conf);
    // The gathered events end with the status that met the condition, so the last one in the list
    // is the first to leave Starting.
    auto ev = h->until_status([](const st::ScannerStatus& s) { return s.state.kind != Kind::Starting; });
    const auto s = all_of<E::Status>(ev).back().status;
    EXPECT_EQ(s.state.kind, GetParam().kind);
    EXPECT_EQ(s.page_loaded, GetParam().page_loaded);
    EXPECT_EQ(s.cover_open, GetParam().cover_open);
    EXPECT_EQ(s.power_save, GetParam().power_save);
    if (GetParam().identified) {
        EXPECT_EQ(s.model, "ScanSnap iX1600");
        EXPECT_EQ(s.serial, "SIM0001");
    } else {
        EXPECT_EQ(s.model, std::nullopt);
        EXPECT_EQ(s.serial, std::nullopt);
    }
}

// Busy on opening counts as InUse and another refusal as NotConnected, though both rows know the
// device. The names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    All, ScannerStatusReport,
    ::testing::Values(
        StatusRow{"NotConnected", {"devices none"}, Kind::NotConnected, false, false, false, false},
        StatusRow{"InUse", {"fail open Busy always"}, Kind::InUse, false, false, false, true},
        StatusRow{"OpenRefusedOtherwise",
                  {"fail open Invalid always"},
                  Kind::NotConnected,
                  false,
                  false,
                  false,
                  true},
        StatusRow{"ReadyWithPaper", {"sheet front=PAGE"}, Kind::Ready, true, false, false, true},
        StatusRow{"CoverOpen", {"cover on"}, Kind::Ready, false, true, false, true},
        StatusRow{"Asleep", {"power-save on"}, Kind::Ready, false, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Station, NoDeviceIsLookedForAgainAfterThreeSecondsOrACommandAndReportedOnce) {
    // The first three looks for a device fail, so the fourth is the first that can find the
    // scanner.
    run({"fail devices Io 3"});
    // Waits up to ten real seconds for n looks and returns the count found, which may differ from
    // n; the callers compare it exactly, so a look too many fails as well.
    auto journal_has = [](size_t n) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (sim().journal("devices").size() < n && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
        }
        return sim().journal("devices").size();
    };
    h->until_status([](auto& s) { return s.state.kind == Kind::NotConnected; });
    // The first wait ends at once with the settings queued by the start.
    EXPECT_EQ(journal_has(2), 2u);
    std::this_thread::sleep_for(300ms);
    // 300 ms is far below the three seconds between looks, so the count has to stay at 2.
    EXPECT_EQ(sim().journal("devices").size(), 2u);
    h->clock->advance(3s);
    EXPECT_EQ(journal_has(3), 3u);
    // A Scan ends the wait, but is dropped, not kept for when the scanner is found.
    h->commands->send(st::ScannerCommand{st::ScannerCommand::Scan{}});
    auto more = h->until_ready();
    EXPECT_EQ(how_many<E::Status>(more), 1u);  // NotConnected was not reported again
    EXPECT_EQ(all_of<E::Status>(more).back().status.serial, "SIM0001");
    // Leaves time for a Scan that had been kept by mistake to start, so that the empty journal
    // means something.
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(sim().journal("start").empty());
}

TEST_F(Station, AButtonHeldThroughAScanStartsOneScan) {
    run();
    h->until_ready();
    load_sheets(1);
    command("hold");
    h->until_status([](auto& s) { return s.state.kind == Kind::Scanning; });
    h->until_ready();
    std::this_thread::sleep_for(800ms);  // three poll cycles and more
    command("release");
    // Watches a little longer after the release, so that letting go is shown not to count as a
    // press.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count(log_lines(log()), "start (button) paper=true"), 1u);
    auto lines = log_lines(log());
    // Looks for the prefix, because a wrongly continued scan would be logged as "start (button,
    // carries on the last scan)" and slip past the exact count above.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("start (", 0) == 0; }),
              1);
}

TEST_F(Station, AScannerThatStopsAnsweringIsClosedAndOpenedAgain) {
    run();
    h->until_ready();
    // Three sensor reads in a row fail, after which the station gives up on the open device.
    command("fail get:scan Io 3");
    const auto end = std::chrono::steady_clock::now() + 20s;
    // Waits on the simulator's journal for the second opening, with a limit of 20 real seconds so
    // that a scanner never opened again fails the test instead of hanging it.
    while (sim().journal("open ").size() < 2 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(count(log_lines(log()), "scanner stopped answering"), 1u);
    EXPECT_GE(sim().journal("close").size(), 1u);
    // Exactly two: the first opening and one more, so the station does not go on reopening a
    // device that answers again.
    EXPECT_EQ(sim().journal("open ").size(), 2u);
}

struct DriverRow {
    const char* name;
    std::string library;  // "" for the simulated scanner
    std::string config;   // "" for the fixture's
    std::vector<std::string> conf;
    std::string text;  // how the state's text begins
};

void PrintTo(const DriverRow& row, std::ostream* os) {
    *os << row.name;
}

class StationDriverMissing : public Station, public ::testing::WithParamInterface<DriverRow> {};

TEST_P(StationDriverMissing, IsReportedWithItsTextAndCommandsAreDiscarded) {
    write_conf(GetParam().conf);
    auto s = setup();
    // An empty entry in the row keeps the fixture's own value, so each row replaces only the part
    // that it breaks.
    if (!GetParam().library.empty()) s.library = GetParam().library;
    if (!GetParam().config.empty()) s.config_dir = GetParam().config;
    h.emplace(s, profile, data());
    auto ev = h->until_status([](auto& st) { return st.state.kind != Kind::Starting; });
    const auto state = all_of<E::Status>(ev).back().status.state;
    EXPECT_EQ(state.kind, Kind::DriverMissing);
    EXPECT_THAT(state.text, StartsWith(GetParam().text));
    // Sent although no driver is there: the thread must go on reading its channel and drop the
    // command.
    h->commands->send(st::ScannerCommand{st::ScannerCommand::Scan{}});
    // Nothing but the end of the channels ends the thread; the harness checks that it does.
}

// The first two rows fail while the library is being loaded, one with a path that does not exist
// and one with a real library that is no scanner driver. The third loads and fails at init, and
// the last is refused for its folder path.
INSTANTIATE_TEST_SUITE_P(
    All, StationDriverMissing,
    ::testing::Values(
        DriverRow{
            "NoLibrary", "/nonexistent/libsane-fujitsu.so", "", {}, "could not load the scanner driver: "},
        DriverRow{"NotABackend",
                  "/usr/lib/x86_64-linux-gnu/libc.so.6",
                  "",
                  {},
                  "could not load the scanner driver: "},
        DriverRow{"InitFails",
                  "",
                  "",
                  {"fail init Io"},
                  "the scanner driver did not start: lost contact with the scanner"},
        DriverRow{"ConfigPathWithNul",
                  "",
                  std::string("/tmp/a\0b", 8),
                  {},
                  "could not load the scanner driver: the scanner driver's configuration folder path "
                  "holds a NUL byte"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UseDriverConfig, SetsTheVariableAndRefusesAPathWithANul) {
    st::ScannerSetup s{"lib", "/some/sane.d", std::nullopt};
    ASSERT_TRUE(st::use_driver_config(s));
    EXPECT_STREQ(std::getenv("SANE_CONFIG_DIR"), "/some/sane.d");
    // The length is given because a plain literal would end at the NUL; the four characters are a
    // slash, x, NUL and y.
    s.config_dir = std::string("/x\0y", 4);
    EXPECT_FALSE(st::use_driver_config(s));
    // The refusal comes before the variable is touched, so the earlier folder is still set.
    EXPECT_STREQ(std::getenv("SANE_CONFIG_DIR"), "/some/sane.d");
}

// ---- station start

TEST_F(Station, StartQueuesTheProfilesSettingsFirstAndTheThreadsOutliveTheHandle) {
    write_conf({});
    profile.dpi = 150;
    profile.sides = Sides::Front;
    // Calls start directly and leaves the harness unused, so the station runs on the real clock
    // and the waits here take real time.
    std::optional<st::Station> station = st::start(setup(), data(), profile, {});
    // Wait for the scanner to be ready, then scan with the settings `start` queued.
    auto ready = [&] {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            // Index 0 holds an event and the other alternative says why there is none. Short waits
            // of 50 ms let the loop check its deadline.
            auto got = station->events.recv_for(50ms);
            if (got.index() == 0) {
                auto* s = std::get_if<E::Status>(&std::get<0>(got).value);
                if (s && s->status.state.kind == Kind::Ready) return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(ready());
    load_sheets(1);
    station->commands.send(st::ScannerCommand{st::ScannerCommand::Scan{}});
    bool ended = false;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!ended && std::chrono::steady_clock::now() < end) {
        auto got = station->events.recv_for(50ms);
        ended = got.index() == 0 && std::holds_alternative<E::ScanEnded>(std::get<0>(got).value);
    }
    ASSERT_TRUE(ended);
    // Comparing the whole list shows that 150 was the first and only resolution set, so no scan
    // ran before the queued settings were in force.
    EXPECT_EQ(sim().journal("set resolution"), std::vector<std::string>{"set resolution 150"});
    EXPECT_EQ(sim().journal("set source"), std::vector<std::string>{"set source ADF Front"});

    // Dropping the handle stops nothing: the scanner stays open and keeps being polled.
    auto commands = station->commands;
    auto pages = station->pages;
    station.reset();
    const size_t polled = sim().journal("get scan").size();
    std::this_thread::sleep_for(600ms);
    // More sensor reads after 600 ms show that the scanner thread is still polling without a
    // handle.
    EXPECT_GT(sim().journal("get scan").size(), polled);
    EXPECT_TRUE(sim().journal("close").empty());
    // Let the detached threads end before the test's folders go.
    commands.hang_up();
    pages.hang_up();
    const auto gone = std::chrono::steady_clock::now() + 10s;
    // The driver's exit marks the end of the scanner thread's work; the threads are detached, so
    // there is nothing to join.
    while (sim().journal("exit").empty() && std::chrono::steady_clock::now() < gone) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(sim().journal("exit").size(), 1u);
}

}  // namespace
