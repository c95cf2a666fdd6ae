/*
 * Runs the page pipeline on synthetic scans in a temporary folder and checks both the returned
 * PageRec and the files left on disk. batch::process stores a raw, a clean and a preview file for
 * a frame; turn works on from the clean file and reprocess from the raw one, so their tests begin
 * with stored(). The version starts at 1, goes up by one with a successful turn or reprocess, and
 * is part of the preview's name. The failure tests block one file and check what the others still
 * hold. Injected write failures are global, so a test that sets one must clear it.
 */
#include "vyr_scan_core/pages/pipeline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vyr_paper/paper.hpp>
#include <vyr_testing/pages.hpp>

#include "image_test_util.hpp"
#include "vyr_scan_core/pages/calibration_gains.hpp"
#include "vyr_scan_core/records/files.hpp"

namespace batch = vyr_scan_core::batch;
namespace io = vyr_scan_core::image_io;
namespace fs = std::filesystem;
using batch::PageRec;
using vyr_paper::Image;
using vyr_scan_core::profile::ColorMode;
using vyr_scan_core::profile::Profile;
using vyr_scan_core::scanner::Frame;
using vyr_test_image::pamfile;
using vyr_testing::temporaries_in;

namespace {

// Copies the pixels, so the Image stays usable afterwards. The gray flag has to agree with the
// data: it decides whether process expects one byte or three for a pixel.
Frame frame_of(const Image& img, uint32_t dpi, batch::Side side = batch::Side::Front) {
    Frame f;
    f.data = img.data;
    f.width = img.width;
    f.height = img.height;
    f.dpi = dpi;
    f.side = side;
    f.gray = img.gray();
    return f;
}

// With rgb = false the page must come out with one channel, which the gray test asserts before it
// builds on it.
Frame text_frame(uint32_t dpi = 100, bool rgb = true, uint32_t seed = 1) {
    vyr_testing::PagePlan plan;
    plan.dpi = dpi;
    plan.rgb = rgb;
    plan.seed = seed;
    plan.sheet = vyr_testing::kA5;
    return frame_of(vyr_testing::make_page(plan).frame, dpi);
}

Frame blank_frame(uint32_t dpi = 100) {
    vyr_testing::PagePlan plan;
    plan.dpi = dpi;
    plan.content = vyr_testing::Content::Blank;
    plan.sheet = vyr_testing::kA5;
    return frame_of(vyr_testing::make_page(plan).frame, dpi);
}

// A hook that answers `answer` and counts its calls.
struct Hook {
    // Shared, because fn puts a copy of the pointer into the closure: the test reads the same
    // counter however often the function object is copied. Atomic, so that a call from another
    // thread is counted too.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    batch::UprightFn fn(std::optional<uint32_t> answer) const {
        auto c = calls;
        return [c, answer](const Image&) {
            ++*c;
            return answer;
        };
    }
};

// Sorted, because a directory iterator gives no fixed order. Subfolders are listed by name as well
// but not entered, which matters where a test puts a folder in a preview's place.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Builds the text expected from pamfile(): pam_line(300, 400, true) gives "PAM RAW 300 400 1 255
// GRAYSCALE", the 1 being the channel count.
std::string pam_line(uint32_t w, uint32_t h, bool gray) {
    return "PAM RAW " + std::to_string(w) + " " + std::to_string(h) +
           (gray ? " 1 255 GRAYSCALE" : " 3 255 RGB");
}

// Common ground for the tests that run process with a default profile; the temporary folder dir_
// comes from the base class.
class Pipeline : public vyr_test_image::TempDirTest {
  protected:
    // Uses EXPECT because the ASSERT macros return void and cannot stand in a function with a
    // result. A failure is recorded and an empty record returned, so the test goes on and may
    // report follow-up failures. The error text is evaluated only when the check fails.
    PageRec stored(Frame frame, uint32_t id = 1, const batch::UprightFn& hook = {}) {
        auto page = batch::process(dir_, id, std::move(frame), profile_, hook, nullptr);
        EXPECT_TRUE(page) << page.error();
        return page ? *page : PageRec{};
    }
    Image view_of(const PageRec& page) {
        auto v = io::read_file(page.view(dir_));
        EXPECT_TRUE(v) << v.error().message;
        return v ? *v : Image{};
    }
    // Tests change this member freely: GoogleTest builds a new fixture object for each test, so no
    // setting carries over.
    Profile profile_ = Profile::make_default();
};

}  // namespace

