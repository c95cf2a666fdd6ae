// The binding against the simulated scanner and a backend that lacks an entry point.
#include <cmath>
#include <cstdlib>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace vyr_sane;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using vyr_sane_test::SimFixture;
using vyr_sane_test::TempDir;

// ---- status, numbers, texts

struct StatusRow {
    // The number as a backend returns it, followed by the log form and the text for the user that
    // it must give.
    int32_t code;
    const char* debug;
    const char* text;
};

// gtest finds this by argument type and prints the short name in place of the struct's raw bytes.
void PrintTo(const StatusRow& row, std::ostream* os) {
    *os << row.debug;
}

class StatusCodes : public ::testing::TestWithParam<StatusRow> {};

TEST_P(StatusCodes, MapToTextAndLogForm) {
    const auto& row = GetParam();
    auto r = Status::from_code(row.code);
    // Holds for each row because none has code 0, the only one that counts as success.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), row.debug);
    EXPECT_EQ(r.error().text(), row.text);
    EXPECT_EQ(r.error().code(), row.code);
}

// The rows cover both ends of the name tables, 1 and 11, and a code beyond each side, 12 and -1,
// which must not be used as an index.
INSTANTIATE_TEST_SUITE_P(
    All, StatusCodes,
    ::testing::Values(
        StatusRow{1, "Unsupported", "the scanner does not support that"},
        StatusRow{2, "Cancelled", "the scan was cancelled"},
        StatusRow{3, "Busy", "the scanner is busy (another app may be using it)"},
        StatusRow{4, "Invalid", "the scanner refused a setting"}, StatusRow{5, "Eof", "end of page"},
        StatusRow{6, "Jammed", "paper jammed"}, StatusRow{7, "NoDocs", "no paper in the feeder"},
        StatusRow{8, "CoverOpen", "the scanner cover is open"},
        StatusRow{9, "Io", "lost contact with the scanner"}, StatusRow{10, "NoMem", "out of memory"},
        StatusRow{11, "AccessDenied", "access to the scanner was denied"},
        StatusRow{12, "Other(12)", "scanner error 12"}, StatusRow{-1, "Other(-1)", "scanner error -1"}),
    [](const auto& info) {
        // gtest allows only letters, digits and underscores in these names. "Other(-1)" shrinks to
        // "Other1", and the added "Negative" keeps the lost sign visible.
        std::string n = info.param.debug;
        std::erase_if(n, [](char c) { return !std::isalnum(uint8_t(c)); });
        return n + (info.param.code < 0 ? "Negative" : "");
    });

TEST(Status, ZeroIsSuccessAndNamedValuesMatchCodes) {
    EXPECT_TRUE(Status::from_code(0));
    EXPECT_EQ(Status::from_code(6).error(), Status::Jammed);
    // The named constant must carry the same kind as the status built from its number.
    EXPECT_EQ(Status::Jammed.kind(), Status::Kind::Jammed);
    EXPECT_EQ(Status::from_code(12).error().kind(), Status::Kind::Other);
}

TEST(Fixed, WordsRoundHalfAwayFromZeroAndSaturate) {
    struct Row {
        double value;
        std::optional<int32_t> word;
    };
    // 0.5 / 65536 is half of the smallest step: scaled up it is exactly 0.5 and rounds away from
    // zero to 1, or to -1 when negative. 1e12 and infinity end at the limits of the word, and only
    // NaN has no result.
    const Row rows[] = {
        {215.872, 14147387},
        {216.0, 14155776},
        {-1.0, -65536},
        {0.5 / 65536, 1},
        {-0.5 / 65536, -1},
        {1e12, std::numeric_limits<int32_t>::max()},
        {-1e12, std::numeric_limits<int32_t>::min()},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<int32_t>::max()},
        {std::nan(""), std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(to_fixed(r.value), r.word);
    }
    // The way back is exact for these words, so the values are compared without a tolerance.
    EXPECT_EQ(from_fixed(14155776), 216.0);
    EXPECT_EQ(from_fixed(-65536), -1.0);
}

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
    struct Row {
        const char* name;
        std::string in;
        std::string out;
    };
    // The UTF-8 form of U+FFFD, the replacement character.
    const std::string R = "\xEF\xBF\xBD";
    // A sequence that is cut short counts as one error, so E2 80 gives one mark. Bytes that cannot
    // begin or continue a valid sequence are marked one by one, so the surrogate ED A0 80 gives
    // three. Some literals are split because a hex escape takes in each hex digit that follows:
    // "\x80b" would be read as one number.
    const Row rows[] = {
        {"ascii", "fi-8170", "fi-8170"},
        {"empty", "", ""},
        {"valid multi-byte",
         "Fa\xC3\xA7"
         "ade \xE2\x80\x94 \xF0\x9F\x93\x84",
         "Fa\xC3\xA7"
         "ade \xE2\x80\x94 \xF0\x9F\x93\x84"},
        {"lone continuation",
         "a\x80"
         "b",
         "a" + R + "b"},
        {"latin-1 byte", "caf\xE9", "caf" + R},
        {"cut short at the end", "x\xE2\x80", "x" + R},
        {"overlong", "\xC0\xAF", R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"truncated then ascii",
         "\xE2\x80"
         "A",
         R + "A"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(lossy_utf8(r.in), r.out);
    }
}

