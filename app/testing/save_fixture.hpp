#pragma once
// Test support for saving and page work: the entity on manual time and raw station channels,
// over a temporary data folder whose batches hold real page files.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/app/app.hpp"
#include "platform/recording_notifier.hpp"
#include "testing/app_fakes.hpp"
#include "testing/batches.hpp"
#include "testing/entity_parts.hpp"
#include "vyr_testing/testing.hpp"

namespace vyr_scan::fakes {

class SaveFixture : public ::testing::Test, protected EntityParts {
  protected:
    AppEnv env() {
        AppEnv e = parts_env();
        e.notify = notes.notifier();
        e.deliver = deliver;
        e.resend = [this](const std::filesystem::path&) {
            ++resends;
            return std::size_t(0);
        };
        return e;
    }
    ScanApp& make() {
        app = std::make_unique<ScanApp>(env());
        return *app;
    }
    // The folder profiles deliver to.
    std::filesystem::path scans() const { return home.path() / "Documents" / "Scans"; }

    // A stored batch of text pages made by the page pipeline; `removed` pages are left out.
    vyr_scan_core::batch::Batch stored_batch(uint32_t pages, std::vector<uint32_t> removed = {},
                                             int64_t created = 1'700'000'000) {
        auto b = small_batch(data.path(), pages, removed, created);
        EXPECT_TRUE(b) << b.error();
        return b ? std::move(*b) : vyr_scan_core::batch::Batch{};
    }
    // The batch as the shown one, with its first kept page selected.
    vyr_scan_core::batch::Batch& show(vyr_scan_core::batch::Batch b) {
        app->open_batch(std::move(b));
        return *app->batch;
    }
    // Runs every job, and the ones their results start, in order.
    void run_jobs() {
        while (!executor->jobs.empty()) executor->finish(0);
    }
    static std::string qpdf_check(const std::filesystem::path& pdf) {
        auto r = vyr_testing::shell("qpdf --check " + vyr_testing::shell_word(pdf));
        return r.status == 0 ? std::string() : r.out;
    }

    platform::RecordingNotifier notes;
    int resends = 0;
    vyr_scan_core::export_::DeliverFn deliver;  // none: the application's
    std::unique_ptr<ScanApp> app;
};

}  // namespace vyr_scan::fakes
