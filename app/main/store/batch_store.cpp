/*
 * Rewrites a batch's state by loading the stored record, changing it and writing it back under one
 * lock, and compares folders by their tidied paths.
 */
#include "main/store/batch_store.hpp"

namespace vyr_scan {

namespace {

std::filesystem::path tidy(const std::filesystem::path& p) {
    std::filesystem::path out;
    // A trailing "/" iterates as an empty last part, so "a//b/./" becomes "a/b"; ".." and links
    // stay unresolved.
    for (const auto& part : p)
        if (!part.empty() && part != ".") out /= part;
    return out;
}

}  // namespace

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    return tidy(a) == tidy(b);
}

vyr_scan_core::batch::Lock lock_batch(const std::filesystem::path& folder) {
    auto lock = vyr_scan_core::batch::lock_record(folder);
    return lock ? std::move(*lock) : vyr_scan_core::batch::Lock();
}

vyr_scan_core::IoResult<void> store_batch(vyr_scan_core::batch::Batch& batch,
                                          const std::function<void(vyr_scan_core::batch::Batch&)>& change) {
    // Lives until return, so that one lock spans the load, the change and the write.
    auto lock = lock_batch(batch.dir);
    if (auto disk = vyr_scan_core::batch::Batch::load(batch.dir)) {
        change(*disk);
        batch = std::move(*disk);
        return batch.resave();
    }
    change(batch);
    return batch.save();
}

}  // namespace vyr_scan
