// The station's messages, the router and the pages thread driven message by message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>
#include "station_test_support.hpp"

#include "vyr_scan_core/pages/calibration_gains.hpp"
#include "vyr_scan_core/pages/pipeline.hpp"
#include "vyr_scan_core/records/batch_lock.hpp"
#include "vyr_scan_core/records/calibration.hpp"

namespace {

using namespace station_test;
using vyr_scan_core::batch::Batch;
using vyr_scan_core::batch::Side;
using vyr_scan_core::profile::ColorMode;
using vyr_scan_core::profile::Profile;
using vyr_scan_core::profile::Sides;
using E = st::StationEvent;
using P = st::PagesMessage;

// ---- messages

struct EndRow {
    // Doubles as the suffix of the generated test name, so it has to be unique in the list and
    // made of letters and digits only, as GoogleTest demands. The same holds for the name field of
    // the other row types.
    const char* name;
    st::ScanEnd end;
    // The expected text after C++ has resolved the escapes of the literal, so a doubled backslash
    // in the table is one backslash in the log.
    const char* log;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it when it prints the
// parameter; without it a failure would show the raw bytes of the row. It has to stay in the
// namespace of the row type.
void PrintTo(const EndRow& row, std::ostream* os) {
    *os << row.name;
}

class ScanEndLog : public ::testing::TestWithParam<EndRow> {};

TEST_P(ScanEndLog, IsTheVariantNameWithAnEscapedText) {
    EXPECT_EQ(GetParam().end.log_form(), GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(
    All, ScanEndLog,
    ::testing::Values(EndRow{"Done", st::ScanEnd::done(), "Done"},
                      EndRow{"Empty", st::ScanEnd::empty(), "Empty"},
                      EndRow{"Cancelled", st::ScanEnd::cancelled(), "Cancelled"},
                      EndRow{"Stopped", st::ScanEnd::stopped("The paper jammed after 2 pages."),
                             "Stopped(\"The paper jammed after 2 pages.\")"},
                      EndRow{"StoppedWithQuotesAndControls", st::ScanEnd::stopped("a \"b\" \\ c\nd\te\x01"),
                             "Stopped(\"a \\\"b\\\" \\\\ c\\nd\\te\\u{1}\")"},
                      EndRow{"StoppedKeepsUnicode", st::ScanEnd::stopped("busy — x"),
                             "Stopped(\"busy — x\")"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SettingsRow {
    const char* name;
    ColorMode color;
    bool gray;
};

void PrintTo(const SettingsRow& row, std::ostream* os) {
    *os << row.name;
}

class SettingsFromProfile : public ::testing::TestWithParam<SettingsRow> {};

// 600 dpi and Front are both different from the 300 and Both an untouched Profile gives, so a
// conversion that left out either field would fail here and not pass by luck.
TEST_P(SettingsFromProfile, ScansGrayOnlyForGrayAndBw) {
    Profile p;
    p.color = GetParam().color;
    p.dpi = 600;
    p.sides = Sides::Front;
    EXPECT_EQ(st::ScanSettings::from(p), (st::ScanSettings{600, Sides::Front, GetParam().gray}));
}

INSTANTIATE_TEST_SUITE_P(All, SettingsFromProfile,
                         ::testing::Values(SettingsRow{"Auto", ColorMode::Auto, false},
                                           SettingsRow{"Color", ColorMode::Color, false},
                                           SettingsRow{"Gray", ColorMode::Gray, true},
                                           SettingsRow{"Bw", ColorMode::Bw, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// No thread runs here: the test holds the receiving ends itself and looks with try_recv at what
// set_profile has queued. Index 0 of the result is a received message.
TEST(SetProfile, SendsTheSettingsFirstThenTheWholeProfile) {
    auto [ctx, crx] = st::channel<st::ScannerCommand>();
    auto [ptx, prx] = st::channel<st::PagesMessage>();
    auto [etx, erx] = st::channel<st::StationEvent>();
    st::Station station{ctx, ptx, std::move(erx)};
    Profile p;
    p.id = "bw";
    p.color = ColorMode::Bw;
    station.set_profile(p);
    auto c = crx.try_recv();
    ASSERT_EQ(c.index(), 0u);
    // 300 and Both come from the untouched Profile; the true is the gray flag, set because the
    // colour mode is Bw.
    EXPECT_EQ(std::get<0>(c), (st::ScannerCommand{st::ScannerCommand::Settings{{300, Sides::Both, true}}}));
    auto m = prx.try_recv();
    ASSERT_EQ(m.index(), 0u);
    // Points into m, so m has to stay alive and unmoved for as long as prof is used.
    auto* prof = std::get_if<P::Profile>(&std::get<0>(m).value);
    ASSERT_NE(prof, nullptr);
    EXPECT_EQ(prof->profile, p);
    // A receiver that is gone makes no difference to the other send.
    { auto gone = std::move(crx); }
    // The receiver was moved into a local that ended with its block, so the scanner command now
    // has nowhere to go. The call still has to go on to its second send.
    station.set_profile(p);
    EXPECT_EQ(prx.try_recv().index(), 0u);
}

struct SourceRow {
    const char* name;
    // In the order the scanner lists them, which matters when no ADF name is among them.
    std::vector<std::string> offered;
    Sides sides;
    const char* chosen;
};

void PrintTo(const SourceRow& row, std::ostream* os) {
    *os << row.name;
}

class SourceChoice : public ::testing::TestWithParam<SourceRow> {};

TEST_P(SourceChoice, PrefersTheAdfNames) {
    EXPECT_EQ(st::choose_source(GetParam().offered, GetParam().sides), GetParam().chosen);
}

// The rows fix the order of preference. Both sides ask for "ADF Duplex", then fall back to "ADF
// Front", even where "ADF Back" is listed earlier. With no ADF name in the list the first entry
// wins, so "Flatbed" is taken before "Automatic Document Feeder". An empty list gives the ADF name
// that suits the sides.
INSTANTIATE_TEST_SUITE_P(
    All, SourceChoice,
    ::testing::Values(
        SourceRow{"BothFromFujitsuList", {"ADF Front", "ADF Back", "ADF Duplex"}, Sides::Both, "ADF Duplex"},
        SourceRow{"FrontFromFujitsuList", {"ADF Front", "ADF Back", "ADF Duplex"}, Sides::Front, "ADF Front"},
        SourceRow{"BothWithoutList", {}, Sides::Both, "ADF Duplex"},
        SourceRow{"FrontWithoutList", {}, Sides::Front, "ADF Front"},
        SourceRow{"BothWithoutDuplex", {"ADF Back", "ADF Front"}, Sides::Both, "ADF Front"},
        SourceRow{"BothFromOtherNames", {"Flatbed", "Automatic Document Feeder"}, Sides::Both, "Flatbed"},
        SourceRow{"FrontFromOtherNames", {"Flatbed", "Automatic Document Feeder"}, Sides::Front, "Flatbed"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the router

TEST(Router, NumbersProgressByThePagesOfTheScanAndReportsOnlyChangedStatus) {
    auto [ptx, prx] = st::channel<st::PagesMessage>();
    auto [etx, erx] = st::channel<st::StationEvent>();
    // The router gets both sending ends and is called directly from the test, so what it passes on
    // can be read from the two channels afterwards without waiting.
    st::Router router(ptx, etx);
    using SE = st::ScannerEvent;
    st::ScannerStatus ready;
    ready.state.kind = st::ScannerState::Kind::Ready;
    router.report_status(ready);
    // The same status again must not reach the window: four reports are made in all and three
    // events are expected.
    router.report_status(ready);
    auto changed = ready;
    changed.state = st::ScannerState::driver_missing("x");
    router.report_status(changed);
    changed.state = st::ScannerState::driver_missing("y");  // only the text differs
    // Comparing only the kind of state would swallow this one, as both are driver_missing; the
    // text has to count as a change too.
    router.report_status(changed);

    // The page number in a progress event is one more than the pages seen since the last start.
    // Here it is 1 before the first page, 2 after it, and 1 again once the second start has reset
    // the count.
    router.forward(SE{SE::Start{"S1", true}});
    router.forward(SE{SE::Progress{100, 10, false}});
    router.forward(SE{SE::Page{st::Frame{}}});
    router.forward(SE{SE::Progress{std::nullopt, 20, true}});
    router.forward(SE{SE::End{st::ScanEnd::done()}});
    router.forward(SE{SE::Start{std::nullopt, false}});
    router.forward(SE{SE::Progress{std::nullopt, 1, false}});

    std::vector<E> events;
    // Stops at the first result that is not a message, which here means the channel has been
    // emptied.
    for (auto g = erx.try_recv(); g.index() == 0; g = erx.try_recv())
        events.push_back(std::move(std::get<0>(g)));
    // Three status events and three progress events. Start, page and end add nothing to this
    // channel.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(how_many<E::Status>(events), 3u);
    auto progress = all_of<E::Progress>(events);
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress[0].page, 1u);
    EXPECT_EQ(progress[0].total, 100u);
    EXPECT_EQ(progress[1].page, 2u);
    EXPECT_TRUE(progress[1].back);
    EXPECT_EQ(progress[2].page, 1u);

    std::vector<size_t> kinds;
    for (auto g = prx.try_recv(); g.index() == 0; g = prx.try_recv())
        kinds.push_back(std::get<0>(g).value.index());
    // Positions of the alternatives in the PagesMessage variant, in the order sent: start, page,
    // end, start. Progress and status are missing because they go to the window alone. Reordering
    // the variant changes these numbers.
    EXPECT_EQ(kinds, (std::vector<size_t>{2, 6, 7, 2}));
}

// ---- the pages thread, message by message

class PagesThread : public StationFixture {
  protected:
    // The base fixture goes first because the harness is built from its setup() and data(); the
    // dpi is set before the harness is given the profile.
    void SetUp() override {
        StationFixture::SetUp();
        profile.dpi = 100;
        h.emplace(setup(), profile, data(), false);
    }
    void TearDown() override {
        // The harness was handed the data folder, so it has to be gone before the base fixture
        // takes down what it set up.
        h.reset();
        StationFixture::TearDown();
    }
    void send(P m) { h->pages->send(std::move(m)); }
    // The default serial is the one the calibration tests later look up in the store, so a plain
    // start() is also how a test makes the scanner known to the pages thread.
    void start(std::optional<std::string> serial = "SIM0001", bool continues = false) {
        send(P{P::Start{std::move(serial), continues}});
    }
    void page(const fs::path& image, Side side) { send(P{P::Page{frame_of(image, side)}}); }
    void end(st::ScanEnd e = st::ScanEnd::done()) { send(P{P::End{std::move(e)}}); }
    // Gives the events up to and including the awaited one. Some tests rely on that and look at
    // the last element, or at the one before it.
    std::vector<E> until_end() { return h->until<E::ScanEnded>(); }
    std::vector<E> until_calibrated() { return h->until<E::Calibrated>(); }

    Profile profile;
    // Optional so that it can be built after the base set-up, destroyed before its tear-down, and
    // replaced in the middle of a test by one with another upright function.
    std::optional<Harness> h;
};

TEST_F(PagesThread, AScanMakesANewBatchWithPagesFromOneAndLeavesItsStateFileAlone) {
    start();
    page(sheets.text(), Side::Front);
    page(sheets.blank(), Side::Back);
    end();
    auto ev = until_end();
    auto started = all_of<E::BatchStarted>(ev);
    ASSERT_EQ(started.size(), 1u);
    auto saved = all_of<E::PageSaved>(ev);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].page.id, 1u);
    EXPECT_EQ(saved[1].page.id, 2u);
    EXPECT_EQ(saved[1].page.side, Side::Back);
    // Every saved page has to have its three files on disk by the time the scan's end is told,
    // each found through the folder named in the event.
    for (auto& s : saved) {
        EXPECT_EQ(s.folder, started[0].folder);
        EXPECT_TRUE(fs::exists(s.page.raw(s.folder)));
        EXPECT_TRUE(fs::exists(s.page.clean(s.folder)));
        EXPECT_TRUE(fs::exists(s.page.view(s.folder)));
    }
    auto ended = all_of<E::ScanEnded>(ev);
    EXPECT_EQ(ended[0].folder, started[0].folder);
    EXPECT_EQ(ended[0].end, st::ScanEnd::done());
    auto stored = Batch::load(started[0].folder);
    ASSERT_TRUE(stored);
    // Two pages are on disk by now, yet the stored batch lists none: the pages thread writes the
    // page files and reports the records, but does not enter them in the batch's state.
    EXPECT_TRUE(stored->pages.empty());
    EXPECT_EQ(stored->profile, "documents");

    // A scan that continues adds to it; one that does not makes a new batch.
    start("SIM0001", true);
    page(sheets.text(), Side::Front);
    end();
    ev = until_end();
    auto cont = all_of<E::BatchContinued>(ev);
    ASSERT_EQ(cont.size(), 1u);
    EXPECT_EQ(cont[0].folder, started[0].folder);
    // The numbering goes on over the end of the first scan: that one used ids 1 and 2, so this
    // page is 3. The new batch further down starts at 1 again.
    EXPECT_EQ(all_of<E::PageSaved>(ev).at(0).page.id, 3u);

    start("SIM0001", false);
    page(sheets.text(), Side::Front);
    end();
    ev = until_end();
    auto again = all_of<E::BatchStarted>(ev);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].folder, started[0].folder);
    EXPECT_EQ(all_of<E::PageSaved>(ev).at(0).page.id, 1u);
}

TEST_F(PagesThread, ATargetNamesTheBatchAndItsFirstPageId) {
    auto named = Batch::create(data(), "documents");
    ASSERT_TRUE(named);
    auto other = Batch::create(data(), "documents");
    ASSERT_TRUE(other);
    send(P{P::Target{other->dir, 3}});
    send(P{P::Target{named->dir, 7}});  // replaces the first
    start();
    page(sheets.text(), Side::Front);
    end();
    auto ev = until_end();
    // A batch named by a target is neither announced as started nor as continued; the window shows
    // up to date pages only through the PageSaved events, which carry the folder.
    EXPECT_EQ(how_many<E::BatchStarted>(ev) + how_many<E::BatchContinued>(ev), 0u);
    auto saved = all_of<E::PageSaved>(ev);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].folder, named->dir);
    EXPECT_EQ(saved[0].page.id, 7u);

    // A target without a folder withdraws one given before.
    send(P{P::Target{other->dir, 3}});
    // Without this message the scan would go into the other batch from page 3. With it a batch of
    // its own is started, and that happens even though no page follows.
    send(P{P::Target{std::nullopt, 0}});
    start();
    end();
    ev = until_end();
    EXPECT_EQ(how_many<E::BatchStarted>(ev), 1u);
}

// A batch another run holds (a re-clean of it) is never scanned into, named by the window or
// carried on by the scanner's button: the pages start a batch of their own, and nothing of the
// held one changes.
TEST_F(PagesThread, ABatchAnotherRunHoldsIsNotScannedInto) {
    auto held = Batch::create(data(), "documents");
    ASSERT_TRUE(held);
    send(P{P::Target{held->dir, 1}});
    start();
    page(sheets.text(), Side::Front);
    end();
    // This first scan makes the held batch the one the button would carry on. The events are a
    // temporary that ends with this statement, and with them ends the scanning mark on the folder;
    // kept in a variable, they would still hold it when mark_scanning is called below.
    ASSERT_EQ(all_of<E::PageSaved>(until_end()).size(), 1u);  // its end taken in: the scan lets go

    // Plays the part of the other run. It has to live to the end of the test, since both rounds
    // expect the batch to be held.
    auto mark = vyr_scan_core::batch::mark_scanning(held->dir);
    ASSERT_TRUE(mark) << mark.error().text();
    // Compares names only, kept in a set because a directory is listed in no particular order. A
    // page written into the held folder would show up as an extra name.
    auto names = [&] {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(held->dir)) out.insert(e.path().filename());
        return out;
    };
    const auto before = names();
    // The order matters. The button goes first, while the held batch is still the last one scanned
    // into; after that round the last one is the new batch, so the second round has to name the
    // held one by a target.
    for (const bool by_button : {true, false}) {
        SCOPED_TRACE(by_button);
        if (!by_button) send(P{P::Target{held->dir, 2}});
        start("SIM0001", by_button);
        page(sheets.text(), Side::Front);
        end();
        auto ev = until_end();
        EXPECT_EQ(how_many<E::BatchContinued>(ev), 0u);
        auto started = all_of<E::BatchStarted>(ev);
        ASSERT_EQ(started.size(), 1u);
        EXPECT_NE(started[0].folder, held->dir);
        auto notes = all_of<E::Notice>(ev);
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(
            notes[0].text,
            fmt::format("Scan {} is being cleaned up again, so these pages start a new scan.", held->id));
        auto saved = all_of<E::PageSaved>(ev);
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0].folder, started[0].folder);
        // The target of the second round asked for id 2. That number belonged to the held batch
        // and is dropped with it, so the new one begins at 1 in both rounds.
        EXPECT_EQ(saved[0].page.id, 1u);
        EXPECT_EQ(names(), before);
        // The button carries on the new batch from now on; the next round asks for the held one.
    }
}

TEST_F(PagesThread, APageThatCannotBeStoredIsANoticeAndUsesUpItsId) {
    start();
    page(sheets.text(), Side::Front);
    st::Frame wrong = frame_of(sheets.text(), Side::Back);
    // The frame still claims the colour format and its old dimensions, but carries a third of the
    // bytes they call for, so the size check refuses it.
    wrong.data.resize(wrong.data.size() / 3);  // one byte a pixel, taken as colour
    send(P{P::Page{std::move(wrong)}});
    page(sheets.text(), Side::Front);
    end();
    auto ev = until_end();
    auto notes = all_of<E::Notice>(ev);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].text, fmt::format("Page 2 could not be saved: {}", vyr_scan_core::batch::kWrongSize));
    auto saved = all_of<E::PageSaved>(ev);
    ASSERT_EQ(saved.size(), 2u);
    // The refused page was number 2 and keeps that number, so the next one is 3 and the notice
    // about page 2 cannot be confused with a stored page.
    EXPECT_EQ(saved[1].page.id, 3u);
}

// The pages thread cleans a side while it guesses and writes the one before; what it stores and
// tells must be what the stages give one after the other.
TEST_F(PagesThread, OverlappedSidesGiveTheEventsRecordsAndFilesOfOneAfterTheOther) {
    // A guess that depends on the page alone, as the real one does; a quarter of the pages give none.
    const vyr_scan_core::batch::UprightFn upright =
        [](const vyr_paper::Image& im) -> std::optional<uint32_t> {
        // Sums every 131st byte and takes the remainder by 4: a sum of 10 gives 2, a sum of 11
        // gives no guess. The same pixels give the same answer on every call, which the comparison
        // of the two runs depends on.
        uint32_t sum = 0;
        for (size_t i = 0; i < im.data.size(); i += 131) sum += im.data[i];
        if (sum % 4 == 3) return std::nullopt;
        return sum % 4;
    };
    h.reset();
    h.emplace(setup(), profile, data(), false, upright);
    std::vector<st::Frame> frames;
    // Nine frames: odd k are backs, k of 2, 5 and 8 are blank, and k of 4 is cut to half its
    // bytes. So page 5 should come out as a notice and the other eight as records.
    for (uint32_t k = 0; k < 9; ++k) {
        const Side side = k % 2 ? Side::Back : Side::Front;
        frames.push_back(frame_of(k % 3 == 2 ? sheets.blank(k + 10) : sheets.text(k + 10), side));
        if (k == 4) frames.back().data.resize(frames.back().data.size() / 2);  // refused before the clean-up
    }
    auto ours = Batch::create(data(), "documents");
    auto plain = Batch::create(data(), "documents");
    ASSERT_TRUE(ours && plain);

    send(P{P::Target{ours->dir, 1}});
    start();
    // Each frame is copied into its message, because process() needs the same frames again below.
    for (const auto& f : frames) send(P{P::Page{f}});
    end();
    auto ev = until_end();

    // The same frames through process(), one after another, into the other folder.
    using Told = std::pair<std::optional<vyr_scan_core::batch::PageRec>, std::string>;  // record or notice
    std::vector<Told> want;
    for (uint32_t k = 0; k < frames.size(); ++k) {
        // Ids count from k + 1 to match the target's first id of 1. A failed page uses up its
        // number here as well, so both sides stay in step.
        auto page = vyr_scan_core::batch::process(plain->dir, k + 1, frames[k], profile, upright, nullptr);
        want.push_back(
            page ? Told{*page, ""}
                 : Told{std::nullopt, fmt::format("Page {} could not be saved: {}", k + 1, page.error())});
    }
    std::vector<Told> got;
    // Keeps records and notices in one list in the order they were told, so a notice that overtook
    // a neighbouring page would fail the comparison. Other events are passed over.
    for (const auto& e : ev) {
        if (const auto* s = std::get_if<E::PageSaved>(&e.value)) {
            EXPECT_EQ(s->folder, ours->dir);
            got.push_back(Told{s->page, ""});
        } else if (const auto* n = std::get_if<E::Notice>(&e.value)) {
            got.push_back(Told{std::nullopt, n->text});
        }
    }
    ASSERT_EQ(got.size(), want.size());
    // Guards against an empty success: if the function never turned a page, equal results would
    // say nothing about whether the thread uses it.
    size_t turned = 0;
    for (size_t k = 0; k < got.size(); ++k) {
        SCOPED_TRACE(k);
        // Written as a plain truth check with the notice texts added, so a failure shows those;
        // for a stored page the text is empty.
        EXPECT_TRUE(got[k] == want[k]) << got[k].second << " / " << want[k].second;
        if (want[k].first && want[k].first->turns != 0) ++turned;
    }
    EXPECT_GT(turned, 0u);  // the guess reached some pages
    EXPECT_TRUE(std::holds_alternative<E::ScanEnded>(ev.back().value));
    // Marked as being scanned until the end event, which follows every page, is done with.
    EXPECT_EQ(vyr_scan_core::batch::scan_state(ours->dir), vyr_scan_core::batch::ScanState::scanning);
    // The mark lasts as long as the events do. Destroying them is what turns the state from
    // scanning to none, so whoever takes in the end of a scan decides when the batch is free.
    ev.clear();
    EXPECT_EQ(vyr_scan_core::batch::scan_state(ours->dir), vyr_scan_core::batch::ScanState::none);

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(plain->dir)) names.push_back(entry.path().filename());
    // Directory iteration has no set order, so both lists are sorted before they are compared.
    // Equal lists also mean that the overlapped run left no extra file behind.
    std::sort(names.begin(), names.end());
    std::vector<std::string> ours_names;
    for (const auto& entry : fs::directory_iterator(ours->dir)) ours_names.push_back(entry.path().filename());
    std::sort(ours_names.begin(), ours_names.end());
    EXPECT_EQ(ours_names, names);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        if (name == "state.json") continue;  // each batch's own, with its own id
        // EXPECT_EQ would print whole image files on a failure; this only names the file, through
        // the trace above.
        EXPECT_TRUE(vyr_testing::read_text(ours->dir / name) == vyr_testing::read_text(plain->dir / name));
    }
}

