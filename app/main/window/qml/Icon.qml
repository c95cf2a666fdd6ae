import QtQuick
import QtQuick.Shapes

// The window's icons, drawn in the given colour on a 16 px grid.
Item {
    id: icon
    property string name
    property color color: "black"
    readonly property var paths: ({
        "eye": "M1 8 Q8 0.5 15 8 Q8 15.5 1 8 Z M10 8 A2 2 0 1 1 6 8 A2 2 0 1 1 10 8",
        "undo": "M6 2.5 L2.5 6 L6 9.5 M2.5 6 H10 A3.75 3.75 0 0 1 10 13.5 H6",
        "rotate-cw": "M13 2.5 V6.5 H9 M13 6.5 A5.5 5.5 0 1 0 13.5 10",
        "refresh-cw": "M14 2.5 V6.5 H10 M2 13.5 V9.5 H6 M3 6 A5.5 5.5 0 0 1 13.6 6.5 M13 10 A5.5 5.5 0 0 1 2.4 9.5",
        "delete": "M2 4 H14 M6 4 V2.5 H10 V4 M3.5 4 L4.5 14 H11.5 L12.5 4 M6.5 7 V11 M9.5 7 V11",
        "plus": "M8 3 V13 M3 8 H13",
        "folder-open": "M1.5 13 V3 H6 L7.5 4.5 H13 V7 M1.5 13 L4 7 H15 L12.5 13 Z",
        "check": "M3 8.5 L6.5 12 L13 4.5",
        "close": "M4 4 L12 12 M12 4 L4 12",
        "arrow-down": "M8 2.5 V13 M3.5 8.5 L8 13 L12.5 8.5",
        "play": "M4.5 2.5 L13 8 L4.5 13.5 Z",
        "gear": "M10.5 8 A2.5 2.5 0 1 1 5.5 8 A2.5 2.5 0 1 1 10.5 8 M8 1 V3 M8 13 V15 M1 8 H3 M13 8 H15 M3 3 L4.5 4.5 M11.5 11.5 L13 13 M3 13 L4.5 11.5 M11.5 4.5 L13 3",
        "inbox": "M1.5 9 L3.5 3 H12.5 L14.5 9 V13.5 H1.5 Z M1.5 9 H5 L6 11 H10 L11 9 H14.5",
        "busy": "M8 2 A6 6 0 1 1 2 8"
    })
    implicitWidth: 16
    implicitHeight: 16

    Shape {
        id: shape
        anchors.fill: parent
        antialiasing: true
        // The busy mark turns in steps, four a second: turned every frame, it had the renderer
        // draw the window sixty times a second beside the save or scan it stands for.
        Timer {
            interval: 250
            repeat: true
            running: icon.name === "busy" && icon.visible
            onTriggered: shape.rotation = (shape.rotation + 45) % 360
            // the next icon is drawn upright, not at the angle the turn stopped at
            onRunningChanged: if (!running)
                shape.rotation = 0
        }
        ShapePath {
            strokeColor: icon.color
            strokeWidth: 1.6
            fillColor: icon.name === "play" ? icon.color : "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            PathSvg {
                path: icon.paths[icon.name] ?? ""
            }
        }
    }
}
