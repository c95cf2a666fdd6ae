// vyr_paper::clean on generated frames. Besides the benchmarks, two modes serve the peer script:
//   clean_bench --write-frames DIR      writes the frames as PPM/PGM with their true skew (DIR/truth.txt)
//   clean_bench --clean IN OUT [DPI [WHITEN]]  cleans one PPM/PGM frame, writes the page and prints
//                                       the angle and the notes (WHITEN 0 turns whitening off)
//   clean_bench --once NAME             cleans one generated frame once (for callgrind)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <vyr_paper/paper.hpp>
#include <vyr_scan_core/pages/pipeline.hpp>
#include <vyr_testing/pages.hpp>

namespace {

using vyr_paper::CleanOptions;
using vyr_paper::Image;

// The name serves as the key for --once, the stem of the file --write-frames makes and the tail of
// the benchmark's name, so it must be unique and fit for a file name.
struct Frame {
    const char* name;
    vyr_testing::PagePlan plan;
};

vyr_testing::PagePlan plan(uint32_t dpi, bool rgb, double angle,
                           vyr_testing::SheetSize sheet = vyr_testing::kA4, uint32_t lines = 0) {
    vyr_testing::PagePlan s;
    s.dpi = dpi;
    s.rgb = rgb;
    s.angle = angle;
    s.sheet = sheet;
    s.lines = lines;
    return s;
}

// Built on the first call and kept for the whole run, so the name pointers and plans handed out by
// reference stay valid.
const std::vector<Frame>& frames() {
    static const std::vector<Frame> all = {
        {"a4_300_color", plan(300, true, 0.8)},
        {"a4_300_gray", plan(300, false, 0.8)},
        {"a4_600_color", plan(600, true, 0.8)},
        {"a5_300_color", plan(300, true, 2.0, vyr_testing::kA5)},
        {"receipt_300_gray", plan(300, false, 1.5, vyr_testing::receipt(200), 25)},
    };
    return all;
}

// One set of switches for the benchmarks, --once and --clean, so that their times can be compared.
// Only the resolution varies, and clean_file also overrides whiten.
CleanOptions options(uint32_t dpi) {
    CleanOptions o;
    o.dpi = dpi;
    o.straighten = true;
    o.whiten = true;
    o.drop_blank = true;
    o.blank_sensitivity = 50;
    return o;
}

// Makes a frame on its first request and serves it from the cache afterwards. A std::map never
// moves its entries, so a returned reference stays valid when other frames are added. An unknown
// name ends the program with status 2, so callers need no check.
const Image& generated(const std::string& name) {
    static std::map<std::string, Image> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    for (const Frame& f : frames())
        if (name == f.name) return cache.emplace(name, vyr_testing::make_page(f.plan).frame).first->second;
    std::fprintf(stderr, "no frame %s\n", name.c_str());
    std::exit(2);
}

// The name is taken by value because the benchmark runs after the registering loop in main has
// ended. The frame is made before the timed loop and so is not measured.
void BM_Clean(benchmark::State& state, std::string name, uint32_t dpi) {
    const Image& frame = generated(name);
    for (auto _ : state) {
        // clean is given the image by move, so each round needs its own copy. The timer is stopped
        // meanwhile, or copying the pixels would count as cleaning.
        state.PauseTiming();
        Image copy = frame;
        state.ResumeTiming();
        benchmark::DoNotOptimize(vyr_paper::clean(std::move(copy), options(dpi)));
    }
    state.counters["Mpixels"] = double(frame.pixels()) / 1e6;
}

bool write_pnm(const std::string& path, const Image& im) {
    std::ofstream out(path, std::ios::binary);
    out << (im.channels == 3 ? "P6" : "P5") << "\n" << im.width << " " << im.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(im.data.data()), std::streamsize(im.data.size()));
    return bool(out);
}

