// The binding against the real backends of Debian's libsane1.
//
// A backend caches its configuration folder for as long as it is mapped, and the binding never
// unmaps one, so every test in this program that loads the test backend uses the one folder
// made at first use.
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace vyr_sane;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds the full path of an installed backend: "test" gives VYR_SYSTEM_SANE_DIR followed by
// "/libsane-test.so.1".
std::filesystem::path system_backend(const char* name) {
    return std::filesystem::path(VYR_SYSTEM_SANE_DIR) / (std::string("libsane-") + name + ".so.1");
}

// Both statics live until the program ends, so the returned reference and the folder behind it
// stay usable for each test that loads the backend.
const std::filesystem::path& test_backend_config() {
    static vyr_sane_test::TempDir dir;
    static std::once_flag once;
    // The file has to exist before the first load. Later calls find the flag set and return the
    // same folder without writing again.
    std::call_once(once, [] {
        vyr_sane_test::write_file(dir.path() / "test.conf",
                                  "number_of_devices 2\n"
                                  "enable-test-options true\n"
                                  "resolution_min 1.0\n"
                                  "resolution_max 1200.0\n"
                                  "resolution_quant 1.0\n"
                                  "resolution 50.0\n");
    });
    return dir.path();
}

TEST(FujitsuBackend, LoadsAndListsNoDeviceWithoutAScanner) {
    vyr_sane_test::TempDir conf;
    // The file only tells the backend which USB ids to look for. With no such scanner plugged in,
    // the search still succeeds and the list is empty rather than an error.
    vyr_sane_test::write_file(conf.path() / "fujitsu.conf", "usb 0x04c5 0x132b\n");
    auto sane = Sane::load(system_backend("fujitsu"), conf.path());
    ASSERT_TRUE(sane) << sane.error().text();
    auto list = sane->devices();
    ASSERT_TRUE(list) << list.error();
    EXPECT_THAT(*list, IsEmpty());
}

// Each test gets its own Sane and an open device "0". The device is declared last and so destroyed
// first, while the backend behind it is still initialised.
class TestBackend : public ::testing::Test {
  protected:
    void SetUp() override {
        auto s = Sane::load(system_backend("test"), test_backend_config());
        // A fatal failure here ends SetUp, and gtest then skips the test body, so the tests can
        // use the optionals without checking them.
        ASSERT_TRUE(s) << s.error().text();
        sane.emplace(std::move(*s));
        auto d = sane->open("0");
        ASSERT_TRUE(d) << d.error();
        device.emplace(std::move(*d));
    }
    // ASSERT_TRUE returns from this helper only. A refused setting marks the test as failed, but
    // the test body runs on.
    void set(std::string_view name, Value v) {
        auto r = device->set(name, std::move(v));
        ASSERT_TRUE(r) << name << ": " << r.error();
    }
    // start and parameters, as a scan run does for each frame
    Result<Parameters> start_frame() {
        if (auto s = device->start(); !s) return tl::unexpected(s.error());
        return device->parameters();
    }

    std::optional<Sane> sane;
    std::optional<Device> device;
};

TEST_F(TestBackend, DevicesAreNamedWithoutSerial) {
    auto list = sane->devices();
    ASSERT_TRUE(list) << list.error();
    // The count comes from number_of_devices in test.conf.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].name, "0");
    EXPECT_EQ((*list)[1].name, "1");
    EXPECT_EQ((*list)[0].name.find(':'), std::string::npos);
}

TEST_F(TestBackend, OptionTableHoldsAFixedPointResolutionRange) {
    const OptionInfo* res = device->option("resolution");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->kind, OptionKind::Fixed);
    // These are resolution_min, resolution_max and resolution_quant from test.conf, read back
    // through from_fixed as real numbers.
    EXPECT_EQ(res->constraint, (Constraint{Constraint::Range{1.0, 1200.0, 1.0}}));
    const OptionInfo* depth = device->option("depth");
    ASSERT_TRUE(depth);
    ASSERT_TRUE(depth->constraint.as<Constraint::WordList>());
    // The backend's list starts with its length, which read_options drops, so only the three
    // depths remain.
    EXPECT_THAT(depth->constraint.as<Constraint::WordList>()->words, ElementsAre(1.0, 8.0, 16.0));
    for (const auto& o : device->options()) {
        if (o.kind == OptionKind::Group) {
            EXPECT_EQ(o.cap & kCapSoftSelect, 0u) << o.title;
        }
    }
}

