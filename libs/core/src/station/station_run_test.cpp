// One scan run on an open device: the options it sets, the frames it reads and how it ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "station_test_support.hpp"

namespace {

using namespace station_test;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using vyr_scan_core::batch::Side;
using vyr_scan_core::profile::Profile;
using vyr_scan_core::profile::Sides;

// What one call of run() gave back: how the run ended, the frames in the order the router sent
// them, and the progress events in the order they came.
struct Outcome {
    st::ScanEnd end;
    std::vector<st::Frame> pages;
    std::vector<st::StationEvent::Progress> progress;
};

// Fixture around a direct call of scan_run, without the polling loop of the scanner thread. A test
// opens the device, queues sheets or faults with command(), calls run() and then checks the
// Outcome, the simulator's journal and the log.
class ScanRun : public StationFixture {
  protected:
    // Loads the backend and opens its first device; `commands` are sent to the simulated scanner.
    void open(const std::vector<std::string>& commands = {},
              const fs::path& library = vyr_sane_sim::library()) {
        auto s = vyr_sane::Sane::load(library, std::nullopt);
        ASSERT_TRUE(s) << s.error().text();
        sane.emplace(std::move(*s));
        // The commands go in after the library is loaded but before the device list is asked for,
        // so an altered option or constraint is in place by the time the device is opened.
        for (const auto& c : commands) {
            command(c);
        }
        auto list = sane->devices();
        ASSERT_TRUE(list && !list->empty());
        auto d = sane->open(list->front().name);
        ASSERT_TRUE(d) << d.error();
        device.emplace(std::move(*d));
        // Clearing the journal here leaves only the calls of the run for the tests to count.
        // Another backend, such as the real test backend, has no journal and takes no commands.
        if (library == vyr_sane_sim::library()) {
            command("clear-journal");
        }
    }

    // Runs the scan on this thread; `stop_after` pages (or the first progress when 0) send Stop.
    // The stop goes from the channels' wake hook, which runs on this thread right after the send,
    // so the run sees it at its next look at the commands whatever the load on the machine.
    Outcome run(st::ScanSettings settings, std::optional<uint32_t> stop_after = std::nullopt) {
        auto pages_channel = st::channel<st::PagesMessage>();
        auto event_channel = st::channel<st::StationEvent>();
        auto& prx = pages_channel.second;
        auto& erx = event_channel.second;
        // The router gets no spool here, so each kept frame arrives as a plain PagesMessage::Page.
        st::Router router(pages_channel.first, event_channel.first);
        Outcome out;
        std::vector<st::PagesMessage> messages;
        bool stop_sent = false;
        // Sends Stop at most once, although both hooks may ask for it again; a second one would
        // stay in cmd_rx and end a later run on the same fixture.
        auto stop = [&] {
            if (!stop_sent) cmd_tx.send(st::ScannerCommand{st::ScannerCommand::Stop{}});
            stop_sent = true;
        };
        auto take_pages = [&] {
            // Index 0 holds a message and anything else means nothing is waiting, so each of the
            // two lambdas empties its channel and returns without blocking.
            for (auto g = prx.try_recv(); g.index() == 0; g = prx.try_recv())
                messages.push_back(std::move(std::get<0>(g)));
        };
        auto take_events = [&] {
            for (auto g = erx.try_recv(); g.index() == 0; g = erx.try_recv()) {
                if (auto* p = std::get_if<st::StationEvent::Progress>(&std::get<0>(g).value)) {
                    out.progress.push_back(*p);
                    // An empty optional never equals 0, so a run without stop_after does not send
                    // Stop here.
                    if (stop_after == 0u) stop();
                }
            }
        };
        // The hooks are needed only for a stop. Without one, the messages wait in their channels
        // until the run is over and are collected below.
        if (stop_after) {
            prx.set_wake([&] {
                take_pages();
                if (*stop_after > 0 && messages.size() >= *stop_after) stop();
            });
            erx.set_wake(take_events);
        }
        out.end = st::scan_run(*device, settings, log(), cmd_rx, router, *clock);
        // The hooks capture locals of this function by reference, so they are removed before the
        // last messages are taken and the function returns.
        prx.set_wake({});
        erx.set_wake({});
        take_pages();
        take_events();
        for (auto& m : messages) {
            // std::get throws on any other kind of message. That holds because scan_run itself
            // forwards only Progress and Page; Start and End come from the loop around it.
            out.pages.push_back(std::move(std::get<st::PagesMessage::Page>(m.value).frame));
        }
        EXPECT_FALSE(device->active()) << "the run must cancel the device's scan";
        return out;
    }

