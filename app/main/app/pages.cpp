// Page work on the shown batch: clean up again, turn, leave out, move the selection.
#include <fmt/format.h>

#include "main/app/app.hpp"
#include "main/store/batch_store.hpp"
#include "vyr_scan_core/pages/pipeline.hpp"

namespace vyr_scan {

namespace core = vyr_scan_core;
namespace fs = std::filesystem;
using core::batch::Batch;
using core::batch::PageRec;

namespace {

PageRec* page_in(Batch& b, uint32_t id) {
    for (auto& p : b.pages)
        if (p.id == id) return &p;
    return nullptr;
}

}  // namespace

std::optional<PageRec> ScanApp::page_now(const fs::path& folder, uint32_t id) const {
    if (batch && same_folder(batch->dir, folder)) {
        for (const auto& p : batch->pages)
            if (p.id == id) return p;
        return std::nullopt;
    }
    auto stored = Batch::load(folder);
    if (!stored) return std::nullopt;
    if (const PageRec* p = page_in(*stored, id)) return *p;
    return std::nullopt;
}

void ScanApp::redo_page() {
    if (!batch || !selected || !page_in(*batch, *selected)) return;
    ask_page_job({batch->dir, *selected, current_profile(), 0, false});
}

void ScanApp::turn_page(uint32_t quarter_turns) {
    if (!batch || !selected || !page_in(*batch, *selected)) return;
    ask_page_job({batch->dir, *selected, std::nullopt, quarter_turns, false});
}

// Page jobs run one at a time in the order asked, each from the record as it stands when it
// starts: two quick turns then add up, and never write the same files at once.
void ScanApp::ask_page_job(PageJob job) {
    page_busy = job.id;
    page_jobs_.push_back(std::move(job));
    start_page_job();
    emit changed();
}

void ScanApp::start_page_job() {
    while (!page_job_ && !page_jobs_.empty()) {
        PageJob next = std::move(page_jobs_.front());
        page_jobs_.pop_front();
        auto page = page_now(next.folder, next.id);
        if (!page) continue;  // its batch or page is gone
        next.removed_at_start = page->removed;
        page_job_ = next;
        const fs::path folder = next.folder;
        if (next.redo) {
            spawn<PageResult>(
                [folder, page = *page, profile = *next.redo, upright = env_.upright]() -> PageResult {
                    PageRec rec = page;
                    auto done = core::batch::reprocess(folder, rec, profile, upright);
                    if (!done) return tl::unexpected(done.error());
                    return rec;
                },
                [](ScanApp& app, PageResult result) { app.on_page_redone(std::move(result)); });
        } else {
            spawn<PageResult>(
                [folder, page = *page, quarter = next.quarter_turns]() -> PageResult {
                    PageRec rec = page;
                    auto done = core::batch::turn(folder, rec, quarter);
                    if (!done) return tl::unexpected(done.error());
                    return rec;
                },
                [](ScanApp& app, PageResult result) { app.on_page_turned(std::move(result)); });
        }
    }
    if (!page_job_) page_busy.reset();
}

void ScanApp::on_page_redone(PageResult result) {
    page_job_done(std::move(result), true);
}

void ScanApp::on_page_turned(PageResult result) {
    page_job_done(std::move(result), false);
}

void ScanApp::page_job_done(PageResult result, bool redo) {
    if (!page_job_) return;
    const PageJob done = std::move(*page_job_);
    page_job_.reset();
    if (!result) {
        // said only over the batch it is about
        if (batch && same_folder(batch->dir, done.folder))
            notice_detail = redo ? fmt::format("Could not redo the page: {}", result.error())
                                 : fmt::format("Could not turn the page: {}", result.error());
    } else {
        PageRec page = std::move(*result);
        // A leave-out or put-back pressed while the job ran wins; otherwise a page cleaned up
        // again is kept and a turned one keeps its flag.
        const auto now = page_now(done.folder, page.id);
        const bool toggled = now && now->removed != done.removed_at_start;
        if (toggled)
            page.removed = now->removed;
        else if (redo)
            page.removed = false;
        replace_page(done.folder, std::move(page));
    }
    start_page_job();
    emit changed();
}

void ScanApp::replace_page(const fs::path& folder, PageRec page) {
    // The stored page of its id, if it is still there; every other page stays as stored.
    auto renew = [&page](Batch& b) {
        if (PageRec* old = page_in(b, page.id)) *old = page;
    };
    if (batch && same_folder(batch->dir, folder)) {
        store(*batch, renew);
        job = {};
        return;
    }
    // Its own batch, shown or not: the job already removed the preview its old record names.
    if (!batch) job = {};
    if (auto stored = Batch::load(folder)) store(*stored, renew);
}

void ScanApp::toggle_removed() {
    if (!selected) return;
    if (batch) {
        if (PageRec* p = page_in(*batch, *selected)) {
            // What was shown, turned over: the rest of the stored page, which a re-clean may
            // have renewed meanwhile, stays.
            const bool removed = !p->removed;
            store(*batch, [id = p->id, removed](Batch& b) {
                if (PageRec* stored = page_in(b, id)) stored->removed = removed;
            });
        }
    }
    job = {};
    emit changed();
}

}  // namespace vyr_scan
