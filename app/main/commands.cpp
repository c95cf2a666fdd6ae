#include "main/app.hpp"

namespace vyr_scan {

void ScanApp::select_profile(const std::string& id) {
    apply_edit(settings::store_current_profile(id));
}

}  // namespace vyr_scan
