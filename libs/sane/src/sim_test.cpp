// The simulated scanner, driven through the binding: sheets, faults, sensors and its journal.
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace vyr_sane;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using vyr_sane_test::SimFixture;
namespace fs = std::filesystem;

// A missing option or a failed get also comes out as false, so an expectation of false can't tell
// "off" from "unreadable". Integers count as true when non-zero, which keeps "side" readable after
// the "side int" command.
bool sensor(const Device& d, std::string_view name) {
    auto v = d.get(name);
    if (!v) return false;
    if (auto* b = v->as<Value::Bool>()) return b->value;
    if (auto* i = v->as<Value::Int>()) return i->value != 0;
    return false;
}

// Runs a scan as the scanner thread does: frame after frame until a start or a read fails.
// Each frame reads "page front|back BYTES"; the end reads "start STATUS" or "read STATUS after BYTES".
std::vector<std::string> scan(Device& d) {
    std::vector<std::string> events;
    // The cap keeps a scanner that never reports an end from hanging the test. A run that reaches
    // it returns page events without a closing "start", "parameters" or "read" entry, so it can't
    // match a list that ends in one.
    for (int frames = 0; frames < 20; ++frames) {
        if (auto s = d.start(); !s) {
            events.push_back("start " + s.error().debug());
            break;
        }
        if (auto p = d.parameters(); !p) {
            events.push_back("parameters " + p.error().debug());
            break;
        }
        // The side is asked for after the start and before the first read, while it still
        // describes the frame about to be read. The journal test relies on this order.
        const bool back = sensor(d, "side");
        std::vector<uint8_t> bytes;
        Status end = vyr_sane_test::read_frame(d, bytes);
        // Eof is the regular end of a frame. With another status the bytes that did arrive are
        // still counted, which is how a row can tell a jam after 40 bytes from one at the start.
        if (end != Status::Eof) {
            events.push_back("read " + end.debug() + " after " + std::to_string(bytes.size()));
            break;
        }
        events.push_back(std::string("page ") + (back ? "back " : "front ") + std::to_string(bytes.size()));
    }
    // Each way out of the loop passes here, so the device is idle again and a test can set options
    // or call scan() a second time.
    d.cancel();
    return events;
}

