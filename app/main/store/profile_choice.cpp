#include "main/store/profile_choice.hpp"

namespace vyr_scan {

const vyr_scan_core::profile::Profile& profile_by(const vyr_scan_core::config::Config& config,
                                                  std::initializer_list<std::string_view> ids) {
    for (std::string_view id : ids)
        for (const auto& p : config.profiles)
            if (p.id == id) return p;
    if (!config.profiles.empty()) return config.profiles.front();
    // Loaded settings always hold a profile; a record built by hand may not.
    static const vyr_scan_core::profile::Profile none{};
    return none;
}

}  // namespace vyr_scan
