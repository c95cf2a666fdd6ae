import QtQuick

// A box above every screen: the notice, the white sheet's question, the vendor application. Its
// height is its content's plus the padding; a clickable banner takes clicks on all of it.
Rectangle {
    id: banner
    property color edge
    property color back
    property bool clickable: false
    default property alias content: holder.data
    signal clicked
    // a clickable banner is a control of its own: Tab reaches it, Return or Space clears it
    property var c
    property string name
    activeFocusOnTab: clickable
    Keys.onShortcutOverride: event => event.accepted = clickable && mark.presses(event)
    Keys.onPressed: event => {
        if (!clickable || !mark.presses(event))
            return;
        event.accepted = true;
        banner.clicked();
    }
    Accessible.role: clickable ? Accessible.Button : Accessible.Pane
    Accessible.name: name
    Accessible.focusable: clickable
    Accessible.onPressAction: if (clickable)
        banner.clicked()
    FocusMark {
        id: mark
        c: banner.c
        visible: banner.clickable && banner.activeFocus
    }
    implicitHeight: holder.implicitHeight + 16
    radius: 10
    color: back
    border.width: 1
    border.color: edge
    // under the content, so that buttons inside keep their own clicks
    MouseArea {
        objectName: "banner-area"
        anchors.fill: parent
        enabled: banner.clickable
        cursorShape: Qt.PointingHandCursor
        onClicked: banner.clicked()
    }
    Item {
        id: holder
        x: 12
        y: 8
        width: parent.width - 24
        // the content's own height: nothing inside follows the holder's
        implicitHeight: childrenRect.height
        height: implicitHeight
    }
}