TEST_F(PagesThread, ABatchThatCannotBeMadeDropsTheScansPages) {
    // An ordinary file sits where the batches folder belongs, so the folder for the new batch
    // cannot be created.
    vyr_testing::write_text(data() / "batches", "a file where the folder should be");
    start();
    page(sheets.text(), Side::Front);
    end();
    auto ev = until_end();
    auto notes = all_of<E::Notice>(ev);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_THAT(notes[0].text, ::testing::StartsWith("Could not make a folder for the scan: "));
    // The page is dropped without a notice of its own: the single notice checked above covers the
    // whole scan. The end still comes, but with no folder in it.
    EXPECT_EQ(how_many<E::PageSaved>(ev), 0u);
    EXPECT_EQ(all_of<E::ScanEnded>(ev).at(0).folder, std::nullopt);
}

// The white-sheet watch of a new batch.
struct WatchRow {
    const char* name;
    // Sides alternate beginning with the front, so the second entry is the back of the first sheet
    // and a third entry is the front of another.
    std::vector<std::string> sides;  // "white", "text", "tinted", in page order
    bool offered;
};

void PrintTo(const WatchRow& row, std::ostream* os) {
    *os << row.name;
}

// PagesThread is already a GoogleTest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class WhiteSheetWatch : public PagesThread, public ::testing::WithParamInterface<WatchRow> {};

