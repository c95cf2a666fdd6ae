#pragma once
// Small state types of the application entity that the views read.
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "vyr_scan_core/update/update.hpp"

namespace vyr_scan {

// What the main window's content area shows.
enum class Screen : uint8_t { Scan = 0, History = 1, Settings = 2 };

// One line of the status area after a save.
struct OutcomeLine {
    bool ok = false;
    std::string text;
    bool operator==(const OutcomeLine&) const = default;
};

// The save state shown in the scan screen's status area.
struct JobState {
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Busy {
        std::string text;
        bool operator==(const Busy&) const = default;
    };
    struct Saved {
        std::filesystem::path pdf;
        std::vector<OutcomeLine> outcomes;
        bool operator==(const Saved&) const = default;
    };
    struct Failed {
        std::string text;
        bool operator==(const Failed&) const = default;
    };
    std::variant<Idle, Busy, Saved, Failed> value;
    bool busy() const { return std::holds_alternative<Busy>(value); }
    bool operator==(const JobState&) const = default;
};

// The update offer shown in the side panel.
struct UpdateState {
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    // A check the user asked for runs.
    struct Checking {
        bool operator==(const Checking&) const = default;
    };
    // The check the user asked for found nothing newer.
    struct UpToDate {
        bool operator==(const UpToDate&) const = default;
    };
    struct Available {
        vyr_scan_core::update::Release release;
        bool operator==(const Available& o) const {
            const auto& a = release;
            const auto& b = o.release;
            return a.version == b.version && a.url == b.url && a.sha256 == b.sha256 && a.page == b.page;
        }
    };
    // Installation progress: "Downloading {}…", then "Restarting…".
    struct Note {
        std::string text;
        bool operator==(const Note&) const = default;
    };
    // A failed check (page empty), a failed installation or the not-installed notice.
    struct Failed {
        std::string text;
        std::string page;
        bool operator==(const Failed&) const = default;
    };
    std::variant<Idle, Checking, UpToDate, Available, Note, Failed> value;
    bool operator==(const UpdateState&) const = default;
};

}  // namespace vyr_scan
