#include "main/app/saving.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <QCoreApplication>

#include "main/app/app.hpp"
#include "main/delivery/delivery.hpp"
#include "main/store/batch_store.hpp"
#include "vyr_scan_core/records/batch_lock.hpp"

namespace vyr_scan {

namespace core = vyr_scan_core;
namespace fs = std::filesystem;
using core::batch::Batch;
using core::batch::Sent;

std::string save_progress_text(std::size_t index, std::size_t count) {
    if (index < count) return fmt::format("Reading page {} of {}…", index + 1, count);
    return "Writing the PDF…";
}

tl::expected<core::export_::Delivery, std::string> save_batch_job(
    const fs::path& folder, const core::profile::Profile& profile, const core::export_::OcrFn& ocr,
    const core::export_::DeliverFn& deliver, const core::station::Sender<std::string>& progress) {
    // Waits for a resend or another process's save of this batch, and then goes by what they
    // stored: the batch is read only once the lock is held.
    auto save_lock = core::batch::lock_save(folder);
    if (!save_lock) return tl::unexpected(save_lock.error().text());
    auto batch = Batch::read(folder);
    if (!batch) return tl::unexpected(fmt::format("The scan could not be read: {}", batch.error()));
    // A save that could not be recorded would deliver again at every later save.
    if (auto storable = core::export_::check_storable(*batch, profile); !storable)
        return tl::unexpected(fmt::format("The scan cannot be saved: {}.", storable.error()));
    auto made = core::export_::make_pdf(*batch, profile, ocr, [&progress](std::size_t i, std::size_t n) {
        (void)progress.send(save_progress_text(i, n));
    });
    if (!made) return tl::unexpected(made.error());
    (void)progress.send("Sending…");
    auto delivered = core::export_::deliver_recorded(*batch, profile, made->bytes, made->first_line, deliver);
    if (delivered) delivered->no_text = std::move(made->no_text);
    return delivered;
}

std::vector<OutcomeLine> outcome_lines(const std::vector<Sent>& sent) {
    std::vector<OutcomeLine> lines;
    lines.reserve(sent.size());
    for (const auto& s : sent) {
        if (s.ok && s.to == "open")
            lines.push_back({true, "Opened"});
        else if (s.ok && s.to == "folder")
            // A file rewritten in place already reads "Updated {path}".
            lines.push_back({true, s.detail.rfind("Updated ", 0) == 0 ? s.detail : "Saved to " + s.detail});
        else if (s.ok && s.to == "intake")
            lines.push_back({true, "Sent to Vyr Intake"});
        else
            lines.push_back({s.ok, s.detail});
    }
    return lines;
}

std::string saved_headline(const std::vector<Sent>& sent) {
    const bool all_ok =
        std::all_of(sent.begin(), sent.end(), [](const Sent& s) { return s.ok && !s.pending; });
    return all_ok ? "Scan saved" : "Scan saved, with a problem";
}

std::string saved_detail(std::size_t pages, const fs::path& pdf) {
    return fmt::format("{} page{} — {}", pages, pages == 1 ? "" : "s", pdf.filename().string());
}

void show_notification(const Notifier& notify, const std::string& headline, const std::string& detail) {
    // The desktop notifier never waits for the service, so the main thread may call it.
    if (notify) notify(headline, detail);
}

void ScanApp::save_batch() {
    if (!batch) return;
    // The pages read so far are not the scan yet.
    if (scanner.state.kind == core::scanner::ScannerState::Kind::Scanning) return;
    // One save at a time, whatever `job` shows meanwhile: the later request waits for this one.
    if (save_running_) {
        queued_save = batch->dir;
        return;
    }
    if (!batch->intake_ref)
        store(*batch, [](Batch& b) {
            if (!b.intake_ref) b.intake_ref = core::batch::new_intake_ref();
        });
    core::profile::Profile profile = current_profile();
    const fs::path folder = batch->dir;

    auto [tx, rx] = core::station::channel<std::string>();
    auto progress = std::make_shared<core::station::Receiver<std::string>>(std::move(rx));
    QPointer<ScanApp> self(this);
    auto drain = [self](const std::shared_ptr<core::station::Receiver<std::string>>& from) {
        for (;;) {
            auto got = from->try_recv();
            if (got.index() != 0 || !self) return;
            self->on_save_progress(std::get<0>(got));
        }
    };
    // Called on the job's thread. Weak, so that the channel does not keep its own receiver.
    progress->set_wake([drain, weak = std::weak_ptr(progress)] {
        auto* loop = QCoreApplication::instance();
        if (!loop) return;
        QMetaObject::invokeMethod(
            loop,
            [drain, weak] {
                if (auto from = weak.lock()) drain(from);
            },
            Qt::QueuedConnection);
    });

    save_running_ = true;
    job = {JobState::Busy{"Making the PDF…"}};
    emit changed();

    core::export_::DeliverFn deliver = env_.deliver ? env_.deliver : core::export_::DeliverFn(deliver_hook);
    spawn<SaveResult>(
        [profile = std::move(profile), hook = ocr, deliver = std::move(deliver), tx = std::move(tx), folder] {
            return save_batch_job(folder, profile, hook ? *hook : core::export_::OcrFn{}, deliver, tx);
        },
        [progress, drain, folder](ScanApp& app, SaveResult result) {
            // Texts sent before the result come before it.
            drain(progress);
            app.on_batch_saved(folder, std::move(result));
        });
}

void ScanApp::on_save_progress(const std::string& text) {
    auto* busy = std::get_if<JobState::Busy>(&job.value);
    if (!busy) return;
    busy->text = text;
    emit changed();
}

void ScanApp::on_batch_saved(const fs::path& folder, SaveResult result) {
    save_running_ = false;
    // The job stored every step as it went; the file as it stands now also keeps page edits
    // and resend records stored meanwhile.
    if (result && batch && same_folder(batch->dir, folder))
        if (auto fresh = Batch::load(folder)) batch = std::move(*fresh);
    if (!result) {
        job = {JobState::Failed{result.error()}};
    } else {
        const auto& delivery = *result;
        auto lines = outcome_lines(delivery.sent);
        if (!delivery.no_text.empty()) lines.insert(lines.begin(), OutcomeLine{false, delivery.no_text});
        show_notification(
            env_.notify,
            delivery.no_text.empty() ? saved_headline(delivery.sent) : "Scan saved, with a problem",
            saved_detail(delivery.pages, delivery.pdf));
        if (batch && same_folder(batch->dir, folder))
            job = {JobState::Saved{delivery.pdf, std::move(lines)}};
        else
            job = {};
        history = Batch::recent(data_);
    }
    auto queued = std::exchange(queued_save, std::nullopt);
    if (queued && batch && same_folder(batch->dir, *queued) &&
        scanner.state.kind != core::scanner::ScannerState::Kind::Scanning)
        save_batch();
    emit changed();
}

}  // namespace vyr_scan
