// batch::process on generated A4 colour frames: clean-up plus the raw, clean and preview files.
// Run on one core: taskset -c 0 target/bench/pipeline_bench
// VYR_BENCH_FRESH_MEMORY=1 leaves the allocator as it is, to see what reuse_page_memory() saves.
// The "peak_frames" counter is the most heap memory process() held at once, in frame sizes.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include <vyr_testing/pages.hpp>

#include "vyr_scan_core/pages/calibration_gains.hpp"
#include "vyr_scan_core/pages/pipeline.hpp"

namespace {

// Heap in use and its high-water mark, counted at every operator new and delete.
std::atomic<size_t> g_in_use{0};
// BM_Process sets this back to the heap in use before each measured call, so that it holds the
// peak of that call alone.
std::atomic<size_t> g_peak{0};

// Counts the block's usable size, which can be larger than the size asked for, because note_free
// can find the same number again from the pointer alone. fetch_add returns the value before the
// addition, so the size is added once more to get the present total.
void note_alloc(void* p) {
    if (!p) return;
    size_t now = g_in_use.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    size_t peak = g_peak.load();
    // A failed exchange loads the current peak into the local variable, and the loop tries again
    // until the peak is stored or another thread has stored one at least as high.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

// Must run before std::free, since the size can be read only from a live block.
void note_free(void* p) {
    if (p) g_in_use.fetch_sub(malloc_usable_size(p));
}

}  // namespace

// g++ takes the replaced operators' malloc and free for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// malloc(0) may return null, which would look like a failure here, so a request for 0 bytes asks
// for 1. Memory that a library takes straight from malloc doesn't pass through here and is not
// counted.
void* operator new(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
// Forwards to the single form, so an array is counted once; the array and sized deletes below do
// the same.
void* operator new[](size_t n) {
    return operator new(n);
}
void operator delete(void* p) noexcept {
    note_free(p);
    std::free(p);
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
// The size passed in is ignored: the count has to go down by the usable size that note_alloc
// added.
void operator delete(void* p, size_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, size_t) noexcept {
    operator delete(p);
}

namespace {

namespace fs = std::filesystem;
using vyr_scan_core::scanner::Frame;

// The pixels are moved out of the generated page, not copied, so no second buffer of that size is
// made.
Frame a4_frame(uint32_t dpi) {
    vyr_testing::PagePlan plan;
    plan.dpi = dpi;
    plan.angle = 1.2;
    auto page = vyr_testing::make_page(plan);
    Frame f;
    f.width = page.frame.width;
    f.height = page.frame.height;
    f.dpi = dpi;
    f.data = std::move(page.frame.data);
    return f;
}

// mkdtemp writes the final name over the six X characters in place. The caller removes the folder.
fs::path fresh_dir() {
    std::string pattern = (fs::temp_directory_path() / "vyr-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

void BM_Process(benchmark::State& state) {
    const uint32_t dpi = uint32_t(state.range(0));
    const bool with_gains = state.range(1) != 0;
    const Frame frame = a4_frame(dpi);
    const fs::path dir = fresh_dir();
    const auto profile = vyr_scan_core::profile::Profile::make_default();
    // One triple of factors per frame column: the first channel is raised by 2 %, the second kept
    // and the third lowered by 2 %.
    vyr_scan_core::calibration::SideGains gains{
        dpi, std::vector<std::array<float, 3>>(frame.width, {1.02f, 1.0f, 0.98f}), 0};
    const size_t frame_bytes = frame.data.size();
    size_t worst = 0;
    uint32_t id = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each round starts with an empty folder, so files of earlier rounds neither pile up nor
        // change the work. The timer is stopped for this and for the copy.
        fs::remove_all(dir);
        fs::create_directory(dir);
        Frame copy = frame;
        // Leaving the copy out of the base makes it count towards the peak. With 100 MB in use
        // after copying a 25 MB frame the base is 75 MB, and a peak of 150 MB gives 75 MB, or 3
        // frames.
        const size_t base = g_in_use.load() - frame_bytes;  // the copy is the caller's, handed over
        // Drops the higher mark that making the frame or an earlier round may have left.
        g_peak.store(g_in_use.load());
        state.ResumeTiming();

        auto page = vyr_scan_core::batch::process(dir, ++id, std::move(copy), profile, {},
                                                  with_gains ? &gains : nullptr);
        if (!page) {
            // SkipWithError only marks the run as failed; the break is what leaves the loop.
            state.SkipWithError(page.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(page);
        state.PauseTiming();
        worst = std::max(worst, g_peak.load() - base);
        // The next round begins with PauseTiming, which needs a running timer.
        state.ResumeTiming();
    }
    state.counters["peak_frames"] = double(worst) / double(frame_bytes);
    state.counters["frame_MB"] = double(frame_bytes) / 1e6;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Real time sets the reported pace and the number of rounds, while the CPU time is that of the
// whole process, including threads that process() may start.
BENCHMARK(BM_Process)
    ->ArgNames({"dpi", "gains"})
    ->Args({300, 0})
    ->Args({300, 1})
    ->Args({600, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_ApplyGains(benchmark::State& state) {
    const Frame frame = a4_frame(300);
    vyr_paper::Image image;
    image.width = frame.width;
    image.height = frame.height;
    image.channels = 3;
    image.data = frame.data;
    vyr_scan_core::calibration::SideGains gains{
        300, std::vector<std::array<float, 3>>(frame.width, {1.02f, 1.0f, 0.98f}), 0};
    for (auto _ : state) {
        vyr_scan_core::calibration::apply(image, gains, 300);
        // Makes the compiler treat the changed pixels as read, so the work can't be dropped.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ApplyGains)->Unit(benchmark::kMillisecond);

// The pipeline's own share of process(): what is left is vyr_paper::clean.
vyr_paper::Image image_of(const Frame& frame) {
    // Three channels are assumed, so the frame's data must hold width x height x 3 bytes. The data
    // is copied and the frame stays usable.
    vyr_paper::Image image;
    image.width = frame.width;
    image.height = frame.height;
    image.channels = 3;
    image.data = frame.data;
    return image;
}

// Each round writes the same path again, so the folder holds one file however many rounds run.
void BM_WriteRaw(benchmark::State& state) {
    const vyr_paper::Image image = image_of(a4_frame(uint32_t(state.range(0))));
    const fs::path dir = fresh_dir();
    for (auto _ : state) {
        if (!vyr_scan_core::image_io::write_pam(dir / "raw-0001.pnm", image))
            state.SkipWithError("write failed");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_WriteRaw)->Arg(300)->Arg(600)->Unit(benchmark::kMillisecond)->UseRealTime();

// The image and folder are made before the loop, so only write_view is timed.
void BM_WriteView(benchmark::State& state) {
    const vyr_paper::Image image = image_of(a4_frame(uint32_t(state.range(0))));
    const fs::path dir = fresh_dir();
    vyr_scan_core::batch::PageRec page;
    for (auto _ : state) {
        if (!vyr_scan_core::batch::write_view(dir, page, image)) state.SkipWithError("write failed");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_WriteView)->Arg(300)->Arg(600)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The variable counts as set with any value, even 0, because only its presence is tested.
int main(int argc, char** argv) {
    // As the program does at start-up.
    if (!std::getenv("VYR_BENCH_FRESH_MEMORY")) vyr_scan_core::batch::reuse_page_memory();
    benchmark::Initialize(&argc, argv);
    // Initialize removes the arguments it knows; anything left, such as a mistyped flag, ends the
    // run with status 1 before any measuring.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
