// The engines shared by threads: more threads than engines guess the way up and read at once.
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <vyr_paper/paper.hpp>
#include <vyr_scan_core/pages/image_io.hpp>
#include <vyr_scan_core/records/cores.hpp>
#include <vyr_testing/testing.hpp>
#include <vyr_testing/text_pages.hpp>

#include "platform/ocr.hpp"

namespace vyr_scan {
namespace {

// Two cores for this process before anything counts them, so that the pool has two engines of a
// kind for the three threads below.
const bool two_cores = [] {
    cpu_set_t mask, two;
    CPU_ZERO(&mask);
    CPU_ZERO(&two);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0 || CPU_COUNT(&mask) < 2) return false;
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
        if (CPU_ISSET(c, &mask)) CPU_SET(c, &two), ++n;
    return sched_setaffinity(0, sizeof two, &two) == 0;
}();

// The top `rows` of a rendered page, where its print is: the rest would only slow the readings.
vyr_paper::Image top_of(const std::filesystem::path& p, uint32_t rows) {
    auto img = vyr_scan_core::image_io::read_file(p);
    EXPECT_TRUE(img) << p;
    if (!img) return {};
    vyr_paper::Image top(img->width, std::min(rows, img->height), img->channels);
    for (uint32_t y = 0; y < top.height; ++y) std::copy_n(img->row(y), img->stride(), top.row(y));
    return top;
}

TEST(OcrEngines, SharedByMoreThreadsThanEngines) {
    if (!two_cores) GTEST_SKIP() << "fewer than two cores";
    ASSERT_EQ(vyr_scan_core::cores::usable(), 2u);
    vyr_testing::TempDir tmp;
    // One line of text: orientation detection is unsure of it, so it is read as laid and, when that
    // reading is unsure too, turned.
    auto line = vyr_testing::render_text_page(tmp.path(), "line", {.lines = 1, .font_pt = 12, .seed = 4});
    ASSERT_FALSE(line.png.empty()) << "Ghostscript could not render the page";
    const auto strip = top_of(line.png, 400);
    struct Job {
        vyr_paper::Image image;
        bool read;  // the text layer, else the upright guess
    };
    std::vector<Job> jobs;
    for (unsigned t : {0u, 2u}) jobs.push_back({vyr_paper::quarter_turns(strip, t), false});
    jobs.push_back({strip, true});
    // What one thread gets, job after job.
    const auto run = [&](const Job& job) -> std::optional<size_t> {
        if (job.read) return recognize_text(job.image, true).size();
        auto turns = guess_upright_turns(job.image);
        return turns ? std::optional<size_t>(*turns) : std::nullopt;
    };
    std::vector<std::optional<size_t>> alone;
    for (const auto& job : jobs) alone.push_back(run(job));
    EXPECT_EQ(alone[0].value_or(0), 0u);  // the right answer or none
    EXPECT_EQ(alone[1].value_or(2), 2u);
    EXPECT_EQ(alone[2], 1u);  // the line read

    constexpr size_t kThreads = 3;
    std::vector<std::vector<std::optional<size_t>>> got(kThreads,
                                                        std::vector<std::optional<size_t>>(jobs.size()));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t k = 0; k < kThreads; ++k)
        threads.emplace_back([&, k] {
            while (!go) std::this_thread::yield();
            // Each thread its own order, so that guesses and readings meet.
            for (size_t i = 0; i < jobs.size(); ++i) {
                const size_t j = (i + k) % jobs.size();
                got[k][j] = run(jobs[j]);
            }
        });
    go = true;
    for (auto& t : threads) t.join();
    for (size_t k = 0; k < kThreads; ++k) EXPECT_EQ(got[k], alone) << "thread " << k;
    // Started once and kept: no more engines of a kind than the cores.
    const EngineCounts started = engines_started();
    EXPECT_GE(started.reading, 1u);
    EXPECT_LE(started.reading, 2u);
    EXPECT_GE(started.orientation, 1u);
    EXPECT_LE(started.orientation, 2u);
}

}  // namespace
}  // namespace vyr_scan
