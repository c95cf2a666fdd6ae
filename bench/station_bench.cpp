// The pages thread against a scanner at full pace: the simulated scanner delivers 300 dpi A4
// colour frames as fast as a 40-pages-a-minute duplex scanner (0.75 s a page), and the bench
// watches how many frames wait for the pipeline and how the process's memory develops. The
// pages thread runs with the application's upright guess, as a user runs it.
//
//   cmake --build target --target station_bench vyr_sane_sim_backend
//   OMP_THREAD_LIMIT=1 taskset -c 0,1 target/bench/station_bench
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <vyr_testing/pages.hpp>
#include <vyr_testing/testing.hpp>

#include "vyr_scan_core/pages/image_io.hpp"
#include "vyr_scan_core/pages/pipeline.hpp"
#include "vyr_scan_core/station/station.hpp"

#if VYR_BENCH_UPRIGHT
#include "platform/ocr.hpp"
#endif

// Beside the bench program's folder the build lays out the simulated scanner.
#define VYR_SANE_SIM_DIR (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "sim")
#include "../libs/sane/sim/include/vyr_sane_sim/sim.hpp"

namespace {

namespace fs = std::filesystem;
namespace st = vyr_scan_core::station;
using namespace std::chrono_literals;

// Resident memory now, in MiB.
double rss_mib() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double peak_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

void BM_PagesKeepPace(benchmark::State& state) {
    const int sheets = int(state.range(0));
    vyr_testing::TempDir tmp;
    const fs::path conf = tmp.path() / "sane.d";
    const fs::path data = tmp.path() / "data";
    fs::create_directories(conf);
    fs::create_directories(data);
    vyr_testing::write_text(conf / "sim.conf", "device ScanSnap iX1600:BENCH01\n");
    ::setenv("SANE_CONFIG_DIR", conf.c_str(), 1);
    ::setenv("VYR_SCAN_HOME", data.c_str(), 1);

    vyr_testing::PagePlan plan;
    plan.dpi = 300;
    const fs::path front = tmp.path() / "front.pnm";
    const fs::path back = tmp.path() / "back.pnm";
    (void)vyr_scan_core::image_io::write_pam(front, vyr_testing::make_page(plan).frame);
    plan.content = vyr_testing::Content::Blank;
    plan.seed = 2;
    (void)vyr_scan_core::image_io::write_pam(back, vyr_testing::make_page(plan).frame);
    const std::string sheet = "sheet front=" + front.string() + " back=" + back.string();
#if VYR_BENCH_UPRIGHT
    const vyr_scan_core::batch::UprightFn upright = vyr_scan::upright_hook;
    // Parallel engines' OpenMP threads fight; the library reads the limit when it loads.
    if (const char* limit = std::getenv("OMP_THREAD_LIMIT"); !limit || std::string(limit) != "1") {
        state.SkipWithError("run with OMP_THREAD_LIMIT=1, as the application does");
        return;
    }
#else
    const vyr_scan_core::batch::UprightFn upright;
#endif

    // 0.75 s a frame of about 30 MB: 116 reads of 262,144 bytes; each read's own copying takes
    // about a millisecond here, so each waits 5 ms. The pace reached is reported.
    const size_t frame_bytes = size_t(fs::file_size(front));
    const double reads = double(frame_bytes) / 262144.0;
    const int slow_ms = std::max(1, int(750.0 / reads) - 1);

    for (auto _ : state) {
        auto control = vyr_sane_sim::Control::attach();
        if (!control) {
            state.SkipWithError(control.error().c_str());
            return;
        }
        vyr_scan_core::profile::Profile profile;
        auto [ctx, crx] = st::channel<st::ScannerCommand>();
        auto [scan_tx, scan_rx] = st::channel<st::PagesMessage>();  // from the scanner thread
        auto [ptx, prx] = st::channel<st::PagesMessage>();          // to the pages thread
        auto [etx, erx] = st::channel<st::StationEvent>();
        ctx.send(st::ScannerCommand{st::ScannerCommand::Settings{st::ScanSettings::from(profile)}});
        auto clock = st::real_clock();
        std::thread scanner(st::scanner_thread, std::move(crx), scan_tx, etx,
                            st::ScannerSetup{vyr_sane_sim::library(), conf, std::nullopt}, clock);
        std::thread pages(st::pages_thread, std::move(prx), ctx, etx, profile, data, upright, clock);
        { auto drop = std::move(scan_tx); }

        // Wait for the scanner, then keep three sheets in the feeder and press the button.
        for (;;) {
            auto got = erx.recv_for(10s);
            if (got.index() == 1) {
                state.SkipWithError("the simulated scanner did not come up");
                break;
            }
            auto* s = std::get_if<st::StationEvent::Status>(&std::get<0>(got).value);
            if (s && s->status.state.kind == st::ScannerState::Kind::Ready) break;
        }
        (void)control->command("slow " + std::to_string(slow_ms));
        int loaded = 0;
        for (; loaded < std::min(3, sheets); ++loaded) (void)control->command(sheet);
        (void)control->command("press");
        const auto pressed = std::chrono::steady_clock::now();

        // Between the scanner thread and the pages thread: counts the frames handed on.
        std::atomic<int> handed{0};
        std::atomic<int> stored{0};
        std::atomic<int> most_waiting{0};
        std::thread relay([&, rx = std::move(scan_rx), tx = ptx]() mutable {
            while (auto m = rx.recv()) {
                const bool page = std::holds_alternative<st::PagesMessage::Page>(m->value);
                const bool is_back = page && std::get<st::PagesMessage::Page>(m->value).frame.side ==
                                                 vyr_scan_core::batch::Side::Back;
                tx.send(std::move(*m));
                if (page) {
                    // Frames waiting = handed on − stored − the two being worked on (one is
                    // cleaned while the one before it is guessed and written).
                    const int waiting = ++handed - stored.load() - 2;
                    int seen = most_waiting.load();
                    while (waiting > seen && !most_waiting.compare_exchange_weak(seen, waiting)) {
                    }
                    if (is_back && loaded < sheets) {
                        (void)control->command(sheet);
                        ++loaded;
                    }
                }
            }
        });

        double rss_start = 0;
        double rss_end = 0;
        bool ended = false;
        while (!ended) {
            auto got = erx.recv_for(120s);
            if (got.index() == 1) {
                state.SkipWithError("the scan did not end");
                break;
            }
            auto& e = std::get<0>(got).value;
            if (std::holds_alternative<st::StationEvent::PageSaved>(e) ||
                std::holds_alternative<st::StationEvent::Notice>(e)) {
                const int n = ++stored;
                if (n == 10) rss_start = rss_mib();  // past the warm-up of the first pages
                rss_end = rss_mib();
            }
            ended = std::holds_alternative<st::StationEvent::ScanEnded>(e);
        }
        ctx.hang_up();
        ptx.hang_up();
        scanner.join();
        pages.join();
        relay.join();

        const double minutes =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count() / 60;
        state.counters["pages"] = double(stored.load());
        state.counters["pages_per_minute"] = double(stored.load()) / minutes;
        state.counters["most_waiting_frames"] = double(most_waiting.load());
        state.counters["rss_after_10_pages_MiB"] = rss_start;
        state.counters["rss_at_end_MiB"] = rss_end;
        state.counters["peak_rss_MiB"] = peak_mib();
    }
}

// What one side costs the pages side at steady state: frames handed to the pages thread as fast
// as it takes them (duplex: a text front and a blank back, or text on both sides, each side
// then guessed), the time between the first and the last saved side divided by the sides in
// between. Run pinned: taskset -c 0 for one core, 0,1 for two.
// The upright hook, timed: its calls and their time in all.
struct TimedGuess {
    std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(0);
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    vyr_scan_core::batch::UprightFn fn() const {
#if VYR_BENCH_UPRIGHT
        return [ns = ns, calls = calls](const vyr_paper::Image& im) {
            const auto start = std::chrono::steady_clock::now();
            auto got = vyr_scan::upright_hook(im);
            *ns +=
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                    .count();
            ++*calls;
            return got;
        };
#else
        return {};
#endif
    }
    void report(benchmark::State& state) const {
        state.counters["guesses"] = double(calls->load());
        state.counters["ms_per_guess"] = calls->load() ? double(ns->load()) / 1e6 / double(calls->load()) : 0;
    }
};

void BM_PagesSide(benchmark::State& state) {
    const uint32_t dpi = uint32_t(state.range(0));
    constexpr int kSides = 12;
    const TimedGuess timed;
    const vyr_scan_core::batch::UprightFn upright = timed.fn();
    vyr_testing::TempDir tmp;
    auto frame_of = [&](vyr_testing::Content content, uint32_t seed) {
        vyr_testing::PagePlan plan;
        plan.dpi = dpi;
        plan.angle = 1.2;
        plan.content = content;
        plan.seed = seed;
        auto page = vyr_testing::make_page(plan);
        st::Frame f;
        f.width = page.frame.width;
        f.height = page.frame.height;
        f.dpi = dpi;
        f.data = std::move(page.frame.data);
        return f;
    };
    const st::Frame front = frame_of(vyr_testing::Content::Text, 1);
    st::Frame back = frame_of(state.range(1) ? vyr_testing::Content::Text : vyr_testing::Content::Blank, 2);
    back.side = vyr_scan_core::batch::Side::Back;
    const auto profile = vyr_scan_core::profile::Profile::make_default();
    for (auto _ : state) {
        auto [ctx, crx] = st::channel<st::ScannerCommand>();
        auto [ptx, prx] = st::channel<st::PagesMessage>();
        auto [etx, erx] = st::channel<st::StationEvent>();
        std::thread pages(st::pages_thread, std::move(prx), ctx, etx, profile, tmp.path(), upright,
                          st::real_clock());
        ptx.send(st::PagesMessage{st::PagesMessage::Start{}});
        // Three sides ahead of the pages thread, so that it never waits and memory stays small.
        int sent = 0;
        auto send_side = [&] {
            if (sent < kSides) ptx.send(st::PagesMessage{st::PagesMessage::Page{sent % 2 ? back : front}});
            ++sent;
        };
        for (int i = 0; i < 3; ++i) send_side();
        std::chrono::steady_clock::time_point first, last;
        int saved = 0;
        while (saved < kSides) {
            auto got = erx.recv_for(300s);
            if (got.index() == 1) break;
            auto& e = std::get<0>(got).value;
            if (std::holds_alternative<st::StationEvent::PageSaved>(e) ||
                std::holds_alternative<st::StationEvent::Notice>(e)) {
                last = std::chrono::steady_clock::now();
                if (++saved == 2) first = last;  // from the second: the first has no overlap
                send_side();
            }
        }
        ptx.hang_up();
        pages.join();
        state.SetIterationTime(std::chrono::duration<double>(last - first).count() / double(kSides - 2));
    }
    timed.report(state);
}
// Arguments: dpi, and 1 for text on the backs too.
BENCHMARK(BM_PagesSide)
    ->ArgsProduct({{300, 600}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The same sides through batch::process one after another, as the pages thread stored them
// before its two stages: the plain figure for the ratio.
void BM_PagesSidePlain(benchmark::State& state) {
    const uint32_t dpi = uint32_t(state.range(0));
    constexpr int kSides = 12;
    const TimedGuess timed;
    const vyr_scan_core::batch::UprightFn upright = timed.fn();
    vyr_testing::TempDir tmp;
    st::Frame sides[2];
    for (int k = 0; k < 2; ++k) {
        vyr_testing::PagePlan plan;
        plan.dpi = dpi;
        plan.angle = 1.2;
        plan.content = k && !state.range(1) ? vyr_testing::Content::Blank : vyr_testing::Content::Text;
        plan.seed = uint32_t(k + 1);
        auto page = vyr_testing::make_page(plan);
        sides[k].width = page.frame.width;
        sides[k].height = page.frame.height;
        sides[k].dpi = dpi;
        sides[k].data = std::move(page.frame.data);
        sides[k].side = k ? vyr_scan_core::batch::Side::Back : vyr_scan_core::batch::Side::Front;
    }
    const auto profile = vyr_scan_core::profile::Profile::make_default();
    for (auto _ : state) {
        std::chrono::steady_clock::time_point first, last;
        for (int i = 0; i < kSides; ++i) {
            auto page = vyr_scan_core::batch::process(tmp.path(), uint32_t(i + 1), sides[i % 2], profile,
                                                      upright, nullptr);
            benchmark::DoNotOptimize(page);
            last = std::chrono::steady_clock::now();
            if (i == 1) first = last;
        }
        state.SetIterationTime(std::chrono::duration<double>(last - first).count() / double(kSides - 2));
    }
    timed.report(state);
}
BENCHMARK(BM_PagesSidePlain)
    ->ArgsProduct({{300, 600}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

BENCHMARK(BM_PagesKeepPace)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // As the program does at start-up.
    vyr_scan_core::batch::reuse_page_memory();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
