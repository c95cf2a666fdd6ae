// The scanner driver's paths inside a bundle tree the test makes and outside one, and the
// configuration folder SANE_CONFIG_DIR then names.
#include "main/setup.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "vyr_scan_core/records/config.hpp"
#include "vyr_testing/testing.hpp"

namespace vyr_scan {
namespace {

namespace fs = std::filesystem;
namespace st = vyr_scan_core::station;

// "Vyr Scan.app" with the program in Contents/MacOS; `driver` adds Frameworks/libsane-fujitsu.so.
struct Bundle {
    fs::path contents;
    fs::path program;
    // Resources/sane.d is made with or without the driver, so the library file alone decides
    // whether driver_paths accepts the bundle.
    Bundle(const fs::path& root, const std::string& name, bool driver) {
        contents = root / name / "Contents";
        program = contents / "MacOS" / "Vyr Scan";
        fs::create_directories(program.parent_path());
        fs::create_directories(contents / "Resources" / "sane.d");
        if (driver) vyr_testing::write_text(contents / "Frameworks" / "libsane-fujitsu.so", "");
    }
};

// The log is not compared here: driver_paths leaves it empty, and the caller checks that on its
// own.
void expect_setup(const st::ScannerSetup& s, const fs::path& library, const fs::path& config) {
    EXPECT_EQ(s.library, library);
    EXPECT_EQ(s.config_dir, config);
}

TEST(DriverPaths, TheBundlesDriverElseTheNamedFolderElseTargetSane) {
    vyr_testing::TempDir root;
    const Bundle full(root.path(), "Vyr Scan.app", true);
    const Bundle bare(root.path(), "Bare.app", false);
    // A driver link that leads nowhere: its metadata cannot be read.
    const Bundle dangling(root.path(), "Dangling.app", false);
    // A bundle made without the driver has no Frameworks folder, and create_symlink does not make
    // missing parents.
    fs::create_directories(dangling.contents / "Frameworks");
    fs::create_symlink(root.path() / "gone.so", dangling.contents / "Frameworks" / "libsane-fujitsu.so");
    // The program as it lies in the build: target/app/vyr-scan, with target/sane beside it.
    const fs::path built = root.path() / "target" / "app" / "vyr-scan";
    // Two steps up from target/app/vyr-scan is target, which holds no Frameworks of its own. This
    // file lies one folder deeper, under target/sane, so the build's rows must still get the
    // relative fall-back path and not this absolute one.
    vyr_testing::write_text(root.path() / "target" / "sane" / "Frameworks" / "libsane-fujitsu.so", "");

    struct Row {
        const char* what;
        // No value stands for a program path that could not be read, which driver_paths treats
        // like a program outside a bundle.
        std::optional<fs::path> program;
        std::optional<std::string> sane;  // VYR_SCAN_SANE
        fs::path library;
        fs::path config;
    };
    const fs::path in_full = full.contents / "Frameworks" / "libsane-fujitsu.so";
    const fs::path full_conf = full.contents / "Resources" / "sane.d";
    // The rows cross three kinds of input: a bundle with a usable driver, a program without one,
    // and no program at all, with and without a named folder. The fall-back paths are compared as
    // text and need not exist.
    for (const Row& r : {
             Row{"in the bundle", full.program, std::nullopt, in_full, full_conf},
             Row{"the bundle's driver wins over VYR_SCAN_SANE", full.program, "target/sim", in_full,
                 full_conf},
             Row{"a bundle without the driver", bare.program, std::nullopt,
                 "target/sane/Frameworks/libsane-fujitsu.so", "target/sane/sane.d"},
             Row{"a bundle without the driver, VYR_SCAN_SANE", bare.program, "target/sim",
                 "target/sim/Frameworks/libsane-fujitsu.so", "target/sim/sane.d"},
             Row{"a driver link to nothing", dangling.program, std::nullopt,
                 "target/sane/Frameworks/libsane-fujitsu.so", "target/sane/sane.d"},
             // target/sane is never looked for: it stays relative to the working folder.
             Row{"outside a bundle", built, std::nullopt, "target/sane/Frameworks/libsane-fujitsu.so",
                 "target/sane/sane.d"},
             Row{"outside a bundle, VYR_SCAN_SANE", built, "/opt/drivers",
                 "/opt/drivers/Frameworks/libsane-fujitsu.so", "/opt/drivers/sane.d"},
             Row{"no program path", std::nullopt, std::nullopt, "target/sane/Frameworks/libsane-fujitsu.so",
                 "target/sane/sane.d"},
             Row{"no program path, VYR_SCAN_SANE", std::nullopt, "target/sim",
                 "target/sim/Frameworks/libsane-fujitsu.so", "target/sim/sane.d"},
         }) {
        SCOPED_TRACE(r.what);
        const auto s = driver_paths(r.program, r.sane);
        expect_setup(s, r.library, r.config);
        // Only scanner_setup fills in the log, after driver_paths has returned.
        EXPECT_FALSE(s.log);
        // An assertion that ends the test, because the next line builds a path from getenv, which
        // must not be null there. The call sets SANE_CONFIG_DIR for this whole process, and each
        // row overwrites the one before.
        ASSERT_TRUE(st::use_driver_config(s));
        EXPECT_EQ(fs::path(std::getenv("SANE_CONFIG_DIR")), r.config);
    }
}

// What scanner_setup gives in a process of this program: the library, the configuration folder,
// SANE_CONFIG_DIR after use_driver_config and the log, one a line.
constexpr const char* kReportVariable = "VYR_TEST_SETUP_REPORT";

// Runs in the child process. The four lines must keep the order of the expected text in the test
// below, which compares the report as a whole.
void report_setup(const char* file) {
    auto s = scanner_setup();
    std::ofstream out(file);
    out << s.library.string() << "\n" << s.config_dir.string() << "\n";
    // The condition runs first, so the variable is read after use_driver_config has set it; a
    // refusal shows as a word in the report.
    out << (st::use_driver_config(s) ? std::getenv("SANE_CONFIG_DIR") : "refused") << "\n";
    out << (s.log ? s.log->string() : "no log") << "\n";
}

// The program's own path is read from the process: this test program, linked into a bundle tree,
// reports what it finds there.
TEST(ScannerSetup, TheRunningProgramsPlaceChoosesTheDriver) {
    // The test plays two parts. Started normally it is the parent; started again with this
    // variable set, it writes the report to the named file and leaves before it could start
    // children itself.
    if (const char* file = std::getenv(kReportVariable)) {
        report_setup(file);
        // _exit does not flush stdio buffers, so this is done by hand. The report is already on
        // disk, as its stream closed when report_setup returned.
        std::fflush(nullptr);
        ::_exit(0);
    }
    vyr_testing::TempDir root;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const Bundle full(root.path(), "Vyr Scan.app", true);
    const Bundle bare(root.path(), "Bare.app", false);
    for (const Bundle* b : {&full, &bare}) {
        std::error_code ec;
        // A hard link gives the program a path of its own inside the bundle. With a symbolic link,
        // /proc/self/exe would name the link's target, and the bundle would not be seen.
        fs::create_hard_link(self, b->program, ec);
        // Hard links cannot cross file systems, so a temporary folder on another one gets a copy.
        if (ec) fs::copy_file(self, b->program);
    }
    // The child's HOME, so that its log folder is made inside the temporary tree.
    const fs::path home = root.path() / "home";
    fs::create_directories(home);
    struct Row {
        const char* what;
        fs::path program;
        const char* sane;  // nullptr: unset
        fs::path library;
        fs::path config;
    };
    // The bundled driver must win even when VYR_SCAN_SANE is set, and the bare bundle must fall
    // back to the named folder.
    for (const Row& r : {
             Row{"in the bundle", full.program, nullptr, full.contents / "Frameworks" / "libsane-fujitsu.so",
                 full.contents / "Resources" / "sane.d"},
             Row{"in the bundle, VYR_SCAN_SANE", full.program, "target/sim",
                 full.contents / "Frameworks" / "libsane-fujitsu.so", full.contents / "Resources" / "sane.d"},
             Row{"a bundle without the driver, VYR_SCAN_SANE", bare.program, "target/sim",
                 "target/sim/Frameworks/libsane-fujitsu.so", "target/sim/sane.d"},
             Row{"outside a bundle", self, nullptr, "target/sane/Frameworks/libsane-fujitsu.so",
                 "target/sane/sane.d"},
             Row{"outside a bundle, VYR_SCAN_SANE", self, "target/sim",
                 "target/sim/Frameworks/libsane-fujitsu.so", "target/sim/sane.d"},
         }) {
        SCOPED_TRACE(r.what);
        const fs::path report = root.path() / "report.txt";
        // Without this, a child that wrote nothing could pass on the report of the row before.
        fs::remove(report);
        // Both variables are dropped from the inherited environment. An absolute XDG_STATE_HOME
        // would otherwise move the log away from HOME, and a VYR_SCAN_SANE set outside would
        // change the rows that leave it unset.
        std::string command = std::string("env -u VYR_SCAN_SANE -u XDG_STATE_HOME ") + kReportVariable + "=" +
                              vyr_testing::shell_word(report) + " HOME=" + vyr_testing::shell_word(home);
        if (r.sane) command += std::string(" VYR_SCAN_SANE=") + r.sane;
        // The path is quoted because the bundle's name holds a space. The filter must name this
        // very test: it keeps the child from running the others first, so a renamed test needs a
        // new filter.
        command += " " + vyr_testing::shell_word(r.program) +
                   " --gtest_filter=ScannerSetup.TheRunningProgramsPlaceChoosesTheDriver";
        const auto run = vyr_testing::shell(command);
        ASSERT_EQ(run.status, 0) << run.out;
        // The configuration folder appears twice: once as scanner_setup's field and once as the
        // value of SANE_CONFIG_DIR.
        const std::string expected = r.library.string() + "\n" + r.config.string() + "\n" +
                                     r.config.string() + "\n" +
                                     (home / ".local" / "state" / "vyr-scan" / "scanner.log").string() + "\n";
        EXPECT_EQ(vyr_testing::read_text(report), expected);
    }
}

// Where the data folder and the scanner log go for each environment, and that only the chosen
// log folder is made.
TEST(ScannerSetup, DataFolderAndLogFollowTheEnvironment) {
    // The value is copied into a string because a later setenv or unsetenv may invalidate the
    // pointer getenv gave.
    const auto saved = [](const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    // No value removes the variable, while an empty string sets it to empty; the rows test these
    // as separate cases.
    const auto put = [](const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    };
    // The saved values are kept in this order and put back by index at the end, so a variable that
    // a row changes must be listed here.
    const std::array names{"VYR_SCAN_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "HOME"};
    std::vector<std::optional<std::string>> before;
    for (const char* n : names) before.push_back(saved(n));
    vyr_testing::TempDir root;
    const std::string r = root.path().string();
    const fs::path home = root.path() / "home";
    struct Row {
        const char* what;
        std::optional<std::string> vyr_scan_home, xdg_data_home, xdg_state_home, home;
        fs::path data;
        std::optional<fs::path> log;
    };
    const fs::path share = home / ".local" / "share" / "vyr-scan";
    const fs::path state = home / ".local" / "state" / "vyr-scan" / "scanner.log";
    // The four values after the label go to VYR_SCAN_HOME, XDG_DATA_HOME, XDG_STATE_HOME and HOME,
    // followed by the expected data folder and log. The relative "xd" and "xs" must lead to the
    // same places as unset variables.
    for (const Row& row : {
             Row{"VYR_SCAN_HOME set", r + "/mine", r + "/xd", std::nullopt, home.string(),
                 root.path() / "mine", state},
             Row{"VYR_SCAN_HOME empty", "", std::nullopt, std::nullopt, home.string(), "", state},
             Row{"XDG folders absolute", std::nullopt, r + "/xd", r + "/xs", home.string(),
                 root.path() / "xd" / "vyr-scan", root.path() / "xs" / "vyr-scan" / "scanner.log"},
             Row{"XDG folders relative", std::nullopt, "xd", "xs", home.string(), share, state},
             Row{"XDG folders empty", std::nullopt, "", "", home.string(), share, state},
             Row{"XDG folders unset", std::nullopt, std::nullopt, std::nullopt, home.string(), share, state},
             Row{"no HOME, XDG folders absolute", std::nullopt, r + "/xd", r + "/xs", std::nullopt,
                 root.path() / "xd" / "vyr-scan", root.path() / "xs" / "vyr-scan" / "scanner.log"},
             Row{"no HOME", r + "/mine", std::nullopt, std::nullopt, std::nullopt, root.path() / "mine",
                 std::nullopt},
         }) {
        SCOPED_TRACE(row.what);
        // Folders left by an earlier row would satisfy the check for the log's folder, so both
        // possible parents are removed. HOME then names a folder that does not exist, and its
        // whole chain has to be created.
        fs::remove_all(home);
        fs::remove_all(root.path() / "xs");
        put("VYR_SCAN_HOME", row.vyr_scan_home);
        put("XDG_DATA_HOME", row.xdg_data_home);
        put("XDG_STATE_HOME", row.xdg_state_home);
        put("HOME", row.home);
        EXPECT_EQ(vyr_scan_core::config::base(), row.data);
        // This call also creates the log folder, so it has to come before the folder check.
        const auto log = scanner_setup().log;
        // Both sides are optional, so the row without HOME passes only when there is no log path
        // at all.
        EXPECT_EQ(log, row.log);
        if (row.log) {
            EXPECT_TRUE(fs::is_directory(row.log->parent_path()));
        }
        EXPECT_FALSE(fs::exists(home / "Library"));
        EXPECT_FALSE(fs::exists(root.path() / "Library"));
    }
    // The checks in the loop do not end the test when they fail, so the environment is restored
    // for later tests even then. An ASSERT in the loop would skip this.
    for (size_t i = 0; i < names.size(); ++i) put(names[i], before[i]);
}

}  // namespace
}  // namespace vyr_scan