// ---- loading

TEST(Load, MissingLibraryGivesTheLoadersMessage) {
    auto s = Sane::load("/nonexistent/libsane-none.so", std::nullopt);
    ASSERT_FALSE(s);
    // library() being set tells a failure of the loader from a status that the backend reported.
    ASSERT_TRUE(s.error().library());
    EXPECT_THAT(s.error().text(), HasSubstr("/nonexistent/libsane-none.so"));
}

TEST(Load, LibraryWithoutSaneCancelIsRefused) {
    auto s = Sane::load(VYR_SANE_PARTIAL, std::nullopt);
    ASSERT_FALSE(s);
    ASSERT_TRUE(s.error().library());
    // sane_cancel is the last entry point looked up, so the load has found the others before it
    // fails here.
    EXPECT_THAT(s.error().text(), HasSubstr("sane_cancel"));
}

TEST(Load, PathsWithNulBytesAreRefusedBeforeAnythingIsTouched) {
    ::setenv("SANE_CONFIG_DIR", "/marker", 1);
    // The length is given because a string made from a plain literal would end at the NUL. The
    // same holds for the seven characters of the folder path below.
    std::string lib = vyr_sane_sim::library().string() + std::string("\0x", 2);
    auto a = Sane::load(lib, std::nullopt);
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().library());
    auto b = Sane::load(vyr_sane_sim::library(), std::filesystem::path(std::string("/tmp\0/x", 7)));
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().library());
    // The marker survives both calls, which shows that neither refused path got as far as setenv.
    EXPECT_STREQ(std::getenv("SANE_CONFIG_DIR"), "/marker");
}

TEST(Load, WithoutConfigFolderTheEnvironmentIsLeftAlone) {
    TempDir dir;
    vyr_sane_test::write_file(dir.path() / "sim.conf", "device fi-7160:FROMENV\n");
    ::setenv("SANE_CONFIG_DIR", dir.path().c_str(), 1);
    // With no folder given, load does not touch SANE_CONFIG_DIR, so the backend reads sim.conf
    // from the folder set here.
    auto s = Sane::load(vyr_sane_sim::library(), std::nullopt);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(std::getenv("SANE_CONFIG_DIR"), dir.path().string());
    auto list = s->devices();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    // The name stands only in that sim.conf, so it proves which folder was read.
    EXPECT_EQ((*list)[0].name, "fi-7160:FROMENV");
}

class SimBinding : public SimFixture {};

TEST_F(SimBinding, ConfigFolderIsSetWhenSaneInitRuns) {
    load("devices none\ndevice ScanSnap iX1600:AAA\ndevice fi-8170:BBB\n");
    EXPECT_EQ(std::getenv("SANE_CONFIG_DIR"), dir.path().string());
    auto list = sane->devices();
    ASSERT_TRUE(list);
    // Exactly the two named devices, in the order of their lines. Whole structs are compared, so
    // vendor, model and type are checked too.
    EXPECT_THAT(*list, ElementsAre(DeviceInfo{"ScanSnap iX1600:AAA", "FUJITSU", "ScanSnap iX1600",
                                              "sheetfed scanner"},
                                   DeviceInfo{"fi-8170:BBB", "FUJITSU", "fi-8170", "sheetfed scanner"}));
}