struct FaultRow {
    const char* name;
    std::string setup;  // {a} and {b} stand for two sheet images of 10 x 10 gray pixels
    std::vector<std::string> events;
    std::vector<std::string> sensors_set;  // read after the scan
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of a dump of the struct's bytes.
void PrintTo(const FaultRow& row, std::ostream* os) {
    *os << row.name;
}

class Faults : public SimFixture, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(Faults, ReachTheCallerAsTheirStatus) {
    const auto& row = GetParam();
    load();
    open();
    // The last argument shifts the pixel values, so the two images differ in content while both
    // have 10 x 10 = 100 gray bytes, the count seen in the expected events.
    std::string a = sheet_image("a.pnm", 10, 10).string(), b = sheet_image("b.pnm", 10, 10, true, 3).string();
    std::string setup = row.setup;
    for (auto [key, path] : {std::pair{"{a}", a}, std::pair{"{b}", b}}) {
        // Each placeholder is three characters long, hence the fixed 3. The search starts from the
        // beginning after each replacement, so it ends only if the path doesn't itself contain the
        // placeholder.
        for (size_t p; (p = setup.find(key)) != std::string::npos;) setup.replace(p, 3, path);
    }
    // Gray gives one byte per pixel; in Lineart pixels are packed as bits and the byte counts in
    // the rows would not hold.
    ASSERT_TRUE(device->set("mode", Value::Text{"Gray"}));
    ASSERT_TRUE(device->set("source", Value::Text{"ADF Duplex"}));
    const std::string df_stop = "set-df-stop\n";  // what the scan run sets
    // The marker is no simulator command: it is cut out of the text and turned into an option set
    // through the binding. The search includes the newline, so in a row the marker has to be
    // followed by another line.
    if (auto p = setup.find(df_stop); p != std::string::npos) {
        setup.erase(p, df_stop.size());
        ASSERT_TRUE(device->set("df-action", Value::Text{"Stop"}));
    }
    command(setup);
    EXPECT_THAT(scan(*device), ElementsAreArray(row.events));
    std::vector<std::string> set;
    // The matcher compares in order, so a row has to list its sensors in the order used here.
    for (const char* s : {"page-loaded", "cover-open", "double-feed", "power-save"}) {
        if (sensor(*device, s)) set.push_back(s);
    }
    EXPECT_THAT(set, ElementsAreArray(row.sensors_set));
}

// A sheet without back= still yields a white back in duplex, hence "page back 100". Without after=
// a fault shows at the start; with after=40 the read fails once 40 bytes are through. A sheet's
// own fault uses the sheet up, except cover-open, while "fail start" leaves it loaded; in
// JamOnTheSecondSheet it is the third sheet that keeps page-loaded set. Row names become part of
// the test names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    All, Faults,
    ::testing::Values(
        FaultRow{"DuplexSheetsThenNoDocs",
                 "sheet front={a} back={b}\nsheet front={b}",
                 {"page front 100", "page back 100", "page front 100", "page back 100", "start NoDocs"},
                 {}},
        FaultRow{"JamOnTheSecondSheet",
                 "sheet front={a}\nsheet front={b} fault=jam\nsheet front={a}",
                 {"page front 100", "page back 100", "start Jammed"},
                 {"page-loaded"}},
        FaultRow{"JamOnABack", "sheet front={a} fault=jam on=back", {"page front 100", "start Jammed"}, {}},
        FaultRow{
            "JamPartWayThroughAFrame", "sheet front={a} fault=jam after=40", {"read Jammed after 40"}, {}},
        FaultRow{"DoubleFeedStopsWhenAskedTo",
                 "set-df-stop\nsheet front={a} fault=double-feed",
                 {"start Jammed"},
                 {"double-feed"}},
        FaultRow{"DoubleFeedGoesThroughOtherwise",
                 "sheet front={a} fault=double-feed",
                 {"page front 100", "page back 100", "start NoDocs"},
                 {}},
        FaultRow{"DoubleFeedPartWayThroughAFrame",
                 "set-df-stop\nsheet front={a} fault=double-feed on=back after=50",
                 {"page front 100", "read Jammed after 50"},
                 {"double-feed"}},
        FaultRow{"CoverOpenKeepsTheSheet",
                 "sheet front={a} fault=cover-open",
                 {"start CoverOpen"},
                 {"page-loaded", "cover-open"}},
        FaultRow{
            "CoverOpenNow", "cover on\nsheet front={a}", {"start CoverOpen"}, {"page-loaded", "cover-open"}},
        FaultRow{"IoErrorMidFrame",
                 "sheet front={a} back={b} fault=io on=back after=30",
                 {"page front 100", "read Io after 30"},
                 {}},
        FaultRow{"IoErrorOnEveryRead", "sheet front={a}\nfail read Io always", {"read Io after 0"}, {}},
        FaultRow{"BusyAtStart", "sheet front={a}\nfail start Busy", {"start Busy"}, {"page-loaded"}},
        FaultRow{"AnyStatusAtStart", "sheet front={a} fault=NoMem", {"start NoMem"}, {}},
        FaultRow{"AnUnknownCodeAtStart", "sheet front={a} fault=12", {"start Other(12)"}, {}},
        FaultRow{
            "ShortFrame", "sheet front={a} cut=5", {"page front 5", "page back 100", "start NoDocs"}, {}},
        FaultRow{"FailingParameters", "sheet front={a}\nfail parameters Io", {"parameters Io"}, {}},
        FaultRow{"PowerSave", "power-save on", {"start NoDocs"}, {"power-save"}},
        FaultRow{
            "NoDocsWhileTheSensorStillSensesPaper", "ghost-paper always", {"start NoDocs"}, {"page-loaded"}}),
    [](const auto& info) { return std::string(info.param.name); });

class Sim : public SimFixture {
  protected:
    void SetUp() override {
        load();
        open();
        ASSERT_TRUE(device->set("mode", Value::Text{"Gray"}));  // the sim starts in Lineart
        // Drops what loading, opening and setting the mode have logged, so a test sees just its
        // own calls.
        command("clear-journal");
    }
};