TEST_F(Pipeline, ProcessStoresRawCleanAndPreview) {
    Frame frame = text_frame(100);
    // Size and bytes are taken before the frame is moved into process; afterwards its contents
    // cannot be relied on.
    const uint32_t fw = frame.width, fh = frame.height;
    const std::vector<uint8_t> bytes(frame.data.begin(), frame.data.end());
    // Front is what frame_of sets by default, so Back shows that the side is really carried over
    // into the record.
    frame.side = batch::Side::Back;

    PageRec page = stored(std::move(frame), 7);
    EXPECT_EQ(files_in(dir_),
              (std::vector<std::string>{"clean-0007.pnm", "raw-0007.pnm", "view-0007-1.jpg"}));
    EXPECT_EQ(page.id, 7u);
    EXPECT_EQ(page.side, batch::Side::Back);
    EXPECT_EQ(page.dpi, 100u);
    EXPECT_EQ(page.version, 1u);
    EXPECT_EQ(page.turns, 0);
    EXPECT_FALSE(page.blank);
    EXPECT_FALSE(page.removed);
    EXPECT_TRUE(page.kind.has_value());
    EXPECT_FALSE(page.steps.empty());

    EXPECT_EQ(pamfile(dir_ / "raw-0007.pnm"), pam_line(fw, fh, false));
    auto raw = io::read_file(dir_ / "raw-0007.pnm");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->data, bytes);  // no gains: the frame as scanned

    auto clean = io::read_file(dir_ / "clean-0007.pnm");
    ASSERT_TRUE(clean);
    EXPECT_EQ(pamfile(dir_ / "clean-0007.pnm"), pam_line(page.width, page.height, clean->gray()));
    EXPECT_EQ(clean->gray(), page.kind != vyr_paper::Kind::Color);
    EXPECT_LT(page.width, fw);  // cropped to the sheet

    Image view = view_of(page);
    EXPECT_EQ(view.channels, 3);
    EXPECT_EQ((io::Size{view.width, view.height}), io::fit_size(page.width, page.height, 1400, 1400));
    // The preview is scaled up as well as down until one side reaches 1400; an A5 sheet at 100 dpi
    // is smaller than that.
    EXPECT_TRUE(view.width == 1400 || view.height == 1400);
}

TEST_F(Pipeline, GrayFrameGivesGrayRawFileAndSurplusIsDropped) {
    Frame frame = text_frame(100, false);
    ASSERT_TRUE(frame.gray);
    const uint32_t w = frame.width, h = frame.height;
    // A thousand bytes more than width times height. Too many bytes are accepted and cut off,
    // while too few are refused, as the PipelineWrongSize cases show.
    frame.data.resize(frame.data.size() + 1000, 0x55);
    stored(std::move(frame), 12345);
    EXPECT_EQ(pamfile(dir_ / "raw-12345.pnm"), pam_line(w, h, true));
    // Comparing with the encoded size of a plain gray image of the same dimensions shows that none
    // of the surplus reached the file.
    EXPECT_EQ(fs::file_size(dir_ / "raw-12345.pnm"), io::encode_pam(Image(w, h, 1)).size());
}

struct WrongSize {
    const char* name;
    uint32_t width, height;
    bool gray;
    size_t bytes;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WrongSize. Without it a failing case would be printed as raw bytes.
void PrintTo(const WrongSize& w, std::ostream* os) {
    *os << w.name;
}

class PipelineWrongSize : public vyr_test_image::TempDirTest,
                          public ::testing::WithParamInterface<WrongSize> {};

// The empty folder shows that the size is checked before the first write, so a refused frame
// leaves no raw file to tidy up.
TEST_P(PipelineWrongSize, IsRefusedAndWritesNothing) {
    const auto& p = GetParam();
    Frame f;
    f.width = p.width;
    f.height = p.height;
    f.gray = p.gray;
    f.dpi = 300;
    f.data.assign(p.bytes, 240);
    auto page = batch::process(dir_, 1, std::move(f), Profile::make_default(), {}, nullptr);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), "the scanner sent a page of the wrong size");
    EXPECT_TRUE(fs::is_empty(dir_));
}

