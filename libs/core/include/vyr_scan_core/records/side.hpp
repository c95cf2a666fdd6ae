#pragma once
// Which side of the sheet a page shows.
#include <cstdint>
#include <string_view>

namespace vyr_scan_core::batch {

enum class Side : uint8_t { Front = 0, Back = 1 };
std::string_view name_of(Side s);

}  // namespace vyr_scan_core::batch
