#pragma once
// The open settings page's state: which profile it edits, the texts of its inputs, the DEVONthink
// groups, the intake connection flags and the intake result line.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/apps.hpp"

namespace vyr_scan::settings {

// DEVONthink's targets for the group buttons: (label, group uuid) pairs, why none could be
// listed, or not looked up yet.
struct DevonthinkGroups {
    struct NotLoaded {
        bool operator==(const NotLoaded&) const = default;
    };
    struct Listed {
        std::vector<std::pair<std::string, std::string>> groups;
        bool operator==(const Listed&) const = default;
    };
    struct Failed {
        std::string text;
        bool operator==(const Failed&) const = default;
    };
    std::variant<NotLoaded, Listed, Failed> value;
    bool operator==(const DevonthinkGroups&) const = default;
};

// A result line: ok picks the success colour, else the danger colour.
struct PageNote {
    bool ok = false;
    std::string text;
    bool operator==(const PageNote&) const = default;
};

struct SettingsPage {
    DevonthinkGroups groups;
    std::string profile_id;
    std::optional<PageNote> note;
    // The inputs' texts, as the window's fields show them.
    std::string name_input;
    std::string pattern_input;
    std::string address_input;
    std::string key_input;  // never filled from the key store
    std::string source_input;
    bool checking = false;
    bool connected = false;
    // the key store answered the page's first read (or the read ran out of time)
    bool key_read = false;
    // The applications offered in the "Open scans with" popup; none while it is closed.
    std::optional<std::vector<platform::AppEntry>> app_choices;
    // Tells this opening of the page from any later one, so that work started for it applies
    // only to it.
    uint64_t opening = 0;
};

}  // namespace vyr_scan::settings
