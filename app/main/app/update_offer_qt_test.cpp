// The update offer of the entity: fake updater hooks and the manual executor, then the real
// updater against a signed release on the local HTTPS server.
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vyr_testing/fake_program.hpp>
#include <vyr_testing/https_server.hpp>
#include <vyr_testing/update.hpp>

#include "main/app/app.hpp"
#include "platform/opener.hpp"
#include "testing/app_fakes.hpp"
#include "testing/platform_fakes.hpp"
#include "vyr_testing/testing.hpp"

namespace vyr_scan {
namespace {

namespace fs = std::filesystem;
namespace st = vyr_scan_core::station;
namespace update = vyr_scan_core::update;
using Kind = vyr_scan_core::scanner::ScannerState::Kind;
using S = UpdateState;

// The version goes into the address and the page as well, so two releases differ wherever a test
// compares them. The tests read back only the version and the page.
update::Release release(const std::string& version) {
    return {version, "https://updates.example/Vyr-Scan-" + version + ".zip", std::string(64, 'a'),
            "https://vyr.example/releases/" + version};
}

// One line per state, for tables and messages.
std::string describe(const UpdateState& s) {
    // Each alternative needs its own branch, because nothing after the chain returns a string. The
    // branches are `if constexpr`, so `v.text` and `v.page` are compiled only for the states that
    // have them. A failure without a page still ends in " | ", as in "Failed offline | ".
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, S::Idle>) return "Idle";
            if constexpr (std::is_same_v<T, S::Checking>) return "Checking";
            if constexpr (std::is_same_v<T, S::UpToDate>) return "UpToDate";
            if constexpr (std::is_same_v<T, S::Available>) return "Available " + v.release.version;
            if constexpr (std::is_same_v<T, S::Note>) return "Note " + v.text;
            if constexpr (std::is_same_v<T, S::Failed>) return "Failed " + v.text + " | " + v.page;
        },
        s.value);
}

// Builds a ScanApp on fake hooks, with an executor that holds each job until `finish` and a
// scheduler that moves only on `advance`. A test can therefore look at the state between the start
// of a job and its answer. The hooks read the fixture's members when they are called, so changing
// `answer`, `installed` or `program` after `make` still takes effect.
class UpdateOffer : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("VYR_SCAN_LOOK");
        // Both paths get a real executable file, so what tells them apart is where they lie and
        // not whether they exist.
        for (const fs::path& p : {bundle / update::kProgram, site_build}) {
            fs::create_directories(p.parent_path());
            fs::copy_file("/bin/true", p);
        }
        // By default the program runs from the installed copy, so `install_update` reaches the
        // install hook instead of the browser.
        program = bundle / update::kProgram;
    }
    AppEnv env() {
        AppEnv e;
        e.scheduler = scheduler;
        e.executor = executor;
        e.start_station = raw.starter();
        e.shell.quit = [this] { calls.push_back("quit"); };
        // Records whether the station still existed when the guard closed. `restart_when_idle`
        // drops the station first, so the plain "guard closed" is the entry a correct order
        // leaves.
        e.shell.close_instance = [this] {
            calls.push_back(app->station ? "guard closed, station kept" : "guard closed");
        };
        // Runs inside the job, not when the check is asked for: `checks` counts finished jobs, and
        // `answer` may still be changed while the job is queued.
        e.update.check = [this]() -> CheckResult {
            ++checks;
            return answer;
        };
        // Writes down its arguments and touches no file. On success `install_update_job` turns the
        // empty result into the bundle path, which is what the relaunch later receives.
        e.update.install = [this](const update::Release& r, const fs::path& work,
                                  const fs::path& bundle) -> tl::expected<void, std::string> {
            installs.push_back(fmt::format("{} {} {}", r.version, work.string(), bundle.string()));
            return installed;
        };
        e.update.relaunch = [this](const fs::path& bundle) {
            calls.push_back("relaunch " + bundle.string());
        };
        e.update.program = [this] { return program; };
        e.update.unconfigured = [this] { return unconfigured; };
        e.opener = opener;
        return e;
    }
    ScanApp& make() {
        // Jobs a previous entity's tick left (its resend) would run in place of the new one's.
        executor->jobs.clear();
        // The scheduler is shared by all entities of a test, so timers of the previous one may
        // still come due. They hold a QPointer and do nothing once that entity is gone.
        app = std::make_unique<ScanApp>(env());
        return *app;
    }
    // Shows the offer of `version` as a visible check would.
    void offer(const std::string& version) {
        answer = std::optional(release(version));
        // A visible check, because an automatic one would keep quiet about a version that was
        // declined before.
        app->check_for_updates(true);
        executor->finish();
        // A failed ASSERT here leaves only this helper; the calling test goes on.
        ASSERT_EQ(describe(app->update), "Available " + version);
    }

    // Its path is the entity's data folder: the install's work folder is expected at "updates"
    // below it.
    vyr_testing::TempHome data;
    vyr_testing::TempDir home;
    std::shared_ptr<fakes::RecordingOpener> opener = std::make_shared<fakes::RecordingOpener>();
    std::shared_ptr<fakes::ManualScheduler> scheduler = std::make_shared<fakes::ManualScheduler>();
    std::shared_ptr<fakes::ManualExecutor> executor = std::make_shared<fakes::ManualExecutor>();
    fakes::RawStation raw;
    std::unique_ptr<ScanApp> app;

    // Two layers: the outer one says whether the check worked, the inner one whether it found a
    // release. The default is a check that worked and found nothing newer.
    CheckResult answer = std::optional<update::Release>();
    // Default-constructed, this is a success, so installs work unless a test puts an error here.
    tl::expected<void, std::string> installed;
    // An installed copy, and a build that happens to lie inside a folder named "….app".
    vyr_testing::TempDir apps;
    const fs::path bundle = apps.path() / "Vyr Scan.app";
    const fs::path site_build = apps.path() / "site.app" / "build" / "target" / "app" / "vyr-scan";
    std::optional<fs::path> program;
    std::optional<std::string> unconfigured;
    int checks = 0;
    std::vector<std::string> installs;
    std::vector<std::string> calls;  // guard, relaunch and quit, in order
};

