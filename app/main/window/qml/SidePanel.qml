import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import VyrScan.Window

// The left column: title, update line, scanner card, profiles, automatic save, and the screens.
Rectangle {
    id: panel
    required property WindowModel m
    readonly property var c: m.colors
    readonly property var s: m.side
    readonly property var f: m.frame
    readonly property bool dark: f.dark
    color: c.panel

    // `text` with every word wider than `width` shortened in its middle, as `metrics` measure it.
    function fitWords(text: string, width: real, metrics: FontMetrics): string {
        if (width <= 0)
            return text;
        return text.split(" ").map(word => metrics.advanceWidth(word) <= width ? word
                                   : metrics.elidedText(word, Text.ElideMiddle, width)).join(" ");
    }

    Rectangle {
        anchors.right: parent.right
        width: 1
        height: parent.height
        color: panel.c.border
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.rightMargin: 1
        spacing: 0

        Flickable {
            id: scroll
            objectName: "side-scroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: body.implicitHeight + 16 + 16
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            // content below the fold shows that it is there
            ScrollBar.vertical: ScrollBar {
                objectName: "side-scroll-bar"
                policy: scroll.contentHeight > scroll.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }

            ColumnLayout {
                id: body
                x: 16
                y: 16
                width: scroll.width - 32
                spacing: 20

                ColumnLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    RowLayout {
                        spacing: 8
                        PlainText {
                            text: "VYR Scan"
                            font.pixelSize: 18
                            font.weight: Font.Bold
                            color: panel.c.text
                            Layout.alignment: Qt.AlignBaseline
                        }
                        PlainText {
                            text: panel.s.version
                            font.pixelSize: 12
                            color: panel.c.muted
                            Layout.alignment: Qt.AlignBaseline
                        }
                    }
                    // The update line: a sentence or the install button, the dismiss button
                    // beside it, and under it the wait or the release page.
                    ColumnLayout {
                        objectName: "update-line"
                        visible: panel.s.update
                        spacing: 4
                        Layout.fillWidth: true
                        GridLayout {
                            id: updateRow
                            // The offer's two buttons go one under the other when the panel is
                            // too narrow for both side by side. Measured against the panel's line:
                            // a stacked grid is only as wide as its widest button.
                            readonly property bool fits: panel.s.updateInstall === ""
                                || install.implicitWidth + dismiss.implicitWidth + columnSpacing <= body.width
                            columns: fits ? 3 : 1
                            columnSpacing: 8
                            rowSpacing: 4
                            Layout.fillWidth: true
                            // Wrapped at words inside the panel; a word wider than the line (an
                            // address) gives way in its middle.
                            PlainText {
                                id: updateText
                                objectName: "update-text"
                                visible: panel.s.updateText !== ""
                                Layout.fillWidth: true
                                Layout.minimumWidth: 0
                                Layout.preferredWidth: 0
                                readonly property string whole: panel.s.updateText
                                // the line's room beside the dismiss button, not the item's
                                // own width, which follows its text
                                readonly property real room: body.width
                                    - (dismiss.visible ? dismiss.implicitWidth + updateRow.columnSpacing : 0)
                                text: panel.fitWords(whole, room, words)
                                FontMetrics {
                                    id: words
                                    font: updateText.font
                                }
                                font.pixelSize: 12
                                color: panel.s.updateDanger ? panel.c.danger : panel.c.muted
                                wrapMode: Text.WordWrap
                            }
                            ActionButton {
                                id: install
                                objectName: "update"
                                visible: panel.s.updateInstall !== ""
                                c: panel.c
                                small: true
                                highlighted: true
                                icon: "arrow-down"
                                text: panel.s.updateInstall
                                enabled: panel.s.updateInstallEnabled
                                onClicked: panel.m.updateClicked()
                            }
                            Item {
                                visible: panel.s.updateText === "" && updateRow.fits
                                Layout.fillWidth: true
                            }
                            ActionButton {
                                id: dismiss
                                objectName: "update-x"
                                visible: panel.s.updateDismiss !== ""
                                c: panel.c
                                small: true
                                icon: "close"
                                text: panel.s.updateDismiss
                                onClicked: panel.m.updateDismissed()
                            }
                        }
                        PlainText {
                            objectName: "update-waiting"
                            visible: text !== ""
                            Layout.fillWidth: true
                            text: panel.s.updateWaiting
                            font.pixelSize: 12
                            color: panel.c.muted
                            wrapMode: Text.WordWrap
                        }
                        ActionButton {
                            objectName: "update-page"
                            visible: panel.s.updatePage
                            c: panel.c
                            small: true
                            text: "Download it"
                            onClicked: panel.m.updatePageClicked()
                        }
                    }
                }

                // scanner card
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: card.implicitHeight + 32
                    radius: 16
                    color: panel.c.surface
                    border.width: 1
                    border.color: panel.c.border
                    ColumnLayout {
                        id: card
                        x: 16
                        y: 16
                        width: parent.width - 32
                        spacing: 12
                        ScannerDrawing {
                            Layout.alignment: Qt.AlignHCenter
                            dark: panel.dark
                            border: panel.c.border
                            lit: panel.s.ready || panel.s.scanning
                            paper: panel.s.paper
                            scanning: panel.s.scanning
                        }
                        ColumnLayout {
                            spacing: 4
                            Layout.fillWidth: true
                            PlainText {
                                objectName: "scanner-name"
                                Layout.alignment: Qt.AlignHCenter
                                text: panel.s.scannerName
                                font.pixelSize: 16
                                font.weight: Font.DemiBold
                                color: panel.c.text
                            }
                            RowLayout {
                                Layout.alignment: Qt.AlignHCenter
                                spacing: 8
                                Rectangle {
                                    objectName: "status-dot"
                                    width: 8
                                    height: 8
                                    radius: 4
                                    color: panel.s.dot
                                }
                                PlainText {
                                    objectName: "status-title"
                                    text: panel.s.statusTitle
                                    color: panel.c.text
                                }
                            }
                            PlainText {
                                objectName: "status-hint"
                                Layout.alignment: Qt.AlignHCenter
                                Layout.maximumWidth: 210
                                text: panel.s.hint
                                font.pixelSize: 12
                                color: panel.c.muted
                                wrapMode: Text.WordWrap
                                horizontalAlignment: Text.AlignHCenter
                            }
                            PlainText {
                                visible: text !== ""
                                Layout.alignment: Qt.AlignHCenter
                                text: panel.s.serial
                                font.pixelSize: 12
                                color: panel.c.muted
                            }
                        }
                        ActionButton {
                            objectName: "scan"
                            Layout.fillWidth: true
                            c: panel.c
                            highlighted: true
                            icon: "play"
                            text: panel.s.scanning ? "Scanning…" : "Scan"
                            busy: panel.s.scanning
                            enabled: panel.s.scanEnabled
                            onClicked: panel.m.scanClicked()
                        }
                    }
                }

                ColumnLayout {
                    spacing: 4
                    Layout.fillWidth: true
                    PlainText {
                        text: "PROFILE"
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        color: panel.c.muted
                        leftPadding: 8
                        rightPadding: 8
                        bottomPadding: 4
                    }
                    Repeater {
                        model: panel.m.profiles
                        delegate: Rectangle {
                            id: row
                            required property int index
                            required property string profileId
                            required property string name
                            required property string detail
                            required property bool selected
                            objectName: "profile-" + profileId
                            Layout.fillWidth: true
                            implicitHeight: lines.implicitHeight + 16
                            radius: 10
                            color: selected ? panel.c.accentSoft : (hover.containsMouse ? panel.c.border : "transparent")
                            Column {
                                id: lines
                                x: 12
                                y: 8
                                width: parent.width - 24
                                spacing: 2
                                PlainText {
                                    width: parent.width
                                    text: row.name
                                    elide: Text.ElideRight
                                    font.weight: row.selected ? Font.DemiBold : Font.Normal
                                    color: row.selected ? panel.c.accent : panel.c.text
                                }
                                PlainText {
                                    width: parent.width
                                    text: row.detail
                                    wrapMode: Text.WordWrap
                                    font.pixelSize: 12
                                    color: panel.c.muted
                                }
                            }
                            MouseArea {
                                id: hover
                                anchors.fill: parent
                                hoverEnabled: true
                                cursorShape: Qt.PointingHandCursor
                                onClicked: panel.m.profilePicked(row.index)
                            }
                            activeFocusOnTab: true
                            Keys.onShortcutOverride: event => event.accepted = rowMark.presses(event)
                            Keys.onPressed: event => {
                                if (!rowMark.presses(event))
                                    return;
                                event.accepted = true;
                                panel.m.profilePicked(row.index);
                            }
                            Accessible.role: Accessible.RadioButton
                            Accessible.name: row.name
                            Accessible.description: row.detail
                            Accessible.checkable: true
                            Accessible.checked: row.selected
                            Accessible.focusable: true
                            Accessible.onPressAction: panel.m.profilePicked(row.index)
                            FocusMark {
                                id: rowMark
                                c: panel.c
                                anchors.margins: -1
                            }
                        }
                    }
                }
            }
        }

        // The automatic-save block stays under the scroll area, above the footer: at the window's
        // default size the scroll area's end is further down than the panel reaches, and the
        // switch would sit cut in half at its fold.
        Rectangle {
            objectName: "side-fold"
            visible: scroll.contentHeight > scroll.height
            Layout.fillWidth: true
            height: 1
            color: panel.c.border
        }
        ColumnLayout {
            spacing: 4
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 12
            Layout.bottomMargin: 12
            FlagSwitch {
                objectName: "auto-save"
                // The entity decides: a click asks for the opposite, the switch shows what it holds.
                c: panel.c
                value: panel.s.autoSave
                text: "Save automatically"
                onAsked: panel.m.autoSaveClicked()
            }
            PlainText {
                objectName: "auto-save-text"
                Layout.fillWidth: true
                text: panel.s.autoSaveText
                font.pixelSize: 12
                color: panel.c.muted
                wrapMode: Text.WordWrap
            }
        }

        Rectangle {
            Layout.fillWidth: true
            height: 1
            color: panel.c.border
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            spacing: 8
            ActionButton {
                objectName: "settings"
                c: panel.c
                icon: "gear"
                text: "Settings"
                onClicked: panel.m.settingsClicked()
            }
            ActionButton {
                objectName: "history"
                c: panel.c
                icon: "inbox"
                text: panel.s.historyLabel
                onClicked: panel.m.historyClicked()
            }
        }
    }
}