TEST_F(Sim, ReportsEveryCallInItsJournal) {
    command("clear-journal\nsheet front=" + sheet_image("a.pnm", 2, 2).string());
    ASSERT_TRUE(device->set("source", Value::Text{"ADF Front"}));
    ASSERT_TRUE(device->set("resolution", Value::Int{600}));
    // SANE fixed-point numbers carry 16 fraction bits: 215.872 x 65536 = 14147387.39, logged as
    // 14147387.
    ASSERT_TRUE(device->set("page-width", Value::Fixed{215.872}));
    ASSERT_TRUE(device->set("ald", Value::Bool{true}));
    EXPECT_EQ(scan(*device), (std::vector<std::string>{"page front 4", "start NoDocs"}));
    // Successful calls are logged without a result, while an end or a failure adds an "-> Status"
    // entry. The 2 x 2 gray sheet gives "read 4", and one more read is needed to learn of Eof.
    EXPECT_THAT(control->journal(),
                ElementsAre("set source ADF Front", "set resolution 600", "set page-width 14147387",
                            "set ald 1", "start front", "parameters", "get side", "read 4", "read -> Eof",
                            "start -> NoDocs", "cancel"));
}

TEST_F(Sim, SettingOptionsDuringAScanIsRefused) {
    command("sheet front=" + sheet_image("a.pnm", 2, 2).string());
    // The frame is left unread and not cancelled, so the scan is still in progress when the option
    // is set.
    ASSERT_TRUE(device->start());
    EXPECT_EQ(device->set("mode", Value::Text{"Color"}).error(), Status::Busy);
}

TEST_F(Sim, ButtonPressesAndHolds) {
    EXPECT_FALSE(sensor(*device, "scan"));
    // The number counts sensor reads, not time: two reads see the button down and the third finds
    // it released.
    command("press 2");
    EXPECT_TRUE(sensor(*device, "scan"));
    EXPECT_TRUE(sensor(*device, "scan"));
    EXPECT_FALSE(sensor(*device, "scan"));
    command("hold");
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(sensor(*device, "scan"));
    command("release");
    EXPECT_FALSE(sensor(*device, "scan"));
    command("fail get:scan Io 3");
    // get() is called directly because sensor() would turn the error into a plain false. The
    // failure count also runs down per read, so the fourth one succeeds.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(device->get("scan").error(), Status::Io);
    EXPECT_TRUE(device->get("scan"));
}

// What another process writes to sim.commands is run at the next sensor read, once; a bad line
// ends the text there: what follows it is not run.
TEST_F(Sim, CommandsFileIsTakenAtTheNextSensorRead) {
    const fs::path inbox = dir.path() / "sim.commands";
    vyr_sane_test::write_file(inbox, "press\n");
    // The file is run before the sensor is answered, so the press already shows in the read that
    // picks it up. That read also uses up the single press, and the next one is false.
    EXPECT_TRUE(sensor(*device, "scan"));
    EXPECT_FALSE(fs::exists(inbox));
    EXPECT_FALSE(sensor(*device, "scan"));

    sheet_image("a.pnm", 2, 2);
    // The sheet is named without its folder and is still found beside the commands file. Both
    // lines are run by the first sensor read below.
    vyr_sane_test::write_file(inbox, "sheet front=a.pnm\ncover on\n");
    EXPECT_TRUE(sensor(*device, "page-loaded"));
    EXPECT_TRUE(sensor(*device, "cover-open"));

    // "cover off" takes effect although a later line is bad, and "hold" never runs, so the scan
    // button stays up. The file is used up all the same.
    vyr_sane_test::write_file(inbox, "cover off\nbogus\nhold\n");
    EXPECT_FALSE(sensor(*device, "cover-open"));
    EXPECT_FALSE(sensor(*device, "scan"));
    EXPECT_FALSE(fs::exists(inbox));
    EXPECT_FALSE(fs::exists(dir.path() / "sim.commands.taken"));
}

