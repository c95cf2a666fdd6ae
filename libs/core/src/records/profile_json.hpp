#pragma once
// JSON form of profiles and destinations, inside config.json.
#include "json.hpp"
#include "vyr_scan_core/records/profile.hpp"

namespace vyr_scan_core::profile {

json::Read<Profile> read_profile(const json::Value& v);
void write_profile(json::Writer& w, const Profile& p);

}  // namespace vyr_scan_core::profile