TEST_P(WhiteSheetWatch, OffersOnlyOnePlainWhiteSheet) {
    start();
    bool back = false;
    for (const auto& s : GetParam().sides) {
        page(s == "white"    ? sheets.white(back ? 4 : 3)
             : s == "tinted" ? sheets.tinted()
                             : sheets.text(),
             back ? Side::Back : Side::Front);
        back = !back;
    }
    end();
    auto ev = until_end();
    auto offers = all_of<E::WhiteSheet>(ev);
    // The pages are stored whether or not the sheet is offered for calibration; the offer takes
    // nothing out of the batch.
    EXPECT_EQ(how_many<E::PageSaved>(ev), GetParam().sides.size());
    ASSERT_EQ(offers.size(), GetParam().offered ? 1u : 0u);
    if (GetParam().offered) {
        EXPECT_EQ(offers[0].folder, all_of<E::BatchStarted>(ev).at(0).folder);
        // A made time of 0 marks a calibration that is offered but not kept yet. The time is
        // filled in when the window answers with UseSheet.
        EXPECT_EQ(offers[0].calibration.made, 0);
        EXPECT_TRUE(offers[0].calibration.front);
        EXPECT_EQ(offers[0].calibration.back.has_value(), GetParam().sides.size() == 2);
        // The offer comes before the end of the scan.
        EXPECT_TRUE(std::holds_alternative<E::ScanEnded>(ev.back().value));
        EXPECT_TRUE(std::holds_alternative<E::WhiteSheet>(ev[ev.size() - 2].value));
    }
}

