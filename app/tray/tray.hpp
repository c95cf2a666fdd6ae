#pragma once
// The status item in the panel: the scanner's state, Scan, the profile choice, Open and Quit.
// It does no work itself: a menu click only queues the item's identifier, and the tick drains
// the queue with poll() and hands refresh() what to show. Everything here runs on the main thread.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

#include "vyr_scan_core/records/config.hpp"
#include "vyr_scan_core/records/profile.hpp"

class QAction;
class QMenu;

namespace vyr_scan::tray {

// Where the status item appears: the desktop's tray, or a recording stand-in in tests.
class Host {
  public:
    virtual ~Host() = default;
    // Whether a tray host runs; without one there is no status item.
    virtual bool available() = 0;
    // Shows the item, or updates it when shown already. The menu stays the caller's and outlives
    // the host.
    virtual void show(const QIcon& icon, const QString& tooltip, QMenu* menu) = 0;
};

// QSystemTrayIcon. A click on the icon pops up the menu, as a right click does.
std::unique_ptr<Host> system_host();

// What a menu click asks for.
struct TrayCommand {
    struct Scan {
        bool operator==(const Scan&) const = default;
    };
    struct Open {
        bool operator==(const Open&) const = default;
    };
    struct Quit {
        bool operator==(const Quit&) const = default;
    };
    struct Profile {
        std::string id;
        bool operator==(const Profile&) const = default;
    };
    std::variant<Scan, Open, Quit, Profile> value;
    bool operator==(const TrayCommand&) const = default;
};

// A menu item and the identifier its clicks are queued under.
struct Item {
    QAction* action = nullptr;  // owned by the menu
    int id = 0;
};

struct Tray {
    // Declared in this order so that the item goes first, then the menu it shows, then the queue
    // the menu's items push onto.
    std::shared_ptr<std::deque<int>> clicks;
    std::unique_ptr<QMenu> menu;
    std::unique_ptr<Host> icon;  // the status item: icon, tooltip and menu

    QMenu* profile_menu = nullptr;                            // the "Profile" submenu, owned by `menu`
    std::vector<std::pair<std::string, Item>> profile_items;  // (profile id, item), settings' order
    std::string shown_status;   // title at the last refresh; empty after building
    bool shown_scan = false;    // Scan enabled at the last refresh
    std::string shown_current;  // current profile id at the last refresh
    Item status_item;
    Item scan_item;
    Item open_item;
    Item quit_item;
};

// The icon's colours: the mask in `fill`, ringed by a one-pixel `outline` when there is one, so
// that it shows on a panel of either look.
struct IconColours {
    IconColours(const QColor& fill, std::optional<QColor> outline = std::nullopt)  // NOLINT: a colour is one
        : fill(fill), outline(std::move(outline)) {}
    QColor fill;
    std::optional<QColor> outline;
};

// The status item for these profiles (the settings as stored on disk), its icon drawn in
// `colours`: the text colour of the look that follows the system where the desktop states its
// scheme, else with a contrasting outline. None when the host has no tray or the menu cannot be
// made.
std::optional<Tray> build(std::unique_ptr<Host> host,
                          const std::vector<vyr_scan_core::profile::Profile>& profiles,
                          const IconColours& colours);

// The clicks since the last call, in the order they came.
std::vector<TrayCommand> poll(Tray& tray);

// Brings the menu up to date; does nothing when the title, the flag and the current profile are
// those of the last refresh.
void refresh(Tray& tray, std::string_view title, bool scan_enabled,
             const vyr_scan_core::config::Config& settings);

// Redraws the icon in other colours, after the system's appearance changed.
void recolour(Tray& tray, const IconColours& colours);

// The page-with-a-scan-line mask, 36 × 36 RGBA: its opaque pixels in the fill colour, the
// pixels next to them (sides or corners) in the outline colour when there is one, all others
// transparent black.
QImage icon_image(const IconColours& colours);

// The text as a menu item shows it: Qt reads a single "&" as a mnemonic marker.
QString item_text(std::string_view text);

}  // namespace vyr_scan::tray
