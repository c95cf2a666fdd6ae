#include "main/app/actions.hpp"

#include <algorithm>
#include <utility>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPointer>
#include <QWindow>

#include "main/app/app.hpp"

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

std::string_view menu_keys(Action action) {
    for (const auto& b : kBindings)
        if (b.action == action) {
            const auto keys = qt_keys(b.keys);
            // Return and Enter both act; desktop menus name the key "Enter"
            return keys.empty() ? std::string_view() : keys.back();
        }
    return {};
}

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

namespace {

// Under QApplication a QShortcut matches only while a widget window is active, so on a plain
// QWindow (the Qt Quick window included) it never fires. The table is matched here instead, as
// Qt's shortcut map does: the focused item is asked first (ShortcutOverride), so a text field
// keeps the keys it takes. A popup, menu or dialog of the window takes every key while it is open:
// an arrow or Backspace meant for it must not act on the batch hidden behind it.
class KeyBindings final : public QObject {
  public:
    KeyBindings(QWindow& window, ScanApp& app) : QObject(&window), window_(&window), app_(&app) {
        for (const auto& b : kBindings)
            for (auto keys : qt_keys(b.keys)) {
                const QKeySequence seq(QString::fromUtf8(keys.data(), qsizetype(keys.size())));
                keys_.push_back({seq[0], b.action});
            }
        // Key presses of every window pass here; Quit acts in any of them.
        QCoreApplication::instance()->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || !watched->isWindowType() || !app_) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        // Enter on the keypad comes with the keypad flag, which the table does not name.
        const QKeyCombination pressed(key->modifiers() & ~Qt::KeypadModifier, Qt::Key(key->key()));
        for (const auto& [combo, action] : keys_) {
            if (combo != pressed) continue;
            const bool app_wide = action == Action::Quit;
            if (!app_wide && watched != window_) return false;
            if (!app_wide && (popup_open() || focus_takes(*key))) return false;
            app_->trigger(action);
            return true;
        }
        return false;
    }

  private:
    // Popups, menus and the Quick dialogs are objects of the window's tree; a tool tip is a popup
    // too, but never takes a key.
    bool popup_open() const {
        if (!window_) return false;
        const auto objects = window_->findChildren<QObject*>();
        return std::any_of(objects.begin(), objects.end(), [](const QObject* o) {
            if (o->inherits("QQuickToolTip")) return false;
            return (o->inherits("QQuickPopup") || o->inherits("QQuickAbstractDialog")) &&
                   o->property("visible").toBool();
        });
    }

    bool focus_takes(const QKeyEvent& key) const {
        QObject* focus = window_ ? window_->focusObject() : nullptr;
        if (!focus || focus == window_) return false;
        QKeyEvent ask(QEvent::ShortcutOverride, key.key(), key.modifiers(), key.text(), key.isAutoRepeat(),
                      ushort(key.count()));
        ask.ignore();
        QCoreApplication::sendEvent(focus, &ask);
        return ask.isAccepted();
    }

    QPointer<QWindow> window_;
    QPointer<ScanApp> app_;
    std::vector<std::pair<QKeyCombination, Action>> keys_;
};

}  // namespace

void install_shortcuts(QWindow& window, ScanApp& app) {
    new KeyBindings(window, app);
}

}  // namespace vyr_scan
