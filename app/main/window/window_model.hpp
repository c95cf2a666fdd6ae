/*
 * Declares the object the QML window binds to. The single-value parts are maps, each with a change
 * signal; the lists are constant pointers to models, whose rows change inside the model. refresh()
 * writes both kinds, and the slots QML invokes pass the user's clicks to the entity. colors and
 * frame share frameChanged because both are made from the same view::Frame.
 */
#pragma once
// The window's side of the entity: the view values as QML properties and list models, refreshed
// on every `changed()`, and the handlers QML calls. Holds the entity weakly: a click after the
// entity is gone does nothing.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>

#include "main/window/list_models.hpp"
#include "main/window/view.hpp"
#include "settings/settings_model.hpp"

namespace vyr_scan {
class ScanApp;
}

namespace vyr_scan::window {

class WindowModel final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window")
    Q_PROPERTY(QVariantMap colors READ colors NOTIFY frameChanged)
    Q_PROPERTY(QVariantMap frame READ frame NOTIFY frameChanged)
    Q_PROPERTY(QVariantMap side READ side NOTIFY sideChanged)
    Q_PROPERTY(QVariantMap scan READ scan NOTIFY scanChanged)
    Q_PROPERTY(QVariantList menus READ menus CONSTANT)
    Q_PROPERTY(QObject* profiles READ profiles CONSTANT)
    Q_PROPERTY(QObject* thumbs READ thumbs CONSTANT)
    Q_PROPERTY(QObject* cards READ cards CONSTANT)
    Q_PROPERTY(QObject* chips READ chips CONSTANT)
    Q_PROPERTY(QObject* outcomes READ outcomes CONSTANT)
    Q_PROPERTY(vyr_scan::settings::SettingsModel* settings READ settings CONSTANT)

  public:
    // The app must be alive here and while the members are built; afterwards it may go before this
    // object does.
    explicit WindowModel(ScanApp& app, QObject* parent = nullptr);

    QVariantMap colors() const { return colors_; }
    QVariantMap frame() const { return frame_; }
    QVariantMap side() const { return side_; }
    QVariantMap scan() const { return scan_; }
    QVariantList menus() const;
    // The models are members, so these pointers hold as long as the object does. That is what lets
    // the properties be CONSTANT.
    QObject* profiles() { return &profiles_; }
    QObject* thumbs() { return &thumbs_; }
    QObject* cards() { return &cards_; }
    QObject* chips() { return &chips_; }
    QObject* outcomes() { return &outcomes_; }
    settings::SettingsModel* settings() { return &settings_; }

    // Reads the entity again; the entity's `changed()` calls it.
    void refresh();

    // One per control of the window.
    Q_INVOKABLE void trigger(const QString& action);
    Q_INVOKABLE void scanClicked();
    Q_INVOKABLE void beforeClicked();
    Q_INVOKABLE void turnClicked(int quarterTurns);
    Q_INVOKABLE void redoClicked();
    Q_INVOKABLE void removeClicked();
    Q_INVOKABLE void historyClicked();
    Q_INVOKABLE void settingsClicked();
    Q_INVOKABLE void moreClicked();
    Q_INVOKABLE void saveClicked();
    Q_INVOKABLE void revealClicked();
    Q_INVOKABLE void cardClicked(const QString& id);
    Q_INVOKABLE void profilePicked(int row);
    Q_INVOKABLE void thumbClicked(int id);
    Q_INVOKABLE void autoSaveClicked();
    Q_INVOKABLE void bannerClicked();
    Q_INVOKABLE void useSheetClicked();
    Q_INVOKABLE void skipSheetClicked();
    Q_INVOKABLE void quitVendorClicked();
    Q_INVOKABLE void updateClicked();
    Q_INVOKABLE void updateDismissed();
    Q_INVOKABLE void updatePageClicked();
    Q_INVOKABLE void closeRequested();

  signals:
    void frameChanged();
    void sideChanged();
    void scanChanged();

  private:
    // Becomes null by itself when the entity is destroyed.
    QPointer<ScanApp> app_;
    // The last render: refresh() compares the next one with it, and updatePageClicked() takes the
    // page's address from it.
    view::View view_;
    // Handed to each render, so unchanged thumbnails and cards are not made again.
    view::Lists lists_;
    QVariantMap colors_, frame_, side_, scan_;
    KeyedModel profiles_, thumbs_, cards_, chips_, outcomes_;
    settings::SettingsModel settings_;
    // True until the first refresh() has sent its three signals.
    bool first_ = true;
};

}  // namespace vyr_scan::window