// P5/P6 with MAXVAL 255 only: the frames this program wrote.
bool read_pnm(const std::string& path, Image& im) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    uint32_t w = 0, h = 0, maxval = 0;
    in >> magic >> w >> h >> maxval;
    // Takes the single whitespace byte after the maximum value. Without it that byte would become
    // the first sample and all the pixels would shift by one.
    in.get();
    // The header is checked before its width and height are used to make the image.
    if (!in || (magic != "P5" && magic != "P6") || maxval != 255) return false;
    im = Image(w, h, magic == "P6" ? 3 : 1);
    in.read(reinterpret_cast<char*>(im.data.data()), std::streamsize(im.data.size()));
    // A file with fewer bytes than the header promises sets the stream's fail state, so a
    // truncated frame returns false.
    return bool(in);
}

// Stops at the first frame that can't be written and returns 1; the frames written before it stay
// in the folder.
int write_frames(const std::string& dir) {
    std::ofstream truth(dir + "/truth.txt");
    for (const Frame& f : frames()) {
        const auto page = vyr_testing::make_page(f.plan);
        const std::string file = std::string(f.name) + (f.plan.rgb ? ".ppm" : ".pgm");
        if (!write_pnm(dir + "/" + file, page.frame)) {
            std::fprintf(stderr, "could not write %s/%s\n", dir.c_str(), file.c_str());
            return 1;
        }
        // One line per frame with file, resolution and skew, for example "a4_300_color.ppm 300
        // 0.8".
        truth << file << " " << f.plan.dpi << " " << f.plan.angle << "\n";
    }
    return truth ? 0 : 1;
}

int clean_file(const std::string& in, const std::string& out, uint32_t dpi, bool whiten) {
    Image im;
    if (!read_pnm(in, im)) {
        std::fprintf(stderr, "could not read %s\n", in.c_str());
        return 1;
    }
    // The clock starts after the file is read and stops before the page is written, so clean_ms
    // holds the cleaning without the disk work.
    const auto t0 = std::chrono::steady_clock::now();
    CleanOptions o = options(dpi);
    o.whiten = whiten;
    const auto c = vyr_paper::clean(std::move(im), o);
    const auto t1 = std::chrono::steady_clock::now();
    std::string notes;
    // The separator goes before each note but the first: two notes a and b give "a, b", and no
    // notes give an empty end of line.
    for (const auto& n : c.notes) notes += (notes.empty() ? "" : ", ") + n;
    // The angle is optional; a missing one prints as 0, the same as a measured angle of 0.
    std::printf("angle %g clean_ms %.1f notes %s\n", c.angle ? double(*c.angle) : 0.0,
                std::chrono::duration<double, std::milli>(t1 - t0).count(), notes.c_str());
    return write_pnm(out, c.image) ? 0 : 1;
}

}  // namespace

// The command modes are tested before Google Benchmark sees the arguments. A mode with too few
// arguments matches none of them and falls through to the benchmarks.
int main(int argc, char** argv) {
    // As the pages thread runs: freed page buffers stay for the next page (fresh pages of memory
    // would otherwise dominate the time).
    vyr_scan_core::batch::reuse_page_memory();
    if (argc >= 3 && std::strcmp(argv[1], "--write-frames") == 0) return write_frames(argv[2]);
    if (argc >= 4 && std::strcmp(argv[1], "--clean") == 0)
        return clean_file(argv[2], argv[3], argc >= 5 ? uint32_t(std::stoul(argv[4])) : 300,
                          argc < 6 || std::strcmp(argv[5], "0") != 0);
    if (argc >= 3 && std::strcmp(argv[1], "--once") == 0) {
        // An unknown name already ends the program here, so the loop below always finds its frame
        // and replaces the 300.
        const Image& frame = generated(argv[2]);
        uint32_t dpi = 300;
        for (const Frame& f : frames())
            if (f.name == std::string(argv[2])) dpi = f.plan.dpi;
        // The cached frame is const, so clean gets a copy of its own.
        const auto c = vyr_paper::clean(Image(frame), options(dpi));
        std::printf("%s: %ux%u, %zu notes\n", argv[2], c.image.width, c.image.height, c.notes.size());
        return 0;
    }
    // Registering has to come before RunSpecifiedBenchmarks. Each frame runs seven times and only
    // the aggregates, such as mean and median, are reported.
    for (const Frame& f : frames())
        benchmark::RegisterBenchmark((std::string("clean/") + f.name).c_str(), BM_Clean, std::string(f.name),
                                     f.plan.dpi)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(7)
            ->ReportAggregatesOnly(true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
