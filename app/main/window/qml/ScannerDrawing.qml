import QtQuick

// The scanner as a small drawing: the sheet shows while paper waits or moves, the button lights up
// while the scanner can scan.
Item {
    id: drawing
    property bool dark: false
    property color border: "#e0dcd3"
    property bool lit: false
    property bool paper: false
    property bool scanning: false
    width: 200
    height: 118

    Rectangle {
        x: 44
        width: 112
        height: 44
        radius: 6
        color: drawing.dark ? "#45454b" : "#cfcac1"
    }
    Rectangle {
        visible: drawing.paper
        x: 54
        y: drawing.scanning ? 16 : 8
        width: 92
        height: 34
        radius: 2
        color: "#ffffff"
        border.width: 1
        border.color: "#d9d4cb"
    }
    Rectangle {
        x: 10
        y: 40
        width: 180
        height: 62
        radius: 14
        color: drawing.dark ? "#3a3a40" : "#dedad3"
        Rectangle {
            x: 14
            y: 10
            width: 152
            height: 10
            radius: 5
            color: drawing.dark ? "#2c2c31" : "#f2efe9"
        }
        Rectangle {
            objectName: "glow"
            visible: drawing.lit
            anchors.centerIn: button
            width: 34
            height: 34
            radius: 17
            color: Qt.hsla(0.61, 1, 0.6, 0.3)
        }
        Rectangle {
            id: button
            x: parent.width - 16 - 22
            y: 30
            width: 22
            height: 22
            radius: 11
            color: drawing.lit ? "#2f7bff" : "#6b7a99"
        }
    }
    Rectangle {
        x: 30
        y: 100
        width: 140
        height: 10
        radius: 6
        color: drawing.border
    }
}
