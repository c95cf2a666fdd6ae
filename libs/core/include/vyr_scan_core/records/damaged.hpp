#pragma once
// Record files that could not be read: why, and the copy kept before one is replaced.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyr_scan_core/records/error.hpp"

namespace vyr_scan_core::records {

// Why the record file at `path` cannot be read, or nothing when it reads or does not exist.
// `check` gives the parser's sentence for bytes that do not form the record.
using Check = std::function<std::optional<std::string>(std::string_view bytes)>;
std::optional<std::string> unreadable_reason(const std::filesystem::path& path, const Check& check);

// Called before the record file at `path` is replaced: a file there that cannot be read is
// kept beside it as "{name}.unreadable" (replacing an older such copy), so that what the user
// had can be recovered by hand. Fails when it could not be kept; the caller then must not
// replace the file.
IoResult<void> keep_unreadable(const std::filesystem::path& path, const Check& check);

}  // namespace vyr_scan_core::records
