#pragma once
// The settings page's side for the window: what `page_view` worked out, as one QML property
// refreshed on every `changed()`, and the page's controls as calls on the entity. Holds the entity
// weakly: a click after it is gone does nothing.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>

namespace vyr_scan {
class ScanApp;
}

namespace vyr_scan::settings {

class SettingsModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap page READ page NOTIFY pageChanged)

  public:
    explicit SettingsModel(ScanApp& app, QObject* parent = nullptr);

    QVariantMap page() const { return page_; }
    // Reads the entity again; the entity's `changed()` calls it.
    void refresh();

    Q_INVOKABLE void doneClicked();
    // A button of a list, by its id: "sides-1", "dpi-4", "quality-0", "blank-2", "edit-{id}",
    // "keep-{days}", "dt-global", "dt-{n}", "apps-{n}", "apps-cancel".
    Q_INVOKABLE void choiceClicked(const QString& id);
    // A switch, by its id, with the state the click asks for.
    Q_INVOKABLE void switchClicked(const QString& id, bool on);
    // The user's edit of a field: "name", "pattern", "address", "source" or "key".
    Q_INVOKABLE void textEdited(const QString& field, const QString& text);
    Q_INVOKABLE void addProfileClicked();
    Q_INVOKABLE void deleteProfileClicked();
    Q_INVOKABLE void calibrateClicked();
    Q_INVOKABLE void forgetCalibrationClicked();
    Q_INVOKABLE void chooseAppClicked();
    // The folder dialog's `selectedFolder`.
    Q_INVOKABLE void folderChosen(const QUrl& folder);
    Q_INVOKABLE void connectClicked();
    Q_INVOKABLE void disconnectClicked();

  signals:
    void pageChanged();

  private:
    QPointer<ScanApp> app_;
    QVariantMap page_;
};

}  // namespace vyr_scan::settings
