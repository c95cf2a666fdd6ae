import QtQuick
import QtQuick.Layouts

// A section's heading of the settings page, as given (the headings are written in capitals).
PlainText {
    Layout.fillWidth: true
    Layout.topMargin: 24
    Layout.bottomMargin: 4
    font.pixelSize: 12
    font.weight: Font.DemiBold
    font.letterSpacing: 0.6
}
