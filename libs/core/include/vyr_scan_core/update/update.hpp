#pragma once
// The self-updater: find a newer signed release, then download, check and install it in place of
// the running bundle. Every call blocks (up to 20 s for the list, 900 s for the download); run
// them on a background job.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

namespace vyr_scan_core::update {

inline constexpr std::string_view kBaseVariable = "VYR_SCAN_UPDATE_URL";
// The release list's entry for this build's processor.
#if defined(__x86_64__)
inline constexpr std::string_view kPlatform = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatform = "linux-aarch64";
#else
#error "no release platform for this processor"
#endif
inline constexpr std::string_view kUserAgent = "VyrScan/26.1117.1";
inline constexpr std::string_view kAppVersion = "26.1117.1";
inline constexpr std::string_view kBundleName = "Vyr Scan.app";
inline constexpr std::string_view kIdentifier = "app.vyr.scan";
inline constexpr std::string_view kProgram = "Contents/MacOS/Vyr Scan";

// A release whose list entry carries a valid signature.
struct Release {
    std::string version;
    std::string url;     // "{base}/{file}"
    std::string sha256;  // lower case
    std::string page;    // for a manual download in a browser
};

// The release base: VYR_SCAN_UPDATE_URL unless unset or blank, else the built-in one; no trailing "/".
std::string base();

// Why this build cannot look for releases (it has no release key, or its address is the
// placeholder), as one sentence; none when it can. Asks no server.
std::optional<std::string> unconfigured();
// The same for a given key and base address.
std::optional<std::string> unconfigured(std::span<const unsigned char> key, std::string_view base);

// A newer signed release, none when this one is current, or a sentence.
tl::expected<std::optional<Release>, std::string> check(std::string_view current);

// The signed entry for `platform` in a parsed release list, or a sentence.
tl::expected<Release, std::string> pick(const nlohmann::json& list, std::string_view platform,
                                        std::span<const unsigned char> key, std::string_view base);
// The same from the list's text, read with the strict JSON rules.
tl::expected<Release, std::string> read_list(std::string_view text, std::string_view platform,
                                             std::span<const unsigned char> key, std::string_view base);

// Whether `sig` (standard Base64) is the Ed25519 signature of "vyr-scan\n{version}\n{platform}\n{sha256}".
bool verify_with(std::span<const unsigned char> key, std::string_view version, std::string_view platform,
                 std::string_view sha256, std::string_view sig);

// Dotted numbers compared piece by piece; a piece that is not a number counts as 0.
bool newer(std::string_view candidate, std::string_view current);

// The name, or none when it holds a "/".
std::optional<std::string> safe_page_name(const std::optional<std::string>& name);

// Downloads, checks and puts the release in place of `installed`; the work folder goes on success.
tl::expected<void, std::string> install(const Release& release, const std::filesystem::path& work,
                                        const std::filesystem::path& installed);
// The archive "Vyr-Scan-{version}.zip" in `work`, written only when its digest is the signed one.
tl::expected<std::filesystem::path, std::string> download(const Release& release,
                                                          const std::filesystem::path& work);
// The checked "Vyr Scan.app" unpacked into "unpacked-{version}" in `work`.
tl::expected<std::filesystem::path, std::string> unpack_and_check(const std::filesystem::path& archive,
                                                                  const std::filesystem::path& work,
                                                                  std::string_view version);
// Copies `fresh` beside `installed` and swaps the two by renames; the old copy comes back on failure.
tl::expected<void, std::string> swap_in(const std::filesystem::path& fresh,
                                        const std::filesystem::path& installed);

// The program and arguments that start the bundle's program once this process has had a second to quit.
std::vector<std::string> relaunch_command(const std::filesystem::path& bundle);
// Starts relaunch_command in a session of its own; a failure to start is ignored.
void relaunch(const std::filesystem::path& bundle);

// The nearest folder above `path` whose name ends in ".app".
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& path);
// The bundle `program` runs from: bundle_of, only when that bundle's "Contents/MacOS/Vyr Scan" is
// a regular file and the same file as `program`. A build tree inside some "x.app" folder is no
// bundle, so an update never replaces it.
std::optional<std::filesystem::path> running_bundle(const std::filesystem::path& program);

std::string hex(std::span<const unsigned char> bytes);

// Test seam: another release key, a CA file to trust instead of the system's, shorter limits.
struct Seam {
    std::optional<std::vector<unsigned char>> key;
    std::optional<std::filesystem::path> ca_file;
    std::chrono::milliseconds list_limit{20'000};
    std::chrono::milliseconds download_limit{900'000};
    std::size_t list_size = 10'485'760;
    std::size_t download_size = 524'288'000;
    // Unpacking stops past the archive's size times `unpack_ratio`, and past `unpack_cap` bytes.
    std::uint64_t unpack_ratio = 20;
    std::uint64_t unpack_cap = std::uint64_t{2} << 30;
};
void set_seam(Seam seam);

}  // namespace vyr_scan_core::update
