import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import VyrScan.Window

// The settings page: every value as the entity stored it, every control a call on the entity,
// which stores the change and redraws. Made anew each time the page opens.
Flickable {
    id: page
    objectName: "settings"
    required property SettingsModel s
    required property var c
    readonly property var p: s.page
    // The desktop's (or the toolkit's) folder dialog is open, or one of the page's own.
    readonly property bool holding: folderDialog.visible
    readonly property bool ownDialog: apps.visible || ownChooser.visible
    contentHeight: column.implicitHeight + 24 + 48
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}

    ColumnLayout {
        id: column
        x: Math.max(24, (page.width - width) / 2)
        y: 24
        width: Math.min(820, page.width - 48)
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            PlainText {
                Layout.fillWidth: true
                text: "Settings"
                font.pixelSize: 20
                font.weight: Font.DemiBold
                color: page.c.text
            }
            ActionButton {
                objectName: "done"
                c: page.c
                highlighted: true
                text: "Done"
                onClicked: page.s.doneClicked()
            }
        }

        SectionHeading {
            text: "SCANNER"
            color: page.c.muted
        }
        SettingRow {
            c: page.c
            label: "Calibration"
            labelShift: 0
            hint: "Evens out parts of the scanner that read darker, so the paper comes out the same white all the way across."
            PlainText {
                objectName: "cal-status"
                Layout.fillWidth: true
                text: page.p.calibrationStatus.text
                color: page.p.calibrationStatus.color
                wrapMode: Text.WordWrap
            }
            PlainText {
                objectName: "cal-instruction"
                Layout.fillWidth: true
                text: page.p.calibrationInstruction.text
                color: page.p.calibrationInstruction.color
                font.pixelSize: 12
                wrapMode: Text.WordWrap
            }
            RowLayout {
                spacing: 8
                ActionButton {
                    objectName: "calibrate"
                    c: page.c
                    highlighted: true
                    text: page.p.calibrateLabel
                    enabled: page.p.calibrateEnabled
                    busy: page.p.calibrateBusy
                    onClicked: page.s.calibrateClicked()
                }
                ActionButton {
                    objectName: "forget-cal"
                    visible: page.p.showRemove
                    c: page.c
                    text: "Remove"
                    onClicked: page.s.forgetCalibrationClicked()
                }
            }
            PlainText {
                objectName: "cal-result"
                Layout.fillWidth: true
                visible: page.p.hasCalibrationResult
                text: page.p.calibrationResult.text
                color: page.p.calibrationResult.color
                wrapMode: Text.WordWrap
            }
        }

        SectionHeading {
            text: "PROFILES"
            color: page.c.muted
        }
        ChoiceRow {
            objectName: "profiles"
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            spacing: 8
            c: page.c
            choices: page.p.profiles
            onChosen: id => page.s.choiceClicked(id)
            ActionButton {
                objectName: "add-profile"
                c: page.c
                icon: "plus"
                text: "New"
                onClicked: page.s.addProfileClicked()
            }
            ActionButton {
                objectName: "del-profile"
                c: page.c
                icon: "delete"
                text: "Delete"
                enabled: page.p.deleteEnabled
                onClicked: page.s.deleteProfileClicked()
            }
        }
        SettingRow {
            c: page.c
            label: "Name"
            SettingsField {
                objectName: "name-input"
                Accessible.name: "Name"
                c: page.c
                stored: page.p.nameInput
                onEdited: text => page.s.textEdited("name", text)
            }
        }

        SectionHeading {
            text: "SCANNING"
            color: page.c.muted
        }
        SettingRow {
            c: page.c
            label: "Sides"
            ChoiceRow {
                c: page.c
                choices: page.p.sides
                onChosen: id => page.s.choiceClicked(id)
            }
        }
        SettingRow {
            c: page.c
            label: "Colour"
            hint: "Auto keeps colour only where a page has some, and makes plain text pages black and white."
            ChoiceRow {
                c: page.c
                choices: page.p.color
                onChosen: id => page.s.choiceClicked(id)
            }
        }
        SettingRow {
            c: page.c
            label: "Resolution"
            hint: "300 dpi suits documents; 600 for photos and small print."
            ChoiceRow {
                c: page.c
                choices: page.p.dpi
                onChosen: id => page.s.choiceClicked(id)
            }
        }
        SettingRow {
            c: page.c
            label: "File size"
            ChoiceRow {
                c: page.c
                choices: page.p.quality
                onChosen: id => page.s.choiceClicked(id)
            }
        }

        SectionHeading {
            text: "CLEAN-UP"
            color: page.c.muted
        }
        SettingRow {
            c: page.c
            label: "Pages"
            FlagSwitch {
                objectName: "f-straight"
                Layout.fillWidth: true
                c: page.c
                text: "Straighten and crop to the paper"
                value: page.p.straighten
                onAsked: (id, on) => page.s.switchClicked(id, on)
            }
            FlagSwitch {
                objectName: "f-upright"
                Layout.fillWidth: true
                c: page.c
                text: "Turn pages the right way up"
                value: page.p.upright
                onAsked: (id, on) => page.s.switchClicked(id, on)
            }
            FlagSwitch {
                objectName: "f-white"
                Layout.fillWidth: true
                c: page.c
                text: "Whiten the paper (less show-through)"
                value: page.p.whiten
                onAsked: (id, on) => page.s.switchClicked(id, on)
            }
            FlagSwitch {
                objectName: "f-ocr"
                Layout.fillWidth: true
                c: page.c
                text: "Make the text searchable"
                value: page.p.ocr
                onAsked: (id, on) => page.s.switchClicked(id, on)
            }
        }
        SettingRow {
            c: page.c
            label: "Blank pages"
            hint: "Blank backs are left out; you can put any back before saving."
            FlagSwitch {
                objectName: "f-blank"
                Layout.fillWidth: true
                c: page.c
                text: "Leave out blank pages"
                value: page.p.dropBlank
                onAsked: (id, on) => page.s.switchClicked(id, on)
            }
            ChoiceRow {
                visible: page.p.blank.length > 0
                c: page.c
                choices: page.p.blank
                onChosen: id => page.s.choiceClicked(id)
            }
        }

        SectionHeading {
            text: "SAVING"
            color: page.c.muted
        }
        SettingRow {
            c: page.c
            label: "Save automatically"
            hint: "Save as soon as the last page is read, without pressing Save."
            FlagSwitch {
                objectName: "f-auto"
                Layout.fillWidth: true
                c: page.c
                text: "Save automatically"
                value: page.p.autoSend
                onAsked: (id, on) => page.s.switchClicked(id, on)
            }
        }
        SettingRow {
            c: page.c
            label: "File name"
            hint: "{date} {time} {first-line} {profile}"
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                SettingsField {
                    objectName: "pattern-input"
                Accessible.name: "File name"
                    c: page.c
                    stored: page.p.patternInput
                    onEdited: text => page.s.textEdited("pattern", text)
                }
                PlainText {
                    objectName: "example"
                    Layout.fillWidth: true
                    text: page.p.example
                    font.pixelSize: 12
                    color: page.c.muted
                    elide: Text.ElideRight
                }
            }
        }
        SettingRow {
            c: page.c
            label: "Folder"
            hint: "Every scan is kept here."
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                PlainText {
                    objectName: "folder-path"
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    text: page.p.folder
                    color: page.c.text
                    elide: Text.ElideMiddle
                }
                ActionButton {
                    objectName: "choose-folder"
                    c: page.c
                    icon: "folder-open"
                    text: "Choose…"
                    onClicked: {
                        if (!Folders.desktop) {
                            ownChooser.show(page.p.folderUrl);
                            return;
                        }
                        folderDialog.currentFolder = page.p.folderUrl;
                        folderDialog.open();
                        if (Folders.drawnInside(page)) {
                            folderDialog.close();
                            ownChooser.show(page.p.folderUrl);
                        }
                    }
                }
            }
        }
        SettingRow {
            c: page.c
            label: "Open"
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                FlagSwitch {
                    objectName: "d-open"
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    c: page.c
                    text: page.p.openLabel
                    value: page.p.openOn
                    onAsked: (id, on) => page.s.switchClicked(id, on)
                }
                ActionButton {
                    objectName: "choose-app"
                    visible: page.p.openOn
                    c: page.c
                    text: "Choose app…"
                    onClicked: page.s.chooseAppClicked()
                }
            }
        }
        SettingRow {
            c: page.c
            label: "DEVONthink"
            hint: page.p.devonthinkHint
            FlagSwitch {
                objectName: "d-dt"
                Layout.fillWidth: true
                c: page.c
                text: "Add to DEVONthink"
                value: page.p.devonthinkOn
                onAsked: (id, on) => page.s.switchClicked(id, on)
            }
            PlainText {
                objectName: "dt-line"
                Layout.fillWidth: true
                visible: page.p.hasGroupLine
                text: page.p.groupLine.text
                color: page.p.groupLine.color
                font.pixelSize: 12
                wrapMode: Text.WordWrap
            }
            ChoiceRow {
                visible: page.p.groups.length > 0
                c: page.c
                choices: page.p.groups
                onChosen: id => page.s.choiceClicked(id)
            }
        }
        SettingRow {
            c: page.c
            label: "Vyr Intake"
            hint: "Files each scan into your Vyr Storage by your Intake rules."
            FlagSwitch {
                objectName: "d-intake"
                Layout.fillWidth: true
                c: page.c
                text: "Send to Vyr Intake"
                value: page.p.intake
                onAsked: (id, on) => page.s.switchClicked(id, on)
            }
        }

        SectionHeading {
            text: "VYR INTAKE"
            color: page.c.muted
        }
        SettingRow {
            c: page.c
            label: "Status"
            labelShift: 0
            PlainText {
                objectName: "intake-status"
                Layout.fillWidth: true
                text: page.p.intakeStatus.text
                color: page.p.intakeStatus.color
                wrapMode: Text.WordWrap
            }
        }
        SettingRow {
            c: page.c
            label: "Address"
            SettingsField {
                objectName: "address-input"
                Accessible.name: "Intake address"
                c: page.c
                stored: page.p.addressInput
                onEdited: text => page.s.textEdited("address", text)
            }
        }
        SettingRow {
            c: page.c
            label: "This computer"
            hint: "The source name scans arrive under in Intake."
            SettingsField {
                objectName: "source-input"
                Accessible.name: "This computer"
                c: page.c
                stored: page.p.sourceInput
                onEdited: text => page.s.textEdited("source", text)
            }
        }
        SettingRow {
            c: page.c
            label: "Key"
            hint: page.p.keyHint
            SettingsField {
                objectName: "key-input"
                Accessible.name: "Intake key"
                c: page.c
                stored: page.p.keyInput
                echoMode: TextInput.Password
                placeholderText: "Paste the key from Vyr Intake"
                onEdited: text => page.s.textEdited("key", text)
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 12
            Layout.bottomMargin: 12
            spacing: 12
            ActionButton {
                objectName: "connect"
                visible: page.p.showConnect
                c: page.c
                highlighted: true
                text: page.p.connectLabel
                busy: page.p.connectBusy
                onClicked: page.s.connectClicked()
            }
            ActionButton {
                objectName: "disconnect"
                visible: page.p.showDisconnect
                c: page.c
                text: "Disconnect"
                onClicked: page.s.disconnectClicked()
            }
            PlainText {
                objectName: "intake-note"
                Layout.fillWidth: true
                visible: page.p.hasIntakeNote
                text: page.p.intakeNote.text
                color: page.p.intakeNote.color
                wrapMode: Text.WordWrap
            }
        }

        SectionHeading {
            text: "GENERAL"
            color: page.c.muted
        }
        SettingRow {
            c: page.c
            label: "Keep scans in the app"
            hint: "Pages for re-saving and Recent scans. The saved PDFs are never removed."
            ChoiceRow {
                // three buttons on one line
                Layout.fillWidth: false
                c: page.c
                choices: page.p.keep
                onChosen: id => page.s.choiceClicked(id)
            }
        }
    }

    // The applications to open scans with, while the entity holds a list. Escape closes it as
    // Cancel does.
    Dialog {
        id: apps
        objectName: "apps"
        readonly property bool wanted: page.p.apps.length > 0
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape
        title: "Open scans with"
        width: 380
        x: Math.round((page.width - width) / 2)
        y: Math.round((page.height - height) / 2)
        padding: 16
        topPadding: 0
        onWantedChanged: apps.wanted ? apps.open() : apps.close()
        Component.onCompleted: if (apps.wanted)
            apps.open()
        onClosed: if (apps.wanted)
            page.s.choiceClicked("apps-cancel")
        // no dimming of the window behind it: a shadow sets it apart
        dim: false
        background: DialogFrame {
            c: page.c
        }
        header: PlainText {
            text: apps.title
            padding: 16
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: page.c.text
        }
        ColumnLayout {
            anchors.fill: parent
            spacing: 12
            Flickable {
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(rows.implicitHeight, page.height - 200)
                contentHeight: rows.implicitHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                Column {
                    id: rows
                    width: parent.width
                    spacing: 4
                    Repeater {
                        model: Math.max(0, page.p.apps.length - 1)
                        delegate: ActionButton {
                            id: row
                            required property int index
                            readonly property var choice: page.p.apps[row.index] ?? ({})
                            objectName: row.choice.id ?? ""
                            width: rows.width
                            c: page.c
                            text: row.choice.label ?? ""
                            onClicked: page.s.choiceClicked(row.objectName)
                        }
                    }
                }
            }
            ActionButton {
                objectName: "apps-cancel"
                Layout.alignment: Qt.AlignRight
                c: page.c
                text: "Cancel"
                onClicked: page.s.choiceClicked("apps-cancel")
            }
        }
    }

    // The desktop's chooser, through the platform theme.
    FolderDialog {
        id: folderDialog
        objectName: "folder-dialog"
        modality: Qt.ApplicationModal
        title: "Choose a folder"
        acceptLabel: "Choose"
        onAccepted: page.s.folderChosen(folderDialog.selectedFolder)
    }

    FolderChooser {
        id: ownChooser
        objectName: "folder-chooser"
        c: page.c
        onChosen: folder => page.s.folderChosen(folder)
    }
}
