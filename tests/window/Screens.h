// Renders a widget to a PNG under the build folder's screens/, so that a reviewer can look at
// each state a test drives a window into.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QWidget>
#include <cstdlib>

namespace tarnwick::test {

inline QString saveScreen(QWidget& widget, const QString& name) {
    const char* build = std::getenv("TARNWICK_BUILD_DIR");
    const QString folder = QString::fromLocal8Bit(build != nullptr ? build : ".") + "/screens";
    QDir().mkpath(folder);
    const QString file = folder + "/" + name + ".png";
    // Let queued layouts and shows land first, as they would before the screen is drawn.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    widget.grab().save(file);
    return file;
}

}  // namespace tarnwick::test
