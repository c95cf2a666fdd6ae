/*
 * Serves scanned pages to QML as images. Each request becomes a Response that is both the job the
 * pool runs and the answer Qt Quick waits for: run() decodes, finished() is emitted, and the image
 * or the error text is then fetched from it.
 */
#include "main/window/page_images.hpp"

#include <QImage>
#include <QRunnable>

#include "vyr_scan_core/pages/image_io.hpp"

namespace vyr_scan::window {

namespace {

class Response final : public QQuickImageResponse, public QRunnable {
  public:
    // Qt Quick disposes of the response after use, so the pool must not delete it when run()
    // returns.
    Response(QString id, QSize limit) : id_(std::move(id)), limit_(limit) { setAutoDelete(false); }
    void run() override {
        image_ = decode_page(id_, limit_);
        emit finished();
    }
    QQuickTextureFactory* textureFactory() const override {
        return QQuickTextureFactory::textureFactoryForImage(image_);
    }
    QString errorString() const override {
        return image_.isNull() ? QStringLiteral("unreadable page") : QString();
    }

  private:
    QString id_;
    QSize limit_;
    QImage image_;
};

}  // namespace

QImage decode_page(const QString& hex_path, const QSize& limit) {
    const QByteArray path = QByteArray::fromHex(hex_path.toLatin1());
    auto decoded = vyr_scan_core::image_io::read_file(std::filesystem::path(path.toStdString()));
    if (!decoded || decoded->width == 0 || decoded->height == 0) return {};
    const auto& img = *decoded;
    const QImage::Format format = img.channels == 1 ? QImage::Format_Grayscale8 : QImage::Format_RGB888;
    if (img.channels != 1 && img.channels != 3) return {};
    // Borrows the decoder's buffer, which is freed on return; that is why even a page that already
    // fits is copied.
    QImage wrapped(img.data.data(), int(img.width), int(img.height), qsizetype(img.stride()), format);
    // A limit of zero or less leaves that side at 1400. Without limits a 2000 x 2800 page becomes
    // 1000 x 1400.
    QSize fit(kMaxImageSide, kMaxImageSide);
    if (limit.width() > 0) fit.setWidth(std::min(fit.width(), limit.width()));
    if (limit.height() > 0) fit.setHeight(std::min(fit.height(), limit.height()));
    if (wrapped.width() <= fit.width() && wrapped.height() <= fit.height()) return wrapped.copy();
    return wrapped.scaled(fit, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

PageImages::PageImages() : pool_(std::make_shared<QThreadPool>()) {
    pool_->setMaxThreadCount(1);
}

PageImages::~PageImages() {
    pool_->waitForDone();
}

QQuickImageResponse* PageImages::requestImageResponse(const QString& id, const QSize& requestedSize) {
    auto* response = new Response(id, requestedSize);
    pool_->start(response);
    return response;
}

}  // namespace vyr_scan::window
