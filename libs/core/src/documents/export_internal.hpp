#pragma once
// Helpers the files of the delivery road share.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vyr_scan_core::export_ {

// Something is at `p` (a dangling link counts).
bool exists_at(const std::filesystem::path& p);

// For comparing folders: absolute, "." and ".." folded, no trailing separator.
std::filesystem::path normal(const std::filesystem::path& p);

// The k-th name of a copy in `folder`: "name.pdf" for k below 2, else "name k.pdf".
std::filesystem::path copy_name(const std::filesystem::path& folder, std::string_view name, uint64_t k);

}  // namespace vyr_scan_core::export_
