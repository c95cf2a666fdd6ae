/*
 * Fills the settings page's lists of applications and DEVONthink groups, and turns a picked row or
 * folder into a value to store. The slow listing runs as a spawned job whose result comes back
 * through a callback taking the application. Between the two the page may have been closed or
 * opened anew, so the callbacks compare the page's opening number with the one captured at the
 * start.
 */
#include "settings/choosers.hpp"

#include <QFile>

#include "main/app/app.hpp"
#include "platform/devonthink.hpp"

namespace vyr_scan {

namespace settings {

// The byte count is passed along with the pointer, so the path is built from exactly the bytes
// encodeName returned.
std::filesystem::path folder_path(const QUrl& selected) {
    const QByteArray bytes = QFile::encodeName(selected.toLocalFile());
    return std::filesystem::path(std::string(bytes.constData(), size_t(bytes.size())));
}

std::vector<platform::AppEntry> choose_app_job() {
    return platform::list_apps();
}

}  // namespace settings

void ScanApp::choose_open_app() {
    if (!settings_page) return;
    const uint64_t opening = settings_page->opening;
    spawn<std::vector<platform::AppEntry>>(
        settings::choose_app_job, [opening](ScanApp& app, std::vector<platform::AppEntry> apps) {
            // A list that arrives after the page closed, or for an earlier opening, is dropped
            // without a redraw.
            if (!app.settings_page || app.settings_page->opening != opening) return;
            app.settings_page->app_choices = std::move(apps);
            emit app.changed();
        });
}

// Ignores a row outside the list, such as row 3 of three entries, and a pick made when no list is
// open.
void ScanApp::pick_open_app(size_t row) {
    if (!settings_page || !settings_page->app_choices || row >= settings_page->app_choices->size()) return;
    // Named as the list named it; no job needs to read its entry.
    app_names_.learn((*settings_page->app_choices)[row].entry, (*settings_page->app_choices)[row].name);
    // The entry is moved out before the reset destroys the list it lives in, and after learn has
    // read it.
    auto entry = std::move((*settings_page->app_choices)[row].entry);
    settings_page->app_choices.reset();
    on_open_app_chosen(std::move(entry));
}

void ScanApp::cancel_open_app() {
    if (!settings_page || !settings_page->app_choices) return;
    settings_page->app_choices.reset();
    emit changed();
}

void ScanApp::load_devonthink_groups() {
    if (!settings_page) return;
    // No lookup can start: say so at once instead of looking for groups for ever.
    if (!devonthink_installed(env_.applications)) {
        // Stored as a failure with this exact text, which the next call compares against to see
        // whether the message is outdated.
        settings_page->groups.value = settings::DevonthinkGroups::Failed{std::string(kDevonthinkMissing)};
        emit changed();
        return;
    }
    // Installed since that was said: the lookup below is under way.
    if (const auto* failed = std::get_if<settings::DevonthinkGroups::Failed>(&settings_page->groups.value);
        failed && failed->text == kDevonthinkMissing)
        settings_page->groups.value = settings::DevonthinkGroups::NotLoaded{};
    // Other failures and an earlier list stay in place until the new answer replaces them.
    const uint64_t opening = settings_page->opening;
    spawn<tl::expected<GroupList, std::string>>(
        [scripts = env_.devonthink] { return list_devonthink_groups(*scripts); },
        [opening](ScanApp& app, tl::expected<GroupList, std::string> listed) {
            if (app.settings_page && app.settings_page->opening == opening) {
                auto& groups = app.settings_page->groups;
                if (listed)
                    groups.value = settings::DevonthinkGroups::Listed{std::move(*listed)};
                else
                    groups.value = settings::DevonthinkGroups::Failed{std::move(listed.error())};
            }
            // Redraws even when the answer was dropped, unlike the application list above.
            emit app.changed();
        });
}

}  // namespace vyr_scan
