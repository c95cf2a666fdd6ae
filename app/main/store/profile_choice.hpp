#pragma once
// Which profile of the settings a job uses.
#include <initializer_list>
#include <string_view>

#include "vyr_scan_core/records/config.hpp"
#include "vyr_scan_core/records/profile.hpp"

namespace vyr_scan {

// The first profile whose id equals the first id of `ids` that names one, else the first profile.
const vyr_scan_core::profile::Profile& profile_by(const vyr_scan_core::config::Config& config,
                                                  std::initializer_list<std::string_view> ids);

// The current profile: the one `current` names, else the first.
inline const vyr_scan_core::profile::Profile& current_profile(const vyr_scan_core::config::Config& config) {
    return profile_by(config, {config.current});
}

}  // namespace vyr_scan
