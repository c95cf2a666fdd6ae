/*
 * Draws the application's state as lines of text in a plain raster window. The entity's changed
 * signal asks for a repaint, and paintEvent then reads the palette, scanner status, reading
 * progress, batch and notices afresh, so the window keeps no copy that could go stale. A request
 * to close is turned down here and passed on to the entity.
 */
#include "main/window.hpp"

#include <QCloseEvent>
#include <QPainter>
#include <QRasterWindow>

#include "main/app/app.hpp"
#include "main/app/texts.hpp"

namespace vyr_scan {

namespace {

// Sets the top byte for full opacity: 0x336699 becomes 0xff336699.
QColor colour(uint32_t rgb) {
    return QColor::fromRgb(QRgb(0xff000000u | rgb));
}

// The length goes along because a string_view need not end in a zero byte.
QString text(std::string_view s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

class BareWindow final : public QRasterWindow, public MainWindow {
  public:
    BareWindow(ScanApp& app, const WindowOptions& options) : app_(&app) {
        setTitle(options.title);
        setMinimumSize(options.minimum);
        setGeometry(options.bounds.toRect());
        // With the window as context object the connection ends when the window does.
        QObject::connect(&app, &ScanApp::changed, this, [this] { update(); });
    }
    QWindow& window() override { return *this; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // The QPointer turns null once the entity is destroyed; a later paint then draws no text.
        if (!app_) return;
        const auto& pal = app_->palette;
        p.fillRect(QRect(QPoint(0, 0), size()), colour(pal[size_t(Role::background)]));
        const auto status = scanner_status_texts(app_->scanner);
        // Top of the next line, moved down by twice the font size each time: the 20 px title takes
        // 48 to 88, the 14 px status 88 to 116, and the hint starts at 116.
        int y = 48;
        auto line = [&](const QString& s, int px, uint32_t rgb, bool bold = false) {
            QFont f = p.font();
            f.setPixelSize(px);
            f.setBold(bold);
            p.setFont(f);
            p.setPen(colour(rgb));
            p.drawText(QRect(32, y, width() - 64, px * 2), Qt::AlignLeft | Qt::TextSingleLine, s);
            y += px * 2;
        };
        line(QStringLiteral("Vyr Scan"), 20, pal[size_t(Role::text)], true);
        line(text(status.title), 14, status.colour, true);
        line(text(status.hint), 14, pal[size_t(Role::muted)]);
        if (app_->reading)
            line(QStringLiteral("Reading page %1 (%2%)")
                     .arg(app_->reading->page)
                     .arg(int(app_->reading->fraction * 100)),
                 14, pal[size_t(Role::accent)]);
        if (app_->batch) {
            const auto& b = *app_->batch;
            line(QStringLiteral("Batch %1: %2 pages").arg(text(b.id)).arg(b.pages.size()), 14,
                 pal[size_t(Role::text)]);
        }
        if (app_->notice) line(text(*app_->notice), 14, pal[size_t(Role::warn)]);
        if (app_->notice_detail) line(text(*app_->notice_detail), 12, pal[size_t(Role::muted)]);
        line(QStringLiteral("Ctrl+Enter or the scanner's button scans. Ctrl+Q quits."), 12,
             pal[size_t(Role::muted)]);
    }
    void closeEvent(QCloseEvent* e) override {
        // The window and the entity stay for the whole run.
        e->ignore();
        if (app_) app_->close_requested();
    }

  private:
    QPointer<ScanApp> app_;
};

}  // namespace

std::unique_ptr<MainWindow> open_bare_window(ScanApp& app, const WindowOptions& options) {
    return std::make_unique<BareWindow>(app, options);
}

}  // namespace vyr_scan
