// The settings page's per-draw cost and the cost of one keystroke in its name field, on an entity
// with the page open in a temporary home (no station, no status item, jobs never run).
//   settings_bench                 the benchmarks
//   settings_bench --once NAME [N] runs NAME ("view" or "name") N times (1), for callgrind:
//     valgrind --tool=callgrind --toggle-collect='vyr_scan::settings::page_view*' settings_bench --once view
//     valgrind --tool=callgrind --toggle-collect='vyr_scan::ScanApp::on_name_input*' settings_bench --once
//     name
//   A keystroke includes storing config.json (write, flush, rename) and the redraw signal.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <QCoreApplication>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "main/app/app.hpp"
#include "settings/view.hpp"
#include "testing/app_fakes.hpp"
#include "vyr_testing/testing.hpp"

namespace {

using vyr_scan::ScanApp;

// The entity as the page's tests make it, the page open on the active profile.
struct Station {
    vyr_testing::TempHome data;
    vyr_testing::TempDir home;
    vyr_scan::platform::RecordingKeyStore keys;
    std::unique_ptr<ScanApp> app;

    Station() {
        ::setenv("HOME", home.path().c_str(), 1);
        // As on a station in use: the settings file exists, so a keystroke reads and replaces it.
        (void)vyr_scan_core::config::Config::make_default().save();
        vyr_scan::AppEnv e;
        e.scheduler = std::make_shared<vyr_scan::fakes::ManualScheduler>();
        e.executor = std::make_shared<vyr_scan::fakes::ManualExecutor>();
        e.now = [] { return int64_t(1'700'000'000); };
        e.setup = {"lib.so", "sane.d", std::nullopt};
        e.keys = &keys;
        e.applications = home.path() / "Applications";
        app = std::make_unique<ScanApp>(std::move(e));
        app->open_settings();
    }
};

// Typing alternates two names, so that every keystroke stores a change.
void keystroke(ScanApp& app, uint64_t i) {
    app.on_name_input(i % 2 ? "Documents A" : "Documents");
}

void BM_PageView(benchmark::State& state) {
    Station s;
    for (auto _ : state) benchmark::DoNotOptimize(vyr_scan::settings::page_view(*s.app));
}
BENCHMARK(BM_PageView)->Unit(benchmark::kMicrosecond);

void BM_NameKeystroke(benchmark::State& state) {
    Station s;
    uint64_t i = 0;
    for (auto _ : state) keystroke(*s.app, ++i);
}
BENCHMARK(BM_NameKeystroke)->Unit(benchmark::kMicrosecond);

int once(const std::string& name, uint64_t n) {
    Station s;
    if (name == "view") {
        size_t choices = 0;
        for (uint64_t i = 0; i < n; ++i) choices += vyr_scan::settings::page_view(*s.app).dpi.size();
        std::printf("page_view x%llu: %zu dpi choices\n", static_cast<unsigned long long>(n), choices);
        return 0;
    }
    if (name == "name") {
        for (uint64_t i = 1; i <= n; ++i) keystroke(*s.app, i);
        std::printf("name keystroke x%llu: \"%s\"\n", static_cast<unsigned long long>(n),
                    s.app->edited_profile().name.c_str());
        return 0;
    }
    std::fprintf(stderr, "unknown: %s (view, name)\n", name.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QCoreApplication qt(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    if (argc >= 3 && std::strcmp(argv[1], "--once") == 0)
        return once(argv[2], argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
