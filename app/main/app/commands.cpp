// The batch and scan commands that are not page work.
#include <algorithm>

#include "main/app/app.hpp"
#include "main/app/texts.hpp"
#include "main/store/batch_store.hpp"

namespace vyr_scan {

namespace core = vyr_scan_core;
namespace st = vyr_scan_core::station;
namespace fs = std::filesystem;

void ScanApp::open_batch(core::batch::Batch b) {
    selected.reset();
    // The first page that is not left out gets selected; with every page left out none is.
    for (const auto& p : b.pages) {
        if (!p.removed) {
            selected = p.id;
            break;
        }
    }
    notice = b.ended;
    notice_detail.reset();
    // The stored details, not a fresh save's labels.
    if (b.pdf)
        job = {JobState::Saved{*b.pdf, stored_outcomes(b.sent)}};
    else
        job = {};
    // Moved last, because the lines above still read the pages, the message and the records of
    // `b`.
    batch = std::move(b);
    screen = Screen::Scan;
    // No folder here, unlike in scan_more, which names the batch's own folder and its next page
    // number.
    if (station) station->pages.send(st::PagesMessage{st::PagesMessage::Target{std::nullopt, 1}});
    emit changed();
}

void ScanApp::scan_more() {
    if (station && batch) {
        uint32_t next = 1;
        // One past the highest id, left-out pages included: ids 1, 2 and 5 give 6, so an id in use
        // is not given out again.
        for (const auto& p : batch->pages) next = std::max(next, p.id + 1);
        station->pages.send(st::PagesMessage{st::PagesMessage::Target{batch->dir, next}});
        notice.reset();
        notice_detail.reset();
        station->commands.send(st::ScannerCommand{st::ScannerCommand::Scan{}});
    }
    emit changed();
}

void ScanApp::use_white_sheet() {
    if (!white_sheet) return;
    // Taken out before anything else happens, so a second answer finds no offer and returns at
    // once.
    WhiteSheet offer = std::move(*white_sheet);
    white_sheet.reset();
    if (station) {
        sheet_calibrating = true;
        station->pages.send(st::PagesMessage{st::PagesMessage::UseSheet{std::move(offer.calibration)}});
    }
    if (batch && same_folder(batch->dir, offer.folder)) batch.reset();
    // The white sheet never stays as a scan.
    std::error_code ec;
    // With `ec` a failed removal does not throw, and the answer still completes.
    fs::remove_all(offer.folder, ec);
    emit changed();
}

void ScanApp::skip_white_sheet() {
    if (!white_sheet) return;
    // The path is moved out before the reset destroys the offer that holds it.
    const fs::path folder = std::move(white_sheet->folder);
    white_sheet.reset();
    // Saved as the automatic save would have, which the offer held back.
    if (batch && same_folder(batch->dir, folder) && current_profile().auto_send &&
        std::any_of(batch->pages.begin(), batch->pages.end(), [](const auto& p) { return !p.removed; }))
        save_batch();
    emit changed();
}

void ScanApp::select_profile(const std::string& id) {
    apply_edit(settings::store_current_profile(id));
}

void ScanApp::set_profile_choice(bool on) {
    apply_edit(settings::store_auto_send(current_profile().id, on));
}

void ScanApp::clear_notices() {
    notice.reset();
    notice_detail.reset();
    emit changed();
}

}  // namespace vyr_scan
