#pragma once
// Small state types of the application entity that the views read.
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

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

// The update offer; its payloads come with the updater.
enum class UpdateState : uint8_t { Idle, Checking, UpToDate, Available, Note, Failed };

}  // namespace vyr_scan
