import QtQuick

// A box above every screen: the notice, the white sheet's question, the vendor application.
Rectangle {
    id: banner
    property color edge
    property color back
    default property alias content: holder.data
    implicitHeight: holder.childrenRect.height + 16
    radius: 10
    color: back
    border.width: 1
    border.color: edge
    Item {
        id: holder
        x: 12
        y: 8
        width: parent.width - 24
        height: childrenRect.height
    }
}