TEST_F(TestBackend, SetAppliesTheConstraints) {
    // 300 is sent as the word 19660800 (300 * 65536) and comes back decoded as Fixed, the option's
    // own kind.
    EXPECT_EQ(device->set("resolution", Value::Int{300}), Value(Value::Fixed{300.0}));
    // The backend lowers the value to its maximum inside the buffer, and set returns that buffer's
    // value, not the one asked for.
    EXPECT_EQ(device->set("resolution", Value::Fixed{5000.0}), Value(Value::Fixed{1200.0}));
    EXPECT_EQ(device->get("resolution"), Value(Value::Fixed{1200.0}));
    EXPECT_EQ(device->set("mode", Value::Text{"Color"}), Value(Value::Text{"Color"}));
    EXPECT_EQ(device->get("mode"), Value(Value::Text{"Color"}));
    // "Sepia" fits the buffer, so this refusal comes from the backend. The integer on the next
    // line is refused by the binding before any call.
    EXPECT_EQ(device->set("mode", Value::Text{"Sepia"}).error(), Status::Invalid);
    EXPECT_EQ(device->set("mode", Value::Int{1}).error(), Status::Invalid);
}

TEST_F(TestBackend, AdfScanReadsTenPagesThenNoDocs) {
    set("source", Value::Text{"Automatic Document Feeder"});
    set("mode", Value::Text{"Gray"});
    set("depth", Value::Int{8});
    // The bound of 12 lies above the expected 10, so a feeder that never runs empty ends in a
    // wrong count instead of an endless loop.
    int pages = 0;
    for (; pages < 12; ++pages) {
        auto p = start_frame();
        if (!p) {
            EXPECT_EQ(p.error(), Status::NoDocs);
            break;
        }
        EXPECT_EQ(p->depth, 8);
        EXPECT_EQ(p->format, 0);
        std::vector<uint8_t> bytes;
        // The frame is read up to Eof before the next start asks for another page.
        ASSERT_EQ(vyr_sane_test::read_frame(*device, bytes), Status::Eof);
        EXPECT_EQ(bytes.size(), size_t(p->bytes_per_line) * size_t(p->lines));
    }
    EXPECT_EQ(pages, 10);
    // The failed last start does not clear the active flag left by the pages before it, so this
    // cancel does reach the backend.
    device->cancel();
}

TEST_F(TestBackend, ReadReturnValueComesBackFromARead) {
    struct Row {
        const char* choice;
        Status status;
    };
    const Row rows[] = {
        {"SANE_STATUS_JAMMED", Status::Jammed},        {"SANE_STATUS_NO_DOCS", Status::NoDocs},
        {"SANE_STATUS_COVER_OPEN", Status::CoverOpen}, {"SANE_STATUS_IO_ERROR", Status::Io},
        {"SANE_STATUS_DEVICE_BUSY", Status::Busy},     {"SANE_STATUS_ACCESS_DENIED", Status::AccessDenied},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.choice);
        set("read-return-value", Value::Text{r.choice});
        // Starting succeeds whatever status was chosen; only the read returns it. The cancel below
        // ends the scan before the next row changes the option.
        ASSERT_TRUE(start_frame());
        std::vector<uint8_t> buf(4096);
        EXPECT_EQ(device->read(buf).error(), r.status);
        device->cancel();
    }
}

TEST_F(TestBackend, HandScannerHasNoLengthInAdvance) {
    set("hand-scanner", Value::Bool{true});
    auto p = start_frame();
    ASSERT_TRUE(p) << p.error();
    // In SANE, -1 lines means the height is unknown until the frame has been read.
    EXPECT_EQ(p->lines, -1);
    device->cancel();
}

TEST_F(TestBackend, ThreePassBecomesActiveWithColourAndGivesSeparateFrames) {
    // The binding gives Unsupported for an inactive option without asking the backend. Once the
    // mode changes, the re-read table shows the option as active.
    EXPECT_EQ(device->get("three-pass").error(), Status::Unsupported);
    EXPECT_EQ(device->set("three-pass", Value::Bool{true}).error(), Status::Unsupported);
    set("mode", Value::Text{"Color"});  // asks for a reload of the table
    set("three-pass", Value::Bool{true});
    set("depth", Value::Int{8});
    std::vector<int32_t> formats;
    for (int i = 0; i < 3; ++i) {
        auto p = start_frame();
        ASSERT_TRUE(p) << p.error();
        formats.push_back(p->format);
        std::vector<uint8_t> bytes;
        ASSERT_EQ(vyr_sane_test::read_frame(*device, bytes), Status::Eof);
    }
    // SANE numbers the separate red, green and blue frames 2, 3 and 4.
    EXPECT_THAT(formats, ElementsAre(2, 3, 4));
    device->cancel();
}

TEST_F(TestBackend, DepthsOneAndSixteenShowInTheParameters) {
    set("mode", Value::Text{"Gray"});
    for (int32_t depth : {1, 16}) {
        SCOPED_TRACE(depth);
        set("depth", Value::Int{depth});
        auto p = start_frame();
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(p->depth, depth);
        // One-bit pixels are packed eight to a byte and rounded up, so 100 pixels take (100 + 7) /
        // 8 = 13 bytes; at 16 bits they take 200.
        EXPECT_EQ(p->bytes_per_line, depth == 1 ? (p->pixels_per_line + 7) / 8 : p->pixels_per_line * 2);
        device->cancel();
    }
}

}  // namespace