// Eight rows from three starting states make 24 runs. A visible check replaces whatever was shown,
// while an automatic one may only bring an offer that was not declined, or clear a line that is
// not an offer.
TEST_F(UpdateOffer, CheckResultsByStartingStateVisibleAndAutomatic) {
    const CheckResult error = tl::unexpected(std::string("could not reach the update server"));
    const CheckResult none = std::optional<update::Release>();
    const CheckResult newer = std::optional(release("26.1118.0"));
    const std::string failed = "Failed could not reach the update server | ";
    struct Row {
        bool visible;
        // "dismissed" gives the same answer as "newer"; the difference is that `dismissed_version`
        // is set to 26.1118.0 beforehand.
        const char* result;                 // "error", "none", "newer", "dismissed" (newer, declined before)
        std::array<std::string, 3> expect;  // from each of `starts`
    };
    const std::array<const char*, 3> starts{"Idle", "Available 26.1117.5", "UpToDate"};
    const std::vector<Row> rows{
        {true, "error", {failed, failed, failed}},
        {true, "none", {"UpToDate", "UpToDate", "UpToDate"}},
        {true, "newer", {"Available 26.1118.0", "Available 26.1118.0", "Available 26.1118.0"}},
        {true, "dismissed", {"Available 26.1118.0", "Available 26.1118.0", "Available 26.1118.0"}},
        {false, "error", {"Idle", "Available 26.1117.5", "Idle"}},
        {false, "none", {"Idle", "Available 26.1117.5", "Idle"}},
        {false, "newer", {"Available 26.1118.0", "Available 26.1118.0", "Available 26.1118.0"}},
        {false, "dismissed", {"Idle", "Available 26.1117.5", "Idle"}},
    };
    for (const auto& r : rows) {
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(
                fmt::format("{} {} from {}", r.visible ? "visible" : "automatic", r.result, starts[i]));
            // A new entity for each run, so a version declined in one row is not remembered in the
            // next.
            auto& a = make();
            const std::string result = r.result;
            answer = result == "error" ? error : result == "none" ? none : newer;
            if (result == "dismissed") a.dismissed_version = "26.1118.0";
            if (i == 0) a.update = {S::Idle{}};
            if (i == 1) a.update = {S::Available{release("26.1117.5")}};
            if (i == 2) a.update = {S::UpToDate{}};
            a.check_for_updates(r.visible);
            // An automatic check shows nothing while it runs; the starting state stays until the
            // answer arrives.
            EXPECT_EQ(describe(a.update), r.visible ? "Checking" : starts[i]);
            ASSERT_EQ(executor->jobs.size(), 1u);
            executor->finish();
            // For example, an automatic "dismissed" answer fails the version comparison in
            // `on_update_checked`. From "Available 26.1117.5" the older offer then stays, and from
            // "UpToDate" the state falls back to Idle.
            EXPECT_EQ(describe(a.update), r.expect[i]);
        }
    }
}

