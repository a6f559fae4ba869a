// window-drop-receiver OUT X Y: another application for the end-to-end run, a window at (X, Y)
// that takes one drop of files. At the drop it asks for the dropped URLs, copies the bytes of the
// first local file to OUT, writes the URL it got to OUT.url and exits; a drop without a local
// file writes an empty OUT.url and exits with 1.
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QSaveFile>
#include <QWidget>
#include <cstdio>

namespace {

bool writeWhole(const QString& path, const QByteArray& bytes) {
    QSaveFile out(path);
    return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size() && out.commit();
}

class Receiver : public QWidget {
public:
    explicit Receiver(QString out) : out_(std::move(out)) {
        setWindowTitle(QStringLiteral("Drop Receiver"));
        setAcceptDrops(true);
        setAutoFillBackground(true);
        QPalette p = palette();
        p.setColor(QPalette::Window, QColor(40, 120, 60));
        setPalette(p);
    }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override {
        if (event->mimeData()->hasUrls()) {
            event->acceptProposedAction();
        }
    }
    void dragMoveEvent(QDragMoveEvent* event) override { event->acceptProposedAction(); }
    void dropEvent(QDropEvent* event) override {
        event->acceptProposedAction();
        QString local;
        for (const QUrl& url : event->mimeData()->urls()) {
            if (url.isLocalFile()) {
                local = url.toLocalFile();
                break;
            }
        }
        int status = 1;
        if (!local.isEmpty()) {
            QFile file(local);
            if (file.open(QIODevice::ReadOnly) && writeWhole(out_, file.readAll())) {
                status = 0;
            }
        }
        writeWhole(out_ + QStringLiteral(".url"), local.toUtf8());
        QApplication::exit(status);
    }

private:
    QString out_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: window-drop-receiver OUT X Y\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    Receiver receiver(QString::fromLocal8Bit(argv[1]));
    receiver.setGeometry(QString::fromLocal8Bit(argv[2]).toInt(),
                         QString::fromLocal8Bit(argv[3]).toInt(), 150, 300);
    receiver.show();
    return app.exec();
}
