// Drop decisions and drag payloads without a window: what each pane takes, what it refuses, which
// names pass, the strict coding of the SFTP and SMB items; and how a transfer row looks in each
// state.
#include <QMimeData>
#include <QTest>

#include "app/window/main/DropRules.h"
#include "app/window/main/TransfersBar.h"

using namespace tarnwick;
using namespace tarnwick::app;
using namespace tarnwick::app::window;

namespace {

// Each rule is a function from plain values to a plan or a look, so the tests build payloads by
// hand and compare what comes back. A drop passes through two steps, readDrop from MIME data to a
// payload and then planDownloadDrop or planUploadDrop from the payload and the pane's state to a
// plan; most tests take one step, and the one on bytes that are not UTF-8 takes both. Drag data is
// checked by reading it back with readDrop. Transfer rows are separate: an item goes in and its
// texts, tones and progress come out.
RemoteFileDrag deviceFile(const char* name) {
    return {"d1", std::string("/docs/") + name, name, "S1"};
}

QStringList names(const std::vector<RemoteFileDrag>& files) {
    QStringList out;
    for (const auto& f : files) {
        out << QString::fromStdString(f.name);
    }
    return out;
}

}  // namespace

class DropRulesTest : public QObject {
    Q_OBJECT
private slots:
    void downloadDrops_data() {
        QTest::addColumn<bool>("local");
        QTest::addColumn<bool>("client");
        QTest::addColumn<QStringList>("dropped");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QStringList>("queued");
        const QStringList two{"a.txt", "b.txt"};
        QTest::newRow("local folder, connected") << true << true << two << true << two;
        // Here the device is connected and the names are good, so the pane's kind alone decides
        // the refusal.
        QTest::newRow("SFTP or SMB shown: refused")
            << false << true << two << false << QStringList{};
        QTest::newRow("no device: nothing queued, refused")
            << true << false << two << false << QStringList{};
        // Bad names do not spoil the drop: four of the five are left out, and the one remaining is
        // enough to accept it.
        QTest::newRow("names that are not one component are skipped")
            << true << true << QStringList{"..", ".", "a/b", "", "ok"} << true << QStringList{"ok"};
        // With nothing left after the names are checked, the drop is refused although the pane and
        // the device would take it.
        QTest::newRow("only bad names: refused")
            << true << true << QStringList{"..", "x/../../y"} << false << QStringList{};
        QTest::newRow("empty drop") << true << true << QStringList{} << false << QStringList{};
    }
    void downloadDrops() {
        QFETCH(bool, local);
        QFETCH(bool, client);
        QFETCH(QStringList, dropped);
        QFETCH(bool, accepted);
        QFETCH(QStringList, queued);
        DropPayload payload;
        for (const QString& n : dropped) {
            // The temporary UTF-8 buffer lives until the end of this statement, long enough for
            // deviceFile to copy it into its strings.
            payload.deviceFiles.push_back(deviceFile(n.toUtf8().constData()));
        }
        const DownloadDrop plan =
            planDownloadDrop(payload, {.showsLocalFolder = local, .hasClient = client});
        QCOMPARE(plan.accepted, accepted);
        // The order of the queued names is compared too, and a refused plan must carry no files.
        QCOMPARE(names(plan.files), queued);
    }

    void uploadDrops_data() {
        QTest::addColumn<bool>("client");
        QTest::addColumn<bool>("share");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("files");
        // The four are two local entries, one SFTP row and one SMB row; the payload is the same in
        // each case.
        QTest::newRow("a share open") << true << true << true << 4;
        QTest::newRow("no share open: refused") << true << false << false << 0;
        QTest::newRow("not connected: refused") << false << false << false << 0;
    }
    void uploadDrops() {
        QFETCH(bool, client);
        QFETCH(bool, share);
        QFETCH(bool, accepted);
        QFETCH(int, files);
        DropPayload payload;
        payload.localFiles = {QUrl::fromLocalFile("/home/u/a.txt"),
                              QUrl::fromLocalFile("/home/u/folder")};
        payload.sftpFiles = {{"s1", "/srv/x.bin", "x.bin", 3}};
        payload.smbFiles = {{"m1", "Media/y.mov", "y.mov"}};
        const UploadDrop plan =
            planUploadDrop(payload, {.hasClient = client, .hasSelectedDrive = share});
        QCOMPARE(plan.accepted, accepted);
        // Counting over all three lists makes sure that a refused plan is empty in each of them.
        QCOMPARE(int(plan.localFiles.size() + plan.sftpFiles.size() + plan.smbFiles.size()), files);
    }

