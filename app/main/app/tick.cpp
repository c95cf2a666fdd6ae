// The 200 ms tick: the status item, the update check, the vendor application check and the
// intake resend.
#include <chrono>
#include <cstdlib>

#include "main/app/app.hpp"
#include "main/app/saving.hpp"
#include "main/delivery/intake_link.hpp"
#include "platform/snapshot.hpp"
#include "platform/vendor_apps.hpp"

namespace vyr_scan {

namespace core = vyr_scan_core;
namespace fs = std::filesystem;
using core::batch::Batch;

std::size_t resend_job(const fs::path& data) {
    return resend_intake(data);
}

namespace {

// The next wait starts once on_tick has returned, so ticks never come closer than 200 ms.
void tick_from(QPointer<ScanApp> self, std::shared_ptr<Scheduler> scheduler, uint32_t n) {
    if (!self) return;
    self->on_tick(n);
    if (!self) return;
    scheduler->after(std::chrono::milliseconds(200),
                     [self, scheduler, n] { tick_from(self, scheduler, n + 1); });
}

}  // namespace

void ScanApp::tick() {
    if (env_.scheduler) tick_from(this, env_.scheduler, 1);
}

void ScanApp::on_tick(uint32_t n) {
    poll_status_item();
    // A page the station dropped without a word would keep the scan under way for ever.
    if (run && run->ended && ++run->quiet_ticks >= kQuietTicks) {
        run.reset();
        emit changed();
    }
    if (n % 108000 == 25 && !platform::snapshot_mode(std::getenv("VYR_SCAN_SNAPSHOT")))
        check_for_updates(false);
    if (n % 25 == 0) {
        // Waits for pgrep, so only while the scanner says another program holds it.
        const bool running =
            scanner.state.kind == core::scanner::ScannerState::Kind::InUse && env_.vendor_apps->running();
        if (running != scanner_app_running) {
            scanner_app_running = running;
            emit changed();
        }
    }
    if (n % 450 == 5) {
        auto resend = env_.resend ? env_.resend : decltype(env_.resend)(resend_job);
        spawn<std::size_t>([resend, data = data_] { return resend(data); },
                           [](ScanApp& app, std::size_t count) { app.on_resend_done(count); });
    }
}

void ScanApp::on_resend_done(std::size_t) {
    history = Batch::recent(data_);
    if (batch) {
        if (auto fresh = Batch::load(batch->dir)) batch = std::move(*fresh);
    }
    emit changed();
}

}  // namespace vyr_scan
