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
#include "vyr_scan_core/documents/plan.hpp"
#include "vyr_scan_core/records/batch.hpp"
#include "vyr_scan_core/records/files.hpp"
#include "vyr_scan_core/records/profile.hpp"

namespace vyr_scan_core::export_ {

// Recognises every word of a page image scanned at the given dpi, line after line, or says why it
// cannot read at all (no engine could start). May be called from any thread.
using OcrFn =
    std::function<tl::expected<std::vector<pdf::Word>, std::string>(const vyr_paper::Image&, uint32_t dpi)>;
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
    std::string no_text;  // why pages that were to be read have no text layer; empty when all were read
};

struct Delivery {
    std::filesystem::path pdf;  // the folder copy when it succeeded, else the batch's scan.pdf
    std::vector<batch::Sent> sent;
    std::string first_line;
    size_t pages = 0;
    std::string no_text;  // MadePdf's, for the caller to tell
};

// Reads the kept pages, recognises their words when the profile asks for text and `ocr` is set,
// and writes the PDF. A page `ocr` cannot read goes in without words, and the PDF says why in
// `no_text`. `workers` pages are read and recognised at once (0: one per core this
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

// folder/name.pdf, or "name N.pdf" from N = 2 while something is in the way. Only a guess: a
// writer claims the name when it puts the file there (files::put_shared).
std::filesystem::path unique(const std::filesystem::path& folder, std::string_view name);

// What a delivery tells as it goes, so that its caller can store each step at once.
struct Journal {
    // Once scan.pdf is written, before any destination is tried. An error stops the delivery.
    std::function<tl::expected<void, std::string>(const Plan&)> planned;
    // Before the folder copy may lie under a name: that name. An error stops the copy.
    files::ClaimFn claimed;
    // A step is done: its outcome (none when the hook had nothing to say) and the delivered
    // path so far.
    std::function<void(const Step&, const std::optional<batch::Sent>&, const std::filesystem::path&)> done;
};

// Carries out `plan`: stores scan.pdf in the batch folder, the copy in the profile's first
// folder destination, and calls `hook` for the other destinations it plans to call. Fails only
// when scan.pdf cannot be written, or when the journal's planned() fails.
tl::expected<Delivery, std::string> carry_out(const Plan& plan, const batch::Batch& batch,
                                              const profile::Profile& profile, std::string_view bytes,
                                              std::string_view first_line, const DeliverFn& hook,
                                              const Journal* journal = nullptr);

// carry_out() of the plan of what lies on disk now.
tl::expected<Delivery, std::string> deliver(const batch::Batch& batch, const profile::Profile& profile,
                                            std::string_view bytes, std::string_view first_line,
                                            const DeliverFn& hook, const Journal* journal = nullptr);

// deliver() for a batch as read under its save lock, which the caller holds, with its record
// kept up to date as the delivery goes: the intake reference and the waiting uploads once
// scan.pdf is written and before anything leaves, then each destination's record as it
// finishes. So a process ended at any point leaves a record that the next save and the resend
// go by. Removes the save's own leftovers first (remove_leftovers) and gives the batch its
// intake reference. `batch` becomes the record as stored. Fails, too, when a record could not
// be stored.
tl::expected<Delivery, std::string> deliver_recorded(batch::Batch& batch, const profile::Profile& profile,
                                                     std::string_view bytes, std::string_view first_line,
                                                     const DeliverFn& hook);
// The same for a plan made beforehand.
tl::expected<Delivery, std::string> carry_out_recorded(batch::Batch& batch, const Plan& plan,
                                                       const profile::Profile& profile,
                                                       std::string_view bytes, std::string_view first_line,
                                                       const DeliverFn& hook);

// What ended saves and scans of this batch left behind: the part files of its copies in every
// folder its record names (the copy's, the claimed name's) and the profile's folders, the
// placeholder at its claimed name, the temporaries of its PDFs, and
// temporaries and page files no record names that are older than any write still running.
// Called under the batch's save lock.
void remove_leftovers(const batch::Batch& batch, const profile::Profile& profile);

// Whether the record of a delivery can be stored: the batch folder and the folder destinations
// are UTF-8. Checked before anything is delivered, so that a save that cannot be recorded
// delivers nothing (a retry would deliver another copy).
tl::expected<void, std::string> check_storable(const batch::Batch& batch, const profile::Profile& profile);

// Unicode general categories L* and Nd.
bool is_letter_or_digit(char32_t c);
// The Unicode White_Space property.
bool is_white_space(char32_t c);

}  // namespace vyr_scan_core::export_
