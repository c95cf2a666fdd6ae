#include "main/app/update_offer.hpp"

#include <fmt/format.h>

#include "main/app/app.hpp"
#include "main/delivery/intake_link.hpp"
#include "platform/opener.hpp"
#include "platform/snapshot.hpp"

namespace vyr_scan {

namespace fs = std::filesystem;
namespace update = vyr_scan_core::update;

std::string downloading_text(std::string_view version) {
    return fmt::format("Downloading {}…", version);
}

CheckResult check_this_version() {
    return update::check(update::kAppVersion);
}

std::optional<fs::path> running_program() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return self;
}

CheckResult check_update_job(const UpdateHooks& hooks) {
    return hooks.check();
}

InstallResult install_update_job(const UpdateHooks& hooks, const update::Release& release,
                                 const fs::path& work, const fs::path& bundle) {
    auto done = hooks.install(release, work, bundle);
    if (!done) return tl::unexpected(done.error());
    return bundle;
}

namespace {

template <class T>
bool is(const UpdateState& s) {
    return std::holds_alternative<T>(s.value);
}

}  // namespace

void ScanApp::check_for_updates(bool visible) {
    using S = UpdateState;
    if (is<S::Checking>(update) || is<S::Note>(update)) return;
    // Snapshot runs make pictures of the window; an offer appearing on its own would spoil them.
    if (!visible && platform::snapshot_mode()) return;
    // A build without a release key or address waits to be asked, and then says why in the check's answer.
    if (!visible && env_.update.unconfigured && env_.update.unconfigured()) return;
    if (visible) {
        update = {S::Checking{}};
        emit changed();
    }
    spawn<CheckResult>(
        [hooks = env_.update] { return check_update_job(hooks); },
        [visible](ScanApp& app, CheckResult result) { app.on_update_checked(std::move(result), visible); });
}

void ScanApp::on_update_checked(CheckResult result, bool visible) {
    using S = UpdateState;
    if (visible) {
        if (!result)
            update = {S::Failed{result.error(), ""}};
        else if (!*result)
            update = {S::UpToDate{}};
        else
            update = {S::Available{**result}};
    } else {
        // An automatic answer never hides a check the user asked for or an installation under
        // way, and never replaces an offer on screen.
        if (is<S::Checking>(update) || is<S::Note>(update)) return;
        if (result && *result && (*result)->version != dismissed_version)
            update = {S::Available{**result}};
        else if (!is<S::Available>(update))
            update = {S::Idle{}};
    }
    emit changed();
}

void ScanApp::dismiss_update() {
    if (const auto* offer = std::get_if<UpdateState::Available>(&update.value))
        dismissed_version = offer->release.version;
    update = {UpdateState::Idle{}};
    emit changed();
}

void ScanApp::install_update() {
    const auto* offer = std::get_if<UpdateState::Available>(&update.value);
    if (!offer || busy()) return;
    const update::Release release = offer->release;
    std::optional<fs::path> bundle;
    if (auto program = env_.update.program ? env_.update.program() : std::nullopt)
        bundle = update::running_bundle(*program);
    if (!bundle) {
        // The browser gets the page; whether it opened does not matter.
        (void)env_.opener->open(release.page);
        update = {UpdateState::Failed{std::string(kNotInstalledText), release.page}};
        emit changed();
        return;
    }
    update = {UpdateState::Note{downloading_text(release.version)}};
    emit changed();
    spawn<InstallResult>([hooks = env_.update, release, work = data_ / "updates",
                          bundle = *bundle] { return install_update_job(hooks, release, work, bundle); },
                         [page = release.page](ScanApp& app, InstallResult result) {
                             app.on_update_installed(std::move(result), page);
                         });
}

void ScanApp::on_update_installed(InstallResult result, const std::string& page) {
    if (!result) {
        update = {UpdateState::Failed{result.error(), page}};
        emit changed();
        return;
    }
    update = {UpdateState::Note{std::string(kRestartingText)}};
    emit changed();
    restart_bundle_ = *result;
    restart_when_idle();
}

// A scan or a save may have begun while the update downloaded: quitting under it would lose the
// pages being read, the PDF being written or its delivery records. Looked at again every 200 ms.
void ScanApp::restart_when_idle() {
    if (!restart_bundle_) return;
    if (busy() || page_busy || intake_resend_running()) {
        if (!env_.scheduler) return;
        QPointer<ScanApp> self(this);
        env_.scheduler->after(std::chrono::milliseconds(200), [self] {
            if (self) self->restart_when_idle();
        });
        return;
    }
    const fs::path bundle = *restart_bundle_;
    restart_bundle_.reset();
    station.reset();
    // Before the relaunch: the new copy must find no instance to hand its launch to.
    if (env_.shell.close_instance) env_.shell.close_instance();
    if (env_.update.relaunch) env_.update.relaunch(bundle);
    if (env_.shell.quit) env_.shell.quit();
}

}  // namespace vyr_scan
