import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Qt.labs.folderlistmodel
import VyrScan.Window

// The window's own folder chooser, for a desktop that offers none: the folders inside the shown
// one (a click opens one), its path to type over, and a new folder. Choose takes the path as
// typed; a path that is no folder is said, not taken.
Dialog {
    id: chooser
    property var c
    property url folder
    property string error: ""
    property bool naming: false
    signal chosen(url folder)

    function show(at) {
        chooser.error = "";
        chooser.naming = false;
        chooser.go(at);
        chooser.open();
    }
    function go(at) {
        chooser.folder = at;
        path.text = Folders.path(at);
        chooser.error = "";
    }
    function choose() {
        const got = Folders.typed(path.text, chooser.folder);
        if (got.error !== "") {
            chooser.error = got.error;
            return;
        }
        chooser.close();
        chooser.chosen(got.folder);
    }
    function make() {
        const got = Folders.make(chooser.folder, name.text);
        if (got.error !== "") {
            chooser.error = got.error;
            return;
        }
        chooser.naming = false;
        name.text = "";
        chooser.go(got.folder);
    }

    x: Math.round((parent.width - width) / 2)
    y: Math.round((parent.height - height) / 2)
    modal: true
    focus: true
    dim: true
    T.Overlay.modal: Rectangle {
        color: "#59000000"
    }
    closePolicy: Popup.CloseOnEscape
    // ready to type over: the path is selected
    onOpened: {
        path.forceActiveFocus();
        path.selectAll();
    }
    title: "Choose a folder"
    width: Math.min(560, parent.width - 48)
    height: Math.min(500, parent.height - 48)
    padding: 16
    topPadding: 0
    background: DialogFrame {
        c: chooser.c
    }
    header: PlainText {
        objectName: "folder-chooser-title"
        text: chooser.title
        padding: 16
        font.pixelSize: 16
        font.weight: Font.DemiBold
        color: chooser.c.text
    }

    FolderListModel {
        id: folders
        folder: chooser.folder
        showFiles: false
        showHidden: false
        sortCaseSensitive: false
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 10
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            ActionButton {
                objectName: "folder-chooser-up"
                c: chooser.c
                text: "Up"
                tip: "Enclosing folder"
                enabled: Folders.path(chooser.folder) !== "/"
                onClicked: chooser.go(folders.parentFolder)
            }
            SettingsField {
                id: path
                objectName: "folder-chooser-path"
                c: chooser.c
                placeholderText: "Path of a folder"
                onEdited: chooser.error = ""
                onAccepted: chooser.choose()
            }
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            radius: 8
            color: chooser.c.background
            border.width: 1
            border.color: chooser.c.border
            ListView {
                id: list
                objectName: "folder-chooser-list"
                anchors.fill: parent
                anchors.margins: 4
                clip: true
                model: folders
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                delegate: Rectangle {
                    id: row
                    required property string fileName
                    required property url fileUrl
                    objectName: "folder-chooser-row"
                    width: list.width
                    height: 30
                    radius: 6
                    color: hover.containsMouse ? chooser.c.backdrop : "transparent"
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        x: 10
                        spacing: 8
                        // drawn with rectangles: a Shape in rows the model remakes as the
                        // folder changes can crash Qt's scene graph
                        Item {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 16
                            height: 16
                            Rectangle {
                                x: 1.5
                                y: 3
                                width: 6
                                height: 3
                                radius: 1
                                color: chooser.c.muted
                            }
                            Rectangle {
                                x: 1.5
                                y: 4.5
                                width: 13
                                height: 8.5
                                radius: 1.5
                                color: "transparent"
                                border.width: 1.2
                                border.color: chooser.c.muted
                            }
                        }
                        PlainText {
                            anchors.verticalCenter: parent.verticalCenter
                            text: row.fileName
                            color: chooser.c.text
                            elide: Text.ElideMiddle
                            width: list.width - 50
                        }
                    }
                    MouseArea {
                        id: hover
                        anchors.fill: parent
                        hoverEnabled: true
                        onClicked: chooser.go(row.fileUrl)
                    }
                    activeFocusOnTab: true
                    Keys.onShortcutOverride: event => event.accepted = rowMark.presses(event)
                    Keys.onPressed: event => {
                        if (!rowMark.presses(event))
                            return;
                        event.accepted = true;
                        chooser.go(row.fileUrl);
                    }
                    Accessible.role: Accessible.ListItem
                    Accessible.name: row.fileName
                    Accessible.focusable: true
                    Accessible.onPressAction: chooser.go(row.fileUrl)
                    FocusMark {
                        id: rowMark
                        c: chooser.c
                        anchors.margins: 1
                    }
                }
            }
            PlainText {
                objectName: "folder-chooser-empty"
                anchors.centerIn: parent
                visible: list.count === 0 && folders.status !== FolderListModel.Loading
                text: "No folders here"
                color: chooser.c.muted
            }
        }
        RowLayout {
            Layout.fillWidth: true
            visible: chooser.naming
            spacing: 8
            SettingsField {
                id: name
                objectName: "folder-chooser-name"
                c: chooser.c
                placeholderText: "Name of the new folder"
                onEdited: chooser.error = ""
                onAccepted: chooser.make()
            }
            ActionButton {
                objectName: "folder-chooser-make"
                c: chooser.c
                text: "Make"
                onClicked: chooser.make()
            }
        }
        PlainText {
            objectName: "folder-chooser-error"
            Layout.fillWidth: true
            visible: chooser.error !== ""
            text: chooser.error
            color: chooser.c.danger
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            ActionButton {
                objectName: "folder-chooser-new"
                c: chooser.c
                text: "New Folder"
                onClicked: {
                    chooser.naming = true;
                    name.forceActiveFocus();
                }
            }
            Item {
                Layout.fillWidth: true
            }
            ActionButton {
                objectName: "folder-chooser-cancel"
                c: chooser.c
                text: "Cancel"
                onClicked: chooser.close()
            }
            ActionButton {
                objectName: "folder-chooser-choose"
                c: chooser.c
                highlighted: true
                text: "Choose"
                onClicked: chooser.choose()
            }
        }
    }
}