    std::vector<std::string> journal(std::string_view prefix) { return sim().journal(prefix); }

    std::vector<Side> sides(const Outcome& o) {
        std::vector<Side> out;
        for (auto& f : o.pages) out.push_back(f.side);
        return out;
    }

    // Queues three sheets with text on the front and a blank back, six frames in duplex. The extra
    // words go to the second sheet, so a fault on its front comes after two good pages.
    std::string three_sheets(const std::string& second_extra = {}) {
        command(sheet_line(sheets.text(1), sheets.blank(2)));
        command(sheet_line(sheets.text(3), sheets.blank(4), second_extra));
        command(sheet_line(sheets.text(5), sheets.blank(6)));
        return {};
    }

    // Members are destroyed in reverse order, so the device goes before the library object that
    // opened it.
    std::optional<vyr_sane::Sane> sane;
    std::optional<vyr_sane::Device> device;
    std::shared_ptr<st::SkipClock> clock = std::make_shared<st::SkipClock>();
    // This first channel only gives the sender a value to start with. make_rx() then replaces it,
    // which is why cmd_tx must be declared before cmd_rx.
    st::Sender<st::ScannerCommand> cmd_tx = st::channel<st::ScannerCommand>().first;
    st::Receiver<st::ScannerCommand> cmd_rx = make_rx();

  private:
    // Creates the real command channel, keeps its sender in cmd_tx and returns the receiver. The
    // move is written out because a structured binding is not moved implicitly on return.
    st::Receiver<st::ScannerCommand> make_rx() {
        auto [tx, rx] = st::channel<st::ScannerCommand>();
        cmd_tx = tx;
        return std::move(rx);
    }
};

// One profile id with the source, mode and resolution the journal must show for it, as text.
struct OptionRow {
    const char* profile;
    std::string source, mode, resolution;
};

// GoogleTest finds this by name and uses it to print the row in failure messages, in place of a
// dump of its bytes.
void PrintTo(const OptionRow& row, std::ostream* os) {
    *os << row.profile;
}

class ScanOptions : public ScanRun, public ::testing::WithParamInterface<OptionRow> {};

TEST_P(ScanOptions, AreSetInOrderFromTheSettings) {
    open();
    st::ScanSettings settings{300, Sides::Both, false};  // a calibration scan
    // A row whose id matches no default profile, such as the calibration one, keeps the settings
    // given above.
    for (const auto& p : Profile::defaults()) {
        if (p.id == GetParam().profile) settings = st::ScanSettings::from(p);
    }
    // No sheet was queued, so the first start finds no paper and the run ends as empty. The
    // options are set before that, which is all this test needs.
    auto out = run(settings);
    EXPECT_EQ(out.end, st::ScanEnd::empty());
    // The page size is the range's maximum: 221 and 863 mm on the simulated scanner.
    auto w = *vyr_sane::to_fixed(221.0);
    // The journal shows fixed-point values as plain integers, so the expected millimetres are
    // converted in the same way before they are compared.
    auto h = *vyr_sane::to_fixed(863.0);
    // ElementsAre checks the order as well as the values, so moving a line in Run::set_options
    // breaks this test.
    EXPECT_THAT(journal("set "),
                ElementsAre("set source " + GetParam().source, "set mode " + GetParam().mode,
                            "set resolution " + GetParam().resolution, "set bgcolor Black",
                            "set df-action Stop", "set ald 1", "set page-width " + std::to_string(w),
                            "set page-height " + std::to_string(h)));
    EXPECT_THAT(log_lines(log()), ElementsAre("source " + GetParam().source +
                                                  " of [\"ADF Front\", \"ADF Back\", \"ADF Duplex\"]",
                                              "no paper after 0 pages; paper still in the feeder: false"));
    // An empty feeder at the start: no wait, no second try.
    EXPECT_EQ(journal("start").size(), 1u);
    // With no page read, the code that would look at the paper sensor is skipped altogether.
    EXPECT_THAT(journal("get page-loaded"), IsEmpty());
}

// The lambda makes the profile id part of the test's name, so an id here may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, ScanOptions,
                         ::testing::Values(OptionRow{"documents", "ADF Duplex", "Color", "300"},
                                           OptionRow{"receipts", "ADF Duplex", "Color", "300"},
                                           OptionRow{"photos", "ADF Front", "Color", "600"},
                                           OptionRow{"bw", "ADF Duplex", "Gray", "300"},
                                           OptionRow{"calibration", "ADF Duplex", "Color", "300"}),
                         [](const auto& info) { return std::string(info.param.profile); });

