#pragma once
// A batch as a searchable PDF, its file names, and its delivery to the profile's destinations.
// The namespace carries an underscore because `export` is a keyword of C++.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include <vyr_paper/image.hpp>

#include "vyr_scan_core/documents/pdf.hpp"
#include "vyr_scan_core/records/batch.hpp"
#include "vyr_scan_core/records/profile.hpp"

namespace vyr_scan_core::export_ {

// Recognises every word of a page image, line after line. May be called from any thread.
using OcrFn = std::function<std::vector<pdf::Word>(const vyr_paper::Image&)>;
// Called with (pages done, pages in all).
using ProgressFn = std::function<void(size_t, size_t)>;
// Delivers the PDF to a destination the core does not write itself; nothing when it has
// nothing to report. Gets the batch as it was before this delivery.
using DeliverFn = std::function<std::optional<batch::Sent>(
    const profile::Destination&, const std::filesystem::path&, const batch::Batch&)>;

struct MadePdf {
    std::string bytes;
    size_t pages = 0;
    std::string first_line;
};

struct Delivery {
    std::filesystem::path pdf;  // the folder copy when it succeeded, else the batch's scan.pdf
    std::vector<batch::Sent> sent;
    std::string first_line;
    size_t pages = 0;
};

// Reads the kept pages, recognises their words when the profile asks for text and `ocr` is set,
// and writes the PDF. `workers` pages are read and recognised at once (0: one per core this
// process may run on, never more than the pages); `ocr` runs on their threads, `progress` on the
// caller's, in page order. The file is the same for any number of workers; one worker runs
// everything on the caller's thread.
tl::expected<MadePdf, std::string> make_pdf(const batch::Batch& batch, const profile::Profile& profile,
                                            const OcrFn& ocr, const ProgressFn& progress,
                                            unsigned workers = 0);

// The cores this process may run on (its affinity mask), at least one.
unsigned available_cores();

// The top line of a page's words that hold a letter or digit, left to right.
std::string first_line(const std::vector<pdf::Word>& words);

// The file name, without extension, from `pattern`; never empty.
std::string file_name(std::string_view pattern, const batch::Batch& batch, const profile::Profile& profile,
                      std::string_view first_line);

// folder/name.pdf, or "name N.pdf" from N = 2 while something is in the way.
std::filesystem::path unique(const std::filesystem::path& folder, std::string_view name);

// Stores scan.pdf in the batch folder, the copy in the profile's first folder destination, and
// calls `hook` for the other destinations. Fails only when scan.pdf cannot be written.
tl::expected<Delivery, std::string> deliver(const batch::Batch& batch, const profile::Profile& profile,
                                            std::string_view bytes, std::string_view first_line,
                                            const DeliverFn& hook);

// Whether the record of a delivery can be stored: the batch folder and the folder destinations
// are UTF-8. Checked before anything is delivered, so that a save that cannot be recorded
// delivers nothing (a retry would deliver another copy).
tl::expected<void, std::string> check_storable(const batch::Batch& batch, const profile::Profile& profile);

// The folder copy `deliver` would write now, if the profile has a folder destination. Stored as
// the batch's `pdf` before delivering, it lets the next save update a copy in place that a
// save cut short (a killed process) wrote but did not record.
std::optional<std::filesystem::path> planned_copy(const batch::Batch& batch, const profile::Profile& profile,
                                                  std::string_view first_line);

// Unicode general categories L* and Nd.
bool is_letter_or_digit(char32_t c);
// The Unicode White_Space property.
bool is_white_space(char32_t c);

}  // namespace vyr_scan_core::export_
