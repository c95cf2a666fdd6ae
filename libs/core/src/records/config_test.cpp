/*
 * Tests where the settings live, how they are written, and what a load makes of good, old and
 * damaged files. The folder rules are checked through base_in with plain arguments and once
 * through the real environment. Most other tests put a config.json into a temporary home, load or
 * save, and then look at both the Config and the bytes on disk, because whether a load rewrites
 * the file matters as much as what it returns. Tests that change the environment or the working
 * folder affect the whole process.
 */
#include "vyr_scan_core/records/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include <vyr_testing/testing.hpp>

namespace vyr_scan_core::config {
namespace {

namespace fs = std::filesystem;
using vyr_testing::read_text;
using vyr_testing::TempDir;
using vyr_testing::TempHome;
using vyr_testing::write_text;

// Keeps the permission bits and drops the file type. If stat fails, the zeroed struct gives 0,
// which matches none of the expected modes.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(Base, FollowsTheEnvironmentInOrder) {
    struct Row {
        const char* what;
        const char* vyr_scan_home;  // nullptr: unset
        const char* xdg_data_home;
        std::optional<fs::path> home;
        fs::path expected;
    };
    const fs::path home = "/home/someone";
    for (const Row& r : {
             // Unset and empty differ for VYR_SCAN_HOME, where empty is taken as given, but not
             // for XDG_DATA_HOME, where an empty path is not absolute and is passed over like a
             // relative one.
             Row{"VYR_SCAN_HOME first", "/srv/scans", "/xdg", home, "/srv/scans"},
             Row{"VYR_SCAN_HOME empty", "", "/xdg", home, ""},
             Row{"VYR_SCAN_HOME unexpanded and relative", "~/x", nullptr, home, "~/x"},
             Row{"XDG_DATA_HOME absolute", nullptr, "/xdg/data", home, "/xdg/data/vyr-scan"},
             Row{"XDG_DATA_HOME absolute, no home", nullptr, "/xdg/data", std::nullopt, "/xdg/data/vyr-scan"},
             Row{"XDG_DATA_HOME relative", nullptr, "data", home, "/home/someone/.local/share/vyr-scan"},
             Row{"XDG_DATA_HOME empty", nullptr, "", home, "/home/someone/.local/share/vyr-scan"},
             Row{"XDG_DATA_HOME unset", nullptr, nullptr, home, "/home/someone/.local/share/vyr-scan"},
             Row{"no home", nullptr, nullptr, std::nullopt, "Vyr Scan"},
             Row{"no home, XDG_DATA_HOME relative", nullptr, "data", std::nullopt, "Vyr Scan"},
         }) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(base_in(r.vyr_scan_home, r.xdg_data_home, r.home), r.expected);
    }
}

TEST(Base, ReadsTheProcessEnvironment) {
    ::unsetenv("VYR_SCAN_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(base(), fs::path("/home/someone/.local/share/vyr-scan"));
    ::setenv("XDG_DATA_HOME", "/xdg", 1);
    EXPECT_EQ(base(), fs::path("/xdg/vyr-scan"));
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("VYR_SCAN_HOME", "", 1);
    // Matches the "VYR_SCAN_HOME empty" row, this time with a real empty variable, which getenv
    // reports as set.
    EXPECT_EQ(base(), fs::path(""));
    ::unsetenv("VYR_SCAN_HOME");
    EXPECT_EQ(profile::default_folder(), fs::path("/home/someone/Documents/Scans"));
}

TEST(WritePrivate, CreatesFoldersAndSetsModes) {
    TempDir tmp;
    // Neither A nor B exists yet, so the write has to create both.
    const fs::path a = tmp.path() / "A", b = a / "B", file = b / "state.json";
    ::umask(022);
    ASSERT_TRUE(write_private(file, "{}"));
    EXPECT_EQ(read_text(file), "{}");
    // Only the folder that holds the file is made private. A, further up, gets the ordinary mode
    // under the umask set above: 0777 without 022 is 0755.
    EXPECT_EQ(mode_of(b), 0700u);
    EXPECT_EQ(mode_of(a), 0755u);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_THAT(vyr_testing::temporaries_in(b), ::testing::IsEmpty());
    // A name without an extension is written like one that has it.
    ASSERT_TRUE(write_private(b / "noext", "x"));
    EXPECT_EQ(read_text(b / "noext"), "x");
}

// A failed write leaves the target as it was and no temporary file behind.
TEST(WritePrivate, FailedRenameKeepsTarget) {
    TempDir tmp;
    const fs::path file = tmp.path() / "state.json";
    ASSERT_TRUE(write_private(file, "old"));
    // A folder in the target's place makes the rename fail.
    fs::remove(file);
    fs::create_directories(file / "inside");
    auto r = write_private(file, "new");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text().empty());
    // The write got as far as the rename, so this shows that the temporary file is removed on that
    // path too.
    EXPECT_THAT(vyr_testing::temporaries_in(tmp.path()), ::testing::IsEmpty());
    EXPECT_TRUE(fs::is_directory(file));
}

