#pragma once
// Saving a batch: the background job that makes and delivers its PDF, and the texts the main
// thread shows for it.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "main/app/app_env.hpp"
#include "main/app/job.hpp"
#include "vyr_scan_core/documents/export.hpp"
#include "vyr_scan_core/records/batch.hpp"
#include "vyr_scan_core/records/profile.hpp"
#include "vyr_scan_core/station/channel.hpp"

namespace vyr_scan {

// "Reading page {i + 1} of {count}…" before each page, "Writing the PDF…" once index reaches count.
std::string save_progress_text(std::size_t index, std::size_t count);

// Makes the PDF of the batch in `folder` and delivers it, sending its progress texts. Runs on
// the executor under the batch's save lock, reads the batch once it holds it, and stores each
// step of the delivery as it happens (deliver_recorded), so that a process ended at any point
// leaves a record the next save and the resend go by.
tl::expected<vyr_scan_core::export_::Delivery, std::string> save_batch_job(
    const std::filesystem::path& folder, const vyr_scan_core::profile::Profile& profile,
    const vyr_scan_core::export_::OcrFn& ocr, const vyr_scan_core::export_::DeliverFn& deliver,
    const vyr_scan_core::station::Sender<std::string>& progress);

// One line per new delivery record: "Opened", "Saved to {}", "Sent to Vyr Intake", else the detail.
std::vector<OutcomeLine> outcome_lines(const std::vector<vyr_scan_core::batch::Sent>& sent);
// "Scan saved", or "Scan saved, with a problem" when a record failed or waits.
std::string saved_headline(const std::vector<vyr_scan_core::batch::Sent>& sent);
// "{} page{} — {}": the page count and the delivered file's name.
std::string saved_detail(std::size_t pages, const std::filesystem::path& pdf);

// Posts the notification; a missing notifier or a failure shows nothing.
void show_notification(const Notifier& notify, const std::string& headline, const std::string& detail);

// The intake resend the tick starts every 90 s: how many waiting deliveries arrived. Runs on
// the executor.
std::size_t resend_job(const std::filesystem::path& data);

}  // namespace vyr_scan
