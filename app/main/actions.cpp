/*
 * Connects keys and menus to the application's actions. install_shortcuts walks kBindings, has
 * qt_keys translate each binding into Qt's key texts, and creates one QShortcut per text that
 * calls ScanApp::trigger with the bound action. The menu table carries the same Action values but
 * triggers nothing itself.
 */
#include "main/actions.hpp"

#include <QKeySequence>
#include <QShortcut>
#include <QWindow>

#include "main/app.hpp"

namespace vyr_scan {

std::string_view action_name(Action action) {
    for (const auto& a : kActions)
        if (a.action == action) return a.name;
    return {};
}

std::optional<Action> action_named(std::string_view name) {
    for (const auto& a : kActions)
        if (a.name == name) return a.action;
    return std::nullopt;
}

// One binding can yield several texts: "cmd-enter" gives "Ctrl+Return" and "Ctrl+Enter", while
// "cmd-q" gives one because its empty second slot is skipped. Keys not in the map give an empty
// vector, so no shortcut is installed for them. The views point at string literals and stay valid
// after the return.
std::vector<std::string_view> qt_keys(std::string_view keys) {
    static constexpr std::pair<std::string_view, std::array<std::string_view, 2>> kMap[] = {
        {"cmd-q", {"Ctrl+Q", {}}}, {"cmd-enter", {"Ctrl+Return", "Ctrl+Enter"}},
        {"cmd-s", {"Ctrl+S", {}}}, {"cmd-[", {"Ctrl+[", {}}},
        {"cmd-]", {"Ctrl+]", {}}}, {"backspace", {"Backspace", {}}},
        {"down", {"Down", {}}},    {"up", {"Up", {}}},
        {"right", {"Right", {}}},  {"left", {"Left", {}}},
        {"space", {"Space", {}}},
    };
    std::vector<std::string_view> out;
    for (const auto& [k, qt] : kMap)
        if (k == keys)
            for (auto q : qt)
                if (!q.empty()) out.push_back(q);
    return out;
}

// Built on the first call and shared afterwards; an entry with neither label nor action separates
// groups.
const std::vector<Menu>& menu_bar() {
    static const std::vector<Menu> menus{
        {"Vyr Scan",
         {{"Check for Updates…", Action::CheckUpdates}, {{}, {}}, {"Quit Vyr Scan", Action::Quit}}},
        {"Scan",
         {{"Scan", Action::StartScan},
          {"Save", Action::SaveBatch},
          {{}, {}},
          {"Turn Left", Action::TurnLeft},
          {"Turn Right", Action::TurnRight},
          {"Leave Out / Put Back", Action::RemovePage},
          {"Show Original", Action::ToggleBefore}}},
    };
    return menus;
}

void install_shortcuts(QWindow& window, ScanApp& app) {
    QPointer<ScanApp> target(&app);
    for (const auto& b : kBindings) {
        for (auto keys : qt_keys(b.keys)) {
            // The window is the parent and deletes the shortcut with itself.
            auto* s =
                new QShortcut(QKeySequence(QString::fromUtf8(keys.data(), qsizetype(keys.size()))), &window);
            s->setContext(b.action == Action::Quit ? Qt::ApplicationShortcut : Qt::WindowShortcut);
            QObject::connect(s, &QShortcut::activated, &app, [target, action = b.action] {
                if (target) target->trigger(action);
            });
        }
    }
}

}  // namespace vyr_scan
