// The lazy text/uri-list of a dragged SFTP or SMB row: the fetch, the bounded wait and the timed
// removal of the copy.
#include "app/window/main/StagedFileDrag.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTimer>
#include <QUrl>
#include <optional>
#include <vector>

#include "app/guithread/LocalPath.h"
#include "app/guithread/Tasks.h"
#include "app/staging/DownloadStaging.h"

namespace tarnwick::app::window {
namespace {

constexpr const char* uriListType = "text/uri-list";

// Ends a wait on Escape; the key goes on to whoever else watches it (a drag still running ends
// too).
class EscapeWatch : public QObject {
public:
    explicit EscapeWatch(QEventLoop& loop) : loop_(loop) { qApp->installEventFilter(this); }
    ~EscapeWatch() override { qApp->removeEventFilter(this); }
    bool pressed = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            pressed = true;
            loop_.quit();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QEventLoop& loop_;
};

}  // namespace

struct StagedFileDrag::Fetch {
    TransferQueue::DropFetch job;
    bool started = false;
    bool ended = false;  // the answer is known: the copy, or none
    std::optional<std::filesystem::path> copy;
    QUuid row;
    std::vector<QPointer<QEventLoop>> waiting;
};

StagedFileDrag::StagedFileDrag(const QString& privateType, const QByteArray& privateData,
                               TransferQueue::DropFetch fetch, TransferQueue& queue,
                               Options options)
    : fetch_(std::make_shared<Fetch>()), queue_(&queue), options_(options) {
    fetch_->job = std::move(fetch);
    setData(privateType, privateData);
}

// A fetch still running when the drag's payload goes has nobody to answer: it is cancelled.
StagedFileDrag::~StagedFileDrag() {
    if (fetch_->started && !fetch_->ended && queue_) {
        queue_->cancelTransfer(fetch_->row);
    }
}

QStringList StagedFileDrag::formats() const {
    QStringList all = QMimeData::formats();
    all.append(QString::fromLatin1(uriListType));
    return all;
}

bool StagedFileDrag::hasFormat(const QString& mimeType) const {
    return formats().contains(mimeType);
}

QVariant StagedFileDrag::retrieveData(const QString& mimeType, QMetaType type) const {
    if (mimeType != QLatin1String(uriListType)) {
        return QMimeData::retrieveData(mimeType, type);
    }
    waitForFetch();
    if (!fetch_->copy) {
        return {};
    }
    const QUrl url = localFileUrl(*fetch_->copy);
    if (type.id() == QMetaType::QByteArray) {
        return QByteArray(url.toEncoded() + "\r\n");
    }
    return QVariantList{url};
}

void StagedFileDrag::waitForFetch() const {
    const std::shared_ptr<Fetch> fetch = fetch_;
    if (!fetch->started) {
        fetch->started = true;
        if (!queue_) {
            fetch->ended = true;
            return;
        }
        const auto keep = options_.keepCopyFor;
        fetch->row = queue_->fetchForDrop(
            fetch->job, [fetch, keep](std::optional<std::filesystem::path> copy) {
                // A copy that came after its requests gave up is nobody's.
                if (fetch->ended) {
                    if (copy) {
                        inBackground([copy] { removeTempCopy(*copy); });
                    }
                    return;
                }
                fetch->ended = true;
                fetch->copy = std::move(copy);
                if (fetch->copy) {
                    QTimer::singleShot(keep, qApp, [copy = *fetch->copy] {
                        inBackground([copy] { removeTempCopy(copy); });
                    });
                }
                for (const auto& loop : fetch->waiting) {
                    if (loop) {
                        loop->quit();
                    }
                }
            });
    }
    if (fetch->ended) {
        return;
    }
    // Only locals from here on: the payload itself may go while the events run.
    const QPointer<TransferQueue> queue = queue_;
    QEventLoop loop;
    fetch->waiting.push_back(&loop);
    const EscapeWatch escape(loop);
    QTimer::singleShot(options_.longestWait, &loop, &QEventLoop::quit);
    if (queue) {
        QObject::connect(queue.data(), &QObject::destroyed, &loop, &QEventLoop::quit);
    }
    loop.exec();
    std::erase_if(fetch->waiting, [&](const auto& l) { return l.isNull() || l == &loop; });
    if (!fetch->ended) {
        // Escape, the longest wait, the queue gone or the application quitting: no file.
        fetch->ended = true;
        if (queue) {
            queue->cancelTransfer(fetch->row);
        }
        for (const auto& other : fetch->waiting) {
            if (other) {
                other->quit();
            }
        }
    }
}

}  // namespace tarnwick::app::window
