#pragma once
// The commands keys and menus reach: one table of actions, their keys and menu places.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

class QWindow;

namespace vyr_scan {

class ScanApp;

enum class Action : uint8_t {
    StartScan,
    SaveBatch,
    TurnLeft,
    TurnRight,
    RemovePage,
    NextPage,
    PrevPage,
    ToggleBefore,
    Quit,
    CheckUpdates
};

struct ActionInfo {
    Action action;
    std::string_view name;
    bool app_wide;  // acts whichever view has the focus
};

inline constexpr std::array<ActionInfo, 10> kActions{{
    {Action::StartScan, "StartScan", false},
    {Action::SaveBatch, "SaveBatch", false},
    {Action::TurnLeft, "TurnLeft", false},
    {Action::TurnRight, "TurnRight", false},
    {Action::RemovePage, "RemovePage", false},
    {Action::NextPage, "NextPage", false},
    {Action::PrevPage, "PrevPage", false},
    {Action::ToggleBefore, "ToggleBefore", false},
    {Action::Quit, "Quit", true},
    {Action::CheckUpdates, "CheckUpdates", true},
}};

std::string_view action_name(Action action);
std::optional<Action> action_named(std::string_view name);

// The key bindings in the order they are installed.
struct Binding {
    std::string_view keys;  // "cmd-enter"
    Action action;
};
inline constexpr std::array<Binding, 11> kBindings{{
    {"cmd-q", Action::Quit},
    {"cmd-enter", Action::StartScan},
    {"cmd-s", Action::SaveBatch},
    {"cmd-[", Action::TurnLeft},
    {"cmd-]", Action::TurnRight},
    {"backspace", Action::RemovePage},
    {"down", Action::NextPage},
    {"up", Action::PrevPage},
    {"right", Action::NextPage},
    {"left", Action::PrevPage},
    {"space", Action::ToggleBefore},
}};

// Qt's key texts for a binding: "cmd" is Ctrl, and "cmd-enter" is both Return and Enter.
std::vector<std::string_view> qt_keys(std::string_view keys);
// What a menu item shows beside its label: the action's first binding ("Ctrl+Enter"), or nothing.
std::string_view menu_keys(Action action);

// The menu bar: two menus; an item without an action is a separator.
struct MenuItem {
    std::string_view label;
    std::optional<Action> action;
};
struct Menu {
    std::string_view title;
    std::vector<MenuItem> items;
};
const std::vector<Menu>& menu_bar();

// The bindings on the window, in table order: Quit in every window of the application, the others
// in this one. A focused text field that takes a key keeps it; while a popup, menu or dialog of
// the window is open, only Quit acts.
void install_shortcuts(QWindow& window, ScanApp& app);

}  // namespace vyr_scan
