/*
 * Builds the tray icon with its menu and carries clicks and state between that menu and the
 * application. build() wires each action to push its number onto a shared queue, poll() empties
 * the queue into commands, and refresh() rewrites the labels when one of three remembered values
 * has changed. The icon is computed pixel by pixel from a fixed mask, so recolouring means drawing
 * it anew. poll(), refresh() and recolour() need a Tray that build() returned, as they use its
 * queue, items and host without a check.
 */
#include "tray/tray.hpp"

#include <fmt/format.h>
#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>

namespace vyr_scan::tray {
namespace {

constexpr int kSize = 36;

// Tells whether a pixel belongs to the glyph: a bar laid across a page outline with strokes three
// pixels wide. `cut` slants the top right corner: row 4 ends at x 22, row 8 at x 26. `hollow`
// empties the inside but spares x 21 to 24 in rows 7 to 10, which leaves the corner filled.
bool opaque(int x, int y) {
    const bool bar = y >= 17 && y <= 19 && x >= 4 && x <= 32;
    const bool page = y >= 4 && y <= 32 && x >= 9 && x <= 27;
    const bool cut = y <= 8 && x >= y + 19;
    const bool hollow = y >= 7 && y <= 29 && x >= 12 && x <= 24 && !(x >= 21 && y <= 10);
    return bar || (page && !cut && !hollow);
}

// Also true for the glyph's own pixels, since the loops include offset 0,0; callers must test
// opaque() first. Neighbours at -1 or 36 need no bounds check because opaque() only compares
// numbers.
bool ringed(int x, int y) {
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            if (opaque(x + dx, y + dy)) return true;
    return false;
}

QIcon make_icon(const IconColours& colours) {
    QIcon icon(QPixmap::fromImage(icon_image(colours)));
    // Kept although Linux tray hosts do not recolour a mask: the image is drawn in the look's
    // text colour, or outlined, for that reason, since black vanishes on a dark panel.
    icon.setIsMask(true);
    return icon;
}

const QString kTooltip = QStringLiteral("Vyr Scan");

class SystemHost final : public Host {
  public:
    SystemHost() {
        QObject::connect(&item_, &QSystemTrayIcon::activated, &item_,
                         [this](QSystemTrayIcon::ActivationReason why) {
                             // The QPointer turns null when the menu is deleted, so a late click
                             // does nothing.
                             if (why == QSystemTrayIcon::Trigger && menu_) {
                                 menu_->popup(QCursor::pos());
                             }
                         });
    }

    // isVisible() is true even with no host; only this tells whether the item can be seen.
    bool available() override { return QSystemTrayIcon::isSystemTrayAvailable(); }

    void show(const QIcon& icon, const QString& tooltip, QMenu* menu) override {
        item_.setIcon(icon);
        item_.setToolTip(tooltip);
        // recolour() passes the same menu again, and then only the icon and tooltip are set.
        // setContextMenu() takes no ownership.
        if (menu_ != menu) {
            item_.setContextMenu(menu);
            menu_ = menu;
        }
        item_.show();
    }

