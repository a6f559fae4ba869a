// The Recycle Bin sheet: its texts and row rules, its states over a scripted device (loading,
// listing, error, confirmations), the whole round against the drive emulator (restore, delete
// for good, empty, cancelled confirmations, errors) and the main window's button. Each state is
// rendered to a PNG under build/screens/.
#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <filesystem>
#include <fstream>

#include "app/guithread/Tasks.h"
#include "app/transfers/DriveStore.h"
#include "app/window/chrome/Palette.h"
#include "app/window/chrome/PaneChrome.h"
#include "app/window/chrome/Symbols.h"
#include "app/window/main/MainWindow.h"
#include "app/window/main/recyclebin/RecycleBinView.h"
#include "kit/UnifiDriveError.h"
#include "platform/ByteCount.h"
#include "tests/guithread/WorkerSettle.h"
#include "tests/support/DriveEmulator.h"
#include "tests/transfers/FakeDevice.h"
#include "tests/window/Screens.h"
#include "tests/window/ShellRig.h"

using namespace tarnwick;
using namespace tarnwick::app;
using namespace tarnwick::app::window;
namespace fs = std::filesystem;

namespace {

// Sets just the three fields the sheet shows; the rest keep their defaults. Leaving out the size
// gives 0, which a file's row shows as a blank size text.
kit::DriveNode node(const char* name, bool isDir, std::int64_t size = 0) {
    kit::DriveNode n;
    n.name = name;
    n.isDir = isDir;
    n.size = size;
    return n;
}

// Keeps the order of the rows on screen, so comparing with a list checks the sorting as well as
// the contents.
QStringList rowNames(const RecycleBinView& view) {
    QStringList out;
    for (const RecycleBinRow* row : view.rows()) {
        out << row->nameText();
    }
    return out;
}

// Finds the confirming button by its object name, since its text differs between the two dialogs.
// The result is null when the box has no child of that name.
QPushButton* actionButton(QMessageBox* box) {
    return box->findChild<QPushButton*>("action");
}

// Replaces an existing file. The stream is a temporary, so it is flushed and closed before the
// function returns and the emulator can list the full size at once. The folder must exist already:
// ofstream creates none.
void writeFile(const fs::path& path, std::size_t bytes) {
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// The browsing model over a scripted device with one share, "Media".
struct ScriptedRig {
    // The fakes are declared before the store because members are destroyed in reverse order, so
    // the store goes first.
    std::shared_ptr<test::FakeSavedDevices> saved = std::make_shared<test::FakeSavedDevices>();
    std::shared_ptr<test::FakeDevice> device = std::make_shared<test::FakeDevice>();
    std::shared_ptr<test::FakeFinderDomains> domains = std::make_shared<test::FakeFinderDomains>();
    // Ends before the fakes: what the model hands to workers ends while the fakes exist.
    struct Drain {
        // Sits between the fakes and the store on purpose. Destruction runs upwards: the store
        // ends, then this waits for the work it left behind, then the fakes go. Declared above the
        // fakes, it would wait after they were released.
        ~Drain() { test::drainDeferredWork(); }
    } drainFirst;
    DriveStore store{saved, domains};
    // Its id "d1" is also part of the keys that script the device's answers: "list:d1:/" for the
    // share's top folder and "trashList:d1" for its bin.
    kit::Drive media;

    ScriptedRig() {
        media.id = "d1";
        media.name = "Media";
        media.type = "shared";
        // The device must be saved before setServers, which takes its list from the saved devices.
        // The id "S1" is the one connect() selects.
        saved->save(kit::ServerConnection{"S1", "Home NAS", "https://127.0.0.1:1", "ann", false},
                    device);
        store.setServers(saved->servers());
    }
    // A destructor's body runs before its members are destroyed, so calls still held by the device
    // are answered before the drain above starts to wait for the workers.
    ~ScriptedRig() { device->answerAll(); }
    // Waits for both the callback and the end of loading, because the tests go on to open a share
    // right away. Gives false after five seconds.
    bool connect() {
        device->setShares({media});
        bool done = false;
        store.selectServer("S1", [&] { done = true; });
        return QTest::qWaitFor([&] { return done && !store.isLoading(); }, 5000);
    }
    bool openMedia() {
        // Only the folder listing is scripted here. The bin's listing is left open, so a test can
        // either script it too or catch the call with waitCall and choose the moment of the
        // answer.
        device->setListing("list:d1:/", {});
        store.openDrive(media);
        return QTest::qWaitFor([&] { return !store.isLoading(); }, 5000);
    }
};

// The browsing model over the drive emulator, its share "Media" open.
struct EmulatorRig {
    // The order of these members matters: the device record needs the emulator's address and
    // password and the shell's connections, and the store needs the shell's services.
    test::DriveEmulator emulator;
    test::ShellRig shell;
    kit::ServerConnection device = shell.connections.upsertServer(
        std::nullopt, "Emulated", emulator.baseURL(), "alice", emulator.password(), false);
    DriveStore store{shell.services.devices->savedDevices(), shell.domains};

    // This and share() are folders on the local disk behind the emulator, so a test can check what
    // really happened to a file without asking the store.
    fs::path bin() const { return emulator.recycleBinPath("Media"); }
    fs::path share() const { return emulator.drivePath("Media"); }
    // Waits in two steps, up to ten seconds each: for the server with its shares, then for the
    // listing of the first share. The early return also keeps front() from being called on an
    // empty list.
    bool open() {
        store.setServers(shell.connections.servers());
        bool selected = false;
        store.selectServer(QString::fromStdString(device.id), [&] { selected = true; });
        if (!QTest::qWaitFor([&] { return selected && !store.drives().empty(); }, 10000)) {
            return false;
        }
        store.openDrive(store.drives().front());
        return QTest::qWaitFor([&] { return !store.isLoading(); }, 10000);
    }
};

}  // namespace

// Tests that need a store build their own rig on the stack, so no device state passes from one to
// the next. What they do share is the application, the worker pool and the record of missing
// symbols, which is why the pool is emptied after each test and the symbols are checked once at
// the very end.
class RecycleBinTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { applyDarkLook(*qApp); }
    void cleanup() {
        // Objects given to deleteLater are destroyed by an event that an ordinary pass of the
        // event loop may leave waiting. Asking for that event type with no receiver destroys them
        // now, before the next test starts.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        workerPool().waitForDone();
    }
    void cleanupTestCase() {
        // Every symbol the sheet drew has an image.
        QCOMPARE(symbols::missing(), QStringList());
    }

