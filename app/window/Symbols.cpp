// Looks the symbol images up in the resource and tints them: each SVG is drawn in black, and its
// shape is then filled with the colour asked for.
#include "app/window/Symbols.h"

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

// Kept outside the namespace: Q_INIT_RESOURCE declares the resource's init function where it
// stands, and inside a namespace that name would not link.
static void initSymbolResource() {
    Q_INIT_RESOURCE(symbols);
}

namespace tarnwick::app::window::symbols {
namespace {

QString resourcePath(const QString& name) {
    // The comma expression registers the resource on the first call only; each lookup builds its
    // path here, so none can come before the registration.
    static const bool ready = (initSymbolResource(), true);
    (void)ready;
    return QStringLiteral(":/symbols/") + name + QStringLiteral(".svg");
}

// The names `pixmap` was asked for and did not find, each held once, in the order they first
// failed.
QStringList& missingNames() {
    static QStringList list;
    return list;
}

}  // namespace

bool has(const QString& name) {
    return !name.isEmpty() && QFile::exists(resourcePath(name));
}

QStringList names() {
    // Called only for its side effect: the folder lists as empty until the resource is registered.
    resourcePath(QString());
    QStringList list;
    for (const QString& file : QDir(QStringLiteral(":/symbols")).entryList({"*.svg"})) {
        // Cuts ".svg" off: "film.svg" is listed as "film".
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
    QSvgRenderer renderer(resourcePath(name));
    // Size 16 at ratio 2 gives 32 pixels. The floor of 1 keeps the pixmap paintable when the size
    // is 0.
    const int pixels = qMax(1, qRound(size * devicePixelRatio));
    QPixmap image(pixels, pixels);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, pixels, pixels));
        // SourceIn keeps the alpha already drawn and takes the colour from the fill, so the
        // smoothed edges stay soft and the background stays transparent.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), color);
    }
    // Set after the painter has ended, because the drawing above counts in device pixels.
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

QIcon icon(const QString& name, const QColor& color, int size) {
    QIcon result;
    for (const qreal ratio : {1.0, 2.0}) {
        result.addPixmap(pixmap(name, size, color, ratio), QIcon::Normal);
        QColor dimmed = color;
        // Scales the colour's own alpha, so a half transparent colour ends at 0.175 when disabled.
        dimmed.setAlphaF(color.alphaF() * 0.35f);
        result.addPixmap(pixmap(name, size, dimmed, ratio), QIcon::Disabled);
    }
    return result;
}

QStringList missing() {
    return missingNames();
}

}  // namespace tarnwick::app::window::symbols
