// The four colours, the dark palette and the background fills.
#include "app/window/chrome/Palette.h"

#include <QApplication>
#include <QFrame>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>
#include <optional>

namespace tarnwick::app::window {
namespace {

// Returns by value what `makeRGBColor` stores through a reference, so that the statics below can
// be initialised in one expression.
QColor made(double red, double green, double blue) {
    QColor color;
    makeRGBColor(color, red, green, blue);
    return color;
}

// Starts from the widget's current palette so that its other roles survive. The auto-fill flag is
// needed because a plain child widget does not paint its Window colour by itself.
void fill(QWidget& widget, const QColor& color) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::Window, color);
    widget.setPalette(palette);
    widget.setAutoFillBackground(true);
}

// A style's own icon, asked of the style only when a view first paints it or measures it.
class DeferredStandardIcon final : public QIconEngine {
public:
    // Of the options the style is asked with, only the layout direction tells in these icons.
    DeferredStandardIcon(QStyle* style, QStyle::StandardPixmap which, Qt::LayoutDirection direction)
        : style_(style), which_(which), direction_(direction) {}

    // This call carries no scale, so the pixmap is asked for at ratio 1.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return icon().pixmap(size, 1.0, mode, state);
    }
    // `size` in device pixels.
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override {
        // QIcon takes a logical size here: 32 device pixels at scale 2 are asked for as 16, and
        // come back as 32 pixels marked with ratio 2.
        return icon().pixmap(size / scale, scale, mode, state);
    }
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        // Measured on the pixmap itself, so asking for the size also loads the icon.
        return icon().pixmap(size, 1.0, mode, state).size();
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return icon().availableSizes(mode, state);
    }
    QString key() const override { return QStringLiteral("tarnwick-deferred-standard-icon"); }
    QIconEngine* clone() const override {
        // The copy takes the three inputs but not the loaded icon; it loads its own when it is
        // first needed.
        return new DeferredStandardIcon(style_, which_, direction_);
    }

private:
    // Every question about the image goes through here, and the first one loads it. The result is
    // kept, so the style is asked once for each engine.
    const QIcon& icon() {
        if (!icon_) {
            // The style may have been destroyed since this engine was made; the application's
            // current style then stands in for it.
            QStyle* style = style_ ? style_.data() : QApplication::style();
            QStyleOption option;
            option.direction = direction_;
            icon_ = style->standardIcon(which_, &option);
        }
        return *icon_;
    }

    // A QPointer, which turns null when the style is deleted: an icon can be held longer than the
    // style that handed it out.
    QPointer<QStyle> style_;
    QStyle::StandardPixmap which_;
    Qt::LayoutDirection direction_;
    std::optional<QIcon> icon_;
};

// Fusion, with the toolbar's overflow arrow read when it is first shown: every toolbar makes its
// overflow button at once, and reading that image loads every image format the system has,
// though a toolbar with room for its buttons never shows it.
class DarkStyle final : public QProxyStyle {
public:
    // QProxyStyle takes ownership of the Fusion style it is given.
    DarkStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    QIcon standardIcon(StandardPixmap which, const QStyleOption* option,
                       const QWidget* widget) const override {
        if (which == SP_ToolBarHorizontalExtensionButton ||
            which == SP_ToolBarVerticalExtensionButton) {
            // A caller may pass no option; the application's layout direction is used then.
            const auto direction =
                option != nullptr ? option->direction : QGuiApplication::layoutDirection();
            // Hands over the base style, not this one: asked for the same icon, this style would
            // answer with another deferred icon instead of the image. The QIcon owns the engine.
            return QIcon(new DeferredStandardIcon(baseStyle(), which, direction));
        }
        return QProxyStyle::standardIcon(which, option, widget);
    }
};

}  // namespace

void makeRGBColor(QColor& target, double red, double green, double blue) {
    target = QColor::fromRgbF(static_cast<float>(red), static_cast<float>(green),
                              static_cast<float>(blue), 1.0F);
}

// Function-local statics: a thread-safe one-time initialisation each, independent of the others.
const QColor& Color::accent() {
    static const QColor color = made(0, 111.0 / 255.0, 1.0);
    return color;
}
const QColor& Color::success() {
    static const QColor color = made(0, 172.0 / 255.0, 71.0 / 255.0);
    return color;
}
const QColor& Color::appBackground() {
    // About 11, 14 and 20 of 255.
    static const QColor color = made(0.043, 0.055, 0.078);
    return color;
}
const QColor& Color::panelBackground() {
    // About 21, 25 and 35 of 255, a step lighter than the app background.
    static const QColor color = made(0.082, 0.098, 0.137);
    return color;
}

void applyDarkLook(QApplication& app) {
    // The application takes ownership of the style. It is set before the palette, so that the
    // palette built below is the one in force at the end.
    app.setStyle(new DarkStyle);
    QPalette dark;
    const QColor text(0xE6, 0xE8, 0xEC);
    const QColor muted(0x8A, 0x90, 0x9C);
    const QColor base(0x16, 0x19, 0x20);
    // Without a group, `setColor` writes the active, inactive and disabled colours alike.
    dark.setColor(QPalette::Window, Color::appBackground());
    dark.setColor(QPalette::WindowText, text);
    dark.setColor(QPalette::Base, base);
    dark.setColor(QPalette::AlternateBase, Color::panelBackground());
    dark.setColor(QPalette::ToolTipBase, Color::panelBackground());
    dark.setColor(QPalette::ToolTipText, text);
    dark.setColor(QPalette::PlaceholderText, muted);
    dark.setColor(QPalette::Text, text);
    dark.setColor(QPalette::Button, QColor(0x24, 0x28, 0x31));
    dark.setColor(QPalette::ButtonText, text);
    dark.setColor(QPalette::BrightText, Qt::red);
    dark.setColor(QPalette::Light, QColor(0x3A, 0x3F, 0x4A));
    dark.setColor(QPalette::Midlight, QColor(0x2E, 0x33, 0x3D));
    dark.setColor(QPalette::Mid, QColor(0x22, 0x26, 0x2E));
    dark.setColor(QPalette::Dark, QColor(0x0A, 0x0C, 0x10));
    dark.setColor(QPalette::Shadow, Qt::black);
    dark.setColor(QPalette::Highlight, Color::accent());
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::Link, Color::accent());
    // Must follow the calls above, which have already written these roles for the disabled group.
    // `darker(130)` divides the brightness by 1.3, so the muted grey's strongest component goes
    // from 156 to 120.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        dark.setColor(QPalette::Disabled, role, muted.darker(130));
    }
    dark.setColor(QPalette::Disabled, QPalette::Highlight, QColor(0x33, 0x39, 0x44));
    app.setPalette(dark);
}

void fillAppBackground(QWidget& widget) {
    fill(widget, Color::appBackground());
}
void fillPanelBackground(QWidget& widget) {
    fill(widget, Color::panelBackground());
}

// The line is made without a parent: the caller owns it until a layout or a parent takes it.
QFrame* hairline(int alpha) {
    auto* line = new QFrame;
    line->setFixedHeight(1);
    // The white is translucent, so the line's final shade depends on what is painted beneath it.
    fill(*line, QColor(255, 255, 255, alpha));
    return line;
}

}  // namespace tarnwick::app::window
