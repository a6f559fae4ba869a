// The browsing model end to end: the real Drive client and connection store against the Drive
// emulator, the mount domains faked. Each case compares what the model shows with the tree the
// emulator keeps on disk.
#include <QSignalSpy>
#include <QTest>
#include <fstream>

#include "app/transfers/ClientDriveService.h"
#include "app/transfers/DriveStore.h"
#include "platform/Defaults.h"
#include "tests/support/DriveEmulator.h"
#include "tests/support/MemoryKeychain.h"
#include "tests/support/TestEnv.h"
#include "tests/transfers/FakeDevice.h"

using namespace tarnwick;
using app::DriveStore;
using app::TransferItem;
using test::RequestKind;
namespace fs = std::filesystem;

namespace {

// A missing file reads as an empty string, so a test that expects an empty file has to check
// separately that it exists.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that closes at the end of its statement, so the bytes are in place
// before the emulator or the model looks for them.
void writeAll(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Keeps the order of the listing, so each comparison with a QStringList checks the sorting as well
// as the content.
QStringList names(const std::vector<kit::DriveNode>& nodes) {
    QStringList out;
    for (const auto& n : nodes) {
        out << QString::fromStdString(n.name);
    }
    return out;
}

QUrl fileUrl(const fs::path& p) {
    return QUrl::fromLocalFile(QString::fromStdString(p.string()));
}

// One emulator, a connection store holding it, and a model connected to it with Media open.
struct Rig {
    // One account and two shares. Media is given first on purpose of no test: the model is
    // expected to sort them itself.
    test::DriveEmulator emulator{test::DriveEmulatorOptions{
        false, {{"alice", "alice-password"}}, {{"Media", ""}, {"backup", ""}}}};
    test::TempDir scratch{"model"};
    platform::MemoryKeychain keychain;
    platform::Defaults defaults{scratch.path() / "defaults.json"};
    // Built from the keychain and the defaults, and the model below is built from it. Members are
    // destroyed in reverse order, so the model goes before the things it was built from.
    kit::ConnectionStore connections{keychain, defaults};
    // Shared with the model, so a test can read which change signals the model sent.
    std::shared_ptr<test::FakeFinderDomains> domains = std::make_shared<test::FakeFinderDomains>();
    DriveStore store{std::make_shared<app::StoreSavedDevices>(connections), domains};
    kit::ServerConnection saved;

    Rig() {
        // No id is passed, so this adds a new entry; the returned record carries the id that
        // selectServer needs.
        saved = connections.upsertServer(std::nullopt, "Emulated", emulator.baseURL(),
                                         emulator.username(), emulator.password(), false);
    }

    fs::path media(const std::string& relative = "") const {
        return relative.empty() ? emulator.drivePath("Media")
                                : emulator.drivePath("Media") / relative;
    }

    // Runs one asynchronous action of the model. op gets a callback and must hand it to the call
    // it makes; the event loop then runs until the callback fires. The result is false if that
    // takes more than 20 seconds.
    template <class Op>
    bool finish(Op op) {
        bool done = false;
        op([&done] { done = true; });
        return QTest::qWaitFor([&] { return done; }, 20000);
    }

    // For the calls that take no callback, openDrive, open and goUp: waits until the model reports
    // that it is no longer loading.
    bool settled() {
        return QTest::qWaitFor([&] { return !store.isLoading(); }, 10000);
    }

    // The drives are known only once the server has been selected. The result is false if the
    // login does not finish, if Media is not listed, or if opening it leaves an error.
    bool connectAndOpenMedia() {
        if (!finish(
                [&](auto then) { store.selectServer(QString::fromStdString(saved.id), then); })) {
            return false;
        }
        for (const auto& d : store.drives()) {
            if (d.name == "Media") {
                store.openDrive(d);
                return settled() && !store.errorMessage();
            }
        }
        return false;
    }
};

}  // namespace

// Qt Test runs each private slot as a test of its own. Every slot builds a new Rig, so no files,
// queue rows or signals carry over and the slots do not depend on their order.
class DriveStoreEmulatorTest : public QObject {
    Q_OBJECT

private slots:
    void connectListSharesOpenAndGoUp() {
        Rig rig;
        writeAll(rig.media("docs/a.txt"), "a");
        writeAll(rig.media("b.txt"), "bb");
        QVERIFY(rig.finish([&](auto then) {
            rig.store.selectServer(QString::fromStdString(rig.saved.id), then);
        }));
        QVERIFY2(!rig.store.errorMessage(), qPrintable(rig.store.errorMessage().value_or("")));
        QStringList shares;
        for (const auto& d : rig.store.drives()) {
            shares << QString::fromStdString(d.name);
        }
        // Sorted without regard to case: by plain byte values the capital M would come before the
        // b.
        QCOMPARE(shares, (QStringList{"backup", "Media"}));
        QCOMPARE(rig.store.status(), QStringLiteral("2 shares"));

        rig.store.openDrive(rig.store.drives()[1]);
        QVERIFY(rig.settled());
        // Folders come before files, although b.txt would precede docs by name.
        QCOMPARE(names(rig.store.nodes()), (QStringList{"docs", "b.txt"}));
        QCOMPARE(rig.store.status(), QStringLiteral("2 items"));
        rig.store.open(rig.store.nodes()[0]);
        // The path changes at once, before the new listing has arrived; the contents may be read
        // only after settled.
        QCOMPARE(rig.store.path(), QStringLiteral("/docs"));
        QVERIFY(rig.settled());
        QCOMPARE(names(rig.store.nodes()), QStringList{"a.txt"});
        QCOMPARE(rig.store.breadcrumbs().size(), std::size_t(2));
        rig.store.goUp();
        QCOMPARE(rig.store.path(), QStringLiteral("/"));
        QVERIFY(rig.settled());
        QCOMPARE(names(rig.store.nodes()), (QStringList{"docs", "b.txt"}));
        // Already at the root of the share, so this step leaves the share and returns to the list
        // of shares. Nothing is awaited: the status must be right immediately.
        rig.store.goUp();
        QVERIFY(!rig.store.selectedDrive());
        QCOMPARE(rig.store.status(), QStringLiteral("2 shares"));
    }

