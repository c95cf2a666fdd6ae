import QtQuick
import QtQuick.Controls.Basic

// A switch showing one stored value. A click asks for the opposite; the switch never turns
// itself, so it shows what was stored, also when the edit changed nothing. Tab gives it the focus
// (a click does not); Space, Return or Enter then ask as a click does.
Switch {
    id: control
    property var c
    property bool value
    signal asked(string id, bool on)
    checkable: false
    checked: value
    focusPolicy: Qt.TabFocus
    Keys.onShortcutOverride: event => event.accepted = mark.presses(event)
    Keys.onPressed: event => {
        if (!mark.presses(event))
            return;
        event.accepted = true;
        if (!event.isAutoRepeat)
            control.asked(control.objectName, !control.checked);
    }
    Accessible.name: text
    Accessible.checkable: true
    Accessible.checked: value
    FocusMark {
        id: mark
        c: control.c
    }
    leftPadding: 0
    // as tall as the window's buttons, so that rows of either line up
    topPadding: 2
    bottomPadding: 2
    contentItem: PlainText {
        leftPadding: control.indicator.width + control.spacing
        verticalAlignment: Text.AlignVCenter
        text: control.text
        elide: Text.ElideRight
        color: control.c.text
    }
    onClicked: control.asked(control.objectName, !control.checked)
}