    // The texts come from static functions, so no store or sheet is needed. A missing share still
    // leaves the dash and the space after it, and an empty name still leaves the quotes.
    void titles() {
        kit::Drive media;
        media.name = "Media";
        QCOMPARE(RecycleBinView::titleFor(media), QString::fromUtf8("Recycle Bin — Media"));
        QCOMPARE(RecycleBinView::titleFor(std::nullopt), QString::fromUtf8("Recycle Bin — "));
        QCOMPARE(RecycleBinView::deleteForeverTitle("old notes.txt"),
                 QString::fromUtf8("Permanently delete “old notes.txt”?"));
        QCOMPARE(RecycleBinView::deleteForeverTitle(""),
                 QString::fromUtf8("Permanently delete “”?"));
        QCOMPARE(RecycleBinView::emptyTitle(),
                 QString("Permanently delete everything in the Recycle Bin?"));
    }

    // Two separate rules are covered: a folder has no size field at all, even with 4096 given,
    // while a file has the field but leaves it blank for zero or less. The last row takes its
    // expected text from formatByteCount, so it checks that the row uses that function and not how
    // the function writes 2048.
    void rows_data() {
        QTest::addColumn<bool>("isDir");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<bool>("showsSize");
        QTest::addColumn<QString>("sizeText");
        QTest::newRow("folder") << true << qint64(4096) << "folder.fill" << false << "";
        QTest::newRow("empty file") << false << qint64(0) << "doc" << true << "";
        QTest::newRow("negative size") << false << qint64(-5) << "doc" << true << "";
        QTest::newRow("2048 bytes") << false << qint64(2048) << "doc" << true
                                    << QString::fromStdString(platform::formatByteCount(2048));
    }
    void rows() {
        QFETCH(bool, isDir);
        QFETCH(qint64, size);
        QFETCH(QString, symbol);
        QFETCH(bool, showsSize);
        QFETCH(QString, sizeText);
        // A row works without a sheet or a store around it; it needs nothing but the node.
        RecycleBinRow row(node("item", isDir, size));
        QCOMPARE(row.symbol(), symbol);
        QCOMPARE(row.showsSize(), showsSize);
        QCOMPARE(row.sizeText(), sizeText);
        QCOMPARE(row.nameText(), QString("item"));
        QCOMPARE(row.restoreButton()->text(), QString("Restore"));
        QCOMPARE(row.deleteButton()->text(), QString("Delete Forever"));
        QVERIFY(row.restoreButton()->autoRaise() && row.deleteButton()->autoRaise());
    }

