// Opening and closing the settings page, the profile it edits, and its profile list.
#include <fmt/format.h>

#include "main/app/app.hpp"
#include "main/delivery/intake_link.hpp"
#include "settings/intake_connect.hpp"

namespace vyr_scan {

namespace core = vyr_scan_core;
using core::profile::Profile;

namespace settings {

// Counts up from 1, so the 0 of a default SettingsPage matches no real opening. The counter is a
// plain static without a lock: call it from the main thread only, as open_settings does.
uint64_t next_opening() {
    static uint64_t openings = 0;
    return ++openings;
}

}  // namespace settings

// Looks the profile up by id on each call, as config may have been replaced since the page opened.
// An id that is no longer there falls back to the current profile.
core::profile::Profile ScanApp::edited_profile() const {
    const std::string& id = settings_page ? settings_page->profile_id : config.current;
    for (const auto& p : config.profiles)
        if (p.id == id) return p;
    return current_profile();
}

void ScanApp::open_settings() {
    const Profile profile = current_profile();
    // Loaded from the file and not taken from config, so the fields start from what is stored now.
    const auto intake = core::config::Config::load().intake;
    settings::SettingsPage page;
    page.profile_id = profile.id;
    page.name_input = profile.name;
    page.pattern_input = profile.name_pattern;
    page.address_input = intake.host;
    // With no source stored, the station's name is offered. It is only a suggestion in the field
    // until a connect stores it.
    page.source_input = !intake.source.empty() ? intake.source : IntakeLink().station_name();
    page.opening = settings::next_opening();
    const uint64_t opening = page.opening;
    settings_page = std::move(page);
    screen = Screen::Settings;

    // The key store may stall (an unlock prompt, a service that never answers): the page shows
    // the intake row as checking until the read ends, and a read that ran out of time counts as
    // no key.
    platform::KeyStore* keys = settings::key_store(env_);
    const auto limit = env_.key_read_limit;
    spawn<bool>([keys, limit] { return settings::usable_key(keys->read(limit)).has_value(); },
                [opening](ScanApp& app, bool found) {
                    // Drops the answer if the page was closed or opened anew while the read ran;
                    // the newer page has started a read of its own.
                    if (!app.settings_page || app.settings_page->opening != opening) return;
                    app.settings_page->connected = found;
                    app.settings_page->key_read = true;
                    emit app.changed();
                });
    load_devonthink_groups();
    emit changed();
}

void ScanApp::edit_profile(std::string id) {
    const auto found = std::find_if(config.profiles.begin(), config.profiles.end(),
                                    [&](const Profile& p) { return p.id == id; });
    // An unknown id changes nothing, so the page keeps editing the profile it had.
    if (found == config.profiles.end()) return;
    if (settings_page) {
        settings_page->name_input = found->name;
        settings_page->pattern_input = found->name_pattern;
        settings_page->profile_id = std::move(id);
    }
    emit changed();
}

// Adds a copy of the edited profile under the first free number from 2 up. With "scan" and
// "scan-2" present, copying "scan" gives the id "scan-3" and adds " 3" to its name; copying
// "scan-2" gives "scan-2-2".
void ScanApp::add_profile() {
    Profile p = edited_profile();
    uint32_t n = 2;
    auto taken = [this](const std::string& id) {
        return std::any_of(config.profiles.begin(), config.profiles.end(),
                           [&](const Profile& q) { return q.id == id; });
    };
    while (taken(fmt::format("{}-{}", p.id, n))) ++n;
    p.id = fmt::format("{}-{}", p.id, n);
    p.name = fmt::format("{} {}", p.name, n);
    // Copied out because p is moved on the next line and edit_profile needs the id. That call must
    // come after config is replaced, as it searches the new list.
    const std::string id = p.id;
    auto edited = settings::store_new_profile(std::move(p));
    config = std::move(edited.config);
    if (edited.save_error) notice_detail = fmt::format("Could not save the settings: {}", *edited.save_error);
    rebuild_status_item();
    edit_profile(id);
}

void ScanApp::delete_profile() {
    // The last profile stays, so front() below has something to return.
    if (config.profiles.size() < 2) return;
    apply_edit(settings::store_profile_removal(edited_profile().id));
    rebuild_status_item();
    edit_profile(config.profiles.front().id);
}

void ScanApp::on_keep_click(uint32_t days) {
    auto edited = settings::store_keep_days(days);
    config = std::move(edited.config);
    if (edited.save_error) notice_detail = fmt::format("Could not save the settings: {}", *edited.save_error);
    emit changed();
}

void ScanApp::on_done_click() {
    // Drops the typed texts with the page. Jobs still running find no page, or later one with
    // another opening number, and leave it alone.
    settings_page.reset();
    screen = Screen::Scan;
    emit changed();
}

void ScanApp::on_name_input(std::string text) {
    if (!settings_page) return;
    // The field's text is kept even when it is blank, so the input can be emptied while a new name
    // is typed.
    settings_page->name_input = text;
    // An emptied field keeps the stored name.
    if (settings::trim_unicode(text).empty()) return;
    rename_profile(text);
}

void ScanApp::on_pattern_input(std::string text) {
    if (!settings_page) return;
    settings_page->pattern_input = text;
    set_name_pattern(std::move(text));
}

void ScanApp::on_address_input(std::string text) {
    // Changes only the page. connect_intake reads the text from here and connect_job stores it
    // once the check has passed, so an address typed without connecting is lost when the page
    // closes.
    if (settings_page) settings_page->address_input = std::move(text);
}

void ScanApp::on_source_input(std::string text) {
    if (settings_page) settings_page->source_input = std::move(text);
}

void ScanApp::on_key_input(std::string text) {
    if (settings_page) settings_page->key_input = std::move(text);
}

}  // namespace vyr_scan
