/*
 * Turns scanner states, destinations and stored results into the words the user sees. Application
 * names start out as file names and are replaced as desktop entries are read: `to_read` hands out
 * the entries still wanted, the caller reads them, and `learn` stores what was found. No function
 * here opens a file, so labels can be rebuilt on every redraw.
 */
#include "main/app/texts.hpp"

#include <fmt/format.h>
#include <vyr_scan_core/records/utf8.hpp>

namespace vyr_scan {

namespace core = vyr_scan_core;
using Kind = core::scanner::ScannerState::Kind;

namespace {

constexpr uint32_t kMuted = 0x8b857c, kDanger = 0xd23f36, kWarn = 0xd4870f, kOk = 0x23a55a,
                   kAccent = 0x2563eb;

// The last component when it is a plain name; "/" and ".." name no file.
std::string plain_name(const std::filesystem::path& p) {
    std::filesystem::path last;
    // Iterating "/a/Scans/" yields "/", "a", "Scans" and an empty part, so skipping empty parts
    // leaves "Scans".
    for (const auto& part : p)
        if (!part.empty()) last = part;
    const std::string name = last.string();
    if (name.empty() || name == "/" || name == "." || name == "..") return {};
    // A trailing "/" leaves an empty last part, which the loop skipped.
    return core::lossy_utf8(name);
}

}  // namespace

StatusTexts scanner_status_texts(const core::scanner::ScannerStatus& s) {
    switch (s.state.kind) {
        case Kind::Starting:
            return {"Starting", kMuted, "Looking for your scanner…"};
        case Kind::DriverMissing:
            // The hint is the state's own text, since the reason differs from case to case.
            return {"Driver missing", kDanger, s.state.text};
        case Kind::NotConnected:
            return {"Not connected", kMuted, "Plug in the ScanSnap and turn it on (open the feeder lid)."};
        case Kind::InUse:
            return {"In use", kWarn, "Another app has the scanner. Quit ScanSnap Home, then wait a moment."};
        case Kind::Ready:
            // The order ranks the conditions: with the cover open and paper loaded, the user is
            // told about the cover first.
            if (s.cover_open) return {"Cover open", kWarn, "Close the scanner's top cover."};
            if (s.power_save) return {"Asleep", kMuted, "Press the blue button to wake it and scan."};
            if (s.page_loaded) return {"Paper loaded", kOk, "Press the blue button, or Scan here."};
            return {"Ready", kOk, "Load pages face down, top edge first."};
        case Kind::Scanning:
            return {"Scanning", kAccent, "Reading pages…"};
    }
    // Reached only when `kind` holds none of the values above.
    return {"Starting", kMuted, "Looking for your scanner…"};
}

std::string application_file_name(const std::filesystem::path& app) {
    const std::string name = plain_name(app);
    if (name.empty()) return {};
    // Only the last dot counts: "My.Tool.app" gives "My.Tool". A dot at position 0, as in
    // ".hidden", starts the name and is no extension.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

std::string AppNames::of(const std::filesystem::path& app) const {
    auto found = names_.find(app);
    return found != names_.end() ? found->second : application_file_name(app);
}

std::vector<std::filesystem::path> AppNames::to_read(const core::config::Config& config) {
    std::vector<std::filesystem::path> out;
    // Inserting into `asked_` is the last condition, so only desktop entries are recorded, and an
    // entry shared by two profiles is returned once. A second call with the same settings returns
    // nothing.
    for (const auto& p : config.profiles)
        for (const auto& d : p.destinations)
            if (const auto* open = std::get_if<core::profile::Destination::Open>(&d.value))
                if (open->app && open->app->extension() == ".desktop" && asked_.insert(*open->app).second)
                    out.push_back(*open->app);
    return out;
}

void AppNames::learn(const std::filesystem::path& app, std::string name) {
    // Marked even when the name is empty, so `to_read` will not hand out this path later.
    asked_.insert(app);
    if (!name.empty()) names_[app] = std::move(name);
}

std::string destination_label(const core::profile::Destination& d,
                              const std::function<std::string(const std::filesystem::path&)>& app_name) {
    using D = core::profile::Destination;
    return std::visit(
        [&app_name](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, D::Folder>) {
                std::string name = plain_name(v.path);
                // "/" and "/a/b/.." have no plain name, so the whole path is shown instead.
                return "Folder: " + (name.empty() ? core::lossy_utf8(v.path.string()) : name);
            } else if constexpr (std::is_same_v<T, D::Open>) {
                if (!v.app) return "Open";
                // An empty result from `app_name` is not replaced: the path "/" gives "Open in "
                // with nothing after it.
                return "Open in " + app_name(*v.app);
            } else if constexpr (std::is_same_v<T, D::Devonthink>) {
                return "DEVONthink";
            } else {
                // Takes every remaining alternative, so a new destination type would get this
                // label unless it has its own branch above.
                return "Vyr Intake";
            }
        },
        d.value);
}

std::vector<OutcomeLine> stored_outcomes(const std::vector<core::batch::Sent>& sent) {
    std::vector<OutcomeLine> lines;
    lines.reserve(sent.size());
    // One line per record in the same order; only the success flag and the detail are carried
    // over.
    for (const auto& s : sent) lines.push_back({s.ok, s.detail});
    return lines;
}

}  // namespace vyr_scan
