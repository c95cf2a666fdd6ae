import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A text input whose text the settings page keeps. Only the user's edits are handed on
// (`textEdited`, not `textChanged`): a text the page sets stores nothing. Each edit is kept by
// the page before the next redraw, so the binding never writes over what is being typed.
TextField {
    id: field
    property var c
    property string stored
    signal edited(string text)
    Layout.fillWidth: true
    text: stored
    selectByMouse: true
    color: c.text
    placeholderTextColor: c.muted
    selectionColor: c.accent
    selectedTextColor: "#ffffff"
    background: Rectangle {
        implicitWidth: 200
        implicitHeight: 32
        radius: 8
        color: field.c.surface
        border.width: 1
        border.color: field.activeFocus ? field.c.accent : field.c.border
    }
    onTextEdited: field.edited(text)
}
