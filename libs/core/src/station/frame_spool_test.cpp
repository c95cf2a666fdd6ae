// Frames waiting for the pages thread: the memory they hold stays within the budget, and every
// frame comes back whole and in its place.
#include <gtest/gtest.h>

#include "station_test_support.hpp"

namespace {

using namespace station_test;
using vyr_scan_core::batch::Side;
using E = st::StationEvent;
using P = st::PagesMessage;
using SE = st::ScannerEvent;

// A small frame whose bytes tell it from every other.
st::Frame numbered(uint32_t k) {
    st::Frame f;
    f.width = 40;
    f.height = 30;
    f.dpi = 100;
    f.side = k % 2 ? Side::Back : Side::Front;
    f.data.resize(size_t(f.width) * f.height * 3);
    for (size_t i = 0; i < f.data.size(); ++i) f.data[i] = uint8_t(i * 7 + k * 31);
    return f;
}
constexpr size_t kFrameBytes = 40 * 30 * 3;

struct SpoolRow {
    const char* name;
    size_t budget;
    bool disk;           // whether the spool's folder is there
    uint32_t in_memory;  // of the frames sent before the pages thread takes any
    uint32_t parked;     // of the rest, with one more sent after the first is taken
};

void PrintTo(const SpoolRow& row, std::ostream* os) {
    *os << row.name;
}

class HeldBack : public StationFixture, public ::testing::WithParamInterface<SpoolRow> {};

TEST_P(HeldBack, KeepsTheBudgetAndHandsBackEveryFrameWholeAndInOrder) {
    const SpoolRow& row = GetParam();
    const fs::path folder = row.disk ? data() : tmp() / "missing";
    auto spool = std::make_shared<st::FrameSpool>(folder, row.budget);
    auto [ptx, prx] = st::channel<P>();
    auto [etx, erx] = st::channel<E>();
    st::Router router(ptx, etx, spool);

    constexpr uint32_t kSent = 7;
    for (uint32_t k = 0; k < kSent; ++k) {
        router.forward(SE{SE::Page{numbered(k)}});
        if (row.disk) {
            EXPECT_LE(spool->in_memory(), row.budget) << "after frame " << k;
        }
    }
    EXPECT_EQ(spool->in_memory(), row.in_memory * kFrameBytes);

    // A frame taken gives its share back: the next one waits in memory again.
    auto take = [&] {
        auto got = prx.try_recv();
        EXPECT_EQ(got.index(), 0u);
        return std::get<P::Page>(std::get<0>(std::move(got)).value);
    };
    std::vector<P::Page> taken;
    taken.push_back(take());
    EXPECT_TRUE(st::take_pixels(taken.back()));
    router.forward(SE{SE::Page{numbered(kSent)}});
    if (row.disk) {
        EXPECT_LE(spool->most_in_memory(), row.budget);
    }

    uint32_t parked = 0;
    for (uint32_t k = 1; k <= kSent; ++k) {
        taken.push_back(take());
        if (taken.back().frame.data.empty()) ++parked;
        auto back = st::take_pixels(taken.back());
        EXPECT_TRUE(back) << back.error();
    }
    EXPECT_EQ(parked, row.parked);
    EXPECT_EQ(spool->in_memory(), 0u);
    for (uint32_t k = 0; k <= kSent; ++k) {
        SCOPED_TRACE(k);
        const st::Frame want = numbered(k);
        const st::Frame& got = taken[k].frame;
        EXPECT_EQ(got.data, want.data);
        EXPECT_EQ(got.side, want.side);
        EXPECT_EQ(std::make_pair(got.width, got.height), std::make_pair(want.width, want.height));
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, HeldBack,
    ::testing::Values(SpoolRow{"TwoAndAHalfFrames", kFrameBytes * 5 / 2, true, 2, 5},
                      SpoolRow{"ExactlyThreeFrames", kFrameBytes * 3, true, 3, 4},
                      SpoolRow{"NoFrame", 0, true, 0, 7}, SpoolRow{"UnlimitedKeepsAll", SIZE_MAX, true, 7, 0},
                      // Nowhere to write them: they wait in memory rather than being lost.
                      SpoolRow{"NoFolderToWaitIn", kFrameBytes * 5 / 2, false, 7, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The pages thread stores sides that waited on disk like the others, each its own raw pixels.
class SpooledPages : public StationFixture {};

TEST_F(SpooledPages, AreStoredWholeAndInOrder) {
    vyr_scan_core::profile::Profile profile;
    profile.dpi = 100;
    std::vector<st::Frame> frames;
    for (uint32_t k = 0; k < 4; ++k)
        frames.push_back(frame_of(sheets.text(k + 20), k % 2 ? Side::Back : Side::Front));
    st::FrameSpool spool(data(), frames[0].data.size() * 3 / 2);

    // All held before the pages thread starts, as when it falls behind a fast feeder.
    std::vector<P> messages;
    messages.push_back(P{P::Start{"SIM0001", false}});
    for (const auto& f : frames) messages.push_back(P{spool.hold(f)});
    messages.push_back(P{P::End{st::ScanEnd::done()}});
    EXPECT_LE(spool.most_in_memory(), frames[0].data.size() * 3 / 2);

    Harness h(setup(), profile, data(), false);
    for (auto& m : messages) h.pages->send(std::move(m));
    messages.clear();
    auto ev = h.until<E::ScanEnded>(180s);  // the sanitizer builds on a busy machine
    auto saved = all_of<E::PageSaved>(ev);
    ASSERT_EQ(saved.size(), frames.size());
    for (size_t k = 0; k < saved.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(saved[k].page.id, k + 1);
        EXPECT_EQ(saved[k].page.side, frames[k].side);
        auto raw = vyr_scan_core::image_io::read_file(saved[k].page.raw(saved[k].folder));
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->data, frames[k].data);
    }
    EXPECT_EQ(spool.in_memory(), 0u);
}

}  // namespace
