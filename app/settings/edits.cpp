// The settings page's profile edits: each stores one change of the edited profile, hands the
// active profile to the station again, makes the status item rewrite its menu and redraws.
#include "main/app/app.hpp"
#include "tray/tray.hpp"

namespace vyr_scan {

namespace settings {
namespace {

// By the time this runs the edit has been stored, because the callers evaluate the store function
// as its argument. A failed save is not handled here but travels on inside `result`.
void edited(ScanApp& app, Edited result) {
    if (app.tray) {
        // Forgets what the tray last showed before apply_edit runs, so whatever that sets off
        // already finds the cleared values. There may be no tray.
        app.tray->shown_status.clear();
        app.tray->shown_current.clear();
        app.tray->shown_scan = false;
    }
    app.apply_edit(std::move(result));
}

}  // namespace
}  // namespace settings

// The id may be a view into the application's own config; edit_profile copies it before the
// settings are loaded. The methods below follow the same pattern.
void ScanApp::choose_sides(settings::Setter<settings::Sides> setter, settings::Sides value) {
    settings::edited(*this, settings::store_sides(edited_profile().id, setter, value));
}
void ScanApp::choose_color(settings::Setter<settings::ColorMode> setter, settings::ColorMode value) {
    settings::edited(*this, settings::store_color(edited_profile().id, setter, value));
}
void ScanApp::choose_level(settings::Setter<uint8_t> setter, uint8_t value) {
    settings::edited(*this, settings::store_level(edited_profile().id, setter, value));
}
void ScanApp::choose_dpi(settings::Setter<uint32_t> setter, uint32_t value) {
    settings::edited(*this, settings::store_dpi(edited_profile().id, setter, value));
}
void ScanApp::set_profile_flag(settings::Setter<bool> setter, bool value) {
    settings::edited(*this, settings::store_profile_flag(edited_profile().id, setter, value));
}
// Trimming happens in store_profile_name, so the name to show afterwards is the one in the result,
// not `text`.
void ScanApp::rename_profile(std::string_view text) {
    settings::edited(*this, settings::store_profile_name(edited_profile().id, text));
}
void ScanApp::set_name_pattern(std::string text) {
    settings::edited(*this, settings::store_name_pattern(edited_profile().id, text));
}
void ScanApp::choose_devonthink_group(std::string group) {
    settings::edited(*this, settings::store_devonthink_group(edited_profile().id, group));
}
void ScanApp::use_global_inbox() {
    settings::edited(*this, settings::store_global_inbox(edited_profile().id));
}
// Passes just the switch's state; the stored destination names no application until one is chosen
// through on_open_app_chosen.
void ScanApp::toggle_open_destination(bool on) {
    settings::edited(*this, settings::store_open_enabled(edited_profile().id, on));
}
void ScanApp::toggle_devonthink(bool on) {
    settings::edited(*this, settings::store_devonthink_enabled(edited_profile().id, on));
}
void ScanApp::toggle_intake(bool on) {
    settings::edited(*this, settings::store_intake_enabled(edited_profile().id, on));
}

void ScanApp::on_open_app_chosen(std::filesystem::path app) {
    // A choice that comes after Done has no page to belong to.
    if (!settings_page) return;
    // The profile is looked up when the answer arrives, so the application goes to the one being
    // edited then.
    settings::edited(*this, settings::store_open_app(edited_profile().id, app));
}
void ScanApp::on_folder_chosen(std::filesystem::path folder) {
    // A folder that arrives without an open settings page is dropped, as with the application
    // above.
    if (!settings_page) return;
    settings::edited(*this, settings::store_folder(edited_profile().id, folder));
}

}  // namespace vyr_scan
