#pragma once
// The folder chooser drawn in the window, for a session whose desktop offers none of its own: the
// folders inside the shown one, a typed path and a new folder. Qt's folder dialog stays for a
// session whose platform theme hands it to the desktop: the user's own theme, or the portal where
// it has a file chooser.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QQuickItem>
#include <QString>
#include <QUrl>
#include <QVariant>

namespace vyr_scan::window {

// A folder, or the sentence that says why there is none.
struct FolderAnswer {
    QUrl folder;
    QString error;
};

// The folder a typed path names: absolute, "~" for `home`, anything else inside `shown`.
FolderAnswer typed_folder(const QString& typed, const QString& shown, const QString& home);

// Makes the folder `name` inside `parent`; an existing one is not taken over.
FolderAnswer make_folder(const QString& parent, const QString& name);

// Whether the desktop portal offers a file chooser (its FileChooser interface), not only its settings.
bool portal_chooses_files();

// The chooser for QML: `Folders.desktop` picks Qt's dialog (the desktop's) or the window's own.
class FolderChooser final : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Folders)
    QML_SINGLETON
    Q_PROPERTY(bool desktop READ desktop CONSTANT)

  public:
    using QObject::QObject;
    static bool desktop();
    // {folder, error} (a plain value for QML) for a typed path, relative to the shown folder.
    Q_INVOKABLE QVariant typed(const QString& text, const QUrl& shown) const;
    // {folder, error} for a new folder inside the shown one.
    Q_INVOKABLE QVariant make(const QUrl& shown, const QString& name) const;
    // A folder as the path field shows it.
    Q_INVOKABLE QString path(const QUrl& folder) const;
    // Whether Qt, asked for the desktop's folder dialog, drew its own inside the window instead
    // (a theme without one): that one closes at a click beside it, and the click then acts
    // behind it, so the window's own chooser takes its place.
    Q_INVOKABLE bool drawnInside(QQuickItem* within) const;
};

}  // namespace vyr_scan::window