TEST_F(Sim, GhostPaperCountsNoDocsAnswers) {
    command("ghost-paper 2");
    ASSERT_TRUE(device->set("source", Value::Text{"ADF Front"}));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // The count runs down with NoDocs answers, not with sensor reads: with 2, paper is still
        // sensed after the first and second answer and gone after the third.
        EXPECT_EQ(device->start().error(), Status::NoDocs);
        EXPECT_TRUE(sensor(*device, "page-loaded"));
    }
    EXPECT_EQ(device->start().error(), Status::NoDocs);
    EXPECT_FALSE(sensor(*device, "page-loaded"));
}

TEST_F(Sim, SheetAddedWhileWaitingIsFed) {
    ASSERT_TRUE(device->set("source", Value::Text{"ADF Front"}));
    // A NoDocs answer needs no cancel or reopening: the next start feeds whatever has been loaded
    // since.
    EXPECT_EQ(device->start().error(), Status::NoDocs);
    command("sheet front=" + sheet_image("a.pnm", 3, 3).string());
    EXPECT_TRUE(sensor(*device, "page-loaded"));
    EXPECT_EQ(scan(*device), (std::vector<std::string>{"page front 9", "start NoDocs"}));
}

// A full feeder holds no pixels: each side is read from its file when it is fed (so a file
// written again meanwhile is read as it is then), and its frame is given back once read through.
TEST_F(Sim, FullFeederHoldsOnlyTheFrameBeingRead) {
    const fs::path a = sheet_image("a.pnm", 300, 400, false);
    std::string sheets;
    for (int i = 0; i < 40; ++i) sheets += "sheet front=" + a.string() + "\n";
    command(sheets);
    ASSERT_TRUE(device->set("mode", Value::Text{"Color"}));
    ASSERT_TRUE(device->set("source", Value::Text{"ADF Duplex"}));
    EXPECT_TRUE(sensor(*device, "page-loaded"));
    ASSERT_TRUE(device->parameters());
    // Neither loading 40 sheets nor asking for the parameters reads pixels into memory.
    EXPECT_EQ(control->held_bytes(), 0u);
    // Written to the same path after the sheets were loaded, with a shift of 9 so that old and new
    // content can be told apart.
    const fs::path again = sheet_image("a.pnm", 300, 400, false, 9);
    std::vector<uint8_t> pixels(300 * 400 * 3);
    // The pattern sheet_image writes for a shift of 9, wrapped to a byte: index 0 gives 9, index
    // 36 gives 261, stored as 5.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 + 9);
    // 40 sheets with two sides each make 80 frames. Content is compared for the first sheet alone;
    // the others check that one frame of 300 x 400 x 3 = 360000 bytes is held between start and
    // Eof, and nothing after.
    for (int frame = 0; frame < 80; ++frame) {
        SCOPED_TRACE(frame);
        ASSERT_TRUE(device->start());
        EXPECT_EQ(control->held_bytes(), pixels.size());
        std::vector<uint8_t> bytes;
        ASSERT_EQ(vyr_sane_test::read_frame(*device, bytes), Status::Eof);
        if (frame == 0) {
            EXPECT_EQ(bytes, pixels);
        } else if (frame == 1) {
            EXPECT_EQ(bytes, std::vector<uint8_t>(pixels.size(), 255));  // the white back
        }
        EXPECT_EQ(control->held_bytes(), 0u);
    }
    EXPECT_EQ(device->start().error(), Status::NoDocs);
}

TEST_F(Sim, SheetWhoseFileIsGoneWhenFedFailsItsFrame) {
    const fs::path a = sheet_image("a.pnm", 3, 3);
    command("sheet front=" + a.string() + "\nsheet front=" + sheet_image("b.pnm", 3, 3).string());
    // The file has to exist when the command is given, since a sheet that can't be opened is
    // refused there, and be gone by the time it is fed.
    fs::remove(a);
    ASSERT_TRUE(device->set("source", Value::Text{"ADF Front"}));
    EXPECT_EQ(scan(*device), (std::vector<std::string>{"start Io"}));
    // The failed sheet was used up by the first scan, so this one begins with the second sheet.
    EXPECT_EQ(scan(*device), (std::vector<std::string>{"page front 9", "start NoDocs"}));
}