// A gray page of 2550 x 3300 needs 8,415,000 bytes and the first case has one fewer. The second
// needs 360,000 and has 120,000. ZeroByZero has exactly the 0 bytes its product asks for, so
// comparing lengths alone would let it through. In 32 bits the last product wraps to 1, times 3
// channels is 3, and 16 bytes would seem enough. The names become part of the test names and so
// may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Frames, PipelineWrongSize,
    ::testing::Values(WrongSize{"GrayOneByteShort", 2550, 3300, true, size_t(2550) * 3300 - 1},
                      WrongSize{"ColourWithGrayBytes", 300, 400, false, size_t(300) * 400},
                      WrongSize{"ZeroWidth", 0, 3300, true, 1000},
                      WrongSize{"ZeroHeight", 2550, 0, false, 1000}, WrongSize{"ZeroByZero", 0, 0, false, 0},
                      WrongSize{"OverflowingProduct", 0xFFFFFFFFu, 0xFFFFFFFFu, false, 16}),
    [](const auto& info) { return std::string(info.param.name); });

// The other side of the limit tested by GrayOneByteShort: all 8,415,000 bytes are there, so the
// same page passes.
TEST_F(Pipeline, ExactSizeGrayFrameOfAFullPageIsAccepted) {
    Image plain(2550, 3300, 1, 235);
    auto page = batch::process(dir_, 1, frame_of(plain, 300), profile_, {}, nullptr);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(pamfile(dir_ / "raw-0001.pnm"), pam_line(2550, 3300, true));
}

TEST_F(Pipeline, GainsReachTheRawFile) {
    Frame frame = text_frame(100);
    Image expected;
    expected.width = frame.width;
    expected.height = frame.height;
    expected.channels = 3;
    expected.data = frame.data;
    vyr_scan_core::calibration::SideGains gains{
        100, std::vector<std::array<float, 3>>(frame.width, {1.2f, 1.0f, 0.8f}), 0};
    // The expected picture comes from the same apply function, so this test checks that process
    // uses the gains before storing the raw file, not that their arithmetic is right.
    vyr_scan_core::calibration::apply(expected, gains, 100);
    // If the gains changed nothing, the final comparison would hold even when process ignored
    // them.
    ASSERT_NE(expected.data, frame.data);
    auto page = batch::process(dir_, 1, std::move(frame), profile_, {}, &gains);
    ASSERT_TRUE(page) << page.error();
    auto raw = io::read_file(page->raw(dir_));
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, expected);
}

