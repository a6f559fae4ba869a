// The application's symbol images: small SVGs in the "symbols" resource, looked up by symbol name
// ("folder.fill", "chevron.up") and drawn in one colour.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

namespace tarnwick::app::window::symbols {

// Whether the set has an image for the name.
bool has(const QString& name);
// Every name the set has an image for.
QStringList names();

// The image drawn in `color`, `size` logical pixels square, for a screen of that pixel ratio. A
// name without an image gives an empty pixmap and is remembered (see missing()).
QPixmap pixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio = 1.0);
// An icon whose normal and disabled modes are the image in `color` and a dimmed `color`.
QIcon icon(const QString& name, const QColor& color, int size = 16);

// Names that views asked for and the set has no image for, in the order first asked.
QStringList missing();

}  // namespace tarnwick::app::window::symbols
