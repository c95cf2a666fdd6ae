// Minimal update-offer controls; the update offer's work replaces them.
#include "main/app.hpp"

namespace vyr_scan {

void ScanApp::dismiss_update() {
    update = UpdateState::Idle;
    emit changed();
}

void ScanApp::install_update() {}

}  // namespace vyr_scan
