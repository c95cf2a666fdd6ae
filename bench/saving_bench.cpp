// The application entity's saving side on manual time, over a temporary data folder.
//   saving_bench                  Google Benchmark: the history reload over 1,500 batches
//   saving_bench --reload-once    lays out the 1,500 batches, then reloads once (for callgrind:
//                                 --toggle-collect='vyr_scan::ScanApp::on_resend_done*')
//   saving_bench --memory [N]     N saves (default 200) of a two-page batch to a folder, then N
//                                 page turns; prints heap in use and resident memory per round
//   saving_bench --record-cost    a one-page save (A4 at 300 dpi, no text recognition) to a
//                                 folder, an opener and the intake service, whole, then its
//                                 delivery recorded step by step and recorded once at the end; for callgrind:
//                                 --toggle-collect='*whole_save*'
//                                 --toggle-collect='*recorded_delivery*' --toggle-collect='*plain_delivery*',
//                                 then callgrind_annotate --inclusive=yes
// Run on one core of the timing set, e.g. taskset -c 2 target/bench/saving_bench.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <QCoreApplication>

#include "main/app/app.hpp"
#include "main/app/saving.hpp"
#include "main/store/profile_choice.hpp"
#include "testing/app_fakes.hpp"
#include "testing/batches.hpp"
#include "vyr_scan_core/records/batch_lock.hpp"
#include "vyr_scan_core/records/config.hpp"
#include "vyr_testing/testing.hpp"

namespace {

namespace core = vyr_scan_core;
namespace fs = std::filesystem;
using core::batch::Batch;
using core::batch::PageRec;
using core::batch::Sent;

constexpr int kDays = 30;
constexpr int kScansPerDay = 50;

// A temporary HOME and data folder, and the entity on them with manual time.
struct Scene {
    vyr_testing::TempDir home;
    vyr_testing::TempHome data;
    std::shared_ptr<vyr_scan::fakes::ManualScheduler> scheduler =
        std::make_shared<vyr_scan::fakes::ManualScheduler>();
    std::shared_ptr<vyr_scan::fakes::ManualExecutor> executor =
        std::make_shared<vyr_scan::fakes::ManualExecutor>();
    vyr_scan::fakes::RawStation raw;
    std::unique_ptr<vyr_scan::ScanApp> app;

