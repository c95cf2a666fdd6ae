// The batch PDF: make_pdf without text recognition on generated 300 dpi colour pages, our JPEG
// encoding on its own, the object writer on pages encoded beforehand, and the peak memory of a
// long batch.
//
//   pdf_bench                       Google Benchmark runs (20 pages)
//   pdf_bench --jpegs DIR [N]       writes the JPEGs our writer makes, page-01.jpg ..., for img2pdf
//   pdf_bench --make-pdf OUT [N]    one make_pdf of N pages into OUT, the time on standard output
//   pdf_bench --encode N            seconds of our JPEG encoding of N decoded pages
//   pdf_bench --write N             seconds of the object writer over N pages encoded beforehand
//   pdf_bench --peak N              peak memory of make_pdf over N pages against its bound
//
// VYR_BENCH_DIR names a folder for the generated pages (kept between runs); otherwise a
// temporary folder is used and removed.
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "vyr_scan_core/documents/export.hpp"
#include "vyr_scan_core/documents/pdf.hpp"
#include "vyr_scan_core/pages/image_io.hpp"
#include "vyr_scan_core/pages/pipeline.hpp"
#include "vyr_scan_core/records/batch.hpp"
#include "vyr_scan_core/records/profile.hpp"
#include "vyr_testing/pages.hpp"

