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

// Recognises every word of a page image scanned at the given dpi, line after line. May be called
// from any thread.
using OcrFn = std::function<std::vector<pdf::Word>(const vyr_paper::Image&, uint32_t dpi)>;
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

// The file name, without extension, from `pattern`; never empty. One name in a folder: no "/"
// or NUL (dropped wherever they came from), never "." or "..", at most 200 bytes.
std::string file_name(std::string_view pattern, const batch::Batch& batch, const profile::Profile& profile,
                      std::string_view first_line);

// folder/name.pdf, or "name N.pdf" from N = 2 while something is in the way.
std::filesystem::path unique(const std::filesystem::path& folder, std::string_view name);

// The record an intake delivery carries from before it starts until it is done.
inline constexpr std::string_view kWaitingForIntake = "Waiting to send to Vyr Intake";

// What a delivery tells as it goes, so that its caller can store each step at once.
struct Journal {
    // Before anything is written: the folder copy about to be made (none without a folder
    // destination) and a waiting record per intake delivery about to be made. An error stops
    // the delivery before it writes anything.
    std::function<tl::expected<void, std::string>(const std::optional<std::filesystem::path>& planned,
                                                  const std::vector<batch::Sent>& waiting)>
        begin;
    // A destination is done: its record (none when the hook had nothing to say), the waiting
    // record it replaces (none but for intake) and the delivered path so far.
    std::function<void(const batch::Sent* made, const batch::Sent* replaces,
                       const std::filesystem::path& pdf)>
        done;
};

// Stores scan.pdf in the batch folder, the copy in the profile's first folder destination, and
// calls `hook` for the other destinations. Fails only when scan.pdf cannot be written, or when
// the journal's begin fails.
tl::expected<Delivery, std::string> deliver(const batch::Batch& batch, const profile::Profile& profile,
                                            std::string_view bytes, std::string_view first_line,
                                            const DeliverFn& hook, const Journal* journal = nullptr);

// deliver() for a batch as read under its save lock, which the caller holds, with its record
// kept up to date as the delivery goes: the intake reference, the planned copy and the waiting
// uploads before anything is written, then each destination's record as it finishes. So a
// process ended at any point leaves a record that the next save and the resend go by. Removes
// the save's own leftovers first (remove_leftovers). `batch` becomes the record as stored.
// Fails, too, when a record could not be stored.
tl::expected<Delivery, std::string> deliver_recorded(batch::Batch& batch, const profile::Profile& profile,
                                                     std::string_view bytes, std::string_view first_line,
                                                     const DeliverFn& hook);

// What ended saves and scans of this batch left behind: the part file of its recorded copy,
// the temporaries of its PDFs, and temporaries and page files no record names that are older
// than any write still running. Called under the batch's save lock.
void remove_leftovers(const batch::Batch& batch);

// Whether the record of a delivery can be stored: the batch folder and the folder destinations
// are UTF-8. Checked before anything is delivered, so that a save that cannot be recorded
// delivers nothing (a retry would deliver another copy).
tl::expected<void, std::string> check_storable(const batch::Batch& batch, const profile::Profile& profile);

// Unicode general categories L* and Nd.
bool is_letter_or_digit(char32_t c);
// The Unicode White_Space property.
bool is_white_space(char32_t c);

}  // namespace vyr_scan_core::export_