TEST_F(SimBinding, FailingInitGivesItsStatusAndNoExit) {
    vyr_sane_test::write_file(dir.path() / "sim.conf", "fail init Io\n");
    auto s = Sane::load(vyr_sane_sim::library(), dir.path());
    ASSERT_FALSE(s);
    // status() has a value only if the backend itself reported the failure, so this also shows
    // that the library was opened and its entry points were found.
    EXPECT_EQ(s.error().status(), Status::Io);
    EXPECT_EQ(s.error().text(), "lost contact with the scanner");
    auto c = vyr_sane_sim::Control::attach();
    ASSERT_TRUE(c);
    // No "exit" follows: the library was not marked as initialised, so its destructor skips that
    // call.
    EXPECT_THAT(c->journal(), ElementsAre("init"));
}

TEST_F(SimBinding, DroppingTheSaneCallsExitAfterItsDevicesClose) {
    load();
    open();
    sane.reset();  // the open device still holds the library
    EXPECT_THAT(control->journal("exit"), IsEmpty());
    // The device held the last reference. Its handle is closed first, and only then does the
    // library go and call exit.
    device.reset();
    EXPECT_THAT(control->journal(), ::testing::Contains("close"));
    EXPECT_EQ(control->journal().back(), "exit");
}

TEST_F(SimBinding, DeviceListFailuresAndNullList) {
    // The backend reports success but hands over a null array, which must read as no devices and
    // not be followed as a pointer.
    load("devices null\n");
    auto empty = sane->devices();
    ASSERT_TRUE(empty);
    EXPECT_THAT(*empty, IsEmpty());
    // Sent to the backend already loaded, so the same Sane first succeeds and then fails.
    command("fail devices Busy");
    EXPECT_EQ(sane->devices().error(), Status::Busy);
}

TEST_F(SimBinding, OpenRefusesNulNamesAndReportsBackendStatus) {
    load();
    // Ten characters: eight letters, the NUL and an x. The empty journal below shows that the
    // binding refused the name itself.
    EXPECT_EQ(sane->open(std::string("ScanSnap\0x", 10)).error(), Status::Invalid);
    EXPECT_THAT(control->journal("open"), IsEmpty());
    // The same status as above, but this time it is the backend's answer to a name it does not
    // know.
    EXPECT_EQ(sane->open("no such scanner").error(), Status::Invalid);
    command("fail open Busy");
    EXPECT_EQ(sane->open("ScanSnap iX1600:SN0001").error(), Status::Busy);
}

// ---- the option table

TEST_F(SimBinding, OptionTableIsReadInOrderWithConstraints) {
    load();
    open();
    const auto& t = device->options();
    ASSERT_FALSE(t.empty());
    // The table leaves out option 0, so the entry at position 0 has index 1. The index is what get
    // and set pass to the backend.
    for (size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i].index, i + 1);
    EXPECT_EQ(t[0].kind, OptionKind::Group);

    const OptionInfo* source = device->option("source");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->kind, OptionKind::String);
    ASSERT_TRUE(source->constraint.as<Constraint::StringList>());
    EXPECT_THAT(source->constraint.as<Constraint::StringList>()->strings,
                ElementsAre("ADF Front", "ADF Back", "ADF Duplex"));

    const OptionInfo* width = device->option("page-width");
    ASSERT_TRUE(width);
    EXPECT_EQ(width->kind, OptionKind::Fixed);
    // A step of 0 means that the range has no fixed step.
    EXPECT_EQ(width->constraint, (Constraint{Constraint::Range{0.0, 221.0, 0.0}}));

    const OptionInfo* scan = device->option("scan");
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->kind, OptionKind::Bool);
    // Without this bit the value can be read but not set, which the ReadOnlySensor row below
    // relies on.
    EXPECT_EQ(scan->cap & kCapSoftSelect, 0u);
}