TEST_F(Pipeline, UprightHookTurnsTheFinalPageOnly) {
    struct Row {
        std::optional<uint32_t> answer;
        int32_t turns;
        const char* step;  // nullptr: no turn step
    };
    // The answer counts quarter turns to the right and is reduced modulo 4: 7 becomes 3, which is
    // reported as a quarter left, and 4 becomes 0, which adds no step, just like no answer.
    const Row rows[] = {
        {2, 2, "Turned upside up"},
        {1, 1, "Turned a quarter right"},
        {7, 3, "Turned a quarter left"},
        {4, 0, nullptr},
        {0, 0, nullptr},
        {std::nullopt, 0, nullptr},
    };
    const Frame frame = text_frame(100);
    uint32_t id = 1;
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message()
                     << "hook answers " << (r.answer ? std::to_string(*r.answer) : "nothing"));
        Hook hook;
        // The frame is copied for each row, and each row has its own id, so the files of one row
        // cannot satisfy the checks of the next.
        PageRec page = stored(frame, id++, hook.fn(r.answer));
        EXPECT_EQ(*hook.calls, 1);
        EXPECT_EQ(page.turns, r.turns);
        if (r.step)
            EXPECT_EQ(page.steps.back(), r.step);
        else
            EXPECT_TRUE(page.steps.empty() || page.steps.back().rfind("Turned", 0) != 0);
        auto clean = io::read_file(page.clean(dir_));
        ASSERT_TRUE(clean);
        // The clean file stays as it lay; only the record carries the turn. After an odd number of
        // quarters the record's width is therefore the clean file's height.
        const bool swapped = r.turns % 2 == 1;
        EXPECT_EQ(page.width, swapped ? clean->height : clean->width);
        EXPECT_EQ(page.height, swapped ? clean->width : clean->height);
        auto turned = vyr_scan_core::batch::final_image(page, dir_);
        ASSERT_TRUE(turned) << turned.error().message;
        EXPECT_EQ(*turned, vyr_paper::quarter_turns(*clean, uint32_t(r.turns)));
        Image view = view_of(page);
        EXPECT_EQ((io::Size{view.width, view.height}), io::fit_size(page.width, page.height, 1400, 1400));
        // The preview made beside the guess is used only for a page the guess leaves as it lies.
        const fs::path again = dir_ / "again";
        // Outside the names process writes, and kept from row to row: create_directories accepts a
        // folder that is already there.
        fs::create_directories(again);
        ASSERT_TRUE(batch::write_view(again, page, *turned));
        EXPECT_EQ(vyr_test_image::slurp(page.view(dir_)), vyr_test_image::slurp(page.view(again)));
    }
}

TEST_F(Pipeline, UprightSwitchOffSkipsTheHook) {
    profile_.cleanup.upright = false;
    Hook hook;
    // The hook would answer a quarter turn, so a call made by mistake would show in the turns as
    // well as in the counter.
    PageRec page = stored(text_frame(100), 1, hook.fn(1));
    EXPECT_EQ(*hook.calls, 0);
    EXPECT_EQ(page.turns, 0);
}

TEST_F(Pipeline, BlankPageIsLeftOutAndNotAskedUpright) {
    profile_.cleanup.drop_blank = true;
    Hook hook;
    PageRec page = stored(blank_frame(100), 1, hook.fn(1));
    EXPECT_TRUE(page.blank);
    EXPECT_TRUE(page.removed);
    ASSERT_FALSE(page.steps.empty());
    // The last step is the blank one, so nothing was added after the page was left out.
    EXPECT_EQ(page.steps.back(), "Blank — left out");
    EXPECT_EQ(*hook.calls, 0);
    EXPECT_EQ(page.turns, 0);
}

TEST_F(Pipeline, PreviewOfFixedSizes) {
    struct Row {
        uint32_t w, h;
        uint8_t channels;
        uint32_t vw, vh;
    };
    // The longer side goes to 1400 and the other follows in proportion: 2550 * 1400 / 3300 is
    // 1081.8, rounded to 1082. The 10 x 20 page is enlarged seventyfold.
    const Row rows[] = {{1000, 500, 3, 1400, 700}, {2550, 3300, 1, 1082, 1400}, {10, 20, 1, 700, 1400}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.w << "x" << r.h);
        PageRec page;
        page.id = 3;
        page.version = 10;
        ASSERT_TRUE(batch::write_view(dir_, page, Image(r.w, r.h, r.channels, 128)));
        ASSERT_TRUE(fs::exists(dir_ / "view-0003-10.jpg"));
        Image view = view_of(page);
        EXPECT_EQ(view.width, r.vw);
        EXPECT_EQ(view.height, r.vh);
        EXPECT_EQ(view.channels, 3);  // gray pages too
    }
    PageRec page;
    // An image without pixels has no proportions to scale, so write_view reports failure for it.
    EXPECT_FALSE(batch::write_view(dir_, page, Image{}));
}