    Scene() { ::setenv("HOME", home.path().c_str(), 1); }
    vyr_scan::ScanApp& make() {
        vyr_scan::AppEnv e;
        e.scheduler = scheduler;
        e.executor = executor;
        e.start_station = raw.starter();
        e.now = [] { return core::batch::now_seconds(); };
        e.setup = {"lib.so", "sane.d", std::nullopt};
        e.resend = [](const fs::path&) { return std::size_t(0); };
        app = std::make_unique<vyr_scan::ScanApp>(e);
        return *app;
    }
    // The jobs in order, then what they posted to the main thread, as the event loop would run it.
    void run_jobs() {
        while (!executor->jobs.empty()) executor->finish(0);
        QCoreApplication::sendPostedEvents();
    }
};

// A batch of text pages made by the page pipeline, stored.
Batch page_batch(const fs::path& data, uint32_t pages, int64_t created) {
    auto b = vyr_scan::fakes::small_batch(data, pages, {}, created);
    if (!b) {
        std::fprintf(stderr, "batch: %s\n", b.error().c_str());
        std::exit(1);
    }
    return std::move(*b);
}

// Laid out after the entity is made, so its start-up's pruning leaves them alone.
// Thirty days of fifty saved scans: state files as a month of use leaves them (three to five
// pages, a folder copy, the intake reference); the page images are not read by the reload.
void lay_out_history(const fs::path& data) {
    PageRec page;
    page.kind = vyr_paper::Kind::Gray;
    page.width = 2480;
    page.height = 3508;
    page.dpi = 300;
    page.steps = {"Straightened 0.4°", "Cropped to the paper"};
    const int64_t now = core::batch::now_seconds();
    for (int day = 0; day < kDays; ++day) {
        for (int scan = 0; scan < kScansPerDay; ++scan) {
            const int64_t at = now - int64_t(day) * 86400 - int64_t(scan) * 600;
            auto b = Batch::create(data, "documents", at);
            if (!b) {
                std::fprintf(stderr, "batch: %s\n", b.error().text().c_str());
                std::exit(1);
            }
            for (uint32_t id = 1; id <= uint32_t(3 + scan % 3); ++id) {
                page.id = id;
                page.side = id % 2 ? core::batch::Side::Front : core::batch::Side::Back;
                b->pages.push_back(page);
            }
            const fs::path pdf = fmt::format("/home/user/Documents/Scans/{}.pdf", b->id);
            b->pdf = pdf;
            b->intake_ref = "0b5c6f2e-8d1a-4c3b-9e7f-1a2b3c4d5e6f";
            b->sent = {Sent::delivered("folder", pdf.string())};
            (void)b->save();
        }
    }
}

// The entity's reload after a save or resend, kept out of line so callgrind can count it alone.
__attribute__((noinline)) void reload(vyr_scan::ScanApp& app) {
    app.on_resend_done(0);
}

void BM_HistoryReload(benchmark::State& state) {
    Scene s;
    auto& a = s.make();
    lay_out_history(s.data.path());
    for (auto _ : state) {
        reload(a);
        benchmark::DoNotOptimize(a.history.data());
    }
    state.counters["batches"] = double(a.history.size());
}
BENCHMARK(BM_HistoryReload)->Unit(benchmark::kMillisecond);

int reload_once() {
    Scene s;
    auto& a = s.make();
    lay_out_history(s.data.path());
    reload(a);
    std::printf("%zu batches in the history\n", a.history.size());
    return a.history.size() == size_t(kDays * kScansPerDay) ? 0 : 1;
}

// Heap in use (small and mapped blocks) and the resident set now, in KiB.
struct Memory {
    size_t heap_kib = 0;
    size_t rss_kib = 0;
    size_t peak_rss_kib = 0;
};

Memory sample() {
    Memory m;
    const struct mallinfo2 mi = mallinfo2();
    m.heap_kib = (mi.uordblks + mi.hblkhd) / 1024;
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    m.rss_kib = resident * size_t(::sysconf(_SC_PAGESIZE)) / 1024;
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    m.peak_rss_kib = size_t(ru.ru_maxrss);
    return m;
}

void print_rounds(const char* what, const std::vector<Memory>& rounds) {
    std::printf("%-6s %6s %12s %12s %14s\n", what, "round", "heap KiB", "RSS KiB", "peak RSS KiB");
    for (size_t i = 0; i < rounds.size(); ++i) {
        const size_t n = i + 1;
        if (n == 1 || n == 2 || n == 10 || n % 50 == 0 || n == rounds.size())
            std::printf("%-6s %6zu %12zu %12zu %14zu\n", what, n, rounds[i].heap_kib, rounds[i].rss_kib,
                        rounds[i].peak_rss_kib);
    }
    const Memory &first = rounds.front(), &last = rounds.back();
    std::printf("%-6s last - first: heap %+lld KiB, RSS %+lld KiB, peak RSS %+lld KiB\n\n", what,
                (long long)last.heap_kib - (long long)first.heap_kib,
                (long long)last.rss_kib - (long long)first.rss_kib,
                (long long)last.peak_rss_kib - (long long)first.peak_rss_kib);
}

int memory(int rounds) {
    Scene s;
    auto& a = s.make();
    a.open_batch(page_batch(s.data.path(), 2, core::batch::now_seconds()));
    std::vector<Memory> saves, turns;
    for (int i = 0; i < rounds; ++i) {
        a.save_batch();
        s.run_jobs();
        if (!std::holds_alternative<vyr_scan::JobState::Saved>(a.job.value)) {
            std::fprintf(stderr, "save %d did not end saved\n", i + 1);
            return 1;
        }
        saves.push_back(sample());
    }
    for (int i = 0; i < rounds; ++i) {
        a.turn_page(1);
        s.run_jobs();
        if (a.page_busy) {
            std::fprintf(stderr, "turn %d is still running\n", i + 1);
            return 1;
        }
        turns.push_back(sample());
    }
    std::printf("%d saves of a %zu-page batch to %s, then %d turns of page %u\n\n", rounds,
                a.batch->pages.size(), a.batch->pdf ? a.batch->pdf->parent_path().c_str() : "?", rounds,
                a.batch->pages[0].id);
    print_rounds("save", saves);
    print_rounds("turn", turns);
    // Every save adds a delivery record, held by the shown batch and the history: without them
    // the heap should be back where the first round left it.
    const size_t records = a.batch->sent.size();
    a.batch->sent = {};
    a.history = {};
    std::printf("delivery records kept in the batch: %zu; heap without them and the history: %zu KiB\n",
                records, sample().heap_kib);
    return 0;
}

std::optional<Sent> fake_destination(const core::profile::Destination& d, const fs::path&, const Batch&) {
    return Sent::delivered(d.kind_name(), "done");
}

// The application's save job: lock, read, make the PDF, deliver it recording each step.
__attribute__((noinline)) bool whole_save(const fs::path& folder, const core::profile::Profile& profile) {
    auto [tx, rx] = core::station::channel<std::string>();
    return bool(vyr_scan::save_batch_job(folder, profile, {}, fake_destination, tx));
}

// The delivery with its record stored before and after each destination.
__attribute__((noinline)) bool recorded_delivery(const fs::path& folder,
                                                 const core::profile::Profile& profile,
                                                 const std::string& bytes) {
    auto b = Batch::read(folder);
    if (!b) return false;
    return bool(core::export_::deliver_recorded(*b, profile, bytes, "", fake_destination));
}

// The same delivery recorded once when it is done.
__attribute__((noinline)) bool plain_delivery(const fs::path& folder, const core::profile::Profile& profile,
                                              const std::string& bytes) {
    auto b = Batch::read(folder);
    if (!b) return false;
    auto d = core::export_::deliver(*b, profile, bytes, "", fake_destination);
    if (!d) return false;
    return bool(core::batch::update(folder, [&](Batch& stored) {
        stored.sent.insert(stored.sent.end(), d->sent.begin(), d->sent.end());
        stored.pdf = d->pdf;
    }));
}

int record_cost() {
    Scene s;
    s.make();
    auto config = core::config::Config::load();
    core::profile::Profile profile = vyr_scan::current_profile(config);
    profile.ocr = false;
    profile.destinations.push_back(core::profile::Destination{core::profile::Destination::Open{}});
    profile.destinations.push_back(core::profile::Destination{core::profile::Destination::Intake{}});
    // A page as the scanner gives it: A4 at 300 dpi.
    auto scanned =
        vyr_scan::fakes::small_batch(s.data.path(), 1, {}, core::batch::now_seconds(), vyr_testing::kA4, 300);
    if (!scanned) return 1;
    const Batch b = std::move(*scanned);
    auto made = core::export_::make_pdf(b, profile, {}, {});
    if (!made) return 1;
    // The intake and opener records are ok after the first save, so the later ones would skip
    // them: each round starts from the batch as the pipeline stored it.
    auto fresh = [&] { (void)b.save(); };
    bool ok = true;
    for (int round = 0; round < 2; ++round) {
        fresh();
        ok &= whole_save(b.dir, profile);
        fresh();
        ok &= recorded_delivery(b.dir, profile, made->bytes);
        fresh();
        ok &= plain_delivery(b.dir, profile, made->bytes);
    }
    std::printf("one-page save of %zu bytes to %zu destinations: %s\n", made->bytes.size(),
                profile.destinations.size(), ok ? "done" : "FAILED");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("OMP_THREAD_LIMIT", "1", 0);
    QCoreApplication qt(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "--reload-once") == 0) return reload_once();
    if (argc >= 2 && std::strcmp(argv[1], "--record-cost") == 0) return record_cost();
    if (argc >= 2 && std::strcmp(argv[1], "--memory") == 0)
        return memory(argc >= 3 ? std::atoi(argv[2]) : 200);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
