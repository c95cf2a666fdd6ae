#pragma once
// The updater's settings of the moment: the test seam, else the built-in values.
#include "vyr_scan_core/update/update.hpp"

namespace vyr_scan_core::update {

Seam current_seam();
// The seam's key, else the built-in one (empty when the build has none).
std::vector<unsigned char> release_key();
// Only dotted decimal numbers, since the version names files in the work folder.
bool plain_version(std::string_view version);

}  // namespace vyr_scan_core::update