TEST_F(ScanRun, PageSizeFallsBackWithoutARangeAndAMissingSourceIsNoDuplex) {
    // A word list is not a range, so the width falls back to 215.872 mm. Without the source option
    // the offered list is empty, the code still tries "ADF Duplex", and the failed set leaves
    // duplex off.
    open({"constraint page-width words 100 200", "omit source"});
    command(sheet_line(sheets.text(1), sheets.blank(2)));
    command(sheet_line(sheets.text(3), sheets.blank(4)));
    command("side front");
    auto out = run({100, Sides::Both, false});
    EXPECT_EQ(out.end, st::ScanEnd::done());
    EXPECT_THAT(journal("set page-width"),
                ElementsAre("set page-width " + std::to_string(*vyr_sane::to_fixed(215.872))));
    EXPECT_EQ(log_lines(log()).at(0), "source ADF Duplex of []");
    // Without the option the scanner scans one side: no page is taken for a back.
    EXPECT_THAT(sides(out), ElementsAre(Side::Front, Side::Front));
}

TEST_F(ScanRun, ARefusedDuplexSourceScansFrontsOnly) {
    // The option lists its sources as usual, but each attempt to set it fails, so duplex stays
    // false. If it were taken from the settings, the second page would count as odd and be marked
    // as a back.
    open({"fail set:source Invalid always", "side front"});
    command(sheet_line(sheets.text(1), sheets.blank(2)));
    command(sheet_line(sheets.text(3), sheets.blank(4)));
    auto out = run({100, Sides::Both, false});
    EXPECT_THAT(sides(out), ElementsAre(Side::Front, Side::Front));
}

TEST_F(ScanRun, ASourceListWithoutAdfNamesTakesItsFirstEntry) {
    open({"constraint source strings Tray|Other"});
    // Neither "ADF Duplex" nor "ADF Front" is on the list, so both choices of sides fall through
    // to the first entry. The feeder is empty and the outcomes do not matter here.
    run({100, Sides::Both, false});
    run({100, Sides::Front, false});
    EXPECT_THAT(journal("set source"), ElementsAre("set source Tray", "set source Tray"));
}

