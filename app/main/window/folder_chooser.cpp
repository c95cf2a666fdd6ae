#include "main/window/folder_chooser.hpp"

#include <filesystem>
#include <system_error>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariantMap>

#include "main/window/qt_arguments.hpp"

namespace vyr_scan::window {

namespace {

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
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/"))) path = home + path.mid(1);
    path = QDir::cleanPath(QDir(shown).absoluteFilePath(path));
    const QFileInfo info(path);
    if (!info.exists()) return {{}, QStringLiteral("There is no folder at %1.").arg(path)};
    if (!info.isDir()) return {{}, QStringLiteral("%1 is a file, not a folder.").arg(path)};
    return {QUrl::fromLocalFile(path), {}};
}

FolderAnswer make_folder(const QString& parent, const QString& name) {
    if (name.trimmed().isEmpty()) return {{}, QStringLiteral("Type a name for the new folder.")};
    if (name.contains(QLatin1Char('/'))) return {{}, QStringLiteral("A folder name cannot contain “/”.")};
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return {{}, QStringLiteral("“%1” cannot be a folder name.").arg(name)};
    const QString path = QDir(parent).filePath(name);
    std::error_code ec;
    const auto target = bytes_of(path);
    const QString taken = QStringLiteral("There is already something named “%1” here.").arg(name);
    if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) return {{}, taken};
    if (!std::filesystem::create_directory(target, ec)) {
        if (!ec) return {{}, taken};  // made by someone else meanwhile
        return {
            {},
            QStringLiteral("The folder could not be made: %1.").arg(QString::fromStdString(ec.message()))};
    }
    return {QUrl::fromLocalFile(path), {}};
}

bool FolderChooser::desktop() {
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORMTHEME")) return true;
    const auto* app = QCoreApplication::instance();
    return app && app->property(kDesktopDialogs).toBool();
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

}  // namespace vyr_scan::window
