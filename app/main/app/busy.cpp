#include "main/app/app.hpp"

namespace vyr_scan {

bool ScanApp::busy() const {
    return reading || calibrating || job.busy() ||
           scanner.state.kind == vyr_scan_core::scanner::ScannerState::Kind::Scanning || queued_save;
}

}  // namespace vyr_scan
