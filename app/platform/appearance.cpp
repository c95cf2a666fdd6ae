/*
 * Keeps one number for the desktop's colour scheme, fed from two sources: the portal's change
 * signal and a single asynchronous read at construction. Both unwrap their value through scheme()
 * and hand it to set(), which stores it and calls the watcher. Until the read is answered, or if
 * it fails, the number stays 0.
 */
#include "platform/appearance.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace vyr_scan::platform {

namespace {
const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");
}  // namespace

PortalAppearance::PortalAppearance(QObject* parent) : QObject(parent) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // Subscribed before the read is sent, so a change made while the answer is on its way is still
    // heard.
    bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                SLOT(setting_changed(QString, QString, QDBusVariant)));
    auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
    call << kNamespace << kKey;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<QVariant> reply = *w;
        if (!reply.isError()) set(scheme(reply.value()));
        w->deleteLater();
    });
}

uint PortalAppearance::scheme(const QVariant& value) {
    QVariant v = value;
    // A QDBusVariant holding 1 takes one turn to reach the plain 1; the bound of four ends the
    // loop on deeper nesting.
    for (int depth = 0;
         depth < 4 && v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>(); ++depth)
        v = v.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = v.toUInt(&ok);
    return ok ? scheme : 0;
}

void PortalAppearance::setting_changed(const QString& ns, const QString& key, const QDBusVariant& value) {
    if (ns == kNamespace && key == kKey) set(scheme(value.variant()));
}

void PortalAppearance::set(uint scheme) {
    // A first answer of 0 equals the starting value and calls nobody; 0 to 2 does call, with
    // dark() still false.
    if (scheme == scheme_) return;
    scheme_ = scheme;
    if (changed_) changed_(dark());
}

}  // namespace vyr_scan::platform
