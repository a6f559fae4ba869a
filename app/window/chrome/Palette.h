// The application's four colours and the one dark look every window and sheet is drawn in.
#pragma once

#include <QColor>

class QApplication;
class QFrame;
class QWidget;

namespace tarnwick::app::window {

// Each colour is made on its first use, once, and shared afterwards; using one makes no other.
struct Color {
    Color() = delete;
    static const QColor& accent();
    static const QColor& success();
    static const QColor& appBackground();
    static const QColor& panelBackground();
};

// The sRGB colour with these components (0...1) and opacity 1, stored into `target`.
void makeRGBColor(QColor& target, double red, double green, double blue);

// Fusion with the dark palette, the accent as highlight, for the whole application.
void applyDarkLook(QApplication& app);
// Fills a window's, sheet's or pane's background with the app background colour.
void fillAppBackground(QWidget& widget);
// Fills a header, footer or bar with the panel colour.
void fillPanelBackground(QWidget& widget);
// A one-pixel horizontal line in white at this opacity (0...255), between bars and content.
QFrame* hairline(int alpha);

}  // namespace tarnwick::app::window