TEST_F(Sim, SlowReadsStillDeliverTheWholeFrame) {
    command("slow 2\nchunk 3\nsheet front=" + sheet_image("a.pnm", 3, 3).string());
    ASSERT_TRUE(device->set("source", Value::Text{"ADF Front"}));
    EXPECT_EQ(scan(*device), (std::vector<std::string>{"page front 9", "start NoDocs"}));
    // Nine bytes in chunks of three take three reads, and a fourth reports the end.
    EXPECT_THAT(control->journal("read "), ElementsAre("read 3", "read 3", "read 3", "read -> Eof"));
    EXPECT_FALSE(control->command("slow -1"));
}

TEST_F(Sim, SideCanLieOrBeAnInteger) {
    command("sheet front=" + sheet_image("a.pnm", 2, 2).string() + "\nside front");
    ASSERT_TRUE(device->set("source", Value::Text{"ADF Duplex"}));
    // Both sides are still delivered; just the sensor's answer is wrong, so the second frame is
    // labelled front as well.
    EXPECT_EQ(scan(*device), (std::vector<std::string>{"page front 4", "page front 4", "start NoDocs"}));
    command("side int\nside truthful\nsheet front=" + sheet_image("b.pnm", 2, 2).string());
    // "side int" changes the option's type, so the binding has to fetch the option table again
    // before the value is read.
    device->read_options();
    ASSERT_TRUE(device->start());
    ASSERT_TRUE(device->start());  // the back
    EXPECT_EQ(device->get("side"), Value(Value::Int{1}));
}

TEST_F(Sim, FramesFollowTheModeAndTheFormatCommands) {
    std::vector<uint8_t> rgb = {10, 20, 30, 200, 100, 50};
    vyr_sane_test::write_pnm(dir.path() / "c.ppm", 2, 1, false, rgb);
    const std::string sheet = "sheet front=" + (dir.path() / "c.ppm").string();
    ASSERT_TRUE(device->set("source", Value::Text{"ADF Front"}));
    struct Row {
        const char* name;
        const char* mode;
        const char* commands;
        Parameters params;
        std::vector<uint8_t> bytes;
    };
    const Row rows[] = {
        {"color", "Color", "", {1, 1, 6, 2, 1, 8}, rgb},
        {"gray", "Gray", "", {0, 1, 2, 2, 1, 8}, {18, 124}},
        {"lineart", "Lineart", "", {0, 1, 1, 2, 1, 1}, {0xC0}},
        {"lines unknown", "Gray", "lines unknown", {0, 1, 2, 2, -1, 8}, {18, 124}},
        {"16-bit", "Gray", "depth 16", {0, 1, 4, 2, 1, 16}, {}},
        {"no bytes per line", "Gray", "bytes-per-line 0", {0, 1, 0, 2, 1, 8}, {18, 124}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Format commands outlast a scan, so each row first puts the defaults back and then
        // applies its own.
        command(std::string("lines known\ndepth 0\nbytes-per-line normal\n") + r.commands + "\n" + sheet);
        ASSERT_TRUE(device->set("mode", Value::Text{r.mode}));
        ASSERT_TRUE(device->start());
        EXPECT_EQ(device->parameters(), r.params);
        std::vector<uint8_t> got;
        EXPECT_EQ(vyr_sane_test::read_frame(*device, got), Status::Eof);
        if (!r.bytes.empty()) {
            EXPECT_EQ(got, r.bytes);
        }
        // Without the cancel, setting the mode for the next row would be refused as Busy.
        device->cancel();
    }
}

TEST_F(Sim, OptionTableCanBeShapedForTheScanRun) {
    command("omit source\nconstraint page-height words 297 355.6\nconstraint mode strings Gray|Color");
    // option() answers from the table fetched last, so the reshaped options show up only after
    // reading it again.
    device->read_options();
    EXPECT_FALSE(device->option("source"));
    EXPECT_TRUE(device->option("page-height")->constraint.as<Constraint::WordList>());
    EXPECT_EQ(device->option("mode")->constraint, (Constraint{Constraint::StringList{{"Gray", "Color"}}}));
}

TEST_F(Sim, InitResetsEverythingFromTheConfigFile) {
    command("sheet front=" + sheet_image("a.pnm", 2, 2).string() + "\ncover on\nfail start Io always");
    // The device goes before the library object it was opened from, so its handle is closed before
    // SANE is shut down.
    device.reset();
    sane.reset();
    load("device fi-8170:NEW\n");
    EXPECT_EQ(control->journal().front(), "init");
    open("fi-8170:NEW");
    EXPECT_FALSE(sensor(*device, "cover-open"));
    EXPECT_FALSE(sensor(*device, "page-loaded"));
    // NoDocs shows that the sheet, the open cover and the permanent start failure are all gone; a
    // remaining one would give another result.
    EXPECT_EQ(device->start().error(), Status::NoDocs);
}

TEST_F(Sim, BadCommandsSayWhy) {
    struct Row {
        const char* command;
        // Matched as a part of the message, so the rest of the wording is free to change.
        const char* why;
    };
    const Row rows[] = {
        {"frobnicate", "unknown command"},
        {"sheet front=/nonexistent.pnm", "cannot open"},
        {"sheet back=x.pnm", "front="},
        {"fail start Sometimes", "fail takes"},
        {"fail reboot Io", "operation"},
        {"constraint no-such range 0 1", "no option"},
        {"depth 12", "depth"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.command);
        auto res = control->command(r.command);
        ASSERT_FALSE(res);
        EXPECT_THAT(res.error(), HasSubstr(r.why));
    }
}

TEST_F(Sim, BadConfigFileFailsInit) {
    // The fixture's own instance has to be released before the library is loaded a second time.
    device.reset();
    sane.reset();
    // The first line is valid, so the failure comes from the second: one bad line is enough to
    // fail the whole load.
    vyr_sane_test::write_file(dir.path() / "sim.conf", "device a:b\nnonsense here\n");
    auto s = Sane::load(vyr_sane_sim::library(), dir.path());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().status(), Status::Invalid);
}

