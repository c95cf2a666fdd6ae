#pragma once
// The desktop's colour scheme from the freedesktop settings portal (org.freedesktop.appearance
// "color-scheme", 1 = dark, 2 = light), read without blocking and followed as it changes. No
// portal or no preference: light, and not stated.
#include <functional>

#include <QDBusVariant>
#include <QObject>
#include <QVariant>

#include "main/app/app_env.hpp"

namespace vyr_scan::platform {

class PortalAppearance : public QObject, public Appearance {
    Q_OBJECT

  public:
    explicit PortalAppearance(QObject* parent = nullptr);
    bool dark() const override { return scheme_ == 1; }
    bool stated() const override { return scheme_ == 1 || scheme_ == 2; }
    void watch(std::function<void(bool)> changed) override { changed_ = std::move(changed); }

    // The number in the portal's answer, however deeply wrapped in variants; 0 when it is none.
    static uint scheme(const QVariant& value);

  private slots:
    void setting_changed(const QString& ns, const QString& key, const QDBusVariant& value);

  private:
    void set(uint scheme);
    uint scheme_ = 0;
    std::function<void(bool)> changed_;
};

}  // namespace vyr_scan::platform