    void uploadNamesPassTheRule() {
        // Each entry fails by its name: the root has none, then "..", "a/b" and an empty one.
        // "/srv/a" is a good path, so the name field is judged on its own. The pane would take
        // files, so the names alone cause the refusal.
        DropPayload payload;
        payload.localFiles = {QUrl::fromLocalFile("/")};
        payload.sftpFiles = {{"s1", "/srv/..", "..", 3}, {"s1", "/srv/a", "a/b", 1}};
        payload.smbFiles = {{"m1", "x", ""}};
        QVERIFY(!planUploadDrop(payload, {.hasClient = true, .hasSelectedDrive = true}).accepted);
    }

    // A file manager's URL of a name that is not UTF-8 percent-encodes its bytes; the upload plan
    // keeps them.
    void aNameThatIsNotUTF8KeepsItsBytes() {
        QMimeData data;
        // %FF stands for one byte that cannot occur in UTF-8. The "./" is there to show that the
        // path is tidied without touching that byte.
        data.setUrls({QUrl::fromEncoded("file:///home/u/./r%FFport.txt")});
        const UploadDrop plan =
            planUploadDrop(readDrop(data), {.hasClient = true, .hasSelectedDrive = true});
        QVERIFY(plan.accepted);
        QCOMPARE(plan.localFiles.size(), std::size_t(1));
        // The fully encoded path is compared because decoding to text could replace the byte and
        // hide its loss.
        QCOMPARE(plan.localFiles[0].path(QUrl::FullyEncoded),
                 QStringLiteral("/home/u/r%FFport.txt"));
    }

    void readingADrop() {
        QMimeData data;
        // A folder dragged from a file manager ends in "/": its name is kept.
        data.setUrls({QUrl::fromLocalFile("/home/u/Photos/"), QUrl("https://example.org/x")});
        data.setData(RemoteFileDrag::mimeType, deviceFile("r.txt").toJSON().c_str());
        const DropPayload payload = readDrop(data);
        QCOMPARE(payload.localFiles, (std::vector{QUrl::fromLocalFile("/home/u/Photos")}));
        QCOMPARE(payload.deviceFiles, std::vector{deviceFile("r.txt")});
        // Beside an SFTP or SMB row's own type, text/uri-list is that row's staged copy, which
        // only another application asks for.
        QMimeData rows;
        rows.setUrls({QUrl::fromLocalFile("/tmp/TarnwickSMB/x/x.bin")});
        rows.setData(sftpFileMimeType,
                     toJSON(SFTPDragItem{"s1", "/srv/x.bin", "x.bin", 3}).c_str());
        rows.setData(smbFileMimeType, toJSON(SMBDragItem{"m1", "Media/y.mov", "y.mov"}).c_str());
        const DropPayload fromRows = readDrop(rows);
        // The staged copy must not count as a local file, or one dragged row would be planned
        // twice.
        QCOMPARE(fromRows.localFiles, std::vector<QUrl>{});
        QCOMPARE(fromRows.sftpFiles, (std::vector<SFTPDragItem>{{"s1", "/srv/x.bin", "x.bin", 3}}));
        QCOMPARE(fromRows.smbFiles, (std::vector<SMBDragItem>{{"m1", "Media/y.mov", "y.mov"}}));
    }

    // Local files travel as URLs; SFTP and SMB rows under their own type and as text/uri-list
    // for other applications, which nothing fetches until it is asked for; device files under
    // their own type only.
    void dragDataOffers() {
        // The queue comes first so that it outlives the drag data made with it. The caller owns
        // what dragData returns, hence the unique_ptrs.
        TransferQueue queue;
        std::unique_ptr<QMimeData> local(
            dragData(LeftDragItem(QUrl::fromLocalFile("/tmp/a")), queue));
        QCOMPARE(local->urls(), QList{QUrl::fromLocalFile("/tmp/a")});
        std::unique_ptr<QMimeData> sftp(
            dragData(LeftDragItem(SFTPDragItem{"s", "/a", "a", 1}), queue));
        // The order matters in this comparison: the application's own type is listed before
        // text/uri-list.
        QCOMPARE(sftp->formats(), (QStringList{sftpFileMimeType, "text/uri-list"}));
        QVERIFY(sftp->hasUrls());
        std::unique_ptr<QMimeData> smb(dragData(LeftDragItem(SMBDragItem{"m", "a", "a"}), queue));
        QCOMPARE(smb->formats(), (QStringList{smbFileMimeType, "text/uri-list"}));
        // What this application's panes read of them.
        QCOMPARE(readDrop(*sftp).sftpFiles, (std::vector<SFTPDragItem>{{"s", "/a", "a", 1}}));
        QCOMPARE(readDrop(*smb).smbFiles, (std::vector<SMBDragItem>{{"m", "a", "a"}}));
        // This check stands after the readDrop calls, so it shows that neither making the drags
        // nor reading them in a pane starts a transfer.
        QVERIFY(queue.items().empty());
        std::unique_ptr<QMimeData> device(dragData(deviceFile("d")));
        QCOMPARE(device->formats(), QStringList{RemoteFileDrag::mimeType});
    }

