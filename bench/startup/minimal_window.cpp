// The peer of the start-up benchmark: the smallest Qt Widgets program that shows a main window of
// the application's size.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Minimal"));
    window.setCentralWidget(new QLabel(QStringLiteral("Hello")));
    window.resize(1100, 700);
    window.show();
    return QApplication::exec();
}
