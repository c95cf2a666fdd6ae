import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import VyrScan.Window

// The scan screen: the empty state, or the strip, the tools, the page and the footer.
Item {
    id: screen
    required property WindowModel m
    readonly property var c: m.colors
    readonly property var s: m.scan

    // empty state
    ColumnLayout {
        objectName: "empty"
        visible: !screen.s.viewer
        anchors.centerIn: parent
        // the lines elide or wrap inside the screen rather than run under the side panel
        width: Math.min(implicitWidth, screen.width - 48)
        spacing: 12
        Item {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 150
            implicitHeight: 190
            Rectangle {
                x: 26
                y: 16
                width: 110
                height: 150
                radius: 6
                color: "#000000"
                opacity: 0.05
            }
            Rectangle {
                x: 24
                y: 14
                width: 110
                height: 150
                radius: 6
                color: screen.c.surface
                border.width: 1
                border.color: screen.c.border
            }
            Rectangle {
                x: 14
                y: 30
                width: 110
                height: 150
                radius: 6
                color: "#000000"
                opacity: 0.08
            }
            Rectangle {
                x: 12
                y: 26
                width: 110
                height: 150
                radius: 6
                color: screen.c.surface
                border.width: 1
                border.color: screen.c.border
                Column {
                    x: 12
                    y: 12
                    width: parent.width - 24
                    spacing: 7
                    Repeater {
                        model: [0.55, 0.92, 0.7, 0.92, 0.92, 0.7, 0.92]
                        delegate: Rectangle {
                            required property real modelData
                            width: parent.width * modelData
                            height: 5
                            radius: 3
                            color: screen.c.border
                        }
                    }
                }
            }
        }
        PlainText {
            Layout.alignment: Qt.AlignHCenter
            text: "Ready when you are"
            font.pixelSize: 20
            font.weight: Font.DemiBold
            color: screen.c.text
        }
        PlainText {
            objectName: "empty-hint"
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            Layout.maximumWidth: implicitWidth
            text: "Load pages face down, top edge first, and press the blue button on the scanner."
            color: screen.c.muted
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
        PlainText {
            objectName: "summary"
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            Layout.maximumWidth: implicitWidth
            Layout.topMargin: 8
            text: screen.s.summary
            font.pixelSize: 12
            color: screen.c.muted
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
        }
        PlainText {
            objectName: "then"
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            Layout.maximumWidth: implicitWidth
            visible: text !== ""
            text: screen.s.thenLine
            font.pixelSize: 12
            color: screen.c.muted
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
        }
    }

    // page viewer
    ColumnLayout {
        objectName: "viewer"
        visible: screen.s.viewer
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            ListView {
                id: strip
                objectName: "strip"
                Layout.preferredWidth: 168
                Layout.fillHeight: true
                clip: true
                spacing: 12
                topMargin: 12
                bottomMargin: 12
                leftMargin: 12
                rightMargin: 12
                boundsBehavior: Flickable.StopAtBounds
                model: screen.m.thumbs
                // The shown page comes into view when the selection changes; nothing else moves
                // the strip. Later, so that the rows of the same refresh are in. While a page is
                // read, its placeholder under the last page stays in view too.
                readonly property int shownRow: screen.s.selectedRow
                readonly property bool reading: screen.s.reading
                onShownRowChanged: follow.restart()
                onReadingChanged: follow.restart()
                Timer {
                    id: follow
                    interval: 0
                    onTriggered: {
                        if (strip.reading && strip.shownRow >= strip.count - 1)
                            strip.positionViewAtEnd();
                        else if (strip.shownRow >= 0 && strip.shownRow < strip.count)
                            strip.positionViewAtIndex(strip.shownRow, ListView.Contain);
                    }
                }
                delegate: Thumb {
                    c: screen.c
                    m: screen.m
                }
                footer: Item {
                    width: 144
                    height: screen.s.reading ? placeholder.implicitHeight + 12 : 0
                    ColumnLayout {
                        id: placeholder
                        objectName: "reading"
                        visible: screen.s.reading
                        y: 12
                        width: parent.width
                        spacing: 4
                        Rectangle {
                            Layout.alignment: Qt.AlignHCenter
                            implicitWidth: 128
                            implicitHeight: 166
                            radius: 4
                            color: screen.c.surface
                            border.width: 1
                            border.color: screen.c.border
                            clip: true
                            Rectangle {
                                objectName: "reading-bar"
                                x: 1
                                y: 1
                                width: parent.width - 2
                                height: Math.max(screen.s.fraction, 0.04) * (parent.height - 2)
                                color: screen.c.accentSoft
                                Rectangle {
                                    anchors.bottom: parent.bottom
                                    width: parent.width
                                    height: 2
                                    color: screen.c.accent
                                }
                            }
                        }
                        PlainText {
                            objectName: "reading-text"
                            Layout.alignment: Qt.AlignHCenter
                            text: screen.s.readingText
                            font.pixelSize: 12
                            color: screen.c.accent
                        }
                        PlainText {
                            objectName: "reading-more"
                            Layout.alignment: Qt.AlignHCenter
                            visible: text !== ""
                            text: screen.s.readingMore
                            font.pixelSize: 12
                            color: screen.c.muted
                        }
                    }
                }
                Rectangle {
                    parent: strip
                    anchors.right: parent.right
                    width: 1
                    height: strip.height
                    color: screen.c.border
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                spacing: 0

                RowLayout {
                    id: tools
                    objectName: "tools"
                    // Too narrow for every label: Leave out shows its icon, its label as a tooltip.
                    // Measured on the screen, not on this row, whose width the choice changes.
                    readonly property bool roomy: screen.width - strip.width - 32 >= before.implicitWidth + left.implicitWidth
                        + right.implicitWidth + redo.implicitWidth + remove.labelledWidth + 5 * spacing + 24
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    Layout.topMargin: 8
                    Layout.bottomMargin: 8
                    spacing: 8
                    ActionButton {
                        id: before
                        objectName: "before"
                        c: screen.c
                        icon: "eye"
                        text: screen.s.beforeLabel
                        // as wide in both states: the row does not move when it is pressed
                        steadyWidth: true
                        otherText: "Showing original"
                        highlighted: screen.s.before
                        enabled: screen.s.page
                        onClicked: screen.m.beforeClicked()
                    }
                    ActionButton {
                        id: left
                        objectName: "left"
                        c: screen.c
                        icon: "undo"
                        tip: "Turn left"
                        enabled: screen.s.turnEnabled
                        onClicked: screen.m.turnClicked(3)
                    }
                    ActionButton {
                        id: right
                        objectName: "right"
                        c: screen.c
                        icon: "rotate-cw"
                        tip: "Turn right"
                        enabled: screen.s.turnEnabled
                        onClicked: screen.m.turnClicked(1)
                    }
                    ActionButton {
                        id: redo
                        objectName: "redo"
                        c: screen.c
                        icon: "refresh-cw"
                        tip: "Clean up this page again"
                        enabled: screen.s.turnEnabled
                        onClicked: screen.m.redoClicked()
                    }
                    ActionButton {
                        id: remove
                        objectName: "remove"
                        c: screen.c
                        icon: screen.s.removed ? "plus" : "delete"
                        text: screen.s.removeLabel
                        steadyWidth: true
                        otherText: "Put back"
                        compact: !tools.roomy
                        enabled: screen.s.page
                        onClicked: screen.m.removeClicked()
                    }
                    PlainText {
                        objectName: "notes"
                        Layout.fillWidth: true
                        Layout.minimumWidth: 0
                        Layout.preferredWidth: 0
                        leftPadding: 12
                        text: screen.s.notes
                        font.pixelSize: 12
                        color: screen.c.muted
                        horizontalAlignment: Text.AlignRight
                        elide: Text.ElideRight
                        clip: true
                        // the notes that do not fit show whole under the pointer
                        HoverHandler {
                            id: notesHover
                        }
                        ToolTip.visible: truncated && notesHover.hovered
                        ToolTip.text: text
                        ToolTip.delay: 600
                    }
                }
                Rectangle {
                    Layout.fillWidth: true
                    height: 1
                    color: screen.c.border
                }
                Rectangle {
                    objectName: "stage"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    color: screen.c.backdrop
                    StageImage {
                        objectName: "page-image"
                        anchors.fill: parent
                        anchors.margins: 20
                        visible: screen.s.page
                        source: screen.s.page ? screen.s.image : ""
                        imageOpacity: screen.s.removed ? 0.4 : 1
                        id: stageImage
                        Row {
                            anchors.top: parent.top
                            anchors.right: parent.right
                            anchors.topMargin: 12
                            anchors.rightMargin: 12
                            spacing: 8
                            // the page file in its place is still read (an original is large)
                            Rectangle {
                                objectName: "loading"
                                visible: stageImage.loading
                                implicitWidth: loading.implicitWidth + 24
                                implicitHeight: loading.implicitHeight + 8
                                radius: 8
                                color: screen.c.surface
                                PlainText {
                                    id: loading
                                    anchors.centerIn: parent
                                    text: "Loading…"
                                    font.pixelSize: 12
                                    color: screen.c.muted
                                }
                            }
                            Rectangle {
                                objectName: "working"
                                visible: screen.s.working
                                implicitWidth: working.implicitWidth + 24
                                implicitHeight: working.implicitHeight + 8
                                radius: 8
                                color: screen.c.surface
                                PlainText {
                                    id: working
                                    anchors.centerIn: parent
                                    text: "Working…"
                                    font.pixelSize: 12
                                    color: screen.c.muted
                                }
                            }
                        }
                    }
                    PlainText {
                        objectName: "stage-text"
                        visible: !screen.s.page
                        anchors.centerIn: parent
                        width: Math.min(implicitWidth, parent.width - 40)
                        text: screen.s.stageText
                        color: screen.c.muted
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                    }
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            height: 1
            color: screen.c.border
        }
        Rectangle {
            objectName: "footer"
            Layout.fillWidth: true
            implicitHeight: footer.implicitHeight + 24
            color: screen.c.panel
            RowLayout {
                id: footer
                x: 16
                y: 12
                width: parent.width - 32
                spacing: 12
                // What the status area keeps with every label shown. Below 120 px "Scan more", then
                // "Show in folder" show their icons alone (the label as a tooltip), so that the
                // outcome lines stay readable. Measured on the screen, not on this row.
                readonly property real statusRoom: screen.width - 32 - count.implicitWidth - more.labelledWidth
                    - save.implicitWidth - 3 * spacing - (reveal.visible ? reveal.labelledWidth + spacing : 0)
                // The count stays whole; a long profile name elides first, then the status area
                // gives way, and the buttons always keep their width.
                ColumnLayout {
                    objectName: "count-column"
                    spacing: 2
                    // at most two fifths of what the buttons leave, so the outcomes keep room
                    readonly property real room: footer.width - more.implicitWidth - save.implicitWidth
                        - (reveal.visible ? reveal.implicitWidth + footer.spacing : 0) - 3 * footer.spacing
                    Layout.minimumWidth: count.implicitWidth
                    Layout.preferredWidth: Math.min(implicitWidth, Math.max(count.implicitWidth, room * 0.4))
                    Layout.maximumWidth: Layout.preferredWidth
                    PlainText {
                        id: count
                        objectName: "count"
                        text: screen.s.count
                        font.weight: Font.DemiBold
                        color: screen.c.text
                    }
                    PlainText {
                        objectName: "profile-name"
                        Layout.fillWidth: true
                        text: screen.s.profileName
                        font.pixelSize: 12
                        color: screen.c.muted
                        elide: Text.ElideRight
                    }
                }
                Item {
                    objectName: "status"
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    Layout.preferredWidth: 0
                    clip: true
                    implicitHeight: Math.max(chips.implicitHeight, marks.implicitHeight, jobText.implicitHeight)
                    Row {
                        id: chips
                        visible: screen.s.job === 0
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 8
                        Repeater {
                            model: screen.m.chips
                            delegate: Rectangle {
                                required property string label
                                implicitWidth: chip.implicitWidth + 16
                                implicitHeight: chip.implicitHeight + 4
                                radius: 6
                                color: screen.c.accentSoft
                                PlainText {
                                    id: chip
                                    anchors.centerIn: parent
                                    text: parent.label
                                    font.pixelSize: 12
                                    color: screen.c.accent
                                }
                            }
                        }
                    }
                    Column {
                        id: marks
                        visible: screen.s.job === 2
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width
                        Repeater {
                            model: screen.m.outcomes
                            delegate: Row {
                                id: line
                                objectName: "outcome"
                                required property bool ok
                                required property string text
                                width: marks.width
                                spacing: 4
                                PlainText {
                                    id: mark
                                    objectName: "outcome-mark"
                                    text: line.ok ? "✓" : "!"
                                    font.pixelSize: 12
                                    color: line.ok ? screen.c.ok : screen.c.danger
                                }
                                // A long folder path gives way in its middle, so the file name
                                // stays readable and the buttons beside it stay clear.
                                PlainText {
                                    objectName: "outcome-text"
                                    width: line.width - mark.width - line.spacing
                                    elide: Text.ElideMiddle
                                    text: line.text
                                    font.pixelSize: 12
                                    color: screen.c.text
                                }
                            }
                        }
                    }
                    PlainText {
                        id: jobText
                        objectName: "job-text"
                        visible: screen.s.job === 1 || screen.s.job === 3
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width
                        elide: Text.ElideMiddle
                        text: screen.s.jobText
                        color: screen.s.job === 3 ? screen.c.danger : screen.c.muted
                    }
                }
                ActionButton {
                    id: more
                    objectName: "more"
                    Layout.minimumWidth: implicitWidth
                    c: screen.c
                    icon: "plus"
                    text: "Scan more"
                    compact: footer.statusRoom < 120
                    enabled: screen.s.moreEnabled
                    onClicked: screen.m.moreClicked()
                }
                ActionButton {
                    id: reveal
                    objectName: "reveal"
                    Layout.minimumWidth: implicitWidth
                    visible: screen.s.reveal
                    c: screen.c
                    icon: "folder-open"
                    text: "Show in folder"
                    compact: footer.statusRoom + more.labelledWidth - more.implicitHeight < 120
                    onClicked: screen.m.revealClicked()
                }
                ActionButton {
                    id: save
                    objectName: "save"
                    Layout.minimumWidth: implicitWidth
                    c: screen.c
                    icon: "check"
                    text: "Save"
                    highlighted: true
                    busy: screen.s.saveBusy
                    enabled: screen.s.saveEnabled
                    onClicked: screen.m.saveClicked()
                }
            }
        }
    }
}