    // The sheet follows the store: the placeholder while a load is out, the rows when it comes,
    // the earlier rows while the next load is out, the error with the placeholder after a failed
    // one; the title names the share, and without one nothing follows the dash.
    void followsTheStore() {
        ScriptedRig rig;
        QVERIFY(rig.connect());
        {
            // The server is selected but no share is open yet, which is the state this first sheet
            // has to cope with. The block ends it before the share is opened.
            RecycleBinView noShare(rig.store);
            noShare.show();
            QCOMPARE(noShare.title(), QString::fromUtf8("Recycle Bin — "));
            QVERIFY(noShare.showsPlaceholder());
            QVERIFY(!noShare.emptyButton()->isEnabled());
        }
        QVERIFY(rig.openMedia());

        auto view = std::make_unique<RecycleBinView>(rig.store);
        view->resize(RecycleBinView::minimumWidth, RecycleBinView::minimumHeight);
        // Written as plain numbers because the resize above uses the constants themselves and
        // would accept whatever they hold.
        QCOMPARE(view->minimumSize(), QSize(540, 380));
        QVERIFY(view->windowModality() == Qt::WindowModal);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        // Showing the sheet starts the load, and the device holds the call until it is answered.
        // The checks up to answer() therefore see the loading state for certain, however slow the
        // machine is.
        auto load = rig.device->waitCall("trashList");
        QVERIFY(load);
        QCOMPARE(view->title(), QString::fromUtf8("Recycle Bin — Media"));
        QVERIFY(view->showsPlaceholder());
        QCOMPARE(view->emptyHint()->title(), QString("Recycle Bin is empty"));
        QCOMPARE(view->emptyHint()->symbol(), QString("trash"));
        QVERIFY(!view->emptyButton()->isEnabled());
        // As the default button it is also what Return presses.
        QVERIFY(view->doneButton()->isDefault());
        QVERIFY(!view->showsError());
        test::saveScreen(*view, "recycle-loading");

        // Set up before the answer is given, so that the one change the answer causes is counted.
        QSignalSpy rows(&rig.store, &DriveStore::trashNodesChanged);
        // The store sorts: folders first, then by lower-cased name.
        load->nodes = {node("zeta.txt", false, 2048), node("Albums", true),
                       node(std::string(120, 'l').c_str(), false, 1), node("alpha", false, 0)};
        rig.device->answer(load);
        QTRY_COMPARE(rows.count(), 1);
        QCOMPARE(rowNames(*view), (QStringList{"Albums", "alpha", QString(120, 'l'), "zeta.txt"}));
        QVERIFY(!view->showsPlaceholder());
        QVERIFY(view->emptyButton()->isEnabled());
        // A long name stays on one line.
        const RecycleBinRow* longRow = view->rows()[2];
        QCOMPARE(longRow->height(), view->rows()[1]->height());
        test::saveScreen(*view, "recycle-scripted-listing");

        // Shown again: the earlier rows stay until the new load ends, which here fails.
        view = std::make_unique<RecycleBinView>(rig.store);
        view->resize(RecycleBinView::minimumWidth, RecycleBinView::minimumHeight);
        view->show();
        load = rig.device->waitCall("trashList");
        QVERIFY(load);
        QCOMPARE(rowNames(*view).size(), 4);
        test::saveScreen(*view, "recycle-loading-earlier-list");
        // With an error set, the answer makes the load fail. The four earlier rows then give way
        // to the placeholder, and the button for emptying is disabled along with them.
        load->error = std::make_exception_ptr(
            kit::UnifiDriveError::http(503, "/proxy/drive/api/v2/trash", "busy"));
        rig.device->answer(load);
        QTRY_VERIFY(view->showsError());
        QCOMPARE(view->errorText(), *rig.store.errorMessage());
        QVERIFY(!view->errorText().isEmpty());
        QVERIFY(view->showsPlaceholder());
        QVERIFY(!view->emptyButton()->isEnabled());
        test::saveScreen(*view, "recycle-load-failed");

        // The next successful load removes the line.
        rig.device->setListing("trashList:d1", {node("a", false, 3)});
        bool loaded = false;
        rig.store.loadTrash([&] { loaded = true; });
        QTRY_VERIFY(loaded);
        QVERIFY(!view->showsError());
        QCOMPARE(rowNames(*view), QStringList{"a"});
    }

