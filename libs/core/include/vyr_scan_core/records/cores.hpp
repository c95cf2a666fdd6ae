#pragma once
// How many cores this process may keep busy: what work is sized by.
#include <filesystem>
#include <optional>
#include <string_view>

namespace vyr_scan_core::cores {

// The cores of the process's CPU mask, fewer where its cgroup (or one above it) has a CPU quota
// (cgroup v2 `cpu.max`, rounded up); at least 1. A container, `taskset` or a service's CPUQuota
// all give fewer than the machine has.
unsigned usable();
// The same with the quota read from `cpu_max` alone, a file in the form of cgroup v2's `cpu.max`.
unsigned usable(const std::filesystem::path& cpu_max);

// The cores a `cpu.max` text allows ("150000 100000" is 2), or none for "max" or a text that is
// not one.
std::optional<unsigned> quota_of(std::string_view cpu_max);

}  // namespace vyr_scan_core::cores
