/*
 * Connects and disconnects the intake service for the settings page. The ScanApp methods copy what
 * they need from the page and the environment, hand the slow keyring and network work to spawn,
 * and change the page only in the callback that gets the result. A callback compares the page's
 * opening number with the one it captured, so a page closed or reopened in the meantime is left
 * alone. connect_job runs its steps in a fixed order and returns at the first error, so a refused
 * key changes neither the keyring nor the settings.
 */
#include "settings/intake_connect.hpp"

#include <fmt/format.h>

#include "main/app/app.hpp"
#include "main/delivery/intake_link.hpp"
#include "vyr_scan_core/records/utf8.hpp"

namespace vyr_scan {

namespace settings {

platform::KeyStore* key_store(const AppEnv& env) {
    return env.keys ? env.keys : &platform::system_key_store();
}

std::optional<std::string> usable_key(std::optional<std::string> bytes) {
    if (!bytes || bytes->empty() || !vyr_scan_core::valid_utf8(*bytes)) return std::nullopt;
    return bytes;
}

tl::expected<void, std::string> connect_job(ConnectRequest r) {
    auto& c = r.connection;
    // A typed key wins and the keyring is not read. A missing, empty or non-UTF-8 stored key
    // becomes "", which the check below turns into its own error text.
    if (c.key.empty()) c.key = usable_key(r.keys->read(r.read_limit)).value_or("");
    if (auto checked = vyr_scan_core::intake::check(c); !checked) return tl::unexpected(checked.error());
    // A key that was just read from the keyring is written back too, so both cases take the same
    // path.
    if (auto kept = r.keys->store(c.key, r.write_limit); !kept)
        return tl::unexpected(fmt::format("Could not keep the key in the keyring: {}", kept.error()));
    // Resending with an address or source the file lacks would send under settings nobody keeps.
    if (auto stored = store_intake_link(c.host, c.source); stored.save_error)
        return tl::unexpected(fmt::format("Could not save the settings: {}", *stored.save_error));
    IntakeEnv env;
    // The link must use the same store the key was just kept in, which in tests is not the
    // system's.
    env.keys = r.keys;
    const IntakeLink link(env);
    link.requeue_intake(r.data);
    (void)link.resend_intake(r.data);
    return {};
}

}  // namespace settings

void ScanApp::connect_intake() {
    // A click while a check runs starts no second one.
    if (!settings_page || settings_page->checking) return;
    auto& page = *settings_page;
    settings::ConnectRequest request;
    request.connection.key = settings::trim_unicode(page.key_input);
    request.connection.host = settings::trim_unicode(page.address_input);
    request.connection.source = settings::trim_unicode(page.source_input);
    request.keys = settings::key_store(env_);
    request.read_limit = env_.key_read_limit;
    request.write_limit = env_.key_write_limit;
    request.data = data_;
    // Set before the spawn, so the guard at the top stops a second click until the callback clears
    // it.
    page.checking = true;
    page.note.reset();
    const uint64_t opening = page.opening;
    spawn<tl::expected<void, std::string>>(
        [request = std::move(request)] { return settings::connect_job(request); },
        [opening](ScanApp& app, tl::expected<void, std::string> result) {
            // The job wrote the settings file without touching app.config, so the copy in memory
            // is loaded again, even when the page is gone or the job failed.
            app.config = vyr_scan_core::config::Config::load();
            if (app.settings_page && app.settings_page->opening == opening) {
                auto& p = *app.settings_page;
                p.checking = false;
                if (result) {
                    p.connected = true;
                    p.note = settings::PageNote{
                        true, "Connected. Scans sent to Vyr Intake will arrive as this source."};
                } else {
                    p.note = settings::PageNote{false, result.error()};
                }
            }
            emit app.changed();
        });
    emit changed();
}

void ScanApp::disconnect_intake() {
    if (!settings_page) return;
    const uint64_t opening = settings_page->opening;
    platform::KeyStore* keys = settings::key_store(env_);
    const auto limit = env_.key_write_limit;
    // The job captures the store pointer and the limit, not the ScanApp, because it runs apart
    // from the app's own state.
    spawn<tl::expected<void, std::string>>(
        [keys, limit] { return keys->remove(limit); },
        [opening](ScanApp& app, tl::expected<void, std::string> removed) {
            if (app.settings_page && app.settings_page->opening == opening) {
                auto& p = *app.settings_page;
                if (removed) {
                    p.connected = false;
                    p.note = settings::PageNote{true, "Disconnected. The key was removed from the keyring."};
                } else {
                    p.note = settings::PageNote{
                        false, fmt::format("Could not remove the key from the keyring: {}", removed.error())};
                }
            }
            emit app.changed();
        });
}

}  // namespace vyr_scan