TEST_F(Pipeline, TurnRenewsVersionAndPreview) {
    PageRec page = stored(text_frame(100), 4);
    const uint32_t w = page.width, h = page.height;
    ASSERT_TRUE(batch::turn(dir_, page, 1)) << "turn right";
    EXPECT_EQ(page.turns, 1);
    EXPECT_EQ(page.version, 2u);
    EXPECT_EQ(page.width, h);
    EXPECT_EQ(page.height, w);
    // The new version has a new name, so the old preview must be deleted or each turn would leave
    // one more file.
    EXPECT_FALSE(fs::exists(dir_ / "view-0004-1.jpg"));
    Image view = view_of(page);
    EXPECT_EQ((io::Size{view.width, view.height}), io::fit_size(h, w, 1400, 1400));

    ASSERT_TRUE(batch::turn(dir_, page, 1));
    // The count runs 1, 2, then 2 + 3 = 5, which is 1 modulo 4. Three successful turns take the
    // version from 1 to 4.
    ASSERT_TRUE(batch::turn(dir_, page, 3));  // left from a half turn
    EXPECT_EQ(page.turns, 1);
    EXPECT_EQ(page.version, 4u);
    EXPECT_EQ(files_in(dir_),
              (std::vector<std::string>{"clean-0004.pnm", "raw-0004.pnm", "view-0004-4.jpg"}));
}

// A count read from a file may be anything; adding to it must neither overflow nor leave 0..3.
TEST_F(Pipeline, TurnKeepsTheCountInRange) {
    PageRec page = stored(text_frame(100), 4);
    struct Row {
        int32_t before;
        uint32_t quarter;
        int32_t after;
    };
    // Both numbers are reduced modulo 4 before they count: INT32_MAX is 3, plus 1 gives 0; -1
    // stands for 3, plus 3 gives 2; INT32_MIN is 0, plus 3 gives 3; 5 is 1 and 0xFFFFFFFF is 3,
    // together 0.
    const Row rows[] = {{INT32_MAX, 1, 0}, {-1, 3, 2}, {INT32_MIN, 3, 3}, {5, 0xFFFFFFFFu, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.before << " + " << r.quarter);
        page.turns = r.before;
        ASSERT_TRUE(batch::turn(dir_, page, r.quarter));
        EXPECT_EQ(page.turns, r.after);
    }
}

TEST_F(Pipeline, TurnWithoutCleanFileChangesNothing) {
    PageRec page = stored(text_frame(100), 2);
    fs::remove(page.clean(dir_));
    // The whole record is compared later, so a turn that changed the count or the version before
    // finding the file missing would be noticed.
    const PageRec before = page;
    auto r = batch::turn(dir_, page, 1);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("clean-0002.pnm"), std::string::npos) << r.error();
    EXPECT_EQ(page, before);
    EXPECT_TRUE(fs::exists(dir_ / "view-0002-1.jpg"));
}

TEST_F(Pipeline, ReprocessStartsAgainFromTheRawFile) {
    PageRec page = stored(text_frame(100), 5);
    ASSERT_TRUE(batch::turn(dir_, page, 1));
    page.removed = true;  // taken out by hand
    // A marker no processing step writes; its absence later shows that the list is built anew and
    // not added to.
    page.steps = {"old"};

    profile_.color = ColorMode::Gray;
    ASSERT_TRUE(batch::reprocess(dir_, page, profile_, {}));
    EXPECT_EQ(page.turns, 0);
    EXPECT_EQ(page.version, 3u);
    EXPECT_FALSE(page.removed);
    EXPECT_EQ(page.kind, vyr_paper::Kind::Gray);
    EXPECT_TRUE(std::find(page.steps.begin(), page.steps.end(), "old") == page.steps.end());
    EXPECT_EQ(files_in(dir_),
              (std::vector<std::string>{"clean-0005.pnm", "raw-0005.pnm", "view-0005-3.jpg"}));
    EXPECT_EQ(pamfile(page.clean(dir_)), pam_line(page.width, page.height, true));

    // The turns start again at 0 in every reprocess, so the result is the hook's 3 alone. The
    // version does not restart and goes on to 4.
    Hook hook;
    ASSERT_TRUE(batch::reprocess(dir_, page, profile_, hook.fn(3)));
    EXPECT_EQ(page.turns, 3);
    EXPECT_EQ(page.steps.back(), "Turned a quarter left");
    EXPECT_EQ(page.version, 4u);
}

