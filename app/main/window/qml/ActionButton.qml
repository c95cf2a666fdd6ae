import QtQuick
import QtQuick.Controls.Basic

// The window's button in its two looks; it takes no focus, so Space never presses it.
Rectangle {
    id: button
    property var c
    property string text
    property string icon
    property string tip
    property bool highlighted: false
    property bool busy: false
    property bool small: false
    signal clicked

    readonly property color ink: highlighted ? "#ffffff" : c.text
    implicitHeight: small ? 24 : 32
    implicitWidth: row.implicitWidth + (small ? 14 : 22)
    radius: 8
    color: highlighted ? (area.pressed ? Qt.darker(c.accent, 1.15) : c.accent)
                       : (area.pressed ? c.border : (area.containsMouse ? c.backdrop : c.surface))
    border.width: highlighted ? 0 : 1
    border.color: c.border
    opacity: enabled ? 1 : 0.45

    ToolTip.visible: tip !== "" && area.containsMouse
    ToolTip.text: tip
    ToolTip.delay: 600

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            name: button.busy ? "busy" : button.icon
            color: button.ink
            visible: name !== ""
        }
        PlainText {
            anchors.verticalCenter: parent.verticalCenter
            text: button.text
            visible: text !== ""
            color: button.ink
            font.pixelSize: button.small ? 12 : 14
            font.weight: button.highlighted ? Font.DemiBold : Font.Normal
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
