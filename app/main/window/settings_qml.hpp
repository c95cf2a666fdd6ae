#pragma once
// The settings page's model under its QML name, registered by the window's QML module (the model
// itself is built with the application, which has no QML module).
#include <QtQml/qqml.h>

#include "settings/settings_model.hpp"

namespace vyr_scan::settings {

struct SettingsModelForeign {
    Q_GADGET
    QML_FOREIGN(vyr_scan::settings::SettingsModel)
    QML_NAMED_ELEMENT(SettingsModel)
    QML_UNCREATABLE("made by the window")
};

}  // namespace vyr_scan::settings
