// Calibrating the scanner from the settings page, and removing its stored calibration.
#include <fmt/format.h>

#include "main/app/app.hpp"

namespace vyr_scan {

namespace st = vyr_scan_core::station;

void ScanApp::start_calibration() {
    if (station) {
        calibrating = true;
        calibration_note.reset();
        // The sheet is always read at 300 dpi on both sides in colour, whatever the profile says;
        // the pages thread puts the profile's settings back afterwards.
        station->pages.send(st::PagesMessage{st::PagesMessage::Calibrate{}});
        station->commands.send(st::ScannerCommand{
            st::ScannerCommand::Settings{{300, vyr_scan_core::profile::Sides::Both, false}}});
        station->commands.send(st::ScannerCommand{st::ScannerCommand::Scan{}});
    }
    emit changed();
}

void ScanApp::forget_calibration() {
    Note note{true, "Calibration removed."};
    if (scanner.serial) {
        auto forgot = env_.forget_calibration ? env_.forget_calibration(*scanner.serial)
                                              : vyr_scan_core::calibration::forget(data_, *scanner.serial);
        if (!forgot)
            note = {false, fmt::format("Could not remove the calibration: {}", forgot.error().text())};
    }
    if (station) station->pages.send(st::PagesMessage{st::PagesMessage::ForgetCalibration{}});
    calibration_note = note;
    emit changed();
}

}  // namespace vyr_scan
