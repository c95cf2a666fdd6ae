// Minimal opening of the settings page; the settings page's work replaces it.
#include "main/app.hpp"

namespace vyr_scan {

void ScanApp::open_settings() {
    settings_page = settings::SettingsPage{};
    screen = Screen::Settings;
    emit changed();
}

}  // namespace vyr_scan
