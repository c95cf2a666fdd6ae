import QtQuick
import QtQuick.Layouts

// A row of choice buttons that wraps: each carries its id as objectName, the stored value's
// button is highlighted, a click hands the id on. Buttons given inside follow the choices.
Flow {
    id: row
    property var c
    property var choices: []
    signal chosen(string id)
    Layout.fillWidth: true
    spacing: 4

    Repeater {
        // a count, so that a refresh with as many choices keeps the buttons
        model: row.choices.length
        delegate: ActionButton {
            id: button
            required property int index
            readonly property var choice: row.choices[button.index] ?? ({})
            objectName: button.choice.id ?? ""
            c: row.c
            text: button.choice.label ?? ""
            highlighted: button.choice.chosen ?? false
            steadyWidth: true
            onClicked: row.chosen(button.objectName)
        }
    }
}
