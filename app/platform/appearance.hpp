#pragma once
// The desktop's colour scheme from the freedesktop settings portal (org.freedesktop.appearance
// "color-scheme", 1 = dark), read without blocking and followed as it changes. No portal: light.
#include <functional>

#include <QDBusVariant>
#include <QObject>
#include <QVariant>

#include "main/app_env.hpp"

namespace vyr_scan::platform {

class PortalAppearance : public QObject, public Appearance {
    Q_OBJECT

  public:
    explicit PortalAppearance(QObject* parent = nullptr);
    bool dark() const override { return dark_; }
    void watch(std::function<void(bool)> changed) override { changed_ = std::move(changed); }

    // 1 in the portal's answer, however deeply wrapped in variants.
    static bool dark_scheme(const QVariant& value);

  private slots:
    void setting_changed(const QString& ns, const QString& key, const QDBusVariant& value);

  private:
    void set(bool dark);
    bool dark_ = false;
    std::function<void(bool)> changed_;
};

}  // namespace vyr_scan::platform
