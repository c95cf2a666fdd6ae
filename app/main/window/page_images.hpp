#pragma once
// "image://pam/<hex path>": pages as scanned, which Qt cannot read, decoded off the main thread on
// a one-thread pool of the provider's own and shrunk to at most 1400 px.
#include <memory>

#include <QQuickAsyncImageProvider>
#include <QThreadPool>

namespace vyr_scan::window {

inline constexpr int kMaxImageSide = 1400;

class PageImages final : public QQuickAsyncImageProvider {
  public:
    PageImages();
    ~PageImages() override;
    QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requestedSize) override;

  private:
    std::shared_ptr<QThreadPool> pool_;
};

// The decoded page, fitted inside `limit` (when valid) and inside 1400 px; null when unreadable.
QImage decode_page(const QString& hex_path, const QSize& limit);

}  // namespace vyr_scan::window