namespace {

namespace fs = std::filesystem;
using vyr_scan_core::batch::Batch;
using vyr_scan_core::batch::PageRec;
namespace pdf = vyr_scan_core::pdf;
namespace ex = vyr_scan_core::export_;

constexpr uint32_t kDistinct = 20;  // distinct generated pages; longer batches repeat them

struct Pages {
    fs::path dir;
    bool owned = false;
    ~Pages() {
        std::error_code ec;
        if (owned) fs::remove_all(dir, ec);
    }
};

Pages& pages_dir() {
    static Pages p = [] {
        Pages out;
        if (const char* d = std::getenv("VYR_BENCH_DIR"); d && *d) {
            out.dir = d;
        } else {
            std::string tmpl = (fs::temp_directory_path() / "vyr-pdf-bench-XXXXXX").string();
            if (!mkdtemp(tmpl.data())) std::abort();
            out.dir = tmpl;
            out.owned = true;
        }
        fs::create_directories(out.dir);
        return out;
    }();
    return p;
}

fs::path source_page(uint32_t k) {
    return pages_dir().dir / fmt::format("source-{:02}.pnm", k);
}

void make_sources() {
    for (uint32_t k = 1; k <= kDistinct; ++k) {
        if (fs::exists(source_page(k))) continue;
        vyr_testing::PagePlan plan;
        plan.sheet = vyr_testing::kLetter;
        plan.dpi = 300;
        plan.color_block = true;
        plan.photo = k % 3 == 0;
        plan.seed = k;
        const auto page = vyr_testing::make_page(plan);
        std::ofstream(source_page(k), std::ios::binary) << vyr_scan_core::image_io::encode_pam(page.frame);
    }
}

// A batch of n colour pages whose clean files are hard links to the generated sources.
Batch make_batch(uint32_t n) {
    make_sources();
    Batch b;
    b.id = fmt::format("bench-{}", n);
    b.created = 1741944605;
    b.dir = pages_dir().dir / b.id;
    fs::create_directories(b.dir);
    for (uint32_t i = 1; i <= n; ++i) {
        PageRec rec;
        rec.id = i;
        rec.kind = vyr_paper::Kind::Color;
        rec.dpi = 300;
        const fs::path clean = rec.clean(b.dir);
        if (!fs::exists(clean)) fs::create_hard_link(source_page((i - 1) % kDistinct + 1), clean);
        b.pages.push_back(rec);
    }
    return b;
}

vyr_scan_core::profile::Profile bench_profile() {
    auto p = vyr_scan_core::profile::Profile::make_default();
    p.ocr = false;
    return p;
}

std::vector<vyr_paper::Image> decoded(const Batch& b) {
    std::vector<vyr_paper::Image> out;
    for (const auto& rec : b.pages) out.push_back(*vyr_scan_core::batch::final_image(rec, b.dir));
    return out;
}

// ---- Google Benchmark ----

void BM_MakePdf(benchmark::State& state) {
    const Batch b = make_batch(uint32_t(state.range(0)));
    const auto profile = bench_profile();
    size_t bytes = 0;
    for (auto _ : state) {
        auto made = ex::make_pdf(b, profile, {}, {});
        if (!made) state.SkipWithError(made.error().c_str());
        bytes = made ? made->bytes.size() : 0;
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["file_MB"] = double(bytes) / 1e6;
    state.counters["pages"] = double(state.range(0));
}
BENCHMARK(BM_MakePdf)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_EncodeJpeg(benchmark::State& state) {
    const auto images = decoded(make_batch(uint32_t(state.range(0))));
    for (auto _ : state) {
        size_t bytes = 0;
        for (size_t i = 0; i < images.size(); ++i)
            bytes += pdf::encode_image(images[i], false, 85, i + 1)->data.size();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_EncodeJpeg)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_WriteEncoded(benchmark::State& state) {
    const auto images = decoded(make_batch(uint32_t(state.range(0))));
    std::vector<pdf::EncodedPage> encoded;
    for (size_t i = 0; i < images.size(); ++i)
        encoded.push_back({*pdf::encode_image(images[i], false, 85, i + 1), {}, 300});
    for (auto _ : state) {
        auto copy = encoded;
        const std::string bytes = pdf::write(std::move(copy), {"", 0});
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_WriteEncoded)->Arg(20)->Unit(benchmark::kMillisecond);

// ---- command modes ----

int write_jpegs(const fs::path& out, uint32_t n) {
    const Batch b = make_batch(n);
    fs::create_directories(out);
    for (uint32_t i = 0; i < n; ++i) {
        auto image = vyr_scan_core::batch::final_image(b.pages[i], b.dir);
        auto jpeg = pdf::encode_image(*image, false, 85, i + 1);
        if (!jpeg) {
            std::fprintf(stderr, "%s\n", jpeg.error().c_str());
            return 1;
        }
        std::ofstream(out / fmt::format("page-{:02}.jpg", i + 1), std::ios::binary) << jpeg->data;
    }
    return 0;
}

int make_pdf_once(const fs::path& out, uint32_t n) {
    const Batch b = make_batch(n);
    const auto start = std::chrono::steady_clock::now();
    auto made = ex::make_pdf(b, bench_profile(), {}, {});
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!made) {
        std::fprintf(stderr, "%s\n", made.error().c_str());
        return 1;
    }
    std::ofstream(out, std::ios::binary) << made->bytes;
    std::printf("%.3f\n", secs);
    return 0;
}

// Times one step over n pages already decoded: our JPEG encoding, or the object writer over
// pages encoded beforehand (what img2pdf does with existing JPEGs).
int time_step(const char* step, uint32_t n) {
    const auto images = decoded(make_batch(n));
    std::vector<pdf::EncodedPage> encoded;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < images.size(); ++i) {
        encoded.push_back({*pdf::encode_image(images[i], false, 85, i + 1), {}, 300});
    }
    auto mid = std::chrono::steady_clock::now();
    if (std::strcmp(step, "write") == 0) {
        mid = std::chrono::steady_clock::now();
        const std::string bytes = pdf::write(std::move(encoded), {"", 0});
        benchmark::DoNotOptimize(bytes.data());
        std::printf("%.4f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - mid).count());
        return 0;
    }
    std::printf("%.4f\n", std::chrono::duration<double>(mid - start).count());
    return 0;
}

long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    }
    return -1;
}

int peak(uint32_t n) {
    const Batch b = make_batch(n);
    const auto profile = bench_profile();
    size_t decoded_page = 0;
    {
        auto im = vyr_scan_core::batch::final_image(b.pages[0], b.dir);
        decoded_page = im->data.size();
    }
    malloc_trim(0);
    // Resets VmHWM to the present resident size (Linux 4.0 and later).
    std::ofstream("/proc/self/clear_refs") << "5";
    const long base_kb = status_kb("VmRSS:");
    auto made = ex::make_pdf(b, profile, {}, {});
    const long hwm_kb = status_kb("VmHWM:");
    if (!made) {
        std::fprintf(stderr, "%s\n", made.error().c_str());
        return 1;
    }
    const double file_mb = double(made->bytes.size()) / 1e6;
    const double page_mb = double(decoded_page) / 1e6;
    const double used_mb = double(hwm_kb - base_kb) * 1024 / 1e6;
    // The file, and each worker's decoded page with what it makes of it.
    const unsigned workers = std::min<unsigned>(ex::available_cores(), n);
    const double bound_mb = file_mb + 2 * workers * page_mb;
    std::printf(
        "pages %u\nworkers %u\nfile %.1f MB\ndecoded page %.1f MB\npeak above start %.1f MB\n"
        "bound (file + 2 x workers x decoded page) %.1f MB\npeak / bound %.2f\n",
        n, workers, file_mb, page_mb, used_mb, bound_mb, used_mb / bound_mb);
    return used_mb <= bound_mb ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    // As the program does at start-up.
    vyr_scan_core::batch::reuse_page_memory();
    if (argc >= 3 && std::strcmp(argv[1], "--jpegs") == 0) {
        return write_jpegs(argv[2], argc >= 4 ? uint32_t(std::atoi(argv[3])) : 20);
    }
    if (argc >= 3 && std::strcmp(argv[1], "--make-pdf") == 0) {
        return make_pdf_once(argv[2], argc >= 4 ? uint32_t(std::atoi(argv[3])) : 20);
    }
    if (argc >= 3 && (std::strcmp(argv[1], "--encode") == 0 || std::strcmp(argv[1], "--write") == 0)) {
        return time_step(argv[1] + 2, uint32_t(std::atoi(argv[2])));
    }
    if (argc >= 3 && std::strcmp(argv[1], "--peak") == 0) return peak(uint32_t(std::atoi(argv[2])));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