INSTANTIATE_TEST_SUITE_P(All, WhiteSheetWatch,
                         ::testing::Values(WatchRow{"DuplexWhiteSheet", {"white", "white"}, true},
                                           WatchRow{"FrontOnly", {"white"}, true},
                                           WatchRow{"AThirdPage", {"white", "white", "white"}, false},
                                           WatchRow{"TextOnTheBack", {"white", "text"}, false},
                                           WatchRow{"TintedSheet", {"tinted", "white"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PagesThread, NoOfferWhenTheStoredCalibrationIsTheSameOrTheBatchWasNotNew) {
    // The calibration the scanner already has, measured from the same sheet.
    auto front = vyr_scan_core::calibration::measure(frame_of(sheets.white(3), Side::Front));
    ASSERT_TRUE(front);
    // Stored with a made time of 1 while an offer carries 0, so sameness has to be judged by the
    // gains and not by the time.
    ASSERT_TRUE(vyr_scan_core::calibration::store(data(), "SIM0001", {1, *front, std::nullopt}));
    start();
    page(sheets.white(3), Side::Front);
    end();
    EXPECT_EQ(how_many<E::WhiteSheet>(until_end()), 0u);

    // A scan without pages is enough to open a batch, which gives the next scan something to
    // continue. Its page is white and the scanner has no calibration, so being continued is the
    // only reason left for no offer.
    start("OTHER", false);  // another scanner, without a calibration
    end();
    until_end();
    start("OTHER", true);  // continued: not watched
    page(sheets.white(3), Side::Front);
    end();
    EXPECT_EQ(how_many<E::WhiteSheet>(until_end()), 0u);
}

TEST_F(PagesThread, UseSheetKeepsTheCalibrationUnderTheSerialAndLaterPagesUseIt) {
    // Sent before any scan has started, so the pages thread has no serial to keep the gains under
    // and has to answer with an error.
    send(P{
        P::UseSheet{{0, vyr_scan_core::calibration::SideGains{100, {{1.1f, 1.1f, 1.1f}}, 0}, std::nullopt}}});
    auto ev = until_calibrated();
    EXPECT_EQ(all_of<E::Calibrated>(ev).at(0).result.error(),
              "The scanner did not give its serial number, so the calibration could not be kept.");

    // An empty scan, run only to tell the thread the scanner's serial.
    start();
    end();
    until_end();
    auto offered = vyr_scan_core::calibration::measure(frame_of(sheets.white(3), Side::Front));
    ASSERT_TRUE(offered);
    const auto before = vyr_scan_core::batch::now_seconds();
    send(P{P::UseSheet{{0, *offered, std::nullopt}}});
    ev = until_calibrated();
    auto result = all_of<E::Calibrated>(ev).at(0).result;
    ASSERT_TRUE(result) << result.error();
    // The sheet was sent with a made time of 0, so a value no earlier than the time noted above
    // shows that it was stamped while being kept.
    EXPECT_GE(result->made, before);
    auto stored = vyr_scan_core::calibration::load(data());
    // Has to come before the lookup with [], which would add an empty entry for a missing serial.
    ASSERT_EQ(stored.count("SIM0001"), 1u);
    EXPECT_EQ(stored["SIM0001"], *result);

    // The next front page is stored after the gains: its raw file differs from the frame.
    start();
    page(sheets.text(), Side::Front);
    end();
    auto saved = all_of<E::PageSaved>(until_end()).at(0);
    auto raw = vyr_scan_core::image_io::read_file(saved.page.raw(saved.folder));
    ASSERT_TRUE(raw);
    EXPECT_NE(raw->data, frame_of(sheets.text(), Side::Front).data);

    // Forgotten: pages go through unchanged.
    send(P{P::ForgetCalibration{}});
    start();
    page(sheets.text(), Side::Front);
    end();
    saved = all_of<E::PageSaved>(until_end()).at(0);
    raw = vyr_scan_core::image_io::read_file(saved.page.raw(saved.folder));
    ASSERT_TRUE(raw);
    // Exact equality also shows that the raw file keeps the pixels without loss; otherwise the
    // inequality checked earlier would prove nothing about the gains.
    EXPECT_EQ(raw->data, frame_of(sheets.text(), Side::Front).data);
}

// ---- calibration mode and its 16 seconds

class CalibrationMode : public PagesThread {
  protected:
    // The command expected whenever calibration is over, by success, failure or expiry: the scan
    // settings of the current profile.
    st::ScannerCommand restore() const {
        return st::ScannerCommand{st::ScannerCommand::Settings{st::ScanSettings::from(profile)}};
    }
};

TEST_F(CalibrationMode, AWhiteSheetScannedWithinSixteenSecondsIsStoredAndTheSettingsComeBack) {
    start();  // an earlier batch, which the calibration closes
    end();
    until_end();
    send(P{P::Calibrate{}});
    // Ten seconds lie within the limit of sixteen whether the thread takes the request in before
    // or after the clock moves, so nothing has to be awaited first.
    h->clock->advance(10s);
    start("SIM0001", false);
    page(sheets.white(3), Side::Front);
    page(sheets.white(4), Side::Back);
    end();
    auto ev = until_calibrated();
    // A scan taken up by the calibration is kept out of the batches altogether: it is answered by
    // the Calibrated event in place of ScanEnded.
    EXPECT_EQ(how_many<E::BatchStarted>(ev) + how_many<E::ScanEnded>(ev) + how_many<E::PageSaved>(ev), 0u);
    auto result = all_of<E::Calibrated>(ev).at(0).result;
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->front);
    EXPECT_TRUE(result->back);
    EXPECT_EQ(vyr_scan_core::calibration::load(data()).at("SIM0001"), *result);
    // Compares the whole list, so the settings have to be sent back exactly once.
    EXPECT_EQ(h->sent_commands(), std::vector<st::ScannerCommand>{restore()});

    // The open batch was closed: even a continuing scan makes a new one.
    start("SIM0001", true);
    end();
    EXPECT_EQ(how_many<E::BatchStarted>(until_end()), 1u);
}

struct CalRow {
    const char* name;
    std::vector<std::string> pages;  // "white" or "text", front then back
    st::ScanEnd end;
    std::string result;
};

void PrintTo(const CalRow& row, std::ostream* os) {
    *os << row.name;
}

class CalibrationModeFailure : public CalibrationMode, public ::testing::WithParamInterface<CalRow> {};

// The end of the scan is judged before the sheet: the Cancelled and Stopped rows hold a white page
// that could be measured, and still nothing may be stored. The settings have to come back after a
// failure just as after a success.
TEST_P(CalibrationModeFailure, KeepsNothingAndSaysWhy) {
    send(P{P::Calibrate{}});
    start();
    bool back = false;
    for (const auto& p : GetParam().pages) {
        page(p == "white" ? sheets.white() : sheets.text(), back ? Side::Back : Side::Front);
        back = !back;
    }
    end(GetParam().end);
    auto result = all_of<E::Calibrated>(until_calibrated()).at(0).result;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), GetParam().result);
    EXPECT_TRUE(vyr_scan_core::calibration::load(data()).empty());
    EXPECT_EQ(h->sent_commands(), std::vector<st::ScannerCommand>{restore()});
}