    void aWrongPasswordShowsTheLoginError() {
        Rig rig;
        // A second entry for the same address and user, so that only the password can be the
        // reason for the failure.
        const auto wrong = rig.connections.upsertServer(
            std::nullopt, "Wrong", rig.emulator.baseURL(), "alice", "not-the-password", false);
        // The callback has to come after a failed login too, otherwise this would run into the
        // timeout.
        QVERIFY(rig.finish(
            [&](auto then) { rig.store.selectServer(QString::fromStdString(wrong.id), then); }));
        // Only the beginning is compared, which leaves the status number open.
        QVERIFY(rig.store.errorMessage().value_or("").startsWith("loginFailed(status: "));
        QVERIFY(rig.store.drives().empty());
        QVERIFY(!rig.store.isLoading());
    }

    void createRenameAndDeleteWithReloadAndSignal() {
        Rig rig;
        writeAll(rig.media("docs/keep.txt"), "k");
        QVERIFY(rig.connectAndOpenMedia());
        rig.store.open(rig.store.nodes()[0]);
        QVERIFY(rig.settled());

        QVERIFY(rig.finish([&](auto then) { rig.store.createFolder("new", then); }));
        QVERIFY(fs::is_directory(rig.media("docs/new")));
        // The callback comes after the reload, so the new folder is already listed without a
        // further wait. It stands first because it is a folder, which is why the next steps can
        // address it as item 0.
        QCOMPARE(names(rig.store.nodes()), (QStringList{"new", "keep.txt"}));

        QVERIFY(rig.finish(
            [&](auto then) { rig.store.rename(rig.store.nodes()[0], "renamed", then); }));
        QVERIFY(fs::is_directory(rig.media("docs/renamed")));
        QVERIFY(!fs::exists(rig.media("docs/new")));
        QCOMPARE(names(rig.store.nodes()), (QStringList{"renamed", "keep.txt"}));

        QVERIFY(rig.finish([&](auto then) { rig.store.remove(rig.store.nodes()[0], then); }));
        QVERIFY(!fs::exists(rig.media("docs/renamed")));
        QCOMPARE(names(rig.store.nodes()), QStringList{"keep.txt"});
        QVERIFY(!rig.store.errorMessage());

        const std::string mediaID = rig.emulator.driveID("Media");
        // Each signal names the folder whose contents changed, /docs, and not the item that was
        // created, renamed or removed.
        const test::FakeFinderDomains::Signal signal{rig.saved.id, mediaID, std::string("/docs")};
        QCOMPARE(rig.domains->signalsSent(),
                 (std::vector<test::FakeFinderDomains::Signal>{signal, signal, signal}));

        // A create the device refuses: the text of the failure, the listing as it was.
        rig.emulator.failNext(RequestKind::mkdir, 500, 1, "disk full");
        QVERIFY(rig.finish([&](auto then) { rig.store.createFolder("more", then); }));
        QVERIFY(rig.store.errorMessage().value_or("").startsWith("http(status: 500, path: "));
        QVERIFY(rig.store.errorMessage()->endsWith("body: \"disk full\")"));
        // The refused create leaves the listing alone and, as the unchanged count of three shows,
        // sends no signal.
        QCOMPARE(names(rig.store.nodes()), QStringList{"keep.txt"});
        QCOMPARE(rig.domains->signalsSent().size(), std::size_t(3));
    }