TEST_F(UpdateOffer, DeclinedVersionIsOfferedAgainOnlyWhenAskedFor) {
    auto& a = make();
    offer("26.1118.0");
    a.dismiss_update();
    EXPECT_EQ(describe(a.update), "Idle");
    EXPECT_EQ(a.dismissed_version, "26.1118.0");
    a.check_for_updates(false);
    executor->finish();
    EXPECT_EQ(describe(a.update), "Idle");
    // Asking through the action makes the check visible, and a visible answer is not compared with
    // `dismissed_version`.
    a.trigger(Action::CheckUpdates);
    EXPECT_EQ(describe(a.update), "Checking");
    executor->finish();
    EXPECT_EQ(describe(a.update), "Available 26.1118.0");
    // "Hide" on another line only clears it.
    a.update = {S::UpToDate{}};
    // UpToDate carries no release, so there is no version to remember and the earlier one must
    // survive.
    a.dismiss_update();
    EXPECT_EQ(describe(a.update), "Idle");
    EXPECT_EQ(a.dismissed_version, "26.1118.0");
}

TEST_F(UpdateOffer, AutomaticResultLeavesACheckAskedForAndAnInstallationAlone) {
    auto& a = make();
    // A check the user asked for while an automatic one runs.
    answer = tl::unexpected(std::string("offline"));
    a.check_for_updates(false);
    // The automatic check left the state at Idle, so nothing holds this one back and two jobs are
    // queued.
    a.check_for_updates(true);
    ASSERT_EQ(executor->jobs.size(), 2u);
    // Finishes the older job, the automatic one. Its error is dropped because the state is
    // Checking; otherwise the user would see the answer to a check they never asked for.
    executor->finish(0);
    EXPECT_EQ(describe(a.update), "Checking");
    answer = std::optional(release("26.1118.0"));
    executor->finish(0);
    EXPECT_EQ(describe(a.update), "Available 26.1118.0");
    // Install pressed while an automatic check runs: the download's note stays, and no second
    // offer can start a second install into the same work folder.
    a.check_for_updates(false);
    a.install_update();
    ASSERT_EQ(executor->jobs.size(), 2u);
    // The check queued before the install answers with a newer release, but the state is Note by
    // now, so the answer is dropped.
    executor->finish(0);
    EXPECT_EQ(describe(a.update), "Note Downloading 26.1118.0…");
    // With Note showing there is no offer to take a release from, so the call returns before
    // queuing a job.
    a.install_update();
    EXPECT_EQ(executor->jobs.size(), 1u);
    // While Checking or Note shows, further checks start nothing.
    a.check_for_updates(true);
    a.check_for_updates(false);
    EXPECT_EQ(executor->jobs.size(), 1u);
    // Automatic, visible, automatic. The two calls under Note added none, and the install job is
    // still waiting.
    EXPECT_EQ(checks, 3);
}