    // An error the store holds from another operation shows when the sheet opens, until the
    // load succeeds; Escape closes the sheet.
    void showsAnEarlierError() {
        ScriptedRig rig;
        QVERIFY(rig.connect());
        // Makes the listing of the share's folder fail, which leaves an error in the store before
        // any sheet exists. The share counts as open all the same, since the sheet below goes on
        // to load its bin.
        rig.device->setFailing("list", std::make_exception_ptr(kit::UnifiDriveError::http(
                                           404, "/proxy/drive/api/v2/files", "gone")));
        rig.store.openDrive(rig.media);
        QTRY_VERIFY(!rig.store.isLoading() && rig.store.errorMessage());
        RecycleBinView view(rig.store);
        view.show();
        auto load = rig.device->waitCall("trashList");
        QVERIFY(load);
        // The bin's load is still held here, so this shows that starting a load leaves the earlier
        // error in place.
        QVERIFY(view.showsError());
        QCOMPARE(view.errorText(), *rig.store.errorMessage());
        load->nodes = {node("kept.txt", false, 12)};
        rig.device->answer(load);
        QTRY_VERIFY(!view.showsError());
        QCOMPARE(rowNames(view), QStringList{"kept.txt"});
        // The key event is handled inside this call, so the next line needs no waiting.
        QTest::keyClick(&view, Qt::Key_Escape);
        QVERIFY(!view.isVisible());
    }