TEST(WritePrivate, EmptyHomeWritesInWorkingFolder) {
    TempDir tmp;
    const fs::path cwd = fs::current_path();
    // An empty base makes the path just "config.json", so the file lands in whatever the working
    // folder is; the test moves it to a temporary one.
    fs::current_path(tmp.path());
    ::setenv("VYR_SCAN_HOME", "", 1);
    Config c = Config::make_default();
    auto saved = c.save();
    // The folder and the variable are put back before the first ASSERT, which would return from
    // the test and leave both changed for the tests that follow.
    fs::current_path(cwd);
    ::unsetenv("VYR_SCAN_HOME");
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_TRUE(fs::exists(tmp.path() / "config.json"));
}

TEST(Config, NoFileGivesBuiltInsAndWritesNothing) {
    TempHome home;
    Config c = Config::load();
    EXPECT_EQ(c.current, "documents");
    EXPECT_EQ(c.profiles, profile::Profile::defaults());
    EXPECT_EQ(c.ocr_languages, std::vector<std::string>{"en-US"});
    // The defaults already carry version 2, so a load without a file has nothing to migrate and no
    // reason to save.
    EXPECT_EQ(c.version, 2u);
    EXPECT_EQ(c.keep_days, 30u);
    EXPECT_FALSE(c.window);
    EXPECT_EQ(c.intake.host, kDefaultIntakeHost);
    EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(Config, LoadRules) {
    struct Row {
        const char* name;
        const char* file;
        std::function<void(const Config&)> check;
        // Whether the load is expected to change the bytes on disk.
        bool rewritten;
    };
    // Only the old version leads to a write. The other repairs, such as a replaced current or the
    // default profiles, stay in memory, and a file that does not parse is left as it is. One bad
    // profile discards the whole file, not just that profile.
    const std::vector<Row> rows = {
        {"empty object", "{}", [](const Config& c) { EXPECT_EQ(c, Config::make_default()); }, false},
        {"empty profile list", R"({"profiles": []})",
         [](const Config& c) { EXPECT_EQ(c.profiles, profile::Profile::defaults()); }, false},
        {"version missing", R"({"profiles": [{"id": "a", "auto_send": false}], "current": "a"})",
         [](const Config& c) { EXPECT_FALSE(c.profiles[0].auto_send); }, false},
        {"current names no profile", R"({"profiles": [{"id": "a"}, {"id": "b"}], "current": "zz"})",
         [](const Config& c) { EXPECT_EQ(c.current, "a"); }, false},
        {"truncated file", R"({"profiles": [{"id": "a"})",
         [](const Config& c) { EXPECT_EQ(c, Config::make_default()); }, false},
        {"unlisted colour in one profile", R"({"profiles": [{"id": "a"}, {"color": "x"}]})",
         [](const Config& c) { EXPECT_EQ(c, Config::make_default()); }, false},
        {"version 1 migrates and saves",
         R"({"profiles": [{"id": "a", "auto_send": false}, {"id": "b", "auto_send": false}], "current": "zz", "version": 1})",
         [](const Config& c) {
             EXPECT_TRUE(c.profiles[0].auto_send && c.profiles[1].auto_send);
             EXPECT_EQ(c.version, 2u);
             EXPECT_EQ(c.current, "a");
         },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempHome home;
        write_text(home.path() / "config.json", row.file);
        Config c = Config::load();
        row.check(c);
        const std::string after = read_text(home.path() / "config.json");
        // Compares bytes rather than parsed settings, so even a rewrite with the same meaning but
        // another layout would show.
        EXPECT_EQ(after != row.file, row.rewritten);
    }
}

// The load returns "a" because no profile is called "gone", but the file still says "gone": the
// migration saves before current is repaired.
TEST(Config, MigrationSavesTheCurrentItRead) {
    TempHome home;
    write_text(home.path() / "config.json",
               R"({"profiles": [{"id": "a"}], "current": "gone", "version": 0})");
    Config c = Config::load();
    EXPECT_EQ(c.current, "a");
    auto stored = from_json(read_text(home.path() / "config.json"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->current, "gone");
    EXPECT_EQ(stored->version, 2u);
    EXPECT_TRUE(stored->profiles[0].auto_send);
}

// The migration's save must not land over an edit another thread holds the lock for.
TEST(Config, MigrationSkipsSaveWhileAnotherThreadEdits) {
    TempHome home;
    const std::string v1 = R"({"profiles": [{"id": "a", "auto_send": false}], "version": 1})";
    write_text(home.path() / "config.json", v1);
    // Stands in for an edit under way on this thread.
    std::unique_lock edit(LOCK);
    // Has to be another thread: the lock is recursive, so a load on this one would get it. The
    // load still returns version 2; only its save is skipped.
    std::thread other([] { EXPECT_EQ(Config::load().version, 2u); });
    other.join();
    // The bytes are still those of version 1, so a later load can migrate them.
    EXPECT_EQ(read_text(home.path() / "config.json"), v1);
    // Inside an edit on the same thread the load neither deadlocks nor loses its save.
    EXPECT_TRUE(Config::load().profiles[0].auto_send);
    EXPECT_NE(read_text(home.path() / "config.json"), v1);
}

TEST(Config, RoundTripKeepsEverything) {
    TempHome home;
    Config c = Config::make_default();
    c.theme = "dark";
    c.window = std::array<float, 4>{0, 0, 800, 600};
    c.intake = {"https://example.test", "Desk"};
    c.keep_days = 7;
    c.ocr_languages = {"de-DE", "en-US"};
    // Higher than the migration's 2, to show that a load leaves later versions alone and does not
    // lower them.
    c.version = 5;
    c.profiles[0].cleanup.despeckle = true;
    // Pairs that are easily confused in the file: an Open without an app and one with an empty
    // app, a Devonthink with a value and one without. The comparison after the load fails if
    // either pair collapses into one.
    c.profiles[1].destinations = {
        profile::Destination{profile::Destination::Open{}},
        profile::Destination{profile::Destination::Open{fs::path("")}},
        profile::Destination{profile::Destination::Devonthink{"G-1"}},
        profile::Destination{profile::Destination::Devonthink{}},
        profile::Destination{profile::Destination::Intake{}},
    };
    // An empty list has to come back empty and not as the default destination.
    c.profiles[2].destinations.clear();
    ASSERT_TRUE(c.save());
    EXPECT_EQ(Config::load(), c);
    const std::string text = read_text(home.path() / "config.json");
    // Pins the layout: two spaces for each level, and whole floats written with a decimal point.
    EXPECT_NE(text.find("\"window\": [\n    0.0,\n    0.0,\n    800.0,\n    600.0\n  ],"), std::string::npos);
    EXPECT_NE(text.find("{\n          \"kind\": \"intake\"\n        }"), std::string::npos) << text;
    // The two Open destinations side by side: no app is null, an empty one is an empty string.
    EXPECT_NE(text.find("\"app\": null"), std::string::npos);
    EXPECT_NE(text.find("\"app\": \"\""), std::string::npos);
    // The text ends with the closing brace, without a newline.
    EXPECT_EQ(text.back(), '}');
}

TEST(Config, UnknownKeysAreGoneAfterSave) {
    TempHome home;
    // The first destination has its path before its kind, so reading must not depend on the order
    // of the keys.
    write_text(
        home.path() / "config.json",
        R"({"extra": 1, "profiles": [{"id": "a", "note": "x", "destinations": [{"path": "/p", "kind": "folder", "n": {}}, {"kind": "intake", "x": 1}]}]})");
    Config c = Config::load();
    ASSERT_EQ(c.profiles[0].destinations.size(), 2u);
    EXPECT_EQ(c.profiles[0].destinations[0], (profile::Destination{profile::Destination::Folder{"/p"}}));
    ASSERT_TRUE(c.save());
    const std::string text = read_text(home.path() / "config.json");
    // Saving writes from the Config alone, so whatever the load did not take over is lost.
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(text.find("note"), std::string::npos);
}

TEST(Config, SaveFailuresLeaveTheFile) {
    TempHome home;
    Config c = Config::make_default();
    ASSERT_TRUE(c.save());
    const std::string before = read_text(home.path() / "config.json");
    // The byte fe never occurs in valid UTF-8, so this path cannot be written as JSON and the save
    // ends before the file is touched.
    c.profiles[0].destinations = {profile::Destination{profile::Destination::Folder{"/x/\xfe"}}};
    auto bad = c.save();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "path contains invalid UTF-8 characters");
    EXPECT_THAT(vyr_testing::temporaries_in(home.path()), ::testing::IsEmpty());
    if (::geteuid() != 0) {  // root writes through read-only folders
        // Without write permission on the folder no temporary file can be created in it, so this
        // save fails at a later step than the one above.
        fs::permissions(home.path(), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(Config::make_default().save());
        // Write access is given back at once, so the folder is normal again for what follows.
        fs::permissions(home.path(), fs::perms::owner_all);
    }
    EXPECT_EQ(read_text(home.path() / "config.json"), before);
}

TEST(Profile, ReadingDefaults) {
    // Three cases side by side: a profile with no keys, a cleanup with a single key, and a
    // destination list that is present but empty.
    auto c = from_json(R"({"profiles": [{}, {"cleanup": {"whiten": false}}, {"destinations": []}]})");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->profiles[0], profile::Profile::make_default());
    ASSERT_EQ(c->profiles[0].destinations.size(), 1u);
    profile::Cleanup want;
    want.whiten = false;
    EXPECT_EQ(c->profiles[1].cleanup, want);
    // A missing list gives the one default destination, while an empty list is taken as the choice
    // of none.
    EXPECT_TRUE(c->profiles[2].destinations.empty());
}

TEST(Profile, NoHomeFolder) {
    const char* home = std::getenv("HOME");
    // Copied because the pointer from getenv need not stay valid once the variable is unset.
    std::string saved = home ? home : "";
    ::unsetenv("HOME");
    // The user database still knows root's home here; only check the fallback when it does not.
    if (!profile::home_folder()) {
        EXPECT_EQ(profile::default_folder(), fs::path("Scans"));
        ::unsetenv("VYR_SCAN_HOME");
        ::unsetenv("XDG_DATA_HOME");
        EXPECT_EQ(base(), fs::path("Vyr Scan"));
    }
    // Set again only if it was set before, so an environment without HOME stays without it.
    if (home) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace vyr_scan_core::config
