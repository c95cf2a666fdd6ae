// The application entity taking a PageSaved station event into a batch that already holds N-1
// pages: the event through the raw channel and the drain the wake hook posts, the page appended
// and the batch's state file stored. Besides the benchmarks:
//   app_events_bench --once N      handles the PageSaved of page N once (for callgrind)
// Instructions of that one event, without the set-up of the N-1 pages before it:
//   valgrind --tool=callgrind --toggle-collect='*handle_page_saved*' --callgrind-out-file=cg.out
//     target/bench/app_events_bench --once 500
// (one command line), then the "summary:" line of cg.out, or callgrind_annotate cg.out.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <QCoreApplication>

#include "main/app/app.hpp"
#include "testing/app_fakes.hpp"
#include "vyr_testing/testing.hpp"

namespace {

namespace st = vyr_scan_core::station;
using vyr_scan_core::batch::Batch;
using vyr_scan_core::batch::PageRec;
using E = st::StationEvent;

// A page as the pages thread reports it: developed, cleaned, one of a duplex sheet.
PageRec page(uint32_t id) {
    PageRec p;
    p.id = id;
    p.side = id % 2 ? vyr_scan_core::batch::Side::Front : vyr_scan_core::batch::Side::Back;
    p.kind = vyr_paper::Kind::Gray;
    p.width = 2480;
    p.height = 3508;
    p.dpi = 300;
    p.steps = {"deskew", "crop", "despeckle"};
    p.blank = id % 2 == 0;
    p.removed = p.blank;
    return p;
}

// The entity on raw channels with a manual scheduler and executor, its batch at `pages` pages.
struct Entity {
    vyr_testing::TempHome data;
    vyr_testing::TempDir home;
    vyr_scan::fakes::RawStation raw;
    std::unique_ptr<vyr_scan::ScanApp> app;
    std::filesystem::path folder;

    explicit Entity(uint32_t pages) {
        ::setenv("HOME", home.path().c_str(), 1);
        vyr_scan::AppEnv e;
        e.scheduler = std::make_shared<vyr_scan::fakes::ManualScheduler>();
        e.executor = std::make_shared<vyr_scan::fakes::ManualExecutor>();
        e.start_station = raw.starter();
        e.now = [] { return int64_t(1'700'000'000); };
        e.setup = {"lib.so", "sane.d", std::nullopt};
        app = std::make_unique<vyr_scan::ScanApp>(std::move(e));
        folder = Batch::create(data.path(), "documents")->dir;
        raw.send({E::BatchStarted{folder.filename().string(), folder}});
        for (uint32_t i = 1; i <= pages; ++i) raw.send({E::PageSaved{folder, page(i)}});
    }
};

// The measured part, by this name for callgrind's --toggle-collect.
[[gnu::noinline]] void handle_page_saved(Entity& entity, uint32_t id) {
    entity.raw.send({E::PageSaved{entity.folder, page(id)}});
}

void BM_PageSaved(benchmark::State& state) {
    const auto n = uint32_t(state.range(0));
    Entity entity(n - 1);
    for (auto _ : state) {
        handle_page_saved(entity, n);
        // Back to N-1 pages; the next event stores the whole batch again.
        state.PauseTiming();
        entity.app->batch->pages.pop_back();
        state.ResumeTiming();
    }
    if (entity.app->batch->pages.size() != n - 1) state.SkipWithError("the page was not taken");
}
BENCHMARK(BM_PageSaved)->Arg(10)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QCoreApplication qapp(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "--once") == 0) {
        const auto n = uint32_t(std::max(1l, std::strtol(argv[2], nullptr, 10)));
        Entity entity(n - 1);
        handle_page_saved(entity, n);
        const auto stored = Batch::load(entity.folder);
        std::printf("page %u: %zu pages stored\n", n, stored ? stored->pages.size() : size_t(0));
        return stored && stored->pages.size() == n ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
