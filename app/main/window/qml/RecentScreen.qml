import QtQuick
import VyrScan.Window

// Recent scans: one card per kept batch, newest first; only the cards in view are made.
GridView {
    id: grid
    required property WindowModel m
    readonly property var c: m.colors
    objectName: "history"
    clip: true
    leftMargin: 20
    rightMargin: 20
    topMargin: 20
    bottomMargin: 20
    cellWidth: 180 + 16
    // 1 rem between cards across and down: a cell is its card and the gap
    cellHeight: cardHeight + 16
    readonly property real cardHeight: 12 + 200 + 8 + timeLine.height + 8 + statusLine.height + 12
    FontMetrics {
        id: timeLine
        font.pixelSize: 14
    }
    FontMetrics {
        id: statusLine
        font.pixelSize: 12
    }
    boundsBehavior: Flickable.StopAtBounds
    model: m.cards
    header: Column {
        width: grid.width - 40
        spacing: 12
        bottomPadding: 12
        PlainText {
            text: "Recent scans"
            font.pixelSize: 20
            font.weight: Font.DemiBold
            color: grid.c.text
        }
        PlainText {
            objectName: "history-empty"
            visible: grid.count === 0
            text: "Nothing scanned yet."
            color: grid.c.muted
        }
    }
    delegate: Item {
        id: cell
        required property string batchId
        required property string source
        required property string time
        required property string status
        required property bool saved
        width: 180
        height: grid.cardHeight
        Rectangle {
            visible: area.containsMouse
            x: 0
            y: 4
            width: card.width
            height: card.height
            radius: 12
            color: "#000000"
            opacity: 0.1
        }
        Rectangle {
            id: card
            objectName: "h-" + cell.batchId
            width: 180
            height: grid.cardHeight
            radius: 12
            color: grid.c.surface
            border.width: 1
            border.color: grid.c.border
            Column {
                id: column
                x: 12
                y: 12
                width: parent.width - 24
                spacing: 8
                Rectangle {
                    width: parent.width
                    height: 200
                    radius: 8
                    color: grid.c.backdrop
                    Image {
                        anchors.fill: parent
                        anchors.margins: 4
                        source: cell.source
                        sourceSize.height: 200
                        asynchronous: true
                        fillMode: Image.PreserveAspectFit
                    }
                }
                PlainText {
                    objectName: "time"
                    text: cell.time
                    color: grid.c.text
                }
                PlainText {
                    text: cell.status
                    font.pixelSize: 12
                    color: cell.saved ? grid.c.ok : grid.c.warn
                }
            }
            MouseArea {
                id: area
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: grid.m.cardClicked(cell.batchId)
            }
            activeFocusOnTab: true
            Keys.onShortcutOverride: event => event.accepted = mark.presses(event)
            Keys.onPressed: event => {
                if (!mark.presses(event))
                    return;
                event.accepted = true;
                grid.m.cardClicked(cell.batchId);
            }
            Accessible.role: Accessible.Button
            Accessible.name: cell.time + ", " + cell.status
            Accessible.focusable: true
            Accessible.onPressAction: grid.m.cardClicked(cell.batchId)
            FocusMark {
                id: mark
                c: grid.c
            }
        }
    }
}
