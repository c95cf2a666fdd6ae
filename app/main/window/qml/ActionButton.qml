import QtQuick
import QtQuick.Controls.Basic

// The window's button in its two looks. Tab gives it the focus (a click does not, so Space keeps
// acting on the pages); Return, Enter or Space then press it.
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

    // as wide plain as highlighted (its label is bolder then): a row of choices keeps its lines
    property bool steadyWidth: false
    // the icon alone, the label in the tooltip: for a row that has no room for the label
    property bool compact: false
    readonly property real padding: small ? 14 : 22
    // the width with the label, whether it shows or not
    readonly property real labelledWidth: steadyRow + padding
    readonly property color ink: highlighted ? "#ffffff" : c.text
    implicitHeight: small ? 24 : 32
    // an icon alone sits in a square
    implicitWidth: (text === "" || compact) && (icon !== "" || busy) ? implicitHeight
                   : (steadyWidth ? steadyRow : row.implicitWidth) + padding
    readonly property real steadyRow: (icon !== "" || busy ? 16 : 0) + (text !== "" && (icon !== "" || busy) ? row.spacing : 0)
        + (text !== "" ? Math.ceil(Math.max(plainLabel.advanceWidth, boldLabel.advanceWidth, otherLabel.advanceWidth)) : 0)
    // a label the button also takes at other times: a steady button is as wide as the wider one
    property string otherText
    TextMetrics {
        id: otherLabel
        font.pixelSize: button.small ? 12 : 14
        font.weight: Font.DemiBold
        text: button.otherText
    }
    TextMetrics {
        id: plainLabel
        font.pixelSize: button.small ? 12 : 14
        text: button.text
    }
    TextMetrics {
        id: boldLabel
        font.pixelSize: button.small ? 12 : 14
        font.weight: Font.DemiBold
        text: button.text
    }
    radius: 8
    color: highlighted ? (area.pressed ? Qt.darker(c.accent, 1.15) : c.accent)
                       : (area.pressed ? c.border : (area.containsMouse ? c.backdrop : c.surface))
    border.width: highlighted ? 0 : 1
    border.color: c.border
    opacity: enabled ? 1 : 0.45

    readonly property string shownTip: compact ? text : tip
    ToolTip.visible: shownTip !== "" && area.containsMouse
    ToolTip.text: shownTip
    ToolTip.delay: 600

    activeFocusOnTab: enabled && visible
    Keys.onShortcutOverride: event => event.accepted = mark.presses(event)
    Keys.onPressed: event => {
        if (!mark.presses(event))
            return;
        event.accepted = true;
        if (!event.isAutoRepeat)
            button.clicked();
    }
    Accessible.role: Accessible.Button
    Accessible.name: text !== "" ? text : tip
    Accessible.description: tip
    Accessible.focusable: true
    Accessible.onPressAction: button.clicked()
    FocusMark {
        id: mark
        c: button.c
    }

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
            visible: text !== "" && !button.compact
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
