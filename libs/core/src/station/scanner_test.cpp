// The scanner log and the scanner helpers, against the simulated scanner.
#include "vyr_scan_core/station/scanner.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vyr_sane_sim/sim.hpp>

namespace {

namespace fs = std::filesystem;
using namespace vyr_scan_core::scanner;
using vyr_sane::Status;

// A folder of its own for each test, removed with its contents when the object goes.
class TempDir {
  public:
    TempDir() {
        std::string t = (fs::temp_directory_path() / "vyr-scanner-XXXXXX").string();
        // mkdtemp replaces the X's in the string itself, so `t` holds the real name afterwards.
        if (mkdtemp(t.data())) path_ = t;
    }
    ~TempDir() {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Gives an empty string when the file cannot be opened, so a missing log shows up as a failed
// comparison.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- the log

TEST(LogStamp, LocalTimeWithMillisecondsCutNotRounded) {
    ::setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
    using namespace std::chrono;
    // 2025-03-07 07:05:03.0071 UTC
    const sys_time<microseconds> t =
        sys_days{year{2025} / 3 / 7} + hours{7} + minutes{5} + seconds{3} + microseconds{7100};
    EXPECT_EQ(log_stamp(t), "2025-03-07 09:05:03.007");
    // 22:00 UTC is midnight two hours east, so the day, month and year all roll over.
    EXPECT_EQ(log_stamp(sys_days{year{2025} / 12 / 31} + hours{22} + milliseconds{999}),
              "2026-01-01 00:00:00.999");
    ::setenv("TZ", "UTC0", 1);
    // This lies 750 ms before the epoch, where plain truncation would give the wrong second and
    // negative milliseconds.
    EXPECT_EQ(
        log_stamp(sys_days{year{1969} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{250}),
        "1969-12-31 23:59:59.250");
}

TEST(Note, AppendsOneStampedLinePerCall) {
    TempDir dir;
    const fs::path log = dir.path() / "scanner.log";
    note(log, "opened ScanSnap iX1600 fujitsu:ScanSnap iX1600:1234");
    note(log, "ended Done");
    const std::string text = read_all(log);
    // The pattern holds the whole stamp and captures only the text after it, since the time itself
    // cannot be foretold.
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ([^\n]*)\n)");
    std::vector<std::string> texts;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        texts.push_back((*it)[1]);
    }
    EXPECT_THAT(texts,
                ::testing::ElementsAre("opened ScanSnap iX1600 fujitsu:ScanSnap iX1600:1234", "ended Done"));
    // The search skips what does not match, so the size proves nothing else was written: each line
    // has 23 characters of stamp, a space, its text and a newline.
    EXPECT_EQ(text.size(), 2 * 24 + texts[0].size() + texts[1].size() + 2);
}

// The comparison is strict: a log of exactly the limit still grows, and one byte more moves it.
TEST(Note, MovesTheLogAsideOnlyPastTheLimit) {
    struct Row {
        const char* name;
        uintmax_t size;
        bool moved;
    };
    const Row rows[] = {{"at the limit", kLogLimit, false}, {"one byte past", kLogLimit + 1, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        const fs::path log = dir.path() / "scanner.log", old = dir.path() / "scanner.log.old";
        {
            // An old part is already there, so the row that moves the log also shows that it gets
            // replaced.
            std::ofstream(old) << "earlier part";
            // The stream must close at the end of this block, or the log's size on disk could
            // still be short when the call below checks it.
            std::ofstream out(log, std::ios::binary);
            out << std::string(r.size, 'x');
        }
        note(log, "start (app) paper=true");
        if (r.moved) {
            EXPECT_EQ(fs::file_size(old), r.size);
            // The new log holds just the one line: 24 for stamp and space, 22 for the text, 1 for
            // the newline.
            EXPECT_EQ(fs::file_size(log), 24 + 22 + 1u);
        } else {
            EXPECT_EQ(read_all(old), "earlier part");
            EXPECT_EQ(fs::file_size(log), r.size + 24 + 22 + 1);
        }
    }
}

TEST(Note, WithoutPathOrUnwritableFolderNothingHappens) {
    note(std::nullopt, "nothing");
    TempDir dir;
    // Opening with O_CREAT makes a file but not its parent folder, so the call gives up and leaves
    // nothing behind.
    note(dir.path() / "missing" / "scanner.log", "nothing");
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    // A folder cannot be opened for writing, so this too must end quietly and leave it in place.
    note(dir.path(), "a folder in place of the file");
    EXPECT_TRUE(fs::is_directory(dir.path()));
}

TEST(Note, NewLogIsCreatedWithTheUsualAccess) {
    TempDir dir;
    // The mask is fixed for the test and put back after it, as it belongs to the whole process;
    // 0666 without 022 leaves 0644.
    const mode_t old = ::umask(022);
    note(dir.path() / "scanner.log", "x");
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "scanner.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// ---- identity

TEST(Identity, SerialIsWhatFollowsTheLastColon) {
    struct Row {
        const char* name;
        std::optional<std::string> serial;
    };
    // The last three rows leave the serial unset: no colon, nothing after the colon, and an empty
    // name.
    const Row rows[] = {{"a:b:c", "c"},
                        {"fujitsu:ScanSnap iX1600:A1B2C3", "A1B2C3"},
                        {"0", std::nullopt},
                        {"fujitsu:", std::nullopt},
                        {"", std::nullopt}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const ScannerStatus s = identity({r.name, "FUJITSU", "ScanSnap iX1600", "scanner"});
        EXPECT_EQ(s.serial, r.serial);
        EXPECT_EQ(s.model, "ScanSnap iX1600");
        // Only model and serial come from the device entry; the other fields keep their defaults.
        EXPECT_EQ(s.state, ScannerState{});
        EXPECT_FALSE(s.page_loaded || s.cover_open || s.power_save);
    }
}

// ---- helpers on an open device

class OnDevice : public ::testing::Test {
  protected:
    // Writes the simulator's settings into the test's folder, loads the library with that folder,
    // opens the device named there and attaches the control. A failed step is fatal, so the test
    // body does not run on a half-built fixture.
    void SetUp() override {
        std::ofstream(dir.path() / "sim.conf") << "device ScanSnap iX1600:SN0001\n";
        auto s = vyr_sane::Sane::load(vyr_sane_sim::library(), dir.path());
        ASSERT_TRUE(s) << s.error().text();
        sane.emplace(std::move(*s));
        auto d = sane->open("ScanSnap iX1600:SN0001");
        ASSERT_TRUE(d) << d.error();
        device.emplace(std::move(*d));
        auto c = vyr_sane_sim::Control::attach();
        ASSERT_TRUE(c) << c.error();
        control.emplace(*c);
        // A binary PGM of 2 by 2 pixels with 255 as its maximum, so the four ff bytes are all
        // white.
        std::ofstream(dir.path() / "white.pgm", std::ios::binary) << "P5\n2 2\n255\n"
                                                                  << std::string(4, '\xff');
    }
    // A fatal failure here returns from this helper only, and the calling test goes on.
    void command(const std::string& text) {
        auto r = control->command(text);
        ASSERT_TRUE(r) << r.error();
    }
    std::string sheet() const { return "sheet front=" + (dir.path() / "white.pgm").string(); }

    // Members go in reverse order: control, then device, then the library object, and last the
    // folder they were set up from.
    TempDir dir;
    std::optional<vyr_sane::Sane> sane;
    std::optional<vyr_sane::Device> device;
    std::optional<vyr_sane_sim::Control> control;
};

TEST_F(OnDevice, PaperWaitingDecidesOnTheSecondReading) {
    EXPECT_FALSE(paper_waiting(*device));
    command(sheet());
    EXPECT_TRUE(paper_waiting(*device));
    command("fail get:page-loaded Io 1");  // the first reading fails, the second counts
    EXPECT_TRUE(paper_waiting(*device));
    // The feeder is now empty but the sensor still claims paper. The first reading fails, and the
    // second alone gives true.
    command("fail get:page-loaded Io 1\nempty-feeder\nghost-paper always");
    EXPECT_TRUE(paper_waiting(*device));
    // Paper is put in so that only the two failed readings can explain the answer. Clearing the
    // journal first lets the check below count this call's readings alone.
    command("clear-journal\nghost-paper 0\nfail get:page-loaded Io 2\n" + sheet());
    EXPECT_FALSE(paper_waiting(*device));  // a failed second reading is no paper
    // Exactly two readings per call, even when the first one fails.
    EXPECT_THAT(control->journal("get "), ::testing::ElementsAre("get page-loaded", "get page-loaded"));
}

// A sheet is waiting, but without the option there is no set value to read, and that counts as
// clear.
TEST_F(OnDevice, PaperWaitingWithoutTheSensorIsFalse) {
    command(sheet() + "\nomit page-loaded");
    device->read_options();
    EXPECT_FALSE(paper_waiting(*device));
}

// One way for a scan to stop, with the whole sentence expected for it. The name also becomes part
// of the test's name, so it must be unique and made of letters and digits.
struct StopRow {
    const char* name;
    Status status;
    uint32_t pages;
    bool double_feed;
    const char* sentence;
};

// Lets GoogleTest show the row's name in its messages instead of the raw bytes of the struct.
void PrintTo(const StopRow& r, std::ostream* os) {
    *os << r.name;
}

class Stopped : public OnDevice, public ::testing::WithParamInterface<StopRow> {};

TEST_P(Stopped, GivesTheSentence) {
    const auto& r = GetParam();
    // Set explicitly both ways, so a row does not lean on the simulator's starting state.
    command(r.double_feed ? "double-feed on" : "double-feed off");
    EXPECT_EQ(stopped(*device, r.status, r.pages), r.sentence);
}

// A code with no kind of its own comes back as an error status, whose text carries the number; it
// reaches the default branch of the message.
const Status kOther12 = Status::from_code(12).error();

INSTANTIATE_TEST_SUITE_P(
    All, Stopped,
    ::testing::Values(
        StopRow{"JammedAfterTwo", Status::Jammed, 2, false, "The paper jammed after 2 pages."},
        StopRow{"IoAfterOne", Status::Io, 1, false, "The scanner stopped answering after 1 page."},
        StopRow{"BusyBeforeAnyPage", Status::Busy, 0, false,
                "The scanner is busy \u2014 another app may be using it."},
        StopRow{"DoubleFeedWinsOverJam", Status::Jammed, 3, true,
                "Two sheets went through together (double feed) after 3 pages."},
        StopRow{"DoubleFeedWhateverTheStatus", Status::Io, 0, true,
                "Two sheets went through together (double feed)."},
        StopRow{"CoverOpen", Status::CoverOpen, 4, false, "The scanner cover is open after 4 pages."},
        StopRow{"OtherStatusesGiveTheirText", Status::NoMem, 1, false,
                "The scan stopped: out of memory after 1 page."},
        StopRow{"UnknownCode", kOther12, 0, false, "The scan stopped: scanner error 12."}),
    [](const auto& info) { return std::string(info.param.name); });

// The sensor is on but cannot be read, so it counts as clear and the status decides the sentence.
TEST_F(OnDevice, UnreadableDoubleFeedSensorIsNoDoubleFeed) {
    command("double-feed on\nfail get:double-feed Io");
    EXPECT_EQ(stopped(*device, Status::Jammed, 0), "The paper jammed.");
}

}  // namespace