    void recycleBinListRestoreDeleteForeverAndEmpty() {
        Rig rig;
        writeAll(rig.media("report.pdf"), "pdf");
        writeAll(rig.media("b.txt"), "b");
        writeAll(rig.media("Z/inner.txt"), "z");
        QVERIFY(rig.connectAndOpenMedia());
        for (int i = 0; i < 3; ++i) {
            // Each removal reloads the listing, so item 0 is a different item every time: first Z,
            // then b.txt, then report.pdf.
            QVERIFY(rig.finish([&](auto then) { rig.store.remove(rig.store.nodes()[0], then); }));
        }
        QVERIFY(rig.store.nodes().empty());
        QVERIFY(rig.finish([&](auto then) { rig.store.loadTrash(then); }));
        QCOMPARE(names(rig.store.trashNodes()), (QStringList{"Z", "b.txt", "report.pdf"}));

        const auto signalsBefore = rig.domains->signalsSent().size();
        // Item 2 is report.pdf. A restore has to refresh both lists, the open folder and the
        // recycle bin, before it calls back.
        QVERIFY(rig.finish([&](auto then) { rig.store.restore(rig.store.trashNodes()[2], then); }));
        QCOMPARE(readAll(rig.media("report.pdf")), std::string("pdf"));
        QCOMPARE(names(rig.store.nodes()), QStringList{"report.pdf"});
        QCOMPARE(names(rig.store.trashNodes()), (QStringList{"Z", "b.txt"}));
        QCOMPARE(rig.domains->signalsSent().size(), signalsBefore + 1);
        // The signal goes to the folder that the file returned to.
        QCOMPARE(rig.domains->signalsSent().back().path, std::optional<std::string>("/"));

        QVERIFY(rig.finish(
            [&](auto then) { rig.store.deleteForever(rig.store.trashNodes()[1], then); }));
        QCOMPARE(names(rig.store.trashNodes()), QStringList{"Z"});
        QVERIFY(rig.finish([&](auto then) { rig.store.emptyTrash(then); }));
        QVERIFY(rig.store.trashNodes().empty());
        QVERIFY(!rig.store.errorMessage());
    }