TEST_F(Sim, ControlAnswersFromAnotherThreadWhileAFrameIsRead) {
    // 8 x 8 gray pixels are 64 bytes, read in 16 delayed chunks of 4, which gives the other thread
    // time to get in between.
    command("slow 1\nchunk 4\nsheet front=" + sheet_image("a.pnm", 8, 8).string());
    ASSERT_TRUE(device->set("source", Value::Text{"ADF Front"}));
    ASSERT_TRUE(device->start());
    std::atomic<bool> done{false};
    std::thread other([&] {
        while (!done) {
            (void)control->command("sheet front=" + (dir.path() / "a.pnm").string());
            (void)control->journal("read ");
        }
    });
    std::vector<uint8_t> bytes;
    const Status end = vyr_sane_test::read_frame(*device, bytes);
    // The flag must be set before the join, or the loop never ends. The checks come after the
    // join, because leaving the test with a joinable thread would terminate the program.
    done = true;
    other.join();
    EXPECT_EQ(end, Status::Eof);
    EXPECT_EQ(bytes.size(), 64u);
}

// Runs without the fixture, on the configuration folder that comes with the build instead of a
// temporary one.
TEST(SimLayout, BuiltConfigFolderListsOneScanner) {
    auto sane = Sane::load(vyr_sane_sim::library(), vyr_sane_sim::config_dir());
    ASSERT_TRUE(sane) << sane.error().text();
    auto list = sane->devices();
    ASSERT_TRUE(list);
    EXPECT_THAT(*list, ElementsAre(DeviceInfo{"ScanSnap iX1600:SIM0001", "FUJITSU", "ScanSnap iX1600",
                                              "sheetfed scanner"}));
}

TEST_F(Sim, SecondOpenIsBusy) {
    // The fixture still holds its device open at this point, which is what makes the second open
    // fail.
    EXPECT_EQ(sane->open("ScanSnap iX1600:SN0001").error(), Status::Busy);
}

}  // namespace
