import QtQuick

// The keyboard focus of the control it lies in: a ring in the accent colour just outside its edge.
// Mouse clicks give no focus, so the ring shows only where the keys went.
Rectangle {
    id: mark
    objectName: "focus-mark"
    property var c
    // the focused item, when the ring goes round a part of it
    property Item control: parent
    anchors.fill: parent
    anchors.margins: -3
    radius: ((parent as Rectangle)?.radius ?? 4) + 3
    color: "transparent"
    border.width: 2
    border.color: c.accent
    visible: control.activeFocus
    z: 100

    // Return, Enter or Space without a modifier: the focused control takes them, so the window's
    // key bindings (Space for the original, Ctrl+Enter to scan) leave them.
    function presses(event): bool {
        const plain = (event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier)) === 0;
        return plain && (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter);
    }
}
