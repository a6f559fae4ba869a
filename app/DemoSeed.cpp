// tarnwick-demo-seed: prepares the demo profile of scripts/run --demo. "device" saves one device
// read from stdin (name, URL, user name, password: one per line) through the connection store, so
// that no password is on a command line; "image FILE" writes a small generated PNG.
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <cstdio>
#include <iostream>
#include <string>

#include "kit/ConnectionStore.h"

namespace {

int saveDevice() {
    std::string name, host, username, password;
    if (!std::getline(std::cin, name) || !std::getline(std::cin, host) ||
        !std::getline(std::cin, username) || !std::getline(std::cin, password)) {
        std::fprintf(stderr, "tarnwick-demo-seed: expected name, URL, user and password lines\n");
        return 2;
    }
    try {
        auto& store = tarnwick::kit::ConnectionStore::shared();
        const auto saved = store.upsertServer(std::nullopt, name, host, username, password, false);
        std::printf("saved %s (%s)\n", saved.name.c_str(), saved.host.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnwick-demo-seed: %s\n", e.what());
        return 1;
    }
}

int writeImage(const char* file) {
    QImage image(640, 400, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, 400);
    sky.setColorAt(0, QColor(0x0B, 0x3D, 0x91));
    sky.setColorAt(1, QColor(0xF2, 0x9E, 0x4C));
    painter.fillRect(image.rect(), sky);
    painter.setBrush(QColor(0xFF, 0xE0, 0x8A));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPoint(460, 150), 60, 60);
    painter.setBrush(QColor(0x1B, 0x26, 0x3B));
    painter.drawPolygon(QPolygon(
        {QPoint(0, 400), QPoint(180, 210), QPoint(330, 330), QPoint(470, 230), QPoint(640, 400)}));
    painter.end();
    return image.save(QString::fromLocal8Bit(file), "PNG") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "device" && argc == 2) {
        return saveDevice();
    }
    if (command == "image" && argc == 3) {
        // No window is shown; the offscreen platform needs no display.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QGuiApplication app(argc, argv);
        return writeImage(argv[2]);
    }
    std::fprintf(stderr,
                 "usage: tarnwick-demo-seed device < lines | tarnwick-demo-seed image FILE\n");
    return 2;
}