  private:
    QSystemTrayIcon item_;
    QPointer<QMenu> menu_;
};

}  // namespace

std::unique_ptr<Host> system_host() {
    return std::make_unique<SystemHost>();
}

QImage icon_image(const IconColours& colours) {
    QImage image(kSize, kSize, QImage::Format_RGBA8888);
    for (int y = 0; y < kSize; ++y) {
        uchar* px = image.scanLine(y);
        for (int x = 0; x < kSize; ++x, px += 4) {
            // The fill comes first because ringed() holds for glyph pixels too. Pixels without a
            // colour are still written, as a new QImage is uninitialised.
            const QColor* c = opaque(x, y)                      ? &colours.fill
                              : colours.outline && ringed(x, y) ? &*colours.outline
                                                                : nullptr;
            px[0] = c ? static_cast<uchar>(c->red()) : 0;
            px[1] = c ? static_cast<uchar>(c->green()) : 0;
            px[2] = c ? static_cast<uchar>(c->blue()) : 0;
            px[3] = c ? 255 : 0;
        }
    }
    return image;
}

QString item_text(std::string_view text) {
    // The length is passed because a string_view need not end in a null.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
        .replace(u'&', QStringLiteral("&&"));
}

std::optional<Tray> build(std::unique_ptr<Host> host,
                          const std::vector<vyr_scan_core::profile::Profile>& profiles,
                          const IconColours& colours) {
    if (!host || !host->available()) {
        return std::nullopt;
    }
    Tray tray;
    tray.clicks = std::make_shared<std::deque<int>>();
    tray.menu = std::make_unique<QMenu>();
    int next_id = 1;
    // Numbers follow the order of calls: status 1, Scan 2, Open 3, Quit 4, profiles from 5. Each
    // connection copies the queue's shared pointer, so moving the Tray does not break its clicks.
    auto make = [&](std::string_view label, bool enabled) {
        Item item{new QAction(item_text(label), tray.menu.get()), next_id++};
        item.action->setEnabled(enabled);
        QObject::connect(item.action, &QAction::triggered, item.action,
                         [clicks = tray.clicks, id = item.id] { clicks->push_back(id); });
        return item;
    };
    tray.status_item = make("Starting…", false);
    tray.scan_item = make("Scan", false);
    tray.open_item = make("Open Vyr Scan", true);
    tray.quit_item = make("Quit Vyr Scan", true);
    tray.profile_menu = new QMenu(QStringLiteral("Profile"), tray.menu.get());
    for (const auto& profile : profiles) {
        Item item = make(profile.name, true);
        // make() gave the action to the main menu; the submenu must own it instead, and
        // addAction() does not change the owner.
        item.action->setParent(tray.profile_menu);
        tray.profile_menu->addAction(item.action);
        tray.profile_items.emplace_back(profile.id, item);
    }

    QMenu& menu = *tray.menu;
    menu.addAction(tray.status_item.action);
    menu.addSeparator();
    menu.addAction(tray.scan_item.action);
    menu.addMenu(tray.profile_menu);
    menu.addSeparator();
    menu.addAction(tray.open_item.action);
    menu.addAction(tray.quit_item.action);

    host->show(make_icon(colours), kTooltip, tray.menu.get());
    tray.icon = std::move(host);
    return tray;
}

std::vector<TrayCommand> poll(Tray& tray) {
    std::vector<TrayCommand> commands;
    std::deque<int> clicks;
    // Swapping empties the shared queue in one step, so each click is reported once.
    clicks.swap(*tray.clicks);
    for (int id : clicks) {
        if (id == tray.scan_item.id) {
            commands.push_back({TrayCommand::Scan{}});
        } else if (id == tray.open_item.id) {
            commands.push_back({TrayCommand::Open{}});
        } else if (id == tray.quit_item.id) {
            commands.push_back({TrayCommand::Quit{}});
        } else {
            // A number that matches no profile either, such as the status item's, yields no
            // command.
            for (const auto& [profile, item] : tray.profile_items) {
                if (item.id == id) {
                    commands.push_back({TrayCommand::Profile{profile}});
                    break;
                }
            }
        }
    }
    return commands;
}

void refresh(Tray& tray, std::string_view title, bool scan_enabled,
             const vyr_scan_core::config::Config& settings) {
    // Names are not compared: a renamed profile keeps its old label until one of these three
    // values changes.
    if (title == tray.shown_status && scan_enabled == tray.shown_scan &&
        settings.current == tray.shown_current) {
        return;
    }
    tray.status_item.action->setText(item_text(fmt::format("Scanner: {}", title)));
    tray.scan_item.action->setEnabled(scan_enabled);
    for (const auto& [id, item] : tray.profile_items) {
        // Stays empty for a profile deleted since build(); its entry remains, showing four spaces.
        std::string_view name;
        for (const auto& profile : settings.profiles) {
            if (profile.id == id) {
                name = profile.name;
                break;
            }
        }
        const auto shown = id == settings.current ? fmt::format("✓ {}", name) : fmt::format("    {}", name);
        item.action->setText(item_text(shown));
    }
    // The title is kept unescaped and without its prefix, as the comparison above needs it.
    tray.shown_status = title;
    tray.shown_scan = scan_enabled;
    tray.shown_current = settings.current;
}

void recolour(Tray& tray, const IconColours& colours) {
    tray.icon->show(make_icon(colours), kTooltip, tray.menu.get());
}

}  // namespace vyr_scan::tray