TEST_F(Pipeline, ReprocessWithoutRawFileChangesNothing) {
    PageRec page = stored(text_frame(100), 6);
    fs::remove(page.raw(dir_));
    const PageRec before = page;
    auto r = batch::reprocess(dir_, page, profile_, {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("raw-0006.pnm"), std::string::npos) << r.error();
    EXPECT_EQ(page, before);
    EXPECT_TRUE(fs::exists(dir_ / "view-0006-1.jpg"));
}

// A re-clean whose preview cannot be written keeps the old clean file, which the caller's old
// record still describes, and leaves no half-written file behind.
TEST_F(Pipeline, FailedPreviewKeepsTheOldCleanFile) {
    PageRec page = stored(text_frame(100), 8);
    const std::string old_clean = vyr_test_image::slurp(page.clean(dir_));
    const PageRec old = page;
    // Version 2 is the name the re-clean will want for its preview. A folder stands there, and
    // since it is not empty, neither a rename over it nor a plain remove can clear the way.
    fs::create_directories(dir_ / "view-0008-2.jpg" / "in-the-way");

    profile_.color = ColorMode::Bw;
    PageRec copy = page;
    auto r = batch::reprocess(dir_, copy, profile_, {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("view-0008-2.jpg"), std::string::npos) << r.error();
    EXPECT_EQ(vyr_test_image::slurp(old.clean(dir_)), old_clean);
    EXPECT_TRUE(fs::exists(old.view(dir_)));
    EXPECT_THAT(temporaries_in(dir_), ::testing::IsEmpty());
    // Reads the clean file through the old record: had the new clean file been put in place
    // already, its size might no longer match.
    auto turned = vyr_scan_core::batch::final_image(old, dir_);
    ASSERT_TRUE(turned);
    EXPECT_EQ(turned->width, old.width);
    EXPECT_EQ(turned->height, old.height);
}

TEST_F(Pipeline, FailedCleanWriteKeepsTheOldFiles) {
    PageRec page = stored(text_frame(100), 9);
    const std::string old_clean = vyr_test_image::slurp(page.clean(dir_));
    vyr_scan_core::files::fail_writes_of("clean-0009.pnm", ENOSPC);
    PageRec copy = page;
    auto r = batch::reprocess(dir_, copy, profile_, {});
    // Cleared before the first ASSERT, which would leave the test early and let the failure spill
    // into later tests.
    vyr_scan_core::files::fail_writes_of({}, 0);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("clean-0009.pnm"), std::string::npos) << r.error();
    EXPECT_EQ(vyr_test_image::slurp(page.clean(dir_)), old_clean);
    EXPECT_TRUE(fs::exists(page.view(dir_)));
    EXPECT_FALSE(fs::exists(dir_ / "view-0009-2.jpg"));
    EXPECT_THAT(temporaries_in(dir_), ::testing::IsEmpty());
}

TEST_F(Pipeline, FailedRawWriteGivesTheSystemsText) {
    vyr_scan_core::files::fail_writes_of("raw-0001.pnm", ENOSPC);
    auto page = batch::process(dir_, 1, text_frame(100), profile_, {}, nullptr);
    vyr_scan_core::files::fail_writes_of({}, 0);
    ASSERT_FALSE(page);
    // The system's own wording for ENOSPC, so the user learns the cause and not just that a write
    // failed.
    EXPECT_NE(page.error().find("No space left on device"), std::string::npos) << page.error();
    EXPECT_THAT(temporaries_in(dir_), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(dir_ / "raw-0001.pnm"));
    EXPECT_FALSE(fs::exists(dir_ / "clean-0001.pnm"));
}

TEST_F(Pipeline, ProcessWhosePreviewFailsKeepsOnlyTheRawFile) {
    fs::create_directories(dir_ / "view-0001-1.jpg" / "in-the-way");
    auto page = batch::process(dir_, 1, text_frame(100), profile_, {}, nullptr);
    ASSERT_FALSE(page);
    // The second name is the blocking folder, not a preview. The raw file stays because it holds
    // the scan itself, from which the page can be cleaned again.
    EXPECT_EQ(files_in(dir_), (std::vector<std::string>{"raw-0001.pnm", "view-0001-1.jpg"}));
}