    void strictCoding_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("sftp");
        QTest::addColumn<bool>("decodes");
        // An unknown key such as "x" is ignored; strictness applies to the keys the item needs.
        QTest::newRow("sftp whole")
            << QByteArray(R"({"serverID":"s","remotePath":"/a","name":"a","size":1,"x":0})") << true
            << true;
        // A number written as text is not converted. The next two rows narrow it further: the size
        // must be whole and not negative.
        QTest::newRow("sftp size as text")
            << QByteArray(R"({"serverID":"s","remotePath":"/a","name":"a","size":"1"})") << true
            << false;
        QTest::newRow("sftp size negative")
            << QByteArray(R"({"serverID":"s","remotePath":"/a","name":"a","size":-1})") << true
            << false;
        QTest::newRow("sftp size fractional")
            << QByteArray(R"({"serverID":"s","remotePath":"/a","name":"a","size":1.5})") << true
            << false;
        QTest::newRow("sftp name missing")
            << QByteArray(R"({"serverID":"s","remotePath":"/a","size":1})") << true << false;
        // A null counts like a missing key, not like an empty name.
        QTest::newRow("sftp name null")
            << QByteArray(R"({"serverID":"s","remotePath":"/a","name":null,"size":1})") << true
            << false;
        QTest::newRow("smb whole")
            << QByteArray(R"({"shareID":"m","remotePath":"a","name":"a"})") << false << true;
        QTest::newRow("smb id a number")
            << QByteArray(R"({"shareID":7,"remotePath":"a","name":"a"})") << false << false;
        // The outermost value must be an object, even if an array holds one.
        QTest::newRow("smb an array") << QByteArray(R"([{"shareID":"m"}])") << false << false;
        QTest::newRow("not JSON") << QByteArray("{shareID") << false << false;
    }
    void strictCoding() {
        QFETCH(QByteArray, json);
        QFETCH(bool, sftp);
        QFETCH(bool, decodes);
        // The view carries the length, so decoding does not depend on a terminating zero.
        const std::string_view text(json.constData(), json.size());
        QCOMPARE(
            sftp ? sftpDragItemFromJSON(text).has_value() : smbDragItemFromJSON(text).has_value(),
            decodes);
    }

    void codingRoundTrips() {
        // The quote needs escaping in JSON, the ä takes more than one byte in UTF-8, and the size
        // does not fit in 32 bits, so each would show a loss on the way through.
        const SFTPDragItem sftp{"s\"1", "/srv/ä b", "ä b", 1'234'567'890'123};
        QCOMPARE(sftpDragItemFromJSON(toJSON(sftp)), std::optional(sftp));
        const SMBDragItem smb{"m1", "Media/ä", "ä"};
        QCOMPARE(smbDragItemFromJSON(toJSON(smb)), std::optional(smb));
    }

    void transferRows_data() {
        using Tone = TransferRowLook::Tone;
        QTest::addColumn<int>("transferred");
        QTest::addColumn<int>("total");
        QTest::addColumn<bool>("done");
        QTest::addColumn<bool>("cancelled");
        QTest::addColumn<QString>("error");  // "-" for none
        // Tones are stored as int, which a data table can hold without registering the enum.
        QTest::addColumn<int>("symbolTone");
        QTest::addColumn<double>("progress");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("statusTone");
        QTest::addColumn<bool>("cancel");
        // With a total of 0 there is nothing to divide by, so progress stays at 0 until the item
        // is done; in the next row done alone makes it 1.
        QTest::newRow("running, no total yet")
            << 0 << 0 << false << false << "-" << int(Tone::accent) << 0.0 << "0%"
            << int(Tone::secondary) << true;
        QTest::newRow("finished without a total")
            << 0 << 0 << true << false << "-" << int(Tone::accent) << 1.0 << "Done"
            << int(Tone::success) << false;
        // 99.9 percent is cut, not rounded, so 100% never shows while bytes are still to come.
        QTest::newRow("999 of 1000") << 999 << 1000 << false << false << "-" << int(Tone::accent)
                                     << 0.999 << "99%" << int(Tone::secondary) << true;
        // Having every byte is not the end: "Done" waits for the done flag, and cancelling stays
        // possible until then.
        QTest::newRow("1000 of 1000, not done")
            << 1000 << 1000 << false << false << "-" << int(Tone::accent) << 1.0 << "100%"
            << int(Tone::secondary) << true;
        // 1500 / 1000 would be 1.5, so progress is held at 1.0; in the next row -5 is held at 0.
        QTest::newRow("past the total")
            << 1500 << 1000 << false << false << "-" << int(Tone::accent) << 1.0 << "100%"
            << int(Tone::secondary) << true;
        QTest::newRow("below zero") << -5 << 1000 << false << false << "-" << int(Tone::accent)
                                    << 0.0 << "0%" << int(Tone::secondary) << true;
        // An error outranks done: the status is empty instead of "Done".
        QTest::newRow("failed") << 10 << 1000 << true << false << "Disk full" << int(Tone::red)
                                << 0.0 << "" << int(Tone::secondary) << false;
        QTest::newRow("cancelled")
            << 10 << 1000 << true << true << "Cancelled" << int(Tone::secondary) << 0.0 << ""
            << int(Tone::secondary) << false;
        // The cancel button follows the done flag, not the error, so an item that reports an error
        // while running can still be cancelled.
        QTest::newRow("error while running")
            << 10 << 1000 << false << false << "Stalled" << int(Tone::red) << 0.0 << ""
            << int(Tone::secondary) << true;
    }
    void transferRows() {
        QFETCH(int, transferred);
        QFETCH(int, total);
        QFETCH(bool, done);
        QFETCH(bool, cancelled);
        QFETCH(QString, error);
        QFETCH(int, symbolTone);
        QFETCH(double, progress);
        QFETCH(QString, status);
        QFETCH(int, statusTone);
        QFETCH(bool, cancel);
        TransferItem item;
        item.dir = TransferItem::Dir::down;
        item.transferred = transferred;
        item.total = total;
        item.done = done;
        item.cancelled = cancelled;
        // "-" leaves the error unset, which is different from an error with an empty text.
        if (error != "-") {
            item.error = error;
        }
        const TransferRowLook look = transferRowLook(item);
        QCOMPARE(look.symbol, QString("arrow.down.circle"));
        QCOMPARE(int(look.symbolTone), symbolTone);
        QCOMPARE(look.error.has_value(), error != "-");
        if (look.error) {
            QCOMPARE(*look.error, error);
            // Cancelling also sets an error text, but it is the user's own doing, so it is shown
            // in the quiet tone instead of red.
            QCOMPARE(look.errorTone,
                     cancelled ? TransferRowLook::Tone::secondary : TransferRowLook::Tone::red);
        } else {
            // Progress and status tone are compared only without an error, so their values in the
            // error rows of the table have no effect.
            QCOMPARE(look.progress, progress);
            QCOMPARE(int(look.statusTone), statusTone);
        }
        QCOMPARE(look.status, status);
        QCOMPARE(look.showsCancel, cancel);
        QVERIFY(look.speed.isEmpty());  // no speed measured
    }

    void speedShowsWhileRunning() {
        TransferItem item;
        item.total = 100;
        item.bytesPerSec = 2'500'000;
        // 2,500,000 bytes / 1,000,000 = 2.5 MB/s. The measured rate stays in the item after done
        // is set, so it is the flag that empties the text.
        QCOMPARE(transferRowLook(item).speed, QString("2.5 MB/s"));
        item.done = true;
        QVERIFY(transferRowLook(item).speed.isEmpty());
        // An item whose direction is not set counts as an upload.
        TransferItem up;
        QCOMPARE(transferRowLook(up).symbol, QString("arrow.up.circle"));
    }
};

QTEST_GUILESS_MAIN(DropRulesTest)
#include "DropRulesTest.moc"
