// The upright guess per page side, as the scanner's pages thread runs it: one side at a time on
// rendered text pages and receipts, the right way up and turned. The side's budget is 0.5 s.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <vyr_paper/paper.hpp>
#include <vyr_scan_core/pages/image_io.hpp>
#include <vyr_testing/pages.hpp>
#include <vyr_testing/testing.hpp>
#include <vyr_testing/text_pages.hpp>

#include "platform/ocr.hpp"

namespace {

struct Side {
    std::string name;
    vyr_paper::Image image;
    std::optional<unsigned> right;  // the turn that sets it upright; none where none is
};

const std::vector<Side>& sides() {
    static const std::vector<Side> all = [] {
        static vyr_testing::TempDir tmp;
        std::vector<Side> out;
        auto load = [](const vyr_testing::TextPage& p) {
            auto img = vyr_scan_core::image_io::read_file(p.png);
            return img ? *img : vyr_paper::Image{};
        };
        const auto page =
            load(vyr_testing::render_text_page(tmp.path(), "page", {.lines = 30, .antialias = true}));
        const auto receipt = load(vyr_testing::render_receipt_page(
            tmp.path(), "receipt", {.lines = 30, .font_pt = 9, .font = "Courier", .antialias = true}));
        for (uint32_t t : {0u, 2u, 1u}) {
            out.push_back(
                {"page_turned_" + std::to_string(t), vyr_paper::quarter_turns(page, t), (4 - t) % 4});
            out.push_back(
                {"receipt_turned_" + std::to_string(t), vyr_paper::quarter_turns(receipt, t), (4 - t) % 4});
        }
        // The real receipt scans (run from the project's root), cleaned as the station cleans them:
        // the right way up and fed the wrong end first. Detection was unsure on them: they are read.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("../shared/testdata/receipts", ec)) {
            if (e.path().extension() != ".jpg") continue;
            auto scan = vyr_scan_core::image_io::read_file(e.path());
            if (!scan) continue;
            vyr_paper::CleanOptions o;
            o.dpi = 300;
            o.straighten = true;
            o.whiten = true;
            auto page = vyr_paper::clean(std::move(*scan), o).image;
            // Shop and date: a shop has several.
            const std::string stem = e.path().stem().string();
            const std::string name = stem.substr(0, stem.find('_', stem.find('_') + 1));
            out.push_back({"scan_" + name + "_turned_2", vyr_paper::quarter_turns(page, 2), 2u});
            out.push_back({"scan_" + name + "_turned_0", std::move(page), 0u});
        }
        // Dense print of no letters (the clean-up benches' generated page, cleaned): detection sees
        // no way up, and the reading as laid finds nothing to read.
        vyr_testing::PagePlan print;
        print.rgb = true;
        print.angle = 0.8;
        vyr_paper::CleanOptions o;
        o.dpi = 300;
        o.straighten = true;
        o.whiten = true;
        out.push_back(
            {"dense_print", vyr_paper::clean(vyr_testing::make_page(print).frame, o).image, std::nullopt});
        // A blank side: detection and the comparison both find nothing.
        out.push_back({"blank", vyr_paper::Image(2480, 3508, 1, 240), std::nullopt});
        return out;
    }();
    return all;
}

void BM_Upright(benchmark::State& state) {
    const Side& side = sides()[size_t(state.range(0))];
    // The engines start once, for the pool. The label says whether the guess was right: a wrong turn
    // is worse than none.
    const auto guess = vyr_scan::guess_upright_turns(side.image);
    const char* verdict = !guess                ? (side.right ? "no guess" : "right")
                          : guess == side.right ? "right"
                                                : "WRONG";
    state.SetLabel(side.name + ": " + verdict);
    for (auto _ : state) benchmark::DoNotOptimize(vyr_scan::guess_upright_turns(side.image));
}
}  // namespace

// One run per side, of all the sides there are.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RegisterBenchmark("BM_Upright", BM_Upright)
        ->DenseRange(0, int(sides().size()) - 1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
