/*
 * Sends desktop notifications over the session bus without blocking the caller. A post from
 * another thread is first queued to the application's thread; there the server is asked for its
 * capabilities, and the answer decides whether the detail is escaped before the notification goes
 * out. Nothing is reported back when a step fails.
 */
#include "platform/notifier.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

namespace vyr_scan::platform {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// Asks for the server's capabilities, then notifies: two asynchronous calls, so the thread
// never waits on a server that is slow, gone or missing.
void post(const std::string& headline, const std::string& detail) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        return;
    }
    if (QThread::currentThread() != app->thread()) {
        // The lambda holds copies of both strings, as the caller's may be gone when the event loop
        // runs it.
        QMetaObject::invokeMethod(
            app, [headline, detail] { post(headline, detail); }, Qt::QueuedConnection);
        return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;
    }
    auto ask = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(ask), app);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, app,
                     [bus, headline, detail](QDBusPendingCallWatcher* done) mutable {
                         // The watcher has to outlive this slot, which its own signal called, so
                         // it is deleted later from the event loop.
                         done->deleteLater();
                         QDBusPendingReply<QStringList> capabilities = *done;
                         // An error reply counts as a server without markup: the detail then goes
                         // out unescaped.
                         const bool markup = !capabilities.isError() &&
                                             capabilities.value().contains(QStringLiteral("body-markup"));
                         auto notify = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                                      QStringLiteral("Notify"));
                         // The order and types must match the Notify signature: 0u replaces no
                         // earlier notification, and -1 leaves the display time to the server.
                         // Only the body may carry markup, so the headline is never escaped.
                         notify << QStringLiteral("Vyr Scan") << 0u << QString()
                                << QString::fromStdString(headline)
                                << QString::fromStdString(markup ? body_markup(detail) : detail)
                                << QStringList() << QVariantMap() << -1;
                         bus.asyncCall(notify);
                     });
}

}  // namespace

Notifier desktop_notifier() {
    return post;
}

// Works in one pass over the input, so an ampersand it writes is not escaped again: "a&b" gives
// "a&amp;b". Text escaped beforehand is escaped once more, so call it once.
std::string body_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace vyr_scan::platform