    // Confirming "Delete Forever" deletes the item that was pending when the dialog opened, also
    // when the list was loaded again meanwhile; a second press while one is pending opens nothing.
    void deletesThePendingItem() {
        ScriptedRig rig;
        QVERIFY(rig.connect());
        QVERIFY(rig.openMedia());
        // Scripted before the sheet is shown, so the load it starts is answered without further
        // steps.
        rig.device->setListing("trashList:d1", {node("a.txt", false, 1), node("b.txt", false, 2)});
        RecycleBinView view(rig.store);
        view.show();
        QTRY_COMPARE(rowNames(view), (QStringList{"a.txt", "b.txt"}));

        // The click returns with the dialog already up: it is opened without an event loop of its
        // own, which would have blocked this line until the dialog was closed.
        QTest::mouseClick(view.row("b.txt")->deleteButton(), Qt::LeftButton);
        QVERIFY(view.pendingForever());
        QCOMPARE(view.pendingForever()->name, std::string("b.txt"));
        QMessageBox* box = view.deleteForeverConfirmation();
        QVERIFY(box && box->isVisible());
        QCOMPARE(box->text(), QString::fromUtf8("Permanently delete “b.txt”?"));
        QCOMPARE(box->informativeText(), QString("This cannot be undone."));
        QCOMPARE(actionButton(box)->text(), QString("Delete Forever"));
        // With Cancel as the default, a stray Return deletes nothing.
        QCOMPARE(box->defaultButton(), box->button(QMessageBox::Cancel));
        // Asks for "a.txt" while "b.txt" is pending. The same box must stay, and the device's log
        // at the end shows that the pending item was not swapped behind it either.
        view.askDeleteForever(rig.store.trashNodes().front());
        QCOMPARE(view.deleteForeverConfirmation(), box);

        // Moves "b.txt" from index 1 to index 0 and puts "c.txt" in its old place. A sheet that
        // remembered the position would now delete "c.txt"; remembering the item itself deletes
        // the right one.
        rig.device->setListing("trashList:d1", {node("b.txt", false, 2), node("c.txt", false, 5)});
        bool loaded = false;
        rig.store.loadTrash([&] { loaded = true; });
        QTRY_VERIFY(loaded);
        QCOMPARE(rowNames(view), (QStringList{"b.txt", "c.txt"}));
        QTest::mouseClick(actionButton(box), Qt::LeftButton);
        // The pending item is given up as soon as the button is pressed, before the deletion has
        // been waited for.
        QVERIFY(!view.pendingForever());
        // The deletion runs on a worker, so the calls can be counted only when the workers have
        // finished.
        QVERIFY(test::workersSettled());
        QCOMPARE(rig.device->count("deletePermanent"), 1);
        const auto log = rig.device->log();
        // A log entry holds the operation, the share's name and the path from the top of the bin.
        QVERIFY(std::find(log.begin(), log.end(), "deletePermanent Media /b.txt") != log.end());
    }

