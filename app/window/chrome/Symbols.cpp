// Looks the symbol images up in the resource and tints them: each SVG is drawn in black, and its
// shape is then filled with the colour asked for. Each SVG is read once, and each image drawn
// once per size, colour and pixel ratio: the same symbols stand in many rows and panes. An icon
// draws its images only when a view first paints it.
#include "app/window/chrome/Symbols.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPixmapCache>
#include <QStyle>
#include <QStyleOption>
#include <QSvgRenderer>
#include <memory>

static void initSymbolResource() {
    Q_INIT_RESOURCE(symbols);
}

namespace tarnwick::app::window::symbols {
namespace {

QString resourcePath(const QString& name) {
    static const bool ready = (initSymbolResource(), true);
    (void)ready;
    return QStringLiteral(":/symbols/") + name + QStringLiteral(".svg");
}

QStringList& missingNames() {
    static QStringList list;
    return list;
}

// The parsed image of each symbol asked for so far (GUI thread only, as are pixmaps).
QSvgRenderer& rendererOf(const QString& name) {
    static QHash<QString, std::shared_ptr<QSvgRenderer>> renderers;
    auto& renderer = renderers[name];
    if (!renderer) {
        renderer = std::make_shared<QSvgRenderer>(resourcePath(name));
    }
    return *renderer;
}

QString cacheKey(const QString& name, int pixels, const QColor& color, qreal devicePixelRatio) {
    return QStringLiteral("tarnwick-symbol:%1:%2:%3:%4")
        .arg(name)
        .arg(pixels)
        .arg(quint64(color.rgba64()), 0, 16)
        .arg(devicePixelRatio);
}

}  // namespace

bool has(const QString& name) {
    return !name.isEmpty() && QFile::exists(resourcePath(name));
}

QStringList names() {
    resourcePath(QString());
    QStringList list;
    for (const QString& file : QDir(QStringLiteral(":/symbols")).entryList({"*.svg"})) {
        list.push_back(file.chopped(4));
    }
    return list;
}

QPixmap pixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio) {
    if (!has(name)) {
        if (!missingNames().contains(name)) {
            missingNames().push_back(name);
        }
        return {};
    }
    const int pixels = qMax(1, qRound(size * devicePixelRatio));
    const QString key = cacheKey(name, pixels, color, devicePixelRatio);
    QPixmap image;
    if (QPixmapCache::find(key, &image)) {
        return image;
    }
    image = QPixmap(pixels, pixels);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        rendererOf(name).render(&painter, QRectF(0, 0, pixels, pixels));
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), color);
    }
    image.setDevicePixelRatio(devicePixelRatio);
    QPixmapCache::insert(key, image);
    return image;
}

namespace {

// An icon that draws its image when a view first asks for it, and only the forms asked for: a
// window shows most of its icons in one mode at one pixel ratio. The forms are the ones of an
// icon made of the image in `color` (normal) and in `color` dimmed (disabled), each at pixel
// ratio 1 and 2: the form of the nearest ratio at or above the one asked for (2 above that),
// never larger than asked.
class SymbolIconEngine final : public QIconEngine {
public:
    SymbolIconEngine(QString name, QColor color, int size)
        : name_(std::move(name)), color_(color), size_(size) {}

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    // `size` in device pixels.
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override {
        const qreal ratio = scale > 1.0 ? 2.0 : 1.0;
        QPixmap image =
            symbols::pixmap(name_, size_, mode == QIcon::Disabled ? dimmed() : color_, ratio);
        if (image.width() > size.width() || image.height() > size.height()) {
            image = image.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        }
        if (mode == QIcon::Active || mode == QIcon::Selected) {
            // As for an icon without images of its own for these modes: the style makes them.
            QStyleOption option;
            option.palette = QApplication::palette();
            image = QApplication::style()->generatedIconPixmap(mode, image, &option);
        }
        return image;
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        const QPaintDevice* device = painter->device();
        const qreal ratio =
            device != nullptr ? device->devicePixelRatio() : qApp->devicePixelRatio();
        painter->drawPixmap(rect, scaledPixmap(rect.size() * ratio, mode, state, ratio));
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        QSize own(size_, size_);
        if (own.width() > size.width() || own.height() > size.height()) {
            own.scale(size, Qt::KeepAspectRatio);
        }
        return own;
    }

    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State) override {
        if (mode != QIcon::Normal && mode != QIcon::Disabled) {
            return {};
        }
        return {QSize(size_, size_), QSize(2 * size_, 2 * size_)};
    }

    QString key() const override { return QStringLiteral("tarnwick-symbol"); }
    QIconEngine* clone() const override { return new SymbolIconEngine(*this); }

private:
    QColor dimmed() const {
        QColor colour = color_;
        colour.setAlphaF(color_.alphaF() * 0.35f);
        return colour;
    }

    QString name_;
    QColor color_;
    int size_;
};

}  // namespace

QIcon icon(const QString& name, const QColor& color, int size) {
    if (!has(name)) {
        // Remembered as missing; no image, so no icon.
        pixmap(name, size, color);
        return {};
    }
    return QIcon(new SymbolIconEngine(name, color, size));
}

QStringList missing() {
    return missingNames();
}

}  // namespace tarnwick::app::window::symbols