TEST_F(SimBinding, RangeWordsAreRealValuesOnlyForFixedOptions) {
    // The same kind of constraint is put on integer and fixed-point options. Integer options must
    // keep the raw words, even one as large as 14155776, while page-width must come back as real
    // numbers.
    load(
        "constraint page-height range 0 216 1\n"
        "constraint resolution range 0 14155776 65536\n"
        "constraint page-width words 210 215.872\n");
    open();
    EXPECT_EQ(device->option("page-height")->constraint, (Constraint{Constraint::Range{0.0, 216.0, 1.0}}));
    EXPECT_EQ(device->option("resolution")->constraint,
              (Constraint{Constraint::Range{0.0, 14155776.0, 65536.0}}));
    EXPECT_EQ(device->option("page-width")->constraint,
              (Constraint{Constraint::WordList{{210.0, double(14147387) / 65536}}}));
}

// ---- get and set

TEST_F(SimBinding, GetReadsValuesByKind) {
    load();
    open();
    EXPECT_EQ(device->get("source"), Value(Value::Text{"ADF Front"}));
    EXPECT_EQ(device->get("resolution"), Value(Value::Int{300}));
    // 215.9 * 65536 is 14149222.4, so the stored value is slightly below 215.9. The expected value
    // takes the same way through to_fixed to match exactly.
    EXPECT_EQ(device->get("page-width"), Value(Value::Fixed{double(to_fixed(215.9).value()) / 65536}));
    EXPECT_EQ(device->get("ald"), Value(Value::Bool{false}));
    // Not in the table, so the binding answers by itself. The Io below comes from the backend.
    EXPECT_EQ(device->get("no-such-option").error(), Status::Unsupported);
    command("fail get:resolution Io");
    EXPECT_EQ(device->get("resolution").error(), Status::Io);
}

TEST_F(SimBinding, GetOfAListValuedOptionGivesItsFirstWord) {
    // Twelve bytes make an option of three words, though a Value carries only one.
    load("size resolution 12\n");
    open();
    auto r = device->set("resolution", Value::Int{7});
    ASSERT_TRUE(r) << r.error();
    // The journal shows what was sent: 7 in the first word, zeros in the other two. The clamping
    // to the range happens afterwards in the backend.
    EXPECT_THAT(control->journal("set resolution"), ElementsAre("set resolution 7,0,0"));
    EXPECT_EQ(device->get("resolution"), Value(Value::Int{50}));  // 7 clamped to the range
}

TEST_F(SimBinding, TextFillingItsBufferIsReadWhole) {
    // Four letters in four bytes leave no room for a NUL, so decode must stop at the buffer's end.
    load("size bgcolor 4\nvalue bgcolor abcd\n");
    open();
    EXPECT_EQ(device->get("bgcolor"), Value(Value::Text{"abcd"}));
}

TEST_F(SimBinding, UnknownTypeCodesAreGroupsAndButtonsHaveNoValue) {
    // 9 and -1 are no SANE types, while 4 is the button type. The codes are read as plain
    // integers, so odd ones do not turn into invalid enum values.
    load("type ald 9\ntype bgcolor -1\ntype df-action 4\n");
    open();
    EXPECT_EQ(device->option("ald")->kind, OptionKind::Group);
    EXPECT_EQ(device->option("bgcolor")->kind, OptionKind::Group);
    EXPECT_EQ(device->option("df-action")->kind, OptionKind::Button);
    // Empties the journal of what loading and opening left in it, so the next check sees only the
    // get.
    command("clear-journal");
    EXPECT_EQ(device->get("df-action").error(), Status::Unsupported);
    EXPECT_THAT(control->journal(), ElementsAre("get df-action"));  // asked, then refused
}

// One call of set: the option and value given, the words that must reach the backend and the
// result that must come back. The last two are apart because the backend may change or refuse what
// it was sent.
struct SetRow {
    const char* name;
    const char* option;
    Value value;
    const char* written;  // the journal's words; empty: the backend was not called
    Result<Value> result;
};

void PrintTo(const SetRow& row, std::ostream* os) {
    *os << row.name;
}

// SimFixture is already a gtest fixture, so the parameter is added through WithParamInterface.
// TestWithParam would bring in a second Test base.
class SetValues : public SimFixture, public ::testing::WithParamInterface<SetRow> {};

