/*
 * Works out from the live scan, job and queue state whether work is under way and how much of what
 * was read still waits to be stored.
 */
#include "main/app/app.hpp"

namespace vyr_scan {

bool ScanApp::busy() const {
    return scan_under_way() || calibrating || job.busy() ||
           scanner.state.kind == vyr_scan_core::scanner::ScannerState::Kind::Scanning || queued_save;
}

bool ScanApp::scan_under_way() const {
    return reading || (run && (!run->ended || run->stored < run->read));
}

uint32_t ScanApp::finishing() const {
    // Compared first, so that the difference cannot wrap below zero.
    return run && run->read > run->stored ? run->read - run->stored : 0;
}

}  // namespace vyr_scan
