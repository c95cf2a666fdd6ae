#pragma once
// The updater's settings of the moment: the test seam, else the built-in values.
#include "vyr_scan_core/http/http.hpp"
#include "vyr_scan_core/update/update.hpp"

namespace vyr_scan_core::update {

Seam current_seam();
// The seam's key, else the built-in one (empty when the build has none).
std::vector<unsigned char> release_key();
// A GET of the address as the updater sends each: its user agent, the seam's CA file, a failing
// status as an error.
http::Request get_request(const http::Base& address, std::chrono::milliseconds limit, std::size_t max_body,
                          const Seam& seam);
// Only dotted decimal numbers, since the version names files in the work folder.
bool plain_version(std::string_view version);

}  // namespace vyr_scan_core::update
