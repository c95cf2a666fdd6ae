/*
 * Answers the QML folder chooser: which dialog to use, what folder a typed path names, and how
 * making a new one went. The free functions do the work on plain strings and return either a
 * folder or a sentence for the user; FolderChooser converts URLs to local paths on the way in and
 * the answer to a map on the way out. The choice of dialog rests on the environment, a property of
 * the application object and one D-Bus question, while drawnInside looks at what Qt really showed.
 */
#include "main/window/folder_chooser.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQuickWindow>
#include <QVariantMap>

#include "main/window/qt_arguments.hpp"

namespace vyr_scan::window {

namespace {

// Uses Qt's own file name encoding, so std::filesystem works on the same bytes as Qt's file
// classes.
std::filesystem::path bytes_of(const QString& path) {
    const QByteArray bytes = QFile::encodeName(path);
    return std::filesystem::path(std::string(bytes.constData(), size_t(bytes.size())));
}

QVariantMap as_map(const FolderAnswer& a) {
    return {{QStringLiteral("folder"), a.folder}, {QStringLiteral("error"), a.error}};
}

}  // namespace

FolderAnswer typed_folder(const QString& typed, const QString& shown, const QString& home) {
    if (typed.trimmed().isEmpty()) return {{}, QStringLiteral("Type the path of a folder.")};
    QString path = typed;
    // With home /home/u, "~/Scans" becomes /home/u/Scans. "~bob" is not expanded and is looked up
    // as a name inside the shown folder.
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/"))) path = home + path.mid(1);
    // An absolute path passes through unchanged. From /home/u/Scans, "../Docs" becomes
    // /home/u/Docs; cleanPath works on the text alone and does not look at links.
    path = QDir::cleanPath(QDir(shown).absoluteFilePath(path));
    const QFileInfo info(path);
    if (!info.exists()) return {{}, QStringLiteral("There is no folder at %1.").arg(path)};
    if (!info.isDir()) return {{}, QStringLiteral("%1 is a file, not a folder.").arg(path)};
    return {QUrl::fromLocalFile(path), {}};
}

FolderAnswer make_folder(const QString& parent, const QString& name) {
    if (name.trimmed().isEmpty()) return {{}, QStringLiteral("Type a name for the new folder.")};
    // A slash would name a place further down or outside the parent, not one new folder in it.
    if (name.contains(QLatin1Char('/'))) return {{}, QStringLiteral("A folder name cannot contain “/”.")};
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return {{}, QStringLiteral("“%1” cannot be a folder name.").arg(name)};
    const QString path = QDir(parent).filePath(name);
    std::error_code ec;
    const auto target = bytes_of(path);
    const QString taken = QStringLiteral("There is already something named “%1” here.").arg(name);
    // The link itself is looked at, not its target, so a dangling link also counts as a taken
    // name.
    if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) return {{}, taken};
    // False without an error code means the folder was already there, which can happen between the
    // check above and this call.
    if (!std::filesystem::create_directory(target, ec)) {
        if (!ec) return {{}, taken};  // made by someone else meanwhile
        return {
            {},
            QStringLiteral("The folder could not be made: %1.").arg(QString::fromStdString(ec.message()))};
    }
    return {QUrl::fromLocalFile(path), {}};
}

bool portal_chooses_files() {
    // Asked once: the portal's interfaces are fixed for as long as it runs.
    static const bool offered = [] {
        auto ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                                  QStringLiteral("/org/freedesktop/portal/desktop"),
                                                  QStringLiteral("org.freedesktop.DBus.Properties"),
                                                  QStringLiteral("Get"));
        ask << QStringLiteral("org.freedesktop.portal.FileChooser") << QStringLiteral("version");
        // Blocks the caller for up to three seconds; a timeout or an error reply counts as no file
        // chooser, and that answer too is kept for the rest of the process.
        const QDBusMessage reply = QDBusConnection::sessionBus().call(ask, QDBus::Block, 3000);
        return reply.type() == QDBusMessage::ReplyMessage;
    }();
    return offered;
}

// A theme named in the environment settles it without asking the portal. Otherwise the property is
// tested first, so the blocking D-Bus call is made only when it is set.
bool FolderChooser::desktop() {
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORMTHEME")) return true;
    const auto* app = QCoreApplication::instance();
    // A portal without a file chooser leaves Qt drawing its own dialog inside the window, which
    // does not hold the window behind it: the window's own chooser does.
    return app && app->property(kDesktopDialogs).toBool() && portal_chooses_files();
}

QVariant FolderChooser::typed(const QString& text, const QUrl& shown) const {
    return as_map(typed_folder(text, shown.toLocalFile(), QDir::homePath()));
}

QVariant FolderChooser::make(const QUrl& shown, const QString& name) const {
    return as_map(make_folder(shown.toLocalFile(), name));
}

QString FolderChooser::path(const QUrl& folder) const {
    return folder.toLocalFile();
}

bool FolderChooser::drawnInside(QQuickItem* within) const {
    QQuickWindow* window = within ? within->window() : nullptr;
    if (!window) return false;
    // An open popup's item lies in the window's item tree (in its overlay), the popup itself is
    // the item's QObject parent.
    std::vector<QQuickItem*> items{window->contentItem()};
    while (!items.empty()) {
        QQuickItem* item = items.back();
        items.pop_back();
        for (QQuickItem* child : item->childItems()) items.push_back(child);
        QObject* popup = item->parent();
        // The class is matched by name along the popup's inheritance chain, and a dialog that
        // exists but is hidden does not count.
        if (popup && popup->inherits("QQuickFolderDialogImpl") && item->isVisible()) return true;
    }
    return false;
}

}  // namespace vyr_scan::window
