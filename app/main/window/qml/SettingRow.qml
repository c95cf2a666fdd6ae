import QtQuick
import QtQuick.Layouts

// A row of the settings page: a 190 px column with the label and its hint, and beside it the
// control, taking the rest of the width; a line under it.
Item {
    id: row
    property var c
    property string label
    property string hint
    // Lowers the label to the middle of a first control line of buttons, switches or fields;
    // 0 when the control starts with a line of text.
    property real labelShift: 7
    default property alias control: area.data
    Layout.fillWidth: true
    implicitHeight: Math.max(texts.implicitHeight + row.labelShift, area.implicitHeight) + 24 + 1

    ColumnLayout {
        id: texts
        y: 12 + row.labelShift
        width: 190
        spacing: 4
        PlainText {
            Layout.fillWidth: true
            text: row.label
            wrapMode: Text.WordWrap
            font.weight: Font.Medium
            color: row.c.text
        }
        PlainText {
            Layout.fillWidth: true
            visible: row.hint !== ""
            text: row.hint
            wrapMode: Text.WordWrap
            font.pixelSize: 12
            color: row.c.muted
        }
    }
    ColumnLayout {
        id: area
        x: 190 + 16
        y: 12
        width: Math.max(0, row.width - x)
        spacing: 8
    }
    Rectangle {
        y: row.height - 1
        width: row.width
        height: 1
        color: row.c.border
    }
}