TEST_F(ScanRun, DuplexPagesAlternateWhenTheSideReadsFrontAndPaperStillSensedMeansEightWaits) {
    // The side option reads front for each frame, so the backs can come only from counting pages.
    // The simulated sensor keeps reporting paper after the last sheet.
    open({"side front", "ghost-paper always"});
    three_sheets();
    const auto before = clock->now();
    auto out = run({100, Sides::Both, false});
    EXPECT_EQ(out.end, st::ScanEnd::done());
    EXPECT_THAT(sides(out),
                ElementsAre(Side::Front, Side::Back, Side::Front, Side::Back, Side::Front, Side::Back));
    for (auto& f : out.pages) {
        EXPECT_EQ(f.dpi, 100u);
        EXPECT_FALSE(f.gray);
        // Exactly three bytes a pixel, with no padding left at the end of a row.
        EXPECT_EQ(f.data.size(), size_t(f.width) * f.height * 3);
    }
    auto lines = log_lines(log());
    // After six pages the retry counter goes from 0 to 7 while the run waits, giving eight lines
    // with true. At 8 the sensor is no longer asked, and the ninth line says false.
    EXPECT_EQ(count(lines, "no paper after 6 pages; paper still in the feeder: true"), 8u);
    EXPECT_EQ(count(lines, "no paper after 6 pages; paper still in the feeder: false"), 1u);
    // Six starts gave a frame and nine found no paper: the eight that were followed by a wait and
    // the one that ended the run.
    EXPECT_EQ(journal("start").size(), 6u + 9u);
    // The waits are slept on the fixture's SkipClock, so the 3.2 seconds are measured on that
    // clock.
    EXPECT_GE(clock->now() - before, 8 * 400ms);
}

TEST_F(ScanRun, AReportedBackIsTrustedAndGrayScansGiveGrayFrames) {
    open({"side int"});
    command(sheet_line(sheets.text(1), sheets.blank(2)));
    auto out = run({100, Sides::Both, true});
    EXPECT_THAT(sides(out), ElementsAre(Side::Front, Side::Back));
    ASSERT_EQ(out.pages.size(), 2u);
    // Frame::gray follows the format the device reports for the frame, not the setting that asked
    // for it.
    EXPECT_TRUE(out.pages[0].gray);
    EXPECT_EQ(out.pages[0].data.size(), size_t(out.pages[0].width) * out.pages[0].height);
}

TEST_F(ScanRun, NoPaperAfterAnOddNumberOfDuplexPagesEndsWithoutAskingTheSensor) {
    open({"ghost-paper always"});
    // The front is read and counted, then the start for the back finds no paper. One page is odd
    // in duplex, so the run ends at once although the sensor would claim more paper.
    command(sheet_line(sheets.text(1), sheets.blank(2), "fault=NoDocs on=back"));
    auto out = run({100, Sides::Both, false});
    EXPECT_EQ(out.end, st::ScanEnd::done());
    EXPECT_EQ(out.pages.size(), 1u);
    EXPECT_THAT(journal("get page-loaded"), IsEmpty());
    EXPECT_EQ(log_lines(log()).back(), "no paper after 1 pages; paper still in the feeder: false");
}

TEST_F(ScanRun, ProgressComesAtMostEvery120MsWithWholeRowsAndTheTotal) {
    open({"slow 25", "chunk 65536"});
    command(sheet_line(sheets.text(1), sheets.blank(2)));
    auto out = run({100, Sides::Front, false});
    ASSERT_EQ(out.pages.size(), 1u);
    ASSERT_GE(out.progress.size(), 2u);
    const auto& f = out.pages[0];
    uint64_t last = 0;
    // Progress counts whole rows of a buffer that only grows, so each report must be above the one
    // before and none may pass the final height.
    for (auto& p : out.progress) {
        EXPECT_EQ(p.total, f.height);
        EXPECT_GT(p.rows, last);
        EXPECT_LE(p.rows, f.height);
        // The page being read is not counted yet, so the router reports the number of finished
        // pages plus one.
        EXPECT_EQ(p.page, 1u);
        EXPECT_FALSE(p.back);
        last = p.rows;
    }
    // 65536 bytes every 25 ms, one report per 120 ms at most.
    const double reads = double(f.data.size()) / 65536.0;
    // For example, a frame of 40 reads takes 1000 ms, and 1000 / 120 + 1 allows nine reports.
    EXPECT_LE(double(out.progress.size()), reads * 25.0 / 120.0 + 1);
}

