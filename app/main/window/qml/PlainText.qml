import QtQuick

// Every text of the window: plain, so markup in a name or an answer shows as typed.
Text {
    textFormat: Text.PlainText
    font.pixelSize: 14
}