    // The whole round against the emulator: list, restore, delete for good and empty, each
    // cancelled confirmation changing nothing, and the store's errors in the red line.
    void againstTheEmulator() {
        EmulatorRig rig;
        // Needed before the first file is written into "Albums". The contents are there to show
        // later that emptying also removes a folder that is not empty.
        fs::create_directories(rig.bin() / "Albums");
        writeFile(rig.bin() / "Albums" / "cover.jpg", 10);
        writeFile(rig.bin() / "notes.txt", 2048);
        // Zero bytes, for a row whose size text stays blank. It is also the item that survives
        // until the bin is emptied.
        writeFile(rig.bin() / "zero.bin", 0);
        writeFile(rig.bin() / "report.pdf", 1500);
        QVERIFY(rig.open());

        // Declared after the rig, so it is destroyed first, and a sheet it still owns never
        // outlives the store it follows.
        QWidget host;
        host.resize(700, 500);
        host.show();
        auto* view = new RecycleBinView(rig.store, &host);
        view->resize(RecycleBinView::minimumWidth, RecycleBinView::minimumHeight);
        // Shows the sheet modally over its host and returns at once, so the test can go on working
        // with it.
        view->open();
        QTRY_COMPARE(rowNames(*view),
                     (QStringList{"Albums", "notes.txt", "report.pdf", "zero.bin"}));
        QCOMPARE(view->title(), QString::fromUtf8("Recycle Bin — Media"));
        QCOMPARE(view->row("Albums")->symbol(), QString("folder.fill"));
        QVERIFY(!view->row("Albums")->showsSize());
        QCOMPARE(view->row("notes.txt")->sizeText(),
                 QString::fromStdString(platform::formatByteCount(2048)));
        QCOMPARE(view->row("zero.bin")->sizeText(), QString());
        QVERIFY(view->emptyButton()->isEnabled());
        QVERIFY(!view->showsError());
        test::saveScreen(*view, "recycle-listing");

        // Restore: no confirmation; the item goes back to the share.
        QSignalSpy rows(&rig.store, &DriveStore::trashNodesChanged);
        QTest::mouseClick(view->row("notes.txt")->restoreButton(), Qt::LeftButton);
        // Checked straight after the click, because a confirmation would already be open by then.
        QVERIFY(!view->deleteForeverConfirmation() && !view->emptyConfirmation());
        // The row's disappearance is the sign that the restore is done; the two checks on the disk
        // rely on it and do not wait again.
        QTRY_VERIFY(!view->row("notes.txt"));
        QVERIFY(fs::exists(rig.share() / "notes.txt"));
        QVERIFY(!fs::exists(rig.bin() / "notes.txt"));

        // Delete Forever, cancelled: nothing is deleted and nothing stays pending. Then confirmed
        // for another item: exactly that one goes, by exactly one call.
        rig.emulator.clearRequests();
        QTest::mouseClick(view->row("zero.bin")->deleteButton(), Qt::LeftButton);
        // Becomes null when the box is destroyed, so the test can wait for a closed confirmation
        // to be really gone. A plain pointer would be left dangling.
        QPointer<QMessageBox> box = view->deleteForeverConfirmation();
        QVERIFY(box && box->isVisible());
        QVERIFY(box->windowModality() == Qt::WindowModal);
        test::saveScreen(*box, "recycle-confirm-delete");
        QTest::mouseClick(box->button(QMessageBox::Cancel), Qt::LeftButton);
        // Cancelling clears the pending item at once, while the box itself may take a little
        // longer to go.
        QVERIFY(!view->pendingForever());
        QTRY_VERIFY(!box);
        QTest::mouseClick(view->row("report.pdf")->deleteButton(), Qt::LeftButton);
        QCOMPARE(view->deleteForeverConfirmation()->text(),
                 QString::fromUtf8("Permanently delete “report.pdf”?"));
        QTest::mouseClick(actionButton(view->deleteForeverConfirmation()), Qt::LeftButton);
        QTRY_VERIFY(!view->row("report.pdf"));
        QCOMPARE(rig.emulator.requests(test::RequestKind::trashDelete).size(), std::size_t(1));
        QVERIFY(!fs::exists(rig.bin() / "report.pdf"));
        QVERIFY(fs::exists(rig.bin() / "zero.bin"));

        // A failed deletion: the error line under the header, the list as it was.
        rig.emulator.failNext(test::RequestKind::trashDelete, 500);
        QTest::mouseClick(view->row("zero.bin")->deleteButton(), Qt::LeftButton);
        QTest::mouseClick(actionButton(view->deleteForeverConfirmation()), Qt::LeftButton);
        QTRY_VERIFY(view->showsError());
        QCOMPARE(view->errorText(), *rig.store.errorMessage());
        // The failed item keeps its row, so the user can try again.
        QCOMPARE(rowNames(*view), (QStringList{"Albums", "zero.bin"}));
        test::saveScreen(*view, "recycle-error");

        // Empty, cancelled, then confirmed: one call, and the bin is empty; the successful load
        // after it removes the error line.
        rig.emulator.clearRequests();
        QTest::mouseClick(view->emptyButton(), Qt::LeftButton);
        QVERIFY(view->confirmingEmpty());
        box = view->emptyConfirmation();
        QVERIFY(box && box->isVisible());
        QCOMPARE(box->text(), RecycleBinView::emptyTitle());
        QCOMPARE(box->informativeText(), QString("This cannot be undone."));
        QCOMPARE(actionButton(box)->text(), QString("Empty Recycle Bin"));
        test::saveScreen(*box, "recycle-confirm-empty");
        // Escape takes the message box's Cancel route, so this covers the keyboard where the
        // earlier cancel used the mouse.
        QTest::keyClick(box, Qt::Key_Escape);
        QVERIFY(!view->confirmingEmpty());
        QTRY_VERIFY(!box);
        QTest::mouseClick(view->emptyButton(), Qt::LeftButton);
        QTest::mouseClick(actionButton(view->emptyConfirmation()), Qt::LeftButton);
        QVERIFY(!view->confirmingEmpty());
        // The placeholder and the error line are waited for one after the other, so the test does
        // not depend on both changing in the same step.
        QTRY_VERIFY(view->showsPlaceholder());
        QTRY_VERIFY(!view->showsError());
        QCOMPARE(rig.emulator.requests(test::RequestKind::trashEmpty).size(), std::size_t(1));
        // is_empty throws for a path that does not exist, so this also shows that the bin's own
        // folder is still there.
        QVERIFY(fs::is_empty(rig.bin()));
        QVERIFY(!view->emptyButton()->isEnabled());
        test::saveScreen(*view, "recycle-empty");

        // "Done" closes the sheet.
        QPointer<RecycleBinView> sheet = view;
        view->setAttribute(Qt::WA_DeleteOnClose);
        QTest::mouseClick(view->doneButton(), Qt::LeftButton);
        QTRY_VERIFY(!sheet);
    }

