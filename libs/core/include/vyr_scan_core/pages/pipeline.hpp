#pragma once
// From a scanned frame to a stored page: the raw, clean and preview files and the page record;
// turning and re-cleaning stored pages. Every call works only on the page it is given.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include <vyr_paper/image.hpp>

#include "vyr_scan_core/pages/frame.hpp"
#include "vyr_scan_core/pages/image_io.hpp"
#include "vyr_scan_core/records/batch.hpp"
#include "vyr_scan_core/records/calibration.hpp"
#include "vyr_scan_core/records/profile.hpp"

namespace vyr_scan_core::batch {

inline constexpr uint32_t kPreviewBox = 1400;
inline constexpr int kPreviewQuality = 82;
inline constexpr std::string_view kWrongSize = "the scanner sent a page of the wrong size";

// Stores a new page: the raw file (after the gains, when given), then develop. An empty
// `upright` means no hook; `gains` may be null. On failure files already written stay.
tl::expected<PageRec, std::string> process(const std::filesystem::path& dir, uint32_t id,
                                           scanner::Frame frame, const profile::Profile& profile,
                                           const UprightFn& upright, const calibration::SideGains* gains);

// A page between its two stages: cleaned, its clean file staged; the upright guess, the turn,
// the preview and the clean file's commit still to come. The station overlaps the second stage
// of one side with the first of the next.
struct Developing {
    PageRec page;
    vyr_paper::Image image;  // cleaned, not turned
    files::Staged clean_file;
    bool guess = false;  // the profile asks for the upright guess and the page is not blank
};

// process in two stages: prepare writes the raw file and cleans the page, finish guesses its
// turn and writes the rest. process is the one followed by the other.
tl::expected<Developing, std::string> prepare(const std::filesystem::path& dir, uint32_t id,
                                              scanner::Frame frame, const profile::Profile& profile,
                                              const calibration::SideGains* gains);
tl::expected<void, std::string> finish(const std::filesystem::path& dir, Developing& developing,
                                       const UprightFn& upright);
// The first stage of develop: cleans `image` for `page` and stages its clean file.
tl::expected<Developing, std::string> clean_page(const std::filesystem::path& dir, PageRec page,
                                                 vyr_paper::Image image, const profile::Profile& profile);

// Cleans `image` into the page's clean file and a new preview under the record's version.
// The clean file is replaced only once the preview is written, so a failure leaves the old
// clean file and preview for the old record. On failure the changed record must be dropped.
tl::expected<void, std::string> develop(const std::filesystem::path& dir, PageRec& page,
                                        vyr_paper::Image image, const profile::Profile& profile,
                                        const UprightFn& upright);

// The final page fitted into 1400 × 1400, RGB JPEG at quality 82, under the record's version.
tl::expected<void, image_io::ImageError> write_view(const std::filesystem::path& dir, const PageRec& page,
                                                    const vyr_paper::Image& final_image);

// The page's clean file decoded and turned by its `turns`.
tl::expected<vyr_paper::Image, image_io::ImageError> final_image(const PageRec& page,
                                                                 const std::filesystem::path& dir);

// Adds clockwise quarter turns; a new preview under the next version replaces the old one.
tl::expected<void, std::string> turn(const std::filesystem::path& dir, PageRec& page, uint32_t quarter);

// Cleans the page again from its raw file (gains already applied) with `profile`, from no turns.
// The old preview is removed, or, with `superseded`, added to it for the caller to remove once
// the record that names the new one is stored.
tl::expected<void, std::string> reprocess(const std::filesystem::path& dir, PageRec& page,
                                          const profile::Profile& profile, const UprightFn& upright,
                                          std::vector<std::filesystem::path>* superseded = nullptr);

// Lets freed page-sized buffers stay in the process for the next page: the first touch of fresh
// memory costs more than the clean-up's arithmetic. The program's operator new keeps them
// (page_memory.hpp), and every large block goes back to the system when freed. Call once at
// start-up, before other threads.
void reuse_page_memory();

}  // namespace vyr_scan_core::batch