    void uploadAFolderTreeWithHiddenFilesSkipped() {
        Rig rig;
        QVERIFY(rig.connectAndOpenMedia());
        test::TempDir local("up");
        const std::string x(300'000, 'x');
        writeAll(local.path() / "A" / "x.txt", x);
        writeAll(local.path() / "A" / ".hidden", "secret");
        writeAll(local.path() / "A" / "B" / "y.txt", "why");
        writeAll(local.path() / "A" / "empty.txt", "");
        QVERIFY(
            rig.finish([&](auto then) { rig.store.upload({fileUrl(local.path() / "A")}, then); }));
        QCOMPARE(readAll(rig.media("A/x.txt")), x);
        QCOMPARE(readAll(rig.media("A/B/y.txt")), std::string("why"));
        // Existence is checked because comparing the content could not tell an empty file from a
        // missing one.
        QVERIFY(fs::exists(rig.media("A/empty.txt")));
        QVERIFY(!fs::exists(rig.media("A/.hidden")));
        std::map<QString, TransferItem> rows;
        // Keyed by name, which works because the three names differ. Folders and the skipped
        // hidden file get no row.
        for (const auto& t : rig.store.transferQueue().items()) {
            rows[t.name] = t;
        }
        QCOMPARE(rows.size(), std::size_t(3));
        QVERIFY(rows["x.txt"].done && !rows["x.txt"].error);
        // Every byte counts twice, once for the checksum pass and once for the sending: 300,000
        // bytes give a total of 600,000. The empty file therefore has a total of 0.
        QCOMPARE(rows["x.txt"].total, std::int64_t(2 * x.size()));
        QCOMPARE(rows["x.txt"].transferred, rows["x.txt"].total);
        QCOMPARE(rows["empty.txt"].total, 0);
        QCOMPARE(names(rig.store.nodes()), QStringList{"A"});
        // The signal is for the folder that received the upload, even though files were also
        // written in folders below it.
        QCOMPARE(rig.domains->signalsSent().back().path, std::optional<std::string>("/"));
    }

    void progressSpeedAndCancelMidFile() {
        Rig rig;
        QVERIFY(rig.connectAndOpenMedia());
        test::TempDir local("up");
        const std::string big(6 * 1024 * 1024, 'b');
        writeAll(local.path() / "big.bin", big);
        writeAll(local.path() / "next.txt", "next");
        // Each chunk's answer is held back, so the upload is mid-file long enough to sample its
        // speed and to cancel it.
        rig.emulator.delay(RequestKind::tusPatch, 700, 50);
        double fastest = 0;
        // Looks at every row on every change and keeps the highest speed, so a single reading
        // above zero is enough for the check at the end.
        QObject::connect(&rig.store.transferQueue(), &app::TransferQueue::itemsChanged, [&] {
            for (const auto& t : rig.store.transferQueue().items()) {
                fastest = std::max(fastest, t.bytesPerSec);
            }
        });
        bool ended = false;
        rig.store.upload({fileUrl(local.path() / "big.bin"), fileUrl(local.path() / "next.txt")},
                         [&] { ended = true; });
        // Past the checksum pass (half of the total), into the sending.
        QVERIFY(QTest::qWaitFor(
            [&] {
                // The total is twice 6 MiB, so 6,291,456 bytes mark the end of the checksum pass.
                // The first test guards against a list that has no row yet.
                const auto& t = rig.store.transferQueue().items();
                return !t.empty() && t[0].total > 0 && t[0].transferred >= std::int64_t(big.size());
            },
            20000));
        // The wait above can already end when the checksum is complete and nothing has been sent.
        // A recorded chunk request shows that the transfer has really begun.
        QVERIFY(QTest::qWaitFor(
            [&] { return rig.emulator.requests(RequestKind::tusPatch).size() >= 1; }, 20000));
        rig.store.transferQueue().cancelTransfer(rig.store.transferQueue().items()[0].id);
        // Read without waiting: the row must show the cancellation as soon as the call returns,
        // while the chunk in progress may still be unanswered.
        QCOMPARE(rig.store.transferQueue().items()[0].error.value_or(""),
                 QStringLiteral("Cancelled"));
        // Cancelling one file does not end the batch. The callback still comes, after next.txt has
        // had its turn.
        QVERIFY(QTest::qWaitFor([&] { return ended; }, 30000));
        QVERIFY(rig.store.transferQueue().items()[0].cancelled);
        QCOMPARE(rig.store.transferQueue().items().size(), std::size_t(2));
        QVERIFY(rig.store.transferQueue().items()[1].done &&
                !rig.store.transferQueue().items()[1].error);
        QCOMPARE(readAll(rig.media("next.txt")), std::string("next"));
        // The part that was already sent must not show up as a file in the share.
        QVERIFY(!fs::exists(rig.media("big.bin")));
        QVERIFY(fastest > 0);
        // No task may be left behind, neither for the cancelled file nor for the finished one.
        QCOMPARE(rig.store.transferQueue().transferTasks().size(), std::size_t(0));
    }

    void downloadIntoAFolderThatHoldsTheName() {
        Rig rig;
        const std::string device(200'000, 'd');
        writeAll(rig.media("report.pdf"), device);
        QVERIFY(rig.connectAndOpenMedia());
        test::TempDir local("down");
        writeAll(local.path() / "report.pdf", "the user's own file");
        rig.store.download(rig.store.nodes()[0], fileUrl(local.path()));
        // download takes no callback, so its end is read from the row. The row may not exist at
        // first, hence the test for an empty list.
        QVERIFY(QTest::qWaitFor(
            [&] {
                return !rig.store.transferQueue().items().empty() &&
                       rig.store.transferQueue().items()[0].done;
            },
            20000));
        const TransferItem row = rig.store.transferQueue().items()[0];
        QVERIFY2(!row.error, qPrintable(row.error.value_or("")));
        QCOMPARE(row.dir, TransferItem::Dir::down);
        QCOMPARE(row.transferred, std::int64_t(device.size()));
        QCOMPARE(readAll(local.path() / "report.pdf"), std::string("the user's own file"));
        // The name is taken, so the download gets a number before the extension and the user's
        // file stays untouched.
        QCOMPARE(readAll(local.path() / "report (2).pdf"), device);
        // Exactly two entries: a finished download leaves no partial file beside them.
        QCOMPARE(std::distance(fs::directory_iterator(local.path()), fs::directory_iterator()), 2);
    }

    void anInterruptedDownloadContinuesItsOwnPartialFile() {
        Rig rig;
        std::string device(3 * 1024 * 1024, '\0');
        for (std::size_t i = 0; i < device.size(); ++i) {
            // The pattern repeats every 251 bytes, which does not divide 1 MiB, so a block placed
            // at the wrong offset is noticed. Byte 1,048,576 is 39, for example, while byte 0 is
            // 0.
            device[i] = static_cast<char>(i * 7 % 251);
        }
        writeAll(rig.media("movie.bin"), device);
        QVERIFY(rig.connectAndOpenMedia());
        test::TempDir local("down");
        writeAll(local.path() / "movie.bin", "the user's own file");
        // The connection breaks half way through the second MiB: one whole block is kept.
        rig.emulator.dropResponseAfter(RequestKind::download, 1024 * 1024 + 512 * 1024);
        rig.store.download(rig.store.nodes()[0], fileUrl(local.path()));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return !rig.store.transferQueue().items().empty() &&
                       rig.store.transferQueue().items()[0].done;
            },
            20000));
        // done is also set on a row that failed, so the error has to be checked by itself.
        QVERIFY(rig.store.transferQueue().items()[0].error.has_value());
        QCOMPARE(readAll(local.path() / "movie.bin"), std::string("the user's own file"));

