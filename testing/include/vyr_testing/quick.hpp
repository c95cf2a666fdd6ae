#pragma once
// Driving a real Qt Quick window in tests: items found by objectName under the content item
// (findChild misses delegates), scrolled into view, clicked at their centre, images waited for.
#include <chrono>
#include <functional>
#include <string>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace vyr_testing {

// Every item under `root`, depth first, until `visit` returns true; that item or null.
inline QQuickItem* walk(QQuickItem* root, const std::function<bool(QQuickItem*)>& visit) {
    if (!root) return nullptr;
    if (visit(root)) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = walk(child, visit)) return found;
    return nullptr;
}

// The first item named `name` under `within`, else under the window's content item.
inline QQuickItem* find(QQuickWindow& window, const QString& name, QQuickItem* within = nullptr) {
    return walk(within ? within : window.contentItem(),
                [&](QQuickItem* i) { return i->objectName() == name; });
}

// Whether `item` and all its parents are visible.
inline bool shown(QQuickItem* item) {
    if (!item) return false;
    for (; item; item = item->parentItem())
        if (!item->isVisible() || item->opacity() == 0) return false;
    return true;
}

inline bool is_flickable(QQuickItem* item) {
    return item && item->metaObject()->indexOfProperty("contentY") >= 0 &&
           item->metaObject()->indexOfProperty("flickableDirection") >= 0;
}

// Moves the nearest scrolling parent so that `item` is inside it.
inline void scroll_into_view(QQuickItem* item) {
    for (QQuickItem* p = item ? item->parentItem() : nullptr; p; p = p->parentItem()) {
        if (!is_flickable(p)) continue;
        const QPointF top = item->mapToItem(p, QPointF(0, 0));
        const double y = p->property("contentY").toDouble();
        if (top.y() < 0)
            p->setProperty("contentY", y + top.y());
        else if (top.y() + item->height() > p->height())
            p->setProperty("contentY", y + top.y() + item->height() - p->height());
        QCoreApplication::processEvents();
        return;
    }
}

inline void click(QQuickWindow& window, QQuickItem* item) {
    scroll_into_view(item);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    QCoreApplication::processEvents();
}

// Text of the item named `name` (its "text" property).
inline QString text_of(QQuickWindow& window, const QString& name, QQuickItem* within = nullptr) {
    QQuickItem* item = find(window, name, within);
    return item ? item->property("text").toString() : QString();
}

// Runs the event loop until `done` or `limit` passes; whether `done` came.
inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents();
    }
    return true;
}

// Runs the event loop until the window drew a frame: list views make their delegates when they
// lay out, just before a frame.
inline bool next_frame(QQuickWindow& window) {
    bool drawn = false;
    auto c = QObject::connect(&window, &QQuickWindow::frameSwapped, [&] { drawn = true; });
    window.update();
    const bool ok = wait_for([&] { return drawn; }, std::chrono::seconds(5));
    QObject::disconnect(c);
    return ok;
}

// Waits until no image of the window is loading.
inline bool images_settled(QQuickWindow& window) {
    return wait_for([&] {
        QQuickItem* loading = walk(window.contentItem(), [](QQuickItem* i) {
            return i->metaObject()->indexOfProperty("progress") >= 0 &&
                   i->metaObject()->indexOfProperty("sourceSize") >= 0 && i->property("status").toInt() == 2;
        });
        return loading == nullptr;
    });
}

}  // namespace vyr_testing
