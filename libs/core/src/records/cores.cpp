/*
 * Counts the cores this process may really use: the size of its CPU mask, lowered by any cgroup v2
 * quota. usable() takes the smallest value among the mask and the quotas of the process's own
 * group and those above it; the other overload reads one given file. Whatever cannot be read or
 * parsed sets no limit, and the result is at least 1.
 */
#include "vyr_scan_core/records/cores.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace vyr_scan_core::cores {

namespace fs = std::filesystem;

namespace {

// Upper bound for a quota's result; the mask loop below uses four times this as its largest set.
constexpr unsigned kMaskCores = 4096;

// The cores of the CPU mask; a mask larger than a cpu_set_t is read at its own size.
unsigned mask_cores() {
    for (size_t cpus = CPU_SETSIZE; cpus <= kMaskCores * 4; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int got = sched_getaffinity(0, size, set);
        const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (got == 0) return unsigned(std::max(count, 1));
        // EINVAL means that the kernel's mask is larger than this set, so the next round doubles
        // it. Any other error ends in the answer 1.
        if (errno != EINVAL) break;
    }
    return 1;
}

std::optional<std::string> read_small(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string text;
    std::getline(in, text);
    return text;
}

// The whole text has to be digits. This is also how "max", the word for no quota, ends up as no
// limit.
std::optional<uint64_t> number(std::string_view text) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// The cgroup v2 folders from the process's own up to the root, from /proc/self/cgroup.
std::vector<fs::path> own_cgroups() {
    const auto line = read_small("/proc/self/cgroup");
    if (!line || line->rfind("0::/", 0) != 0) return {};
    const fs::path root = "/sys/fs/cgroup";
    // The leading slash is cut off because joining an absolute path would replace the root:
    // "0::/a/b" gives "a/b", then the folders a/b, a and the root itself.
    const fs::path own = fs::path(line->substr(4)).lexically_normal();
    // A path that leads out through ".." has no folder under this root, so only the root is asked.
    if (own.is_absolute() || *own.begin() == "..") return {root};
    std::vector<fs::path> out;
    for (fs::path at = own; !at.empty() && at != "."; at = at.parent_path()) {
        out.push_back(root / at);
        if (at.parent_path() == at) break;
    }
    out.push_back(root);
    return out;
}

}  // namespace

std::optional<unsigned> quota_of(std::string_view cpu_max) {
    while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) cpu_max.remove_suffix(1);
    const size_t space = cpu_max.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto quota = number(cpu_max.substr(0, space));
    const auto period = number(cpu_max.substr(space + 1));
    if (!quota || !period || *period == 0) return std::nullopt;
    // Rounds up, so that part of a core counts as one: 150000 of 100000 gives 249999 / 100000 = 2.
    // A quota of 0 is raised to 1 by the clamp.
    const uint64_t cores = (*quota + *period - 1) / *period;
    return unsigned(std::clamp<uint64_t>(cores, 1, kMaskCores));
}

unsigned usable(const fs::path& cpu_max) {
    const unsigned mask = mask_cores();
    const auto text = read_small(cpu_max);
    const auto quota = text ? quota_of(*text) : std::nullopt;
    return quota ? std::min(mask, *quota) : mask;
}

unsigned usable() {
    unsigned cores = mask_cores();
    for (const auto& group : own_cgroups()) {
        const auto text = read_small(group / "cpu.max");
        // A quota on a group also binds the groups below it, so the smallest one counts.
        if (auto quota = text ? quota_of(*text) : std::nullopt) cores = std::min(cores, *quota);
    }
    return cores;
}

}  // namespace vyr_scan_core::cores