    // The toolbar's "Recycle Bin": shown, enabled only while a share is open, and opening one
    // sheet over the window that the store's share names.
    void toolbarButton() {
        // Built by hand instead of with EmulatorRig, because here the main window needs the store
        // and the services, and nothing is open yet at the start.
        test::DriveEmulator emulator;
        test::ShellRig rig;
        const auto device = rig.connections.upsertServer(
            std::nullopt, "Emulated", emulator.baseURL(), "alice", emulator.password(), false);
        writeFile(emulator.recycleBinPath("Media") / "old.txt", 4);
        auto* store = new DriveStore(rig.services.devices->savedDevices(), rig.domains);
        MainWindow window(store, rig.services);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(window.toolbar()->isVisible());
        QVERIFY(window.recycleBinAction()->isVisible());
        QVERIFY(!window.recycleBinAction()->isEnabled());
        QVERIFY(!window.canOpenRecycleBin());
        // Triggering a disabled action does nothing in Qt, so no sheet may appear.
        window.recycleBinAction()->trigger();
        QVERIFY(!window.recycleBinView());

        // The test itself never calls setServers here: the one saved device reaches the store
        // without its help, so it has to be waited for.
        QTRY_COMPARE(store->servers().size(), std::size_t(1));
        bool selected = false;
        store->selectServer(QString::fromStdString(device.id), [&] { selected = true; });
        QTRY_VERIFY(selected && !store->drives().empty());
        // Knowing the shares is not enough; one of them must be open.
        QVERIFY(!window.recycleBinAction()->isEnabled());
        store->openDrive(store->drives().front());
        // Checked without waiting for the listing, so the action depends on a share being open and
        // not on its files having arrived.
        QVERIFY(window.recycleBinAction()->isEnabled());
        QVERIFY(window.canOpenRecycleBin());

        window.recycleBinAction()->trigger();
        QPointer<RecycleBinView> view = window.recycleBinView();
        QVERIFY(view && view->isVisible());
        QCOMPARE(view->parentWidget(), &window);
        QVERIFY(view->windowModality() == Qt::WindowModal);
        QCOMPARE(view->title(), QString::fromUtf8("Recycle Bin — Media"));
        QTRY_COMPARE(rowNames(*view), QStringList{"old.txt"});
        // Asking again while a sheet is up must give the same one and not stack a second on top.
        window.openRecycleBin();
        QCOMPARE(window.recycleBinView(), view.data());
        test::saveScreen(window, "main-recycle-bin");
        test::saveScreen(*view, "recycle-from-window");
        // Return presses "Done".
        QTest::keyClick(view, Qt::Key_Return);
        // Here the test sets no delete-on-close: the window's own sheet goes away by itself, and
        // the window then reports none, so a later press starts with a new one.
        QTRY_VERIFY(!view);
        QVERIFY(!window.recycleBinView());

        // Going back to the list of shares closes the open one, which disables the action again
        // within the same call.
        store->showShares();
        QVERIFY(!window.recycleBinAction()->isEnabled());
    }
};

QTEST_MAIN(RecycleBinTest)
#include "RecycleBinTest.moc"
