import QtQuick

// A dialog's back: the surface with a shadow that sets it apart, the window behind left undimmed.
Item {
    id: frame
    property var c
    Rectangle {
        x: -2
        y: 2
        width: parent.width + 4
        height: parent.height + 6
        radius: 14
        color: "#30000000"
    }
    Rectangle {
        anchors.fill: parent
        radius: 12
        color: frame.c.surface
        border.width: 1
        border.color: frame.c.border
    }
}
