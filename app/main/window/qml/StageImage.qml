import QtQuick

// Two images taking turns: the one shown stays until the next is ready, so a new page or the
// original never blinks; a file that cannot be read leaves the box empty.
Item {
    id: stage
    property string source
    property real imageOpacity: 1
    property int shown: 0
    readonly property bool ready: (shown === 0 ? a : b).status === Image.Ready || source === ""
    readonly property var images: [a, b]
    // the image of `source` is not drawn yet
    readonly property bool loading: source !== "" && (String((shown === 0 ? a : b).source) !== source
                                                      || (shown === 0 ? a : b).status === Image.Loading)

    onSourceChanged: {
        const next = shown === 0 ? b : a;
        next.source = source;
        if (next.status === Image.Ready) shown = 1 - shown;
    }

    function settle(which) {
        if (stage.images[which].status === Image.Ready || stage.images[which].status === Image.Error) {
            if (stage.images[which].source.toString() === stage.source) stage.shown = which;
        }
    }

    Image {
        id: a
        anchors.fill: parent
        fillMode: Image.PreserveAspectFit
        asynchronous: true
        sourceSize.width: 1400
        sourceSize.height: 1400
        visible: stage.shown === 0 && status === Image.Ready
        opacity: stage.imageOpacity
        onStatusChanged: stage.settle(0)
    }
    Image {
        id: b
        anchors.fill: parent
        fillMode: Image.PreserveAspectFit
        asynchronous: true
        sourceSize.width: 1400
        sourceSize.height: 1400
        visible: stage.shown === 1 && status === Image.Ready
        opacity: stage.imageOpacity
        onStatusChanged: stage.settle(1)
    }
    Component.onCompleted: a.source = source
}