TEST_F(ScanRun, EmptyReadsArePausedAndAFrameWithoutAWholeRowIsDropped) {
    // The first command makes the device return empty reads; the second leaves the number of lines
    // unknown, so the height must come from the bytes received.
    open({"stall 5", "lines unknown"});
    // Ten bytes are less than one row, so this frame comes to zero rows and is dropped without
    // being counted. The run goes on, and the second sheet gives the only page.
    command(sheet_line(sheets.text(1), sheets.blank(2), "cut=10"));
    command(sheet_line(sheets.text(3), sheets.blank(4)));
    const auto before = clock->now();
    auto out = run({100, Sides::Front, false});
    EXPECT_EQ(out.end, st::ScanEnd::done());
    ASSERT_EQ(out.pages.size(), 1u);
    EXPECT_GT(out.pages[0].height, 600u);  // the length was unknown in advance
    // The buffer reserved for 3300 rows gives its spare room back.
    EXPECT_LT(out.pages[0].data.capacity() - out.pages[0].data.size(), size_t(1) << 20);
    // Ten empty reads over the two frames, each followed by a pause of 2 ms.
    EXPECT_GE(clock->now() - before, 10 * 2ms);
}

TEST_F(ScanRun, StopDuringASlowPageReadsItToItsEndAndDropsIt) {
    open({"slow 20", "chunk 65536"});
    three_sheets();
    // With 0, Stop is sent from inside the first progress event. The run looks at its commands
    // right after forwarding that event, so it notices the stop in the middle of the first frame.
    auto out = run({100, Sides::Both, false}, 0);
    EXPECT_EQ(out.end, st::ScanEnd::cancelled());
    EXPECT_THAT(out.pages, IsEmpty());
    // The whole frame was read before the run ended.
    auto reads = journal("read ");
    ASSERT_FALSE(reads.empty());
    // A single start shows that no second frame was begun after the stop.
    EXPECT_EQ(journal("start").size(), 1u);
    // The source line is still the last one: a stopped run logs neither a read error nor the end
    // of the paper.
    EXPECT_THAT(log_lines(log()).back(), ::testing::StartsWith("source "));
}

TEST_F(ScanRun, SettingsAndScanCommandsDuringTheScanAreDropped) {
    open();
    command(sheet_line(sheets.text(1), sheets.blank(2)));
    // Both commands wait in the channel before the run begins. It takes one before each start, so
    // the three starts (two frames and the one without paper) are enough to use up both.
    cmd_tx.send(st::ScannerCommand{st::ScannerCommand::Settings{{600, Sides::Front, true}}});
    cmd_tx.send(st::ScannerCommand{st::ScannerCommand::Scan{}});
    auto out = run({100, Sides::Both, false});
    EXPECT_EQ(out.end, st::ScanEnd::done());
    ASSERT_EQ(out.pages.size(), 2u);
    EXPECT_FALSE(out.pages[0].gray);
    EXPECT_EQ(out.pages[0].dpi, 100u);
    // Index 1 means nothing is waiting, so the run took both commands instead of leaving them for
    // later.
    EXPECT_EQ(cmd_rx.try_recv().index(), 1u);
}

TEST_F(ScanRun, StopBetweenFramesEndsBeforeTheNextStart) {
    open();
    three_sheets();
    // Stop goes out as the second page is forwarded. The next round looks at the commands before
    // calling start, so the pages already sent are kept and no third frame begins.
    auto out = run({100, Sides::Both, false}, 2);
    EXPECT_EQ(out.end, st::ScanEnd::cancelled());
    EXPECT_EQ(out.pages.size(), 2u);
    EXPECT_EQ(journal("start").size(), 2u);
}

// One way for a run to fail, with what must be left of it: the number of pages kept, the sentence
// for the user and the line in the log.
struct FaultRow {
    const char* name;
    std::vector<std::string> commands;  // before the three sheets
    std::string second_sheet;           // extra words for the second sheet
    size_t pages;                       // kept before the fault
    std::string end;                    // the end's log form
    std::string log;                    // the run's last log line ("" for none beyond the source)
};

