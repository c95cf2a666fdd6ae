import QtQuick
import VyrScan.Window

// One page in the strip: its preview, a badge when left out, its number and side.
Column {
    id: thumb
    required property var c
    required property WindowModel m
    required property int pageId
    required property string source
    required property string caption
    required property string badge
    required property bool selected
    required property bool removed
    required property int imageHeight
    objectName: "thumb-" + pageId
    width: 144
    spacing: 4

    activeFocusOnTab: true
    Keys.onShortcutOverride: event => event.accepted = mark.presses(event)
    Keys.onPressed: event => {
        if (!mark.presses(event))
            return;
        event.accepted = true;
        thumb.m.thumbClicked(thumb.pageId);
    }
    Accessible.role: Accessible.Button
    Accessible.name: "Page " + thumb.caption + (thumb.badge !== "" ? ", " + thumb.badge : "")
    Accessible.selected: thumb.selected
    Accessible.focusable: true
    Accessible.onPressAction: thumb.m.thumbClicked(thumb.pageId)

    Rectangle {
        anchors.horizontalCenter: parent.horizontalCenter
        width: 128 + 10
        height: thumb.imageHeight + 10
        radius: 8
        color: "transparent"
        border.width: 2
        border.color: thumb.selected ? thumb.c.accent : "transparent"
        FocusMark {
            id: mark
            c: thumb.c
            control: thumb
            // outside the selection's frame, so that both show
        }
        Image {
            x: 5
            y: 5
            width: 128
            height: thumb.imageHeight
            source: thumb.source
            sourceSize.width: 128
            asynchronous: true
            fillMode: Image.PreserveAspectFit
            opacity: thumb.removed ? 0.35 : 1
        }
        Rectangle {
            visible: thumb.badge !== ""
            x: 10
            y: 10
            implicitWidth: badgeText.implicitWidth + 16
            implicitHeight: badgeText.implicitHeight + 2
            radius: 6
            color: thumb.c.surface
            PlainText {
                id: badgeText
                anchors.centerIn: parent
                text: thumb.badge
                font.pixelSize: 12
                color: thumb.c.muted
            }
        }
    }
    PlainText {
        objectName: "caption"
        anchors.horizontalCenter: parent.horizontalCenter
        text: thumb.caption
        font.pixelSize: 12
        color: thumb.selected ? thumb.c.accent : thumb.c.muted
    }
    TapHandler {
        onTapped: thumb.m.thumbClicked(thumb.pageId)
    }
    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }
}
