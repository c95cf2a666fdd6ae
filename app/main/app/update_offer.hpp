#pragma once
// What the update offer stands on: the updater's check and install, the relaunch, the running
// program's path and the release page opener. Tests replace each; by default they are the real ones.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "vyr_scan_core/update/update.hpp"

namespace vyr_scan {

inline constexpr std::string_view kRestartingText = "Restarting…";
inline constexpr std::string_view kNotInstalledText =
    "This copy is not an installed app; the new version opened in your browser.";
// "Downloading 26.1118.0…"
std::string downloading_text(std::string_view version);

using CheckResult = tl::expected<std::optional<vyr_scan_core::update::Release>, std::string>;
// The bundle that was replaced, or the updater's sentence.
using InstallResult = tl::expected<std::filesystem::path, std::string>;

// The updater's check against this build's version.
CheckResult check_this_version();
// The path /proc/self/exe names; none when it cannot be read.
std::optional<std::filesystem::path> running_program();
struct UpdateHooks {
    std::function<CheckResult()> check = check_this_version;
    std::function<tl::expected<void, std::string>(const vyr_scan_core::update::Release&,
                                                  const std::filesystem::path& work,
                                                  const std::filesystem::path& bundle)>
        install = vyr_scan_core::update::install;
    std::function<void(const std::filesystem::path& bundle)> relaunch = vyr_scan_core::update::relaunch;
    std::function<std::optional<std::filesystem::path>()> program = running_program;
    // Why this build cannot look for releases; none when it can. No automatic check runs then.
    std::function<std::optional<std::string>()> unconfigured = [] {
        return vyr_scan_core::update::unconfigured();
    };
};

// The background jobs: the check, and the install of `release` into `bundle` through `work`.
CheckResult check_update_job(const UpdateHooks& hooks);
InstallResult install_update_job(const UpdateHooks& hooks, const vyr_scan_core::update::Release& release,
                                 const std::filesystem::path& work, const std::filesystem::path& bundle);

}  // namespace vyr_scan