TEST_F(UpdateOffer, InstallStartsNothingWhileTheApplicationIsBusy) {
    struct Row {
        const char* name;
        std::function<void(ScanApp&)> busy;
    };
    // Each row sets a single condition that alone must make `busy()` true.
    const std::vector<Row> rows{
        {"a page is read",
         [](ScanApp& a) {
             a.reading = ScanApp::Reading{1, 0.5f};
         }},
        {"a calibration is pending", [](ScanApp& a) { a.calibrating = true; }},
        {"a save job runs", [](ScanApp& a) { a.job = {JobState::Busy{"Saving…"}}; }},
        {"the scanner scans", [](ScanApp& a) { a.scanner.state.kind = Kind::Scanning; }},
        {"a save is queued", [](ScanApp& a) { a.queued_save = fs::path("/batches/b"); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto& a = make();
        offer("26.1118.0");
        r.busy(a);
        EXPECT_TRUE(a.busy());
        // The busy test comes before the bundle is looked up, so neither a job nor the browser is
        // started and the offer stays for a later press.
        a.install_update();
        EXPECT_EQ(describe(a.update), "Available 26.1118.0");
        EXPECT_TRUE(executor->jobs.empty());
        EXPECT_TRUE(opener->calls.empty());
    }
}

TEST_F(UpdateOffer, OutsideABundleTheBrowserGetsThePage) {
    // A bare program, a build below a folder that merely ends in ".app", and a program whose path
    // cannot be read. With no path, `running_bundle` is not asked at all.
    for (const std::optional<fs::path>& path :
         {std::optional<fs::path>("/usr/local/bin/vyr-scan"), std::optional<fs::path>(site_build),
          std::optional<fs::path>()}) {
        SCOPED_TRACE(path ? path->string() : "no program path");
        program = path;
        auto& a = make();
        offer("26.1118.0");
        // The opener is shared by the three runs, so its calls are counted from here.
        const size_t before = opener->calls.size();
        a.install_update();
        EXPECT_EQ(describe(a.update),
                  "Failed " + std::string(kNotInstalledText) + " | " + release("26.1118.0").page);
        // The page is opened within the call itself, not as a background job.
        EXPECT_TRUE(executor->jobs.empty());
        const auto& opened = opener->calls;
        ASSERT_EQ(opened.size(), before + 1);
        EXPECT_EQ(opened.back(), (std::vector<std::string>{"open", release("26.1118.0").page}));
        EXPECT_TRUE(installs.empty());
    }
}

// A build that cannot take a release never checks by itself; asked, it says why.
TEST_F(UpdateOffer, BuildWithoutReleaseKeyOrAddressChecksOnlyWhenAsked) {
    unconfigured = "This build has no release key, so it cannot check for updates.";
    auto& a = make();
    a.check_for_updates(false);
    EXPECT_TRUE(executor->jobs.empty());
    // The range covers tick 25, the first on which `on_tick` asks for the automatic check (25 %
    // 108000 == 25).
    for (uint32_t n = 1; n <= 30; ++n) a.on_tick(n);
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(describe(a.update), "Idle");

    // The real check of such a build: the sentence, with no request made.
    auto e = env();
    e.update.check = UpdateHooks{}.check;
    app = std::make_unique<ScanApp>(std::move(e));
    update::Seam seam;
    seam.key = std::vector<unsigned char>();
    update::set_seam(seam);
    ::setenv("VYR_SCAN_UPDATE_URL", "https://127.0.0.1:9", 1);
    // The ticks above queued an intake resend at tick 5. It has to go, so that `finish` runs the
    // check.
    executor->jobs.clear();
    app->trigger(Action::CheckUpdates);
    executor->finish();
    // The seam is set for the whole process, so it is put back for the tests that follow.
    update::set_seam({});
    ::unsetenv("VYR_SCAN_UPDATE_URL");
    EXPECT_EQ(describe(app->update),
              "Failed This build has no release key, so it cannot check for updates. | ");
}

// A browser keeps the outputs of the opener that started it for as long as it runs; the window
// goes on meanwhile.
TEST_F(UpdateOffer, TheReleasePageOpensWithoutWaitingForTheBrowser) {
    vyr_testing::TempDir bin;
    const fs::path gio = bin.path() / "gio";
    // The script stores its arguments one per line and exits at once, but leaves a background loop
    // holding its outputs. The loop ends when the ".quit" file appears or after 600 rounds of 0.05
    // s, about 30 s, and then creates ".ended".
    vyr_testing::write_text(
        gio,
        "#!/bin/sh\n"
        "printf '%s\\n' \"$@\" > \"$0.args\"\n"
        "(i=0; while [ ! -e \"$0.quit\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done;"
        " : > \"$0.ended\") &\n"
        "exit 0\n");
    fs::permissions(gio, fs::perms(0755));
    program = site_build;
    auto e = env();
    e.opener = std::make_shared<platform::DesktopOpener>(platform::Programs{.gio = gio});
    // The loop below finishes every queued job, the resend of tick 5 among them, so the resend is
    // replaced by one that does nothing.
    e.resend = [](const fs::path&) { return std::size_t{0}; };
    app = std::make_unique<ScanApp>(std::move(e));
    offer("26.1118.0");
    app->install_update();
    // Had the opener read the outputs to their end, the loop would have run out first and ".ended"
    // would exist by now.
    EXPECT_FALSE(fs::exists(gio.string() + ".ended")) << "the click waited for the browser";
    EXPECT_EQ(describe(app->update),
              "Failed " + std::string(kNotInstalledText) + " | " + release("26.1118.0").page);
    // The tick runs on: at its 25th the automatic check.
    const int before = checks;
    // Six seconds are 30 steps of 200 ms, enough to pass tick 25; the next automatic check would
    // be 108000 ticks later.
    scheduler->advance(std::chrono::seconds(6));
    while (!executor->jobs.empty()) executor->finish();
    EXPECT_EQ(checks, before + 1);
    // The opener was asked for the page; it runs apart from us, so its record is waited for.
    const fs::path args = gio.string() + ".args";
    // Waits up to 2000 times 10 ms, 20 s, for the record to have text.
    for (int i = 0; i < 2000 && vyr_testing::read_text(args).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The "--" ends the options, so the page is taken as an address whatever it begins with.
    EXPECT_EQ(vyr_testing::read_text(args), "open\n--\n" + release("26.1118.0").page + "\n");
    // Lets the background loop stop at its next round instead of running out its 30 s.
    vyr_testing::write_text(gio.string() + ".quit", "");
}

TEST_F(UpdateOffer, FailedInstallKeepsTheStationAndCanBeTriedAgain) {
    auto& a = make();
    offer("26.1118.0");
    installed = tl::unexpected(std::string("could not download the update: timed out"));
    a.install_update();
    // The second press finds Note instead of an offer, so a single job is queued.
    a.install_update();
    EXPECT_EQ(describe(a.update), "Note Downloading 26.1118.0…");
    ASSERT_EQ(executor->jobs.size(), 1u);
    executor->finish();
    EXPECT_EQ(describe(a.update),
              "Failed could not download the update: timed out | " + release("26.1118.0").page);
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0],
              fmt::format("26.1118.0 {} {}", (data.path() / "updates").string(), bundle.string()));
    // The station is given up only in `restart_when_idle`, which a failed install never reaches.
    EXPECT_TRUE(a.station);
    EXPECT_TRUE(calls.empty());
    // Failed does not block a new check, so the same release can be offered and installed again.
    offer("26.1118.0");
}

TEST_F(UpdateOffer, RestartWaitsUntilNothingWouldBeCutShort) {
    // The order matters: the guard closes before the relaunch, or the new copy would hand its
    // launch to this one, and quitting comes last.
    const std::vector<std::string> restart{"guard closed", "relaunch " + bundle.string(), "quit"};
    struct Row {
        const char* name;
        std::function<void(ScanApp&)> begin;  // during the download; none: idle throughout
        std::function<void(ScanApp&)> end;
    };
    const std::vector<Row> rows{
        {"idle", nullptr, nullptr},
        {"a save began", [](ScanApp& a) { a.job = {JobState::Busy{"Saving…"}}; },
         [](ScanApp& a) { a.job = {JobState::Saved{}}; }},
        {"a scan began", [](ScanApp& a) { a.scanner.state.kind = Kind::Scanning; },
         [](ScanApp& a) { a.scanner.state.kind = Kind::Ready; }},
        {"a page is turned", [](ScanApp& a) { a.page_busy = 2; }, [](ScanApp& a) { a.page_busy.reset(); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        calls.clear();
        auto& a = make();
        offer("26.1118.0");
        a.install_update();
        // Begun only after the install was started, since most of these conditions would have made
        // `install_update` return.
        if (r.begin) r.begin(a);
        executor->finish();
        // The note appears as soon as the install is done, even when the restart itself still has
        // to wait.
        EXPECT_EQ(describe(a.update), "Note Restarting…");
        if (r.begin) {
            // Five looks at 200 ms each; every one finds the work unfinished and schedules the
            // next.
            scheduler->advance(std::chrono::milliseconds(1000));
            EXPECT_TRUE(calls.empty());
            EXPECT_TRUE(a.station);
            r.end(a);
            // The next look is at most 200 ms away. In the idle row the restart already happened
            // within `finish`.
            scheduler->advance(std::chrono::milliseconds(200));
        }
        EXPECT_EQ(calls, restart);
        EXPECT_FALSE(a.station);
        scheduler->advance(std::chrono::milliseconds(1000));
        EXPECT_EQ(calls, restart) << "once only";
    }
}

// The real updater: a signed list and archive on the local HTTPS server, the program inside an
// installed copy of a bundle.
class UpdateOfferEndToEnd : public UpdateOffer {
  protected:
    // Writes the smallest bundle these tests use: an Info.plist with identifier and version, and
    // an executable at `kProgram`. The folder is made first because `copy_file` does not create
    // parents.
    static void write_bundle(const fs::path& app, const std::string& version) {
        vyr_testing::write_text(app / "Contents" / "Info.plist",
                                fmt::format("<?xml version=\"1.0\"?>\n<plist><dict>\n"
                                            "<key>CFBundleIdentifier</key><string>app.vyr.scan</string>\n"
                                            "<key>CFBundleVersion</key><string>{}</string>\n"
                                            "</dict></plist>\n",
                                            version));
        fs::create_directories(app / "Contents" / "MacOS");
        fs::copy_file("/bin/true", app / update::kProgram);
        fs::permissions(app / update::kProgram, fs::perms(0755));
    }
    // Runs even when an ASSERT ends the test early, so the seam and the address do not leak into
    // other tests.
    void TearDown() override {
        update::set_seam({});
        ::unsetenv("VYR_SCAN_UPDATE_URL");
    }
};

TEST_F(UpdateOfferEndToEnd, CheckUpdatesThenInstallSwapsTheCopyAndAsksForARelaunch) {
    vyr_testing::TempDir tmp;
    const fs::path installed = tmp.path() / "apps" / "Vyr Scan.app";
    write_bundle(installed, "26.1117.1");
    const fs::path fresh = tmp.path() / "release" / "Vyr Scan.app";
    write_bundle(fresh, "26.1118.0");
    // Only the new copy has this file, so finding it in the installed one later proves the swap.
    vyr_testing::write_text(fresh / "Contents" / "Resources" / "marker.txt", "26.1118.0 was here\n");
    fs::create_directories(tmp.path() / "server");
    const fs::path zip = tmp.path() / "server" / "Vyr-Scan-26.1118.0.zip";
    update_test::write_zip(zip, update_test::entries_of(fresh, "Vyr Scan.app"));
    const std::string sha = vyr_scan_core::http::sha256_hex(vyr_testing::read_text(zip));
    // The signature is made over version, platform and checksum together, so a change to the
    // archive or the version needs a new one.
    const nlohmann::json list = {
        {"version", "26.1118.0"},
        {"platforms",
         {{std::string(update::kPlatform),
           {{"file", "Vyr-Scan-26.1118.0.zip"},
            {"sha256", sha},
            {"sig", update_test::sign(update_test::release_key(), "26.1118.0", update::kPlatform, sha)}}}}}};
    vyr_testing::HttpsServer server(tmp.path() / "server");
    server.set_rules(
        nlohmann::json::array({{{"match", "GET /latest.json"}, {"body", list.dump()}},
                               {{"match", "GET /Vyr-Scan-26.1118.0.zip"}, {"file", zip.string()}}}));
    ::setenv("VYR_SCAN_UPDATE_URL", server.url().c_str(), 1);
    update::Seam seam;
    // The public half of the key that signed the list, and below it the authority file for the
    // local server's certificate. The real updater needs both to accept this release.
    seam.key = update_test::release_key().public_key();
    seam.ca_file = server.ca_file();
    update::set_seam(seam);

    auto e = env();
    // Check and install are the real ones; closing the guard, relaunching and quitting still only
    // record, so the test process goes on.
    e.update.check = UpdateHooks{}.check;
    e.update.install = UpdateHooks{}.install;
    app = std::make_unique<ScanApp>(std::move(e));
    // Set after the entity was built, which is early enough because the hook reads it when the
    // install is asked for.
    program = installed / update::kProgram;

    app->trigger(Action::CheckUpdates);
    executor->finish();
    ASSERT_EQ(describe(app->update), "Available 26.1118.0");
    app->install_update();
    EXPECT_EQ(describe(app->update), "Note Downloading 26.1118.0…");
    executor->finish();
    EXPECT_EQ(describe(app->update), "Note Restarting…");
    EXPECT_EQ(vyr_testing::read_text(installed / "Contents" / "Resources" / "marker.txt"),
              "26.1118.0 was here\n");
    // Compares the whole trees, so a file left over from the old copy would show up as well.
    EXPECT_EQ(update_test::snapshot(installed), update_test::snapshot(fresh));
    EXPECT_FALSE(fs::exists(data.path() / "updates"));
    // The relaunch gets the path the old copy had: the new version took its place there.
    EXPECT_EQ(calls, (std::vector<std::string>{"guard closed", "relaunch " + installed.string(), "quit"}));
}

}  // namespace
}  // namespace vyr_scan
