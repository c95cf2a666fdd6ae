// Minimal batch commands for the window's controls; the batch-commands work replaces them.
#include "main/app.hpp"

namespace vyr_scan {

void ScanApp::clear_notices() {
    notice.reset();
    notice_detail.reset();
    emit changed();
}

void ScanApp::select_profile(const std::string& id) {
    apply_edit(settings::store_current_profile(id));
}

void ScanApp::set_profile_choice(bool auto_send) {
    apply_edit(settings::store_auto_send(current_profile().id, auto_send));
}

void ScanApp::open_batch(vyr_scan_core::batch::Batch opened) {
    // Cleared first so that no page id from the previous batch stays selected when the new one has
    // no pages, or only removed ones.
    selected.reset();
    for (const auto& p : opened.pages)
        if (!p.removed) {
            selected = p.id;
            break;
        }
    // Has to follow the loop above, which still reads opened.pages; after the move its contents
    // can no longer be relied on.
    batch = std::move(opened);
    show_before = false;
    screen = Screen::Scan;
    emit changed();
}

void ScanApp::scan_more() {
    notice.reset();
    start_scan();
}

void ScanApp::redo_page() {}
void ScanApp::use_white_sheet() {}
void ScanApp::skip_white_sheet() {}

}  // namespace vyr_scan