// For a stopped scan the scanner's own text is handed on unchanged; the other rows have wording of
// their own. In the last row one marked side is enough to refuse the sheet, although the back is
// white.
INSTANTIATE_TEST_SUITE_P(
    All, CalibrationModeFailure,
    ::testing::Values(CalRow{"EmptyFeeder",
                             {},
                             st::ScanEnd::empty(),
                             "No paper in the feeder. Load one plain white sheet and try again."},
                      CalRow{"Cancelled", {"white"}, st::ScanEnd::cancelled(), "Calibration stopped."},
                      CalRow{"Stopped",
                             {"white"},
                             st::ScanEnd::stopped("The paper jammed after 1 page."),
                             "The paper jammed after 1 page."},
                      CalRow{"FrontMarked",
                             {"text", "white"},
                             st::ScanEnd::done(),
                             "That sheet has marks or print on it. Use a clean, plain white sheet with "
                             "nothing on either side."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CalibrationMode, ARequestNoScanTakesUpEndsAfterSixteenSecondsAndTheSettingsComeBack) {
    send(P{P::Calibrate{}});
    // No scan is started, so only the passing of time can end the request.
    auto result = all_of<E::Calibrated>(h->pump_until<E::Calibrated>()).at(0).result;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), st::kCalibrationExpired);
    EXPECT_EQ(h->sent_commands(), std::vector<st::ScannerCommand>{restore()});

    // The next scan is an ordinary one.
    start();
    page(sheets.white(), Side::Front);
    end();
    auto ev = until_end();
    EXPECT_EQ(how_many<E::BatchStarted>(ev), 1u);
    EXPECT_EQ(how_many<E::PageSaved>(ev), 1u);
}

