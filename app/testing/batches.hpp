#pragma once
// A stored batch of small generated text pages (A5 at 75 dpi), made by the page pipeline as the
// pages thread stores them, for the entity's tests and benchmarks.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vyr_scan_core/pages/pipeline.hpp"
#include "vyr_testing/pages.hpp"

namespace vyr_scan::fakes {

// `removed` pages are marked left out; `sheet` and `dpi` make the pages of full-size scans.
inline tl::expected<vyr_scan_core::batch::Batch, std::string> small_batch(
    const std::filesystem::path& data, uint32_t pages, const std::vector<uint32_t>& removed, int64_t created,
    vyr_testing::SheetSize sheet = vyr_testing::kA5, uint32_t dpi = 75) {
    auto b = vyr_scan_core::batch::Batch::create(data, "documents", created);
    if (!b) return tl::unexpected(b.error().text());
    const auto profile = vyr_scan_core::profile::Profile::make_default();
    for (uint32_t id = 1; id <= pages; ++id) {
        vyr_testing::PagePlan plan;
        plan.sheet = sheet;
        plan.dpi = dpi;
        plan.seed = id;
        auto image = vyr_testing::make_page(plan).frame;
        vyr_scan_core::scanner::Frame f;
        f.data = image.data;
        f.width = image.width;
        f.height = image.height;
        f.dpi = dpi;
        f.gray = image.gray();
        auto page = vyr_scan_core::batch::process(b->dir, id, std::move(f), profile, {}, nullptr);
        if (!page) return tl::unexpected(fmt::format("page {}: {}", id, page.error()));
        page->removed = std::find(removed.begin(), removed.end(), id) != removed.end();
        b->pages.push_back(*page);
    }
    if (auto saved = b->save(); !saved) return tl::unexpected(saved.error().text());
    return std::move(*b);
}

}  // namespace vyr_scan::fakes
