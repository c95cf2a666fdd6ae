/*
 * Joins the status item to the app. Clicks wait in the tray until a poll drains them into app
 * actions, and the same poll then redraws the menu from the scanner's state and the settings. Icon
 * colours follow the desktop's appearance, so a look forced on the app's own windows leaves them
 * alone.
 */
#include <QMenu>

#include "main/app/app.hpp"
#include "main/app/texts.hpp"
#include "tray/tray.hpp"

namespace vyr_scan {

namespace scanner = vyr_scan_core::scanner;

uint32_t ScanApp::panel_text_colour() const {
    const bool system_dark = env_.appearance && env_.appearance->dark();
    return (system_dark ? dark_palette() : light_palette())[size_t(Role::text)];
}

tray::IconColours ScanApp::panel_icon_colours() const {
    const QColor text = QColor::fromRgb(QRgb(0xff000000u | panel_text_colour()));
    if (env_.appearance && env_.appearance->stated()) return {text};
    // With no stated scheme the panel may be dark or light, so a second colour from the light
    // palette goes along to outline the text.
    return {text, QColor::fromRgb(QRgb(0xff000000u | light_palette()[size_t(Role::surface)]))};
}

void ScanApp::poll_status_item() {
    if (!tray) return;
    // Held here: a command may replace the status item.
    const std::shared_ptr<tray::Tray> held = tray;
    for (auto& command : tray::poll(*held)) {
        using C = tray::TrayCommand;
        std::visit(
            [this](auto& c) {
                using T = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<T, C::Scan>) {
                    start_scan();
                } else if constexpr (std::is_same_v<T, C::Open>) {
                    if (env_.shell.activate) env_.shell.activate();
                } else if constexpr (std::is_same_v<T, C::Quit>) {
                    trigger(Action::Quit);
                } else {
                    select_profile(c.id);
                }
            },
            command.value);
    }
    // Read again because a command may have cleared or replaced the member; refreshing `held`
    // could update a discarded menu.
    if (!tray) return;
    tray::refresh(*tray, scanner_status_texts(scanner).title,
                  scanner.state.kind == scanner::ScannerState::Kind::Ready, config);
}

void ScanApp::recolour_status_item() {
    if (tray) tray::recolour(*tray, panel_icon_colours());
}

}  // namespace vyr_scan