        rig.store.download(rig.store.nodes()[0], fileUrl(local.path()));
        // Relies on the second call adding its row before it returns. Otherwise back() would still
        // be the first row, which is already done, and the wait would end too early.
        QVERIFY(
            QTest::qWaitFor([&] { return rig.store.transferQueue().items().back().done; }, 20000));
        const TransferItem row = rig.store.transferQueue().items().back();
        QVERIFY2(!row.error, qPrintable(row.error.value_or("")));
        const auto downloads = rig.emulator.requests(RequestKind::download);
        QCOMPARE(downloads.size(), std::size_t(2));
        QVERIFY(!downloads[0].header("Range"));
        // The connection broke after 1,572,864 bytes, but only the whole first block of 1,048,576
        // is reused, so the half block after it is fetched again.
        QCOMPARE(downloads[1].header("Range").value_or(""), std::string("bytes=1048576-"));
        // The count covers the complete file, including the block kept from the first attempt, and
        // not just what the second request delivered.
        QCOMPARE(row.transferred, std::int64_t(device.size()));
        QVERIFY(readAll(local.path() / "movie (2).bin") == device);
        QCOMPARE(readAll(local.path() / "movie.bin"), std::string("the user's own file"));
        // Only the user's file and the finished download remain, so the partial file of the first
        // attempt is gone.
        QCOMPARE(std::distance(fs::directory_iterator(local.path()), fs::directory_iterator()), 2);
    }
};

// Provides an application object without a graphical interface. The event loop it brings is what
// the waits above run on.
QTEST_GUILESS_MAIN(DriveStoreEmulatorTest)
#include "DriveStoreEmulatorTest.moc"
