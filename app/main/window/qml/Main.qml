import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import VyrScan.Window

// The main window: the side panel, the banners and the screen the entity chose.
ApplicationWindow {
    id: root
    required property WindowModel m
    readonly property var c: m.colors
    readonly property var f: m.frame
    title: "Vyr Scan"
    color: c.background
    font.pixelSize: 14
    palette.window: c.background
    palette.windowText: c.text
    palette.base: c.surface
    palette.alternateBase: c.panel
    palette.text: c.text
    palette.button: c.surface
    palette.buttonText: c.text
    palette.light: c.surface
    palette.midlight: c.border
    palette.mid: c.border
    palette.dark: c.accent
    palette.shadow: c.border
    palette.highlight: c.accent
    palette.highlightedText: "#ffffff"
    palette.placeholderText: c.muted
    palette.toolTipBase: c.surface
    palette.toolTipText: c.text

    // A dialog of the desktop or of the toolkit is open: nothing behind it takes a click or a
    // key. The window's own dialogs hold the window behind them themselves.
    readonly property bool holding: (settingsPage.item as SettingsPage)?.holding ?? false
    readonly property bool blocked: holding || ((settingsPage.item as SettingsPage)?.ownDialog ?? false)

    // The focused control comes into view in whichever scrolling area holds it.
    onActiveFocusItemChanged: reveal(activeFocusItem)
    function reveal(item: Item) {
        for (let inner = item, p = item ? item.parent : null; p; inner = p, p = p.parent) {
            const flick = p as Flickable;
            if (!flick || inner !== flick.contentItem)
                continue;
            const at = item.mapToItem(flick.contentItem, 0, 0);
            const margin = 8;
            const top = flick.originY - flick.topMargin;
            const bottom = flick.originY + flick.contentHeight + flick.bottomMargin - flick.height;
            let y = flick.contentY;
            if (at.y - margin < y)
                y = at.y - margin;
            else if (at.y + item.height + margin > y + flick.height)
                y = Math.min(at.y - margin, at.y + item.height + margin - flick.height);
            flick.contentY = Math.max(top, Math.min(y, Math.max(top, bottom)));
        }
    }

    onClosing: close => {
        close.accepted = false;
        root.m.closeRequested();
    }

    // The menu bar's title of `menu`.
    function titleOf(menu: Menu): MenuBarItem {
        for (let i = 0; i < bar.count; ++i) {
            const title = bar.itemAt(i) as MenuBarItem;
            if (title && title.menu === menu)
                return title;
        }
        return null;
    }

    // Once the bar handled a menu's closing (see the menus' onClosed).
    Timer {
        id: afterClose
        property Menu menu
        interval: 0
        onTriggered: {
            const title = menu ? root.titleOf(menu) : null;
            if (!title || menu.visible || !title.highlighted || !title.hovered || title.activeFocus)
                return;
            title.triggered();
            title.highlighted = false;
            const before = (menu as Menu).focusBefore;
            if (before)
                before.forceActiveFocus();
        }
    }

    // The menus of the actions table, made once: each item triggers its action.
    Component {
        id: menuMaker
        // as wide as its widest item, keys included
        Menu {
            id: madeMenu
            width: {
                let widest = 200;
                for (let i = 0; i < madeMenu.count; ++i) {
                    const entry = madeMenu.itemAt(i);
                    if (entry)
                        widest = Math.max(widest, entry.implicitWidth);
                }
                return widest + madeMenu.leftPadding + madeMenu.rightPadding;
            }
            property Item focusBefore
            // A menu closed with Escape while the pointer rests on its title: the bar leaves the
            // title lit and stays in its open-menu mode, so that the next click on the title only
            // "closes" the closed menu. A trigger of the title ends that mode (focus goes back
            // where it was), and the title goes plain. A click on the title to close the menu
            // gives the title the focus and needs none of this.
            onAboutToShow: {
                focusBefore = root.activeFocusItem;
                const title = root.titleOf(madeMenu);
                if (title)
                    title.highlighted = true;
            }
            onClosed: {
                afterClose.menu = madeMenu;
                afterClose.restart();
            }
        }
    }
    Component {
        id: itemMaker
        // the label and, at the right, the action's keys, as desktop menus show them
        MenuItem {
            id: made
            property string keys
            // focused as the arrow keys move through the open menu
            leftPadding: 12
            rightPadding: 12
            topPadding: 6
            bottomPadding: 6
            contentItem: RowLayout {
                spacing: 32
                PlainText {
                    objectName: "menu-label"
                    Layout.fillWidth: true
                    text: made.text
                    color: made.highlighted ? "#ffffff" : root.c.text
                }
                PlainText {
                    objectName: "menu-keys"
                    visible: text !== ""
                    text: made.keys
                    color: made.highlighted ? "#ffffff" : root.c.muted
                }
            }
        }
    }
    Component {
        id: separatorMaker
        MenuSeparator {}
    }
    // where made menu items wait until their menu takes them
    Item {
        id: madeItems
        visible: false
    }
    menuBar: MenuBar {
        id: bar
        objectName: "menu-bar"
        enabled: !root.blocked
        Component.onCompleted: {
            for (const plan of root.m.menus) {
                const menu = menuMaker.createObject(bar, {
                        "title": plan.title
                    });
                for (const item of plan.items) {
                    if (item.action === "")
                        menu.addItem(separatorMaker.createObject(madeItems));
                    else {
                        const made = itemMaker.createObject(madeItems, {
                                "text": item.label,
                                "keys": item.keys
                            });
                        const action = item.action;
                        made.triggered.connect(() => root.m.trigger(action));
                        menu.addItem(made);
                    }
                }
                bar.addMenu(menu);
            }
        }
    }

    RowLayout {
        objectName: "window-content"
        anchors.fill: parent
        spacing: 0
        enabled: !root.blocked

        SidePanel {
            objectName: "side-panel"
            m: root.m
            Layout.preferredWidth: 272
            Layout.fillHeight: true
        }

        ColumnLayout {
            objectName: "main-column"
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            Banner {
                objectName: "banner"
                visible: root.f.hasNotice
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: 8
                back: root.c.noticeBack
                edge: root.c.warn
                c: root.c
                name: root.f.notice
                clickable: true
                onClicked: root.m.bannerClicked()
                PlainText {
                    objectName: "notice-text"
                    width: parent.width
                    text: root.f.notice
                    wrapMode: Text.Wrap
                    color: root.c.text
                }
            }
            Banner {
                objectName: "white-sheet"
                visible: root.f.whiteSheet
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: 8
                back: root.c.sheetBack
                edge: root.c.accent
                c: root.c
                RowLayout {
                    width: parent.width
                    spacing: 12
                    PlainText {
                        Layout.fillWidth: true
                        text: "That was a plain white sheet. Use it to calibrate the scanner? This evens out light across the scanner for every scan after it."
                        wrapMode: Text.WordWrap
                        color: root.c.text
                    }
                    ActionButton {
                        objectName: "use-sheet"
                        c: root.c
                        highlighted: true
                        text: "Calibrate"
                        onClicked: root.m.useSheetClicked()
                    }
                    ActionButton {
                        objectName: "skip-sheet"
                        c: root.c
                        text: "Not now"
                        onClicked: root.m.skipSheetClicked()
                    }
                }
            }
            Banner {
                objectName: "scanner-app"
                visible: root.f.scannerApp
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: 8
                back: root.c.noticeBack
                edge: root.c.warn
                c: root.c
                RowLayout {
                    width: parent.width
                    spacing: 12
                    PlainText {
                        Layout.fillWidth: true
                        text: "ScanSnap Home is running and has the scanner. Quit it so Vyr Scan can use the scanner."
                        wrapMode: Text.WordWrap
                        color: root.c.text
                    }
                    ActionButton {
                        objectName: "quit-ssh"
                        c: root.c
                        text: "Quit ScanSnap Home"
                        onClicked: root.m.quitVendorClicked()
                    }
                }
            }

            StackLayout {
                objectName: "content"
                Layout.topMargin: root.f.hasNotice || root.f.whiteSheet || root.f.scannerApp ? 8 : 0
                Layout.fillWidth: true
                Layout.fillHeight: true
                currentIndex: root.f.screen
                ScanScreen {
                    objectName: "scan-screen"
                    m: root.m
                }
                RecentScreen {
                    m: root.m
                }
                Loader {
                    id: settingsPage
                    objectName: "settings-page"
                    active: root.f.screen === 2 && root.m.settings.page.open
                    sourceComponent: SettingsPage {
                        s: root.m.settings
                        c: root.c
                    }
                }
            }
        }
    }

    // what lies behind the dialog, dimmed as behind the window's own
    Rectangle {
        objectName: "held"
        parent: root.contentItem.parent
        anchors.fill: parent
        z: 1000
        visible: root.holding
        color: "#59000000"
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            hoverEnabled: true
            onWheel: wheel => wheel.accepted = true
        }
    }
}