TEST_P(SetValues, WriteTheWordsAndReturnWhatTheBackendLeft) {
    const auto& row = GetParam();
    // The wide ranges let the negative rows through and still leave 5000 outside, so that one row
    // shows the clamping.
    load(
        "constraint page-width range -1000 1000\n"
        "constraint resolution range -1000 1000 1\n");
    open();
    command("clear-journal");
    auto r = device->set(row.option, row.value);
    EXPECT_EQ(r, row.result);
    auto sets = control->journal("set ");
    // An empty field expects no "set" entry at all: the binding must refuse such a value before it
    // calls the backend.
    if (std::string(row.written).empty()) {
        EXPECT_THAT(sets, IsEmpty());
    } else {
        EXPECT_THAT(sets, ElementsAre(std::string("set ") + row.option + " " + row.written));
    }
}

// Two rows mark the edge of the 32-byte buffer of "mode". 32 letters and the NUL need 33 bytes and
// are refused by the binding; 31 letters fit and are sent, and the refusal is then the backend's.
// The halves, 2.5 to 3 and -2.5 to -3, show rounding away from zero.
INSTANTIATE_TEST_SUITE_P(
    All, SetValues,
    ::testing::Values(
        SetRow{"IntOnFixed", "page-width", Value::Int{300}, "19660800", Value(Value::Fixed{300.0})},
        SetRow{"FixedOnFixed", "page-width", Value::Fixed{215.872}, "14147387",
               Value(Value::Fixed{14147387 / 65536.0})},
        SetRow{"FixedHalfOnInt", "resolution", Value::Fixed{2.5}, "3", Value(Value::Int{3})},
        SetRow{"NegativeFixedHalfOnInt", "resolution", Value::Fixed{-2.5}, "-3", Value(Value::Int{-3})},
        SetRow{"IntOnInt", "resolution", Value::Int{600}, "600", Value(Value::Int{600})},
        SetRow{"IntClampedByBackend", "resolution", Value::Int{5000}, "5000", Value(Value::Int{1000})},
        SetRow{"BoolOnBool", "ald", Value::Bool{true}, "1", Value(Value::Bool{true})},
        SetRow{"TextOnString", "mode", Value::Text{"Gray"}, "Gray", Value(Value::Text{"Gray"})},
        SetRow{"NanOnFixed", "page-width", Value::Fixed{std::nan("")}, "", tl::unexpected(Status::Invalid)},
        SetRow{"NanOnInt", "resolution", Value::Fixed{std::nan("")}, "", tl::unexpected(Status::Invalid)},
        SetRow{"BoolOnInt", "resolution", Value::Bool{true}, "", tl::unexpected(Status::Invalid)},
        SetRow{"TextOnBool", "ald", Value::Text{"yes"}, "", tl::unexpected(Status::Invalid)},
        SetRow{"IntOnString", "mode", Value::Int{1}, "", tl::unexpected(Status::Invalid)},
        SetRow{"TextWithNul", "mode", Value::Text{std::string("Gray\0Color", 10)}, "",
               tl::unexpected(Status::Invalid)},
        SetRow{"TextFillingTheBuffer", "mode", Value::Text{std::string(32, 'x')}, "",
               tl::unexpected(Status::Invalid)},
        SetRow{"TextOneShorter", "mode", Value::Text{std::string(31, 'x')}, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
               tl::unexpected(Status::Invalid)},
        SetRow{"ReadOnlySensor", "scan", Value::Bool{true}, "", tl::unexpected(Status::Unsupported)},
        SetRow{"UnknownOption", "no-such", Value::Int{1}, "", tl::unexpected(Status::Unsupported)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimBinding, SetNeedsSoftSelectAndActive) {
    // 33 is soft-select (1) plus inactive (32), so "ald" must be refused. 5 is soft-select plus a
    // bit that set ignores, so "resolution" stays settable.
    load("cap ald 33\ncap resolution 5\n");
    open();
    EXPECT_EQ(device->set("ald", Value::Bool{true}).error(), Status::Unsupported);
    EXPECT_EQ(device->get("ald").error(), Status::Unsupported);
    EXPECT_EQ(device->set("resolution", Value::Int{200}), Value(Value::Int{200}));
    // Only the allowed call appears; the refused one did not get as far as the backend.
    EXPECT_THAT(control->journal("set "), ElementsAre("set resolution 200"));
}

TEST_F(SimBinding, BackendRefusalIsTheError) {
    load();
    open();
    // The binding does not compare a text with the option's list, so the unknown source is sent
    // and it is the backend that refuses it.
    EXPECT_EQ(device->set("source", Value::Text{"Flatbed"}).error(), Status::Invalid);
    command("fail set:mode Busy");
    EXPECT_EQ(device->set("mode", Value::Text{"Color"}).error(), Status::Busy);
}

// ---- scanning

TEST_F(SimBinding, CancelOnlyWhenStartedAndDropCancelsThenCloses) {
    load();
    open();
    // No scan has been started, so the binding keeps this call to itself.
    device->cancel();
    EXPECT_THAT(control->journal("cancel"), IsEmpty());
    // Start needs a sheet in the feeder; without one it fails with NoDocs, as the next test shows.
    command("sheet front=" + sheet_image("a.pnm", 4, 2).string());
    ASSERT_TRUE(device->start());
    EXPECT_TRUE(device->active());
    command("clear-journal");
    device.reset();
    // The cancel must come before the close, while the handle is still valid. Only the destructor
    // ran after the journal was cleared.
    EXPECT_THAT(control->journal(), ElementsAre("cancel", "close"));
}

TEST_F(SimBinding, FailedStartLeavesTheDeviceAsItWas) {
    load();
    open();
    EXPECT_EQ(device->start().error(), Status::NoDocs);
    // After a start that failed, a later cancel or close must not send the backend a cancel for a
    // scan that never began.
    EXPECT_FALSE(device->active());
}

TEST_F(SimBinding, ReadsAFrameIntoTheCallersBuffer) {
    load();
    open();
    auto img = sheet_image("a.pnm", 40, 30);
    // Small chunks and two empty reads force the caller to put the frame together from many reads
    // and to go on after a read of zero bytes.
    command("sheet front=" + img.string() + "\nchunk 100\nstall 2");
    ASSERT_TRUE(device->set("mode", Value::Text{"Gray"}));
    ASSERT_TRUE(device->start());
    auto p = device->parameters();
    ASSERT_TRUE(p);
    // In order: format 0 for gray, last frame, 40 bytes and 40 pixels per line, 30 lines, 8 bits.
    // One byte per pixel makes 40 * 30 = 1200 bytes in all.
    EXPECT_EQ(*p, (Parameters{0, 1, 40, 40, 30, 8}));
    std::vector<uint8_t> got;
    EXPECT_EQ(vyr_sane_test::read_frame(*device, got), Status::Eof);
    ASSERT_EQ(got.size(), 1200u);
    // The pattern wraps at 256, so byte 37 is 259 - 256 = 3. A chunk that is lost, doubled or out
    // of place breaks it.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], uint8_t(i * 7)) << i;
    // two empty reads, then chunks of at most 100 bytes
    auto reads = control->journal("read ");
    // 1200 bytes in chunks of at most 100 take 12 reads or more, plus the two empty ones.
    ASSERT_GE(reads.size(), 14u);
    EXPECT_EQ(reads[0], "read 0");
    EXPECT_EQ(reads[1], "read 0");
    EXPECT_EQ(reads[2], "read 100");
    // The only sheet has been read, so the feeder is empty for the next start.
    EXPECT_EQ(device->start().error(), Status::NoDocs);
}

TEST_F(SimBinding, ABackendClaimingMoreBytesThanTheBufferIsAnIoError) {
    load();
    open();
    command("sheet front=" + sheet_image("a.pnm", 64, 64).string() + "\noverreport 16");
    ASSERT_TRUE(device->start());
    // Much smaller than the image, so a read can fill it completely. Any count above 128 is then
    // more than was offered, and Device::read turns it into an error instead of a length.
    std::vector<uint8_t> buf(128);
    EXPECT_EQ(device->read(buf).error(), Status::Io);
}

TEST_F(SimBinding, AnOptionThatAsksForAReloadIsReadAgain) {
    // The sim reloads nothing by itself; the table is re-read when the backend says so, which
    // the test backend shows (backends_test). Here: a table read again by hand replaces the old.
    load();
    open();
    ASSERT_TRUE(device->option("ald"));
    // Changes only what the backend lists. The device's own table still holds the option until it
    // is read again.
    command("omit ald");
    device->read_options();
    EXPECT_FALSE(device->option("ald"));
    // With the entry gone from the table, get refuses the name without asking the backend.
    EXPECT_EQ(device->get("ald").error(), Status::Unsupported);
}

}  // namespace