TEST_F(CalibrationMode, ARequestDuringARunningScanWaitsForTheNextScanAndItsEndIsAnOrdinaryEnd) {
    start();
    // The scan is already running, so its page and its end stay ordinary ones and the request
    // remains open for the next start.
    send(P{P::Calibrate{}});
    page(sheets.text(), Side::Front);
    end();
    auto ev = until_end();
    EXPECT_EQ(how_many<E::PageSaved>(ev), 1u);
    EXPECT_EQ(how_many<E::Calibrated>(ev), 0u);

    start();
    page(sheets.white(3), Side::Front);
    end();
    // The second scan is the one taken up, so the wait is for Calibrated; a wait for ScanEnded
    // would have nothing to find.
    ev = until_calibrated();
    EXPECT_TRUE(all_of<E::Calibrated>(ev).at(0).result);
    EXPECT_EQ(how_many<E::PageSaved>(ev), 0u);
}

TEST_F(CalibrationMode, AnExpiryDuringARunningScanSendsTheSettingsOnlyAfterItsEnd) {
    start();
    send(P{P::Calibrate{}});
    auto ev = h->pump_until<E::Calibrated>();
    EXPECT_EQ(all_of<E::Calibrated>(ev).at(0).result.error(), st::kCalibrationExpired);
    // The scan run would drop settings that arrive now.
    EXPECT_TRUE(h->sent_commands().empty());
    end();
    until_end();
    // The expiry was told at once, but the command is held back until the running scan has ended,
    // and is then sent once.
    EXPECT_EQ(h->sent_commands(), std::vector<st::ScannerCommand>{restore()});
}

TEST_F(CalibrationMode, AStartSixteenSecondsAfterTheRequestIsAnOrdinaryScan) {
    send(P{P::Calibrate{}});
    // Answered in order: once this comes, the request is registered.
    send(P{P::UseSheet{{}}});
    // Also takes the answer to UseSheet out of the way, so the first Calibrated event looked at
    // below is the expiry. Were the clock moved before the request is registered, the sixteen
    // seconds would count from the later time and the scan would be taken as a calibration.
    until_calibrated();
    h->clock->advance(20s);
    start();
    page(sheets.text(), Side::Front);
    end();
    auto ev = until_end();
    // Twenty seconds are past the limit, so the expiry is told no later than this scan's end, and
    // the scan itself makes a batch and a page as usual.
    EXPECT_EQ(all_of<E::Calibrated>(ev).at(0).result.error(), st::kCalibrationExpired);
    EXPECT_EQ(how_many<E::BatchStarted>(ev), 1u);
    EXPECT_EQ(how_many<E::PageSaved>(ev), 1u);
    auto sent = h->sent_commands();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), restore());
}

}  // namespace
