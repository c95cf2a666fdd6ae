// A batch whose record holds many delivery records: the steps of a save that read and write it.
//   records_bench [N...]   for each N (default 30000 300000): the record with N delivery records
//                          read, saved, changed once under its lock, and a one-page save to a
//                          folder recorded step by step; the time of each, so that the growth
//                          from one N to the next shows.
// Run on one core of the timing set, e.g. taskset -c 2 target/bench/records_bench.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "vyr_scan_core/documents/export.hpp"
#include "vyr_scan_core/records/batch.hpp"
#include "vyr_scan_core/records/batch_lock.hpp"
#include "vyr_scan_core/records/profile.hpp"
#include "vyr_testing/testing.hpp"

namespace {

namespace core = vyr_scan_core;
namespace fs = std::filesystem;
using core::batch::Batch;
using core::batch::Sent;

double seconds(const std::function<bool()>& step, bool& ok) {
    const auto t0 = std::chrono::steady_clock::now();
    ok = step() && ok;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int run(size_t n) {
    vyr_testing::TempDir tmp;
    auto made = Batch::create(tmp.path(), "documents");
    if (!made) return 1;
    Batch b = std::move(*made);
    // Past its keeping time: the start-up's prune looks at its records.
    b.created -= 40 * 86400;
    core::batch::PageRec page;
    page.id = 1;
    page.width = 100;
    page.height = 100;
    b.pages.push_back(page);
    b.sent.reserve(n);
    // As many saves to a folder and uploads as a long-lived batch gathers, each a record.
    for (size_t i = 0; i < n; ++i)
        b.sent.push_back(i % 2 ? Sent::delivered("folder", "/home/someone/Documents/Scans/Invoice.pdf")
                               : Sent::failed("intake", "The upload stopped: the connection was reset."));
    if (!b.save()) return 1;
    const fs::path dir = b.dir;
    core::profile::Profile profile = core::profile::Profile::make_default();
    profile.ocr = false;
    profile.destinations = {
        core::profile::Destination{core::profile::Destination::Folder{tmp.path() / "out"}}};
    const std::string pdf = "%PDF-1.4\n% a stand-in: only its bytes are copied\n%%EOF\n";

    bool ok = true;
    const double read = seconds([&] { return bool(Batch::read(dir)); }, ok);
    const double save = seconds([&] { return bool(b.save()); }, ok);
    const double update = seconds(
        [&] {
            return bool(
                core::batch::update(dir, [](Batch& s) { s.sent.push_back(Sent::delivered("open", "")); }));
        },
        ok);
    const double deliver = seconds(
        [&] {
            auto stored = Batch::read(dir);
            return stored && core::export_::deliver_recorded(*stored, profile, pdf, "", nullptr);
        },
        ok);
    const size_t size = size_t(fs::file_size(dir / "state.json"));
    const double prune = seconds(
        [&] {
            Batch::prune(tmp.path(), 30);
            return true;
        },
        ok);
    std::printf(
        "%8zu records, %9zu bytes: read %.3fs, save %.3fs, one change %.3fs, "
        "recorded save %.3fs, start-up prune %.3fs%s\n",
        n, size, read, save, update, deliver, prune, ok ? "" : "  FAILED");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(size_t(std::strtoull(argv[i], nullptr, 10)));
    if (counts.empty()) counts = {30000, 300000};
    int status = 0;
    for (size_t n : counts) status |= run(n);
    return status;
}
