#pragma once
// One running instance per data folder: a second launch asks the first to show its window.
#include <filesystem>
#include <functional>
#include <memory>

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace vyr_scan::platform {

class Instance : public QObject {
    Q_OBJECT

  public:
    // The server's name for the data folder, the same for every launch of this user.
    static QString name_for(const std::filesystem::path& data);

    // Becomes the instance for the data folder and calls `show` whenever a later launch asks;
    // none when another instance took the request (the caller then ends). A socket left behind by
    // an instance that is gone is removed. Only this user can connect.
    static std::unique_ptr<Instance> claim(const std::filesystem::path& data, std::function<void()> show);

    // Stops answering, so that a relaunched copy can take over.
    void close();
    ~Instance() override;

  private:
    Instance() = default;
    QLocalServer server_;
    std::function<void()> show_;
};

}  // namespace vyr_scan::platform