void PrintTo(const FaultRow& row, std::ostream* os) {
    *os << row.name;
}

class ScanFaults : public ScanRun, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(ScanFaults, EndTheRunWithTheirSentenceAndKeepThePagesReadBefore) {
    open(GetParam().commands);
    three_sheets(GetParam().second_sheet);
    // In duplex the first sheet gives pages 1 and 2, so a fault on the front of the second sheet
    // leaves two pages and one on its back leaves three.
    auto out = run({100, Sides::Both, false});
    EXPECT_EQ(out.end.log_form(), GetParam().end);
    EXPECT_EQ(out.pages.size(), GetParam().pages);
    // Pages read before the fault must be complete; the frame that was cut off by it is not among
    // them.
    for (auto& f : out.pages) {
        EXPECT_EQ(f.data.size(), size_t(f.width) * f.height * 3);
    }
    auto lines = log_lines(log());
    ASSERT_FALSE(lines.empty());
    // An empty text stands for an end that writes no line of its own, as with a page depth that
    // cannot be read. Only the source line is then in the log.
    if (GetParam().log.empty()) {
        EXPECT_EQ(lines.size(), 1u);
    } else {
        EXPECT_EQ(lines.back(), GetParam().log);
    }
}

// A fault without "after" shows up when the frame is started, one with "after" while its bytes are
// being read, which gives the two forms of log line. A failure of parameters() is logged as a
// failed start too. Jam and DoubleFeed end with the same status and differ only in the sentence.
INSTANTIATE_TEST_SUITE_P(
    All, ScanFaults,
    ::testing::Values(FaultRow{"Jam",
                               {},
                               "fault=jam",
                               2,
                               "Stopped(\"The paper jammed after 2 pages.\")",
                               "start failed after 2 pages: Jammed"},
                      FaultRow{"CoverOpen",
                               {},
                               "fault=cover-open",
                               2,
                               "Stopped(\"The scanner cover is open after 2 pages.\")",
                               "start failed after 2 pages: CoverOpen"},
                      FaultRow{"DoubleFeed",
                               {},
                               "fault=double-feed",
                               2,
                               "Stopped(\"Two sheets went through together (double feed) after 2 pages.\")",
                               "start failed after 2 pages: Jammed"},
                      FaultRow{"IoMidPage",
                               {},
                               "fault=io on=back after=100000",
                               3,
                               "Stopped(\"The scanner stopped answering after 3 pages.\")",
                               "read failed on page 4: Io"},
                      FaultRow{"JamMidPage",
                               {},
                               "fault=jam after=5000",
                               2,
                               "Stopped(\"The paper jammed after 2 pages.\")",
                               "read failed on page 3: Jammed"},
                      FaultRow{"Busy",
                               {"fail start Busy"},
                               "",
                               0,
                               "Stopped(\"The scanner is busy — another app may be using it.\")",
                               "start failed after 0 pages: Busy"},
                      FaultRow{"OtherStatus",
                               {"fail parameters NoMem"},
                               "",
                               0,
                               "Stopped(\"The scan stopped: out of memory.\")",
                               "start failed after 0 pages: NoMem"},
                      FaultRow{"OneBitPages",
                               {"depth 1"},
                               "",
                               0,
                               "Stopped(\"the scanner sent 1-bit pages, which Vyr Scan cannot read yet\")",
                               ""},
                      FaultRow{"SixteenBitPages",
                               {"depth 16"},
                               "",
                               0,
                               "Stopped(\"the scanner sent 16-bit pages, which Vyr Scan cannot read yet\")",
                               ""},
                      FaultRow{"NoBytesPerLine",
                               {"bytes-per-line 0"},
                               "",
                               0,
                               "Stopped(\"the scanner sent 8-bit pages, which Vyr Scan cannot read yet\")",
                               ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the real test backend of libsane1

class ScanRunOnTestBackend : public ScanRun {
  protected:
    // GTEST_SKIP returns from SetUp, so open() is not reached and the test body does not run. A
    // fatal failure inside open() also keeps the body from running.
    void SetUp() override {
        ScanRun::SetUp();
        if (!fs::exists(kLibrary)) GTEST_SKIP() << "libsane1's test backend is not installed";
        open({}, kLibrary);
    }
    // The multiarch path of Debian-like systems on x86-64; where the file does not exist, these
    // tests are skipped.
    static constexpr const char* kLibrary = "/usr/lib/x86_64-linux-gnu/sane/libsane-test.so.1";
};

TEST_F(ScanRunOnTestBackend, PaddedRowsAreRepackedToWholeRowsOfWidthTimesChannels) {
    // Makes the backend report fewer pixels than its rows have room for, so each row ends in
    // padding. The run does not set this option itself, so it stays in force.
    auto loss = device->set("ppl-loss", vyr_sane::Value::Int{7});
    ASSERT_TRUE(loss) << loss.error();
    ASSERT_TRUE(device->set("mode", vyr_sane::Value::Text{"Color"}));
    ASSERT_TRUE(device->set("resolution", vyr_sane::Value::Int{50}));
    auto p = device->parameters();
    ASSERT_TRUE(p);
    // Without padding the checks below would pass even if the rows were never repacked, so the
    // test makes sure of it first.
    ASSERT_GT(p->bytes_per_line, p->pixels_per_line * 3) << "the rows are not padded";
    auto out = run({50, Sides::Front, false}, 1);
    ASSERT_GE(out.pages.size(), 1u);
    const auto& f = out.pages[0];
    EXPECT_FALSE(f.gray);
    EXPECT_GT(f.height, 0u);
    EXPECT_EQ(f.data.size(), size_t(f.width) * f.height * 3);
}

TEST_F(ScanRunOnTestBackend, ThreePassFramesAreTakenAsColourFramesOfOneByteAPixel) {
    ASSERT_TRUE(device->set("mode", vyr_sane::Value::Text{"Color"}));
    auto three = device->set("three-pass", vyr_sane::Value::Bool{true});
    ASSERT_TRUE(three) << three.error();
    // Three pages are the three passes of one colour image, each arriving as a frame of its own.
    auto out = run({50, Sides::Front, false}, 3);
    ASSERT_GE(out.pages.size(), 3u);
    // The pages thread hands each to the pipeline, which refuses it; the scan goes on.
    Profile profile;
    Harness h(setup(), profile, data(), false);
    h.pages->send(st::PagesMessage{st::PagesMessage::Start{std::nullopt, false}});
    for (auto& f : out.pages) {
        EXPECT_FALSE(f.gray);
        // A single pass is not the gray format, so the scan code expects rows of width × 3. The
        // rows are shorter than that, repacking leaves them alone, and the frame keeps one byte a
        // pixel.
        EXPECT_EQ(f.data.size(), size_t(f.width) * f.height);
        h.pages->send(st::PagesMessage{st::PagesMessage::Page{std::move(f)}});
    }
    // End comes after all the pages, so by the time ScanEnded arrives each page has been dealt
    // with and its notice is among the collected events.
    h.pages->send(st::PagesMessage{st::PagesMessage::End{st::ScanEnd::done()}});
    auto ev = h.until<st::StationEvent::ScanEnded>();
    auto notes = all_of<st::StationEvent::Notice>(ev);
    // The frames were moved out, but the vector keeps its length, so it still gives the number of
    // pages sent.
    ASSERT_EQ(notes.size(), out.pages.size());
    EXPECT_EQ(notes[0].text, "Page 1 could not be saved: the scanner sent a page of the wrong size");
    EXPECT_EQ(how_many<st::StationEvent::PageSaved>(ev), 0u);
}

}  // namespace
