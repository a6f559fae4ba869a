// The payload of a dragged SFTP or SMB row as another application meets it: the file is fetched
// only when text/uri-list is asked for, as a transfer row pointing down, once per drag, and its
// staged copy goes after a while; Escape, the row's cancel, the longest wait and a failed fetch
// each end the request without a file and leave no copy behind. Also the fetch's row drawn.
#include <QApplication>
#include <QKeyEvent>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/staging/DownloadStaging.h"
#include "app/transfers/DriveStore.h"
#include "app/window/main/DropRules.h"
#include "app/window/main/StagedFileDrag.h"
#include "app/window/main/TransfersBar.h"
#include "platform/Cancelled.h"
#include "tests/guithread/WorkerSettle.h"
#include "tests/support/TestEnv.h"
#include "tests/transfers/FakeDevice.h"
#include "tests/window/Screens.h"

using namespace tarnwick;
using namespace tarnwick::app;
using namespace tarnwick::app::window;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Writes `bytes` into a staged copy, reporting half of them and then all; counts its runs.
TransferQueue::DropFetch writing(std::string bytes, std::shared_ptr<std::atomic<int>> runs) {
    return {QStringLiteral("a.bin"),
            [bytes, runs](std::stop_token, const ProgressReport& progress) {
                ++*runs;
                return stageTempCopy("a.bin", [&](const fs::path& copy) {
                    std::ofstream(copy, std::ios::binary) << bytes;
                    const auto size = static_cast<std::int64_t>(bytes.size());
                    progress(size / 2, size);
                    progress(size, size);
                });
            }};
}

// Holds until it is stopped; then ends as cancelled, or, with `arrivesAnyway`, stages a copy all
// the same.
TransferQueue::DropFetch holding(bool arrivesAnyway) {
    return {QStringLiteral("held.bin"),
            [arrivesAnyway](std::stop_token stop, const ProgressReport&) -> fs::path {
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                cv.wait(lock, stop, [] { return false; });
                if (!arrivesAnyway) {
                    throw platform::Cancelled();
                }
                return stageTempCopy("held.bin", [](const fs::path& copy) {
                    std::ofstream(copy, std::ios::binary) << "late";
                });
            }};
}

std::size_t stagedCopies() {
    std::error_code ec;
    std::size_t count = 0;
    for (fs::directory_iterator it(downloadTempRoot(), ec), end; !ec && it != end;
         it.increment(ec)) {
        ++count;
    }
    return count;
}

}  // namespace

class StagedFileDragTest : public QObject {
    Q_OBJECT
private slots:
    void anotherApplicationGetsAStagedCopy() {
        TransferQueue queue;
        const std::string bytes(70'001, 'x');
        auto runs = std::make_shared<std::atomic<int>>(0);
        StagedFileDrag drag(sftpFileMimeType, "{}", writing(bytes, runs), queue,
                            {.keepCopyFor = 300ms});
        // Our own panes read the row's type; that fetches nothing.
        QCOMPARE(drag.data(sftpFileMimeType), QByteArray("{}"));
        QVERIFY(drag.hasUrls());
        QVERIFY(test::workersSettled());
        QCOMPARE(runs->load(), 0);
        QVERIFY(queue.items().empty());

        const QList<QUrl> urls = drag.urls();
        QCOMPARE(urls.size(), 1);
        const fs::path copy = urls[0].toLocalFile().toStdString();
        QVERIFY(isInsideDownloadTempRoot(copy));
        QCOMPARE(copy.filename().string(), std::string("a.bin"));
        std::ifstream in(copy, std::ios::binary);
        QVERIFY(std::string(std::istreambuf_iterator<char>(in), {}) == bytes);

        // The row: down, its progress whole, done.
        QCOMPARE(queue.items().size(), std::size_t(1));
        const TransferItem& row = queue.items()[0];
        QCOMPARE(row.name, QStringLiteral("a.bin"));
        QVERIFY(row.dir == TransferItem::Dir::down);
        QVERIFY(row.done && !row.error && !row.waiting);
        QCOMPARE(row.total, std::int64_t(bytes.size()));
        QCOMPARE(row.transferred, std::int64_t(bytes.size()));

        // Asked again (the target reads the list again): the same copy, no second fetch.
        QCOMPARE(drag.data("text/uri-list"), urls[0].toEncoded() + "\r\n");
        QCOMPARE(runs->load(), 1);
        QCOMPARE(queue.items().size(), std::size_t(1));

        // A while later the copy is gone with its folder.
        QTRY_VERIFY(!fs::exists(copy.parent_path()));
    }

    void noFileWhen_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("Escape") << "escape";
        QTest::newRow("Escape, the copy arriving all the same") << "escape-late";
        QTest::newRow("cancelled in its row") << "row";
        QTest::newRow("the longest wait over") << "wait";
        QTest::newRow("the fetch failed") << "fails";
    }
    void noFileWhen() {
        QFETCH(QString, how);
        TransferQueue queue;
        TransferQueue::DropFetch fetch = holding(how == "escape-late");
        if (how == "fails") {
            fetch.fetch = [](std::stop_token, const ProgressReport&) -> fs::path {
                throw std::runtime_error("the server went away");
            };
        }
        StagedFileDrag drag(smbFileMimeType, "{}", std::move(fetch), queue,
                            {.longestWait = how == "wait" ? 100ms : 60s});
        QObject target;
        QTimer::singleShot(0, &queue, [&] {
            if (how.startsWith("escape")) {
                QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QCoreApplication::sendEvent(&target, &escape);
            } else if (how == "row") {
                queue.cancelTransfer(queue.items().front().id);
            }
        });
        QVERIFY(drag.urls().isEmpty());
        QVERIFY(drag.data("text/uri-list").isEmpty());
        QVERIFY(test::workersSettled());
        QCOMPARE(queue.items().size(), std::size_t(1));
        const TransferItem& row = queue.items()[0];
        QVERIFY(row.done);
        if (how == "fails") {
            QVERIFY(!row.cancelled);
            QVERIFY(row.error && row.error->contains("the server went away"));
        } else {
            QVERIFY(row.cancelled);
            QCOMPARE(row.error, std::optional(QStringLiteral("Cancelled")));
        }
        QTRY_COMPARE(stagedCopies(), std::size_t(0));
    }

    // The fetch's row in the transfer bar while it runs, and once done.
    void theFetchRowDrawn() {
        const auto saved = std::make_shared<test::FakeSavedDevices>();
        const auto domains = std::make_shared<test::FakeFinderDomains>();
        DriveStore store{saved, domains};
        TransfersBar bar(store);
        bar.resize(700, 90);
        TransferQueue& queue = store.transferQueue();
        StagedFileDrag running(sftpFileMimeType, "{}", holding(false), queue, {.longestWait = 60s});
        QTimer::singleShot(0, &queue, [&] {
            const QUuid id = queue.items().front().id;
            queue.updateProgress(id, 300'000, 1'000'000);
            bar.show();
            test::saveScreen(bar, QStringLiteral("transfers-drag-out-fetching"));
            QCOMPARE(bar.rows().size(), 1);
            QCOMPARE(bar.rows()[0]->look().symbol, QStringLiteral("arrow.down.circle"));
            QVERIFY(bar.rows()[0]->look().showsCancel);
            queue.cancelTransfer(id);
        });
        QVERIFY(running.urls().isEmpty());
        QVERIFY(test::workersSettled());
    }
};

QTEST_MAIN(StagedFileDragTest)
#include "StagedFileDragTest.moc"
