#include "platform/instance.hpp"

#include <unistd.h>

#include <QCryptographicHash>
#include <QLocalSocket>

namespace vyr_scan::platform {

QString Instance::name_for(const std::filesystem::path& data) {
    // One folder spelled two ways ("data/", a link to it) must give one name, or two instances
    // run on it.
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(data, ec);
    if (ec) full = data;
    auto real = std::filesystem::weakly_canonical(full, ec);
    std::filesystem::path key_path = (ec ? full : real).lexically_normal();
    if (!key_path.has_filename() && key_path.has_relative_path()) key_path = key_path.parent_path();
    const QByteArray key = QByteArray::fromStdString(key_path.string());
    const QByteArray hash = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16);
    return QStringLiteral("vyr-scan-%1-%2").arg(::getuid()).arg(QString::fromLatin1(hash));
}

std::unique_ptr<Instance> Instance::claim(const std::filesystem::path& data, std::function<void()> show) {
    const QString name = name_for(data);
    {
        QLocalSocket other;
        other.connectToServer(name);
        if (other.waitForConnected(1000)) {
            other.write("show\n");
            other.waitForBytesWritten(1000);
            other.disconnectFromServer();
            return nullptr;
        }
    }
    // Nobody answered: whatever socket file is there was left by an instance that is gone.
    QLocalServer::removeServer(name);
    std::unique_ptr<Instance> self(new Instance);
    self->show_ = std::move(show);
    self->server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!self->server_.listen(name)) return self;  // we still run, only without the guard
    QObject::connect(&self->server_, &QLocalServer::newConnection, self.get(), [raw = self.get()] {
        while (QLocalSocket* s = raw->server_.nextPendingConnection()) {
            QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            QObject::connect(s, &QLocalSocket::readyRead, raw, [raw, s] {
                if (s->readAll().contains("show") && raw->show_) raw->show_();
            });
        }
    });
    return self;
}

void Instance::close() {
    server_.close();
}

Instance::~Instance() = default;

}  // namespace vyr_scan::platform
