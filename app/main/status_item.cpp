// The status item's side of the tick.
#include "main/app.hpp"

namespace vyr_scan {

void ScanApp::poll_status_item() {}

}  // namespace vyr_scan
