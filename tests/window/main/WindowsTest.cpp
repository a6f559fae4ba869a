// The saved device list and the main window in their main states, and the single-instance
// hand-over: texts, enabled states and sizes, each state rendered to a PNG.
#include <sys/socket.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QStackedWidget>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <fstream>

#include "app/guithread/Tasks.h"
#include "app/transfers/DriveStore.h"
#include "app/window/chrome/AutoSelectTextField.h"
#include "app/window/chrome/Palette.h"
#include "app/window/main/MainWindow.h"
#include "app/window/main/ServersPane.h"
#include "app/window/main/editors/ConnectionEditor.h"
#include "app/window/preferences/AboutDialog.h"
#include "app/window/shell/SingleInstance.h"
#include "app/window/shell/TarnwickApp.h"
#include "platform/LocalSocket.h"
#include "tests/guithread/WorkerSettle.h"
#include "tests/support/DriveEmulator.h"
#include "tests/support/TestEnv.h"
#include "tests/transfers/FakeDevice.h"
#include "tests/window/Screens.h"
#include "tests/window/ShellRig.h"

using namespace tarnwick;
using app::DriveStore;
using app::window::MainWindow;
using app::window::ServersPane;

namespace {

// The role of a later launch in `folder`. It blocks while it waits for the answer, so it runs on
// a thread of its own while this one turns the event loop.
app::window::SingleInstance::Role laterLaunch(const std::filesystem::path& folder) {
    // -1 marks "no answer yet". The value is atomic because the later launch writes it on its own
    // thread while this thread polls it, and the scheme relies on no Role having the value -1.
    std::atomic<int> role{-1};
    // The thread captures `role` and `folder` by reference, so both must stay alive until it has
    // been joined.
    std::thread later([&] {
        app::window::SingleInstance second(folder);
        role = int(second.role());
    });
    // The launch gives up after a few seconds, so the wait always ends.
    (void)QTest::qWaitFor([&] { return role.load() != -1; }, 10000);
    // The join has to come before the return: it ends the use of the captured locals, and
    // destroying a std::thread that is still joinable would terminate the process.
    later.join();
    return app::window::SingleInstance::Role(role.load());
}

// Test data cells must have exactly the type of their column. This helper therefore returns the
// optional itself, where a bare literal would be stored as a QString and not match a column of
// std::optional<QString>.
std::optional<QString> qs(const char* text) {
    return QString::fromUtf8(text);
}

// Collects the texts a user could read inside `widget`, at whatever depth the labels sit.
// Visibility is asked relative to `widget`, so a label hidden within it is left out even though
// the label object exists, and the result does not depend on the widget being on screen. Labels
// with an empty text are skipped.
QStringList labelTexts(QWidget* widget) {
    QStringList out;
    for (auto* label : widget->findChildren<QLabel*>()) {
        if (label->isVisibleTo(widget) && !label->text().isEmpty()) {
            out << label->text();
        }
    }
    return out;
}

}  // namespace

// Qt Test runs the slots in the order they are declared, with cleanup() after each test and a
// `_data` slot feeding the test of the same name. Every test that needs services builds its own
// ShellRig, so saved devices and settings do not carry over from one test to the next.
class WindowsTest : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the first test, so that sizes, label heights and rendered PNGs all come
    // from the same look.
    void initTestCase() { app::window::applyDarkLook(*qApp); }
    // A worker still running a view's call must not outlive the rig the call reaches.
    void cleanup() { app::workerPool().waitForDone(); }

    // The rows separate two kinds of "nothing to show". Without a current device the title is the
    // application's name, even though a record is supplied; with a current device whose record is
    // absent it is empty, not the application's name.
    void title_data() {
        QTest::addColumn<std::optional<QString>>("currentID");
        QTest::addColumn<bool>("hasRecord");
        QTest::addColumn<QString>("title");
        QTest::newRow("no current device") << std::optional<QString>() << true << "Tarnwick";
        QTest::newRow("current device without a record") << qs("S1") << false << "";
        QTest::newRow("current device") << qs("S1") << true << "Colo NAS";
    }
    void title() {
        QFETCH(std::optional<QString>, currentID);
        QFETCH(bool, hasRecord);
        QFETCH(QString, title);
        std::optional<kit::ServerConnection> server;
        // Left as nullopt for the row without a record, which is how titleFor is told that the
        // current ID has no saved device behind it.
        if (hasRecord) {
            server = kit::ServerConnection{"S1", "Colo NAS", "https://h", "u", false};
        }
        QCOMPARE(MainWindow::titleFor(currentID, server), title);
    }

    void displayHost_data() {
        QTest::addColumn<QString>("saved");
        QTest::addColumn<QString>("shown");
        QTest::newRow("port and path") << "https://nas.local:8443/x"
                                       << "nas.local";
        QTest::newRow("address") << "http://10.0.0.2"
                                 << "10.0.0.2";
        QTest::newRow("not a URL") << "nas box"
                                   << "nas box";
        QTest::newRow("no host part") << "https://"
                                      << "https://";
    }
    void displayHost() {
        QFETCH(QString, saved);
        QFETCH(QString, shown);
        QCOMPARE(ServersPane::displayHost(saved.toStdString()), shown);
    }

    void serversPanePlacardAndEditor() {
        test::ShellRig rig;
        // Locals are destroyed in reverse order, so the pane goes first, then the store it shows,
        // then the rig whose services both were given. Keep the declarations in this order.
        DriveStore store(rig.services.devices->savedDevices(), rig.domains);
        ServersPane pane(store, rig.services);
        pane.resize(560, 520);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        // One snapshot serves the text checks below. Joining it into the failure message shows
        // what the pane displayed instead.
        const QStringList texts = labelTexts(&pane);
        QVERIFY2(texts.contains("No Connections"), qPrintable(texts.join("|")));
        QVERIFY(texts.contains("Choose a NAS to connect"));
        QVERIFY(texts.contains("Servers"));
        QVERIFY(
            texts.contains("Add a UNAS endpoint to browse its shares, transfer files, and "
                           "mount it in Files."));
        QCOMPARE(pane.headerAddButton()->text(), QStringLiteral("Add NAS"));
        QCOMPARE(pane.placardAddButton()->text(), QStringLiteral("Add NAS"));
        test::saveScreen(pane, "servers-empty");

        // Both "Add NAS" buttons open the editor for a new device; cancel returns unchanged.
        for (auto* button : {pane.placardAddButton(), pane.headerAddButton()}) {
            // Both button pointers are taken once, before the first round. The second click
            // therefore also relies on the header button surviving the first round of opening and
            // cancelling the editor.
            QTest::mouseClick(button, Qt::LeftButton);
            QVERIFY(pane.editing() == app::window::NASEditTarget::add());
            QVERIFY(pane.editor());
            QCOMPARE(pane.editor()->titleLabel()->text(), QStringLiteral("Add NAS"));
            test::saveScreen(pane, "servers-editor");
            QTest::mouseClick(pane.editor()->cancelButton(), Qt::LeftButton);
            // An empty editing() means the list is showing again. The store is checked as well,
            // because cancelling must not leave a half-entered device behind.
            QVERIFY(!pane.editing());
            QVERIFY(store.servers().empty());
        }
    }

    void serversPaneRows() {
        test::ShellRig rig;
        // Passing nullopt as the ID creates a new record, and the returned value carries the ID it
        // was given. The two devices differ on purpose: this one has a full URL as host and gets
        // mounted, the other has a host that is not a URL and stays unmounted.
        const auto a = rig.connections.upsertServer(
            std::nullopt, "Colo NAS", "https://nas.local:8443/x", "alice", "pw", false);
        const auto b =
            rig.connections.upsertServer(std::nullopt, "Office", "office box", "bob", "pw", false);
        rig.domains->mount(a);
        DriveStore store(rig.services.devices->savedDevices(), rig.domains);
        store.setServers(rig.connections.servers());
        ServersPane pane(store, rig.services);
        QSignalSpy mounts(&pane, &ServersPane::mountsChanged);
        pane.resize(620, 360);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        // The pane learns what is mounted after it has been built, so the set is polled. The row
        // checks below depend on it, since the capsule and the eject button appear for mounted
        // devices.
        QTRY_COMPARE(pane.mountedIDs(), std::set<std::string>{a.id});
        auto* rowA = pane.row(a.id);
        auto* rowB = pane.row(b.id);
        QVERIFY(rowA && rowB);
        QCOMPARE(rowA->findChild<QLabel*>("capsule")->text(), QStringLiteral("In Files"));
        QVERIFY(!rowB->findChild<QLabel*>("capsule"));
        QCOMPARE(rowA->findChild<QLabel*>("detail")->toolTip(), QString());
        QVERIFY(labelTexts(rowA).contains("alice @ nas.local"));
        QVERIFY(labelTexts(rowB).contains("bob @ office box"));
        auto* eject = rowA->findChild<QToolButton*>("eject");
        QVERIFY(eject && eject->isEnabled());
        QCOMPARE(eject->toolTip(), QStringLiteral("Mounted in Files \u00B7 click to remove (does "
                                                  "not delete the saved connection)"));
        QVERIFY(!rowB->findChild<QToolButton*>("eject"));
        QCOMPARE(rowA->findChild<QPushButton*>("connect")->text(), QStringLiteral("Connect"));
        test::saveScreen(pane, "servers-list");

        // Two quick ejects start one removal; the flag goes off whatever the removal did.
        rig.domains->failRemove = {a.id};
        // Setting the flag to true first makes the later check meaningful: the false read back
        // must then have been written by the unmount.
        rig.defaults.setBool("mount." + a.id, true);
        pane.unmount(a.id);
        pane.unmount(a.id);
        // Compared without waiting: the device is marked busy before unmount() returns, and that
        // mark is what lets the second call be dropped.
        QCOMPARE(pane.unmountBusy(), std::set<std::string>{a.id});
        // The row is looked up afresh instead of through `rowA`, so the check holds even if the
        // pane has rebuilt its rows in the meantime.
        QVERIFY(!pane.row(a.id)->findChild<QToolButton*>("eject")->isEnabled());
        QTRY_VERIFY(pane.unmountBusy().empty());
        const auto calls = rig.domains->calls();
        // Counting the exact call text shows that the second eject never reached the domains,
        // rather than merely having no visible effect.
        QCOMPARE(std::count(calls.begin(), calls.end(), "remove " + a.id), 1);
        QCOMPARE(rig.defaults.getBool("mount." + a.id), std::optional(false));
        // The domain is still registered, so the eject button stays.
        QCOMPARE(pane.mountedIDs(), std::set<std::string>{a.id});
        QVERIFY(pane.row(a.id)->findChild<QToolButton*>("eject")->isEnabled());

        // Deleting a mounted device: the row goes at once, the domain afterwards.
        rig.domains->failRemove.clear();
        pane.remove(a);
        // The store's list is compared directly, since the row must vanish before the event loop
        // turns again. The mount and the saved record are polled below because they are removed in
        // the background.
        QCOMPARE(store.servers().size(), std::size_t(1));
        QTRY_VERIFY(pane.mountedIDs().empty());
        QTRY_COMPARE(rig.connections.servers().size(), std::size_t(1));
        QCOMPARE(rig.connections.servers()[0].id, b.id);

        // Editing opens the editor with the device; a double click anywhere on the row connects.
        pane.edit(b);
        QVERIFY(pane.editing() == app::window::NASEditTarget::edit(b));
        QCOMPARE(pane.editor()->titleLabel()->text(), QStringLiteral("Edit NAS"));
        QTest::mouseClick(pane.editor()->cancelButton(), Qt::LeftButton);
        QSignalSpy current(&store, &DriveStore::currentServerIDChanged);
        QTRY_VERIFY(pane.row(b.id));
        // The point is in the row's own coordinates, 4 pixels below its top edge, so the click
        // tests the row's surface and not its Connect button.
        QTest::mouseDClick(pane.row(b.id), Qt::LeftButton, {}, QPoint(300, 4));
        QTRY_COMPARE(store.currentServerID(), std::optional(QString::fromStdString(b.id)));
    }

    // Saving in the editor returns to the list, which shows the saved device.
    void serversPaneSave() {
        // Declared before the rig, so the emulator outlives the views and services that talk to
        // it.
        test::DriveEmulator emulator;
        test::ShellRig rig;
        DriveStore store(rig.services.devices->savedDevices(), rig.domains);
        ServersPane pane(store, rig.services);
        // The pane is not shown in this test: adding, saving and returning to the list must work
        // without a visible window.
        pane.add();
        auto* editor = pane.editor();
        editor->nameField()->setText("Emu");
        editor->hostField()->setText(QString::fromStdString(emulator.baseURL()));
        editor->usernameField()->setText("alice");
        editor->passwordField()->setText(QString::fromStdString(emulator.password()));
        editor->save();
        // The login test runs in the background, so the return to the list is polled. From here on
        // `editor` is not used any more, because the pane may drop it once editing ends.
        QTRY_VERIFY(!pane.editing());
        QTRY_COMPARE(store.servers().size(), std::size_t(1));
        QCOMPARE(store.servers()[0].name, std::string("Emu"));
        QVERIFY(pane.row(store.servers()[0].id));
    }

    // A window that closes, by itself or with the application's Quit, while its drop uploads:
    // the upload under way is stopped, the files the drop has not reached yet never start, and
    // every row of the drop says "Cancelled" as the window goes; nothing goes on unseen.
    void endingAWindowCancelsItsTransfers_data() {
        QTest::addColumn<bool>("quit");
        QTest::newRow("Close Window") << false;
        QTest::newRow("Quit") << true;
    }
    void endingAWindowCancelsItsTransfers() {
        QFETCH(bool, quit);
        test::ShellRig rig;
        auto saved = std::make_shared<test::FakeSavedDevices>();
        auto device = std::make_shared<test::FakeDevice>();
        saved->save(kit::ServerConnection{"S1", "Home NAS", "https://127.0.0.1:1", "ann", false},
                    device);
        // The store and the window are created with new and not deleted here: the test hands the
        // store to the window and later waits for the window to delete itself after closing.
        auto* store = new DriveStore(saved, rig.domains);
        store->setServers(saved->servers());
        kit::Drive media;
        media.id = "d1";
        media.name = "Media";
        media.type = "shared";
        // These canned answers let the share open against the fake device. The listing key is
        // built from the share's ID and the path, "list:d1:/", and the empty listing stands for a
        // share without files.
        device->setShares({media});
        device->setListing("list:d1:/", {});
        auto* window = new MainWindow(store, rig.services);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        bool selected = false;
        store->selectServer("S1", [&] { selected = true; });
        // Both conditions are needed: the callback reports that the device was selected, while
        // isLoading() turning false reports that the follow-up load is over. Opening the share
        // earlier would overlap with that load.
        QTRY_VERIFY(selected && !store->isLoading());
        store->openDrive(media);
        QTRY_VERIFY(!store->isLoading() && store->selectedDrive());

        // Holds back the answer to uploads, so the first file stays in flight for as long as the
        // test needs. This has to be set before upload() is called, or the first file could finish
        // before the window closes.
        device->setAnswerAtOnce("upload", false);
        test::TempDir dir("close");
        std::vector<QUrl> files;
        for (const char* name : {"one.bin", "two.bin", "three.bin"}) {
            std::ofstream(dir.path() / name) << "0123456789";
            files.push_back(
                QUrl::fromLocalFile(QString::fromStdString((dir.path() / name).string())));
        }
        store->upload(files);
        // Waits until the first upload has reached the device. At that point one file is under way
        // and two are still queued, which are the two cases the window's end has to deal with.
        QVERIFY(device->waitCall("upload"));
        std::vector<app::TransferItem> rows;
        // Copies the rows on every change, so the last state can be compared after the window has
        // gone, without reaching into a store that may have gone with it.
        QObject::connect(&store->transferQueue(), &app::TransferQueue::itemsChanged,
                         [&rows, queue = &store->transferQueue()] { rows = queue->items(); });
        // A QPointer becomes null when its object is destroyed, which makes the window's end
        // observable without touching the dead pointer.
        QPointer<MainWindow> alive = window;
        if (quit) {
            QAction* action = nullptr;
            for (QAction* a : window->findChildren<QAction*>()) {
                if (a->text() == QStringLiteral("Quit")) {
                    action = a;
                }
            }
            QVERIFY(action);
            const bool quitsOnLast = QGuiApplication::quitOnLastWindowClosed();
            // Closing the last window would normally end the application too, and with it the
            // event loop the following waits depend on. The setting is shared by the whole
            // process, so its previous value is put back right after the trigger.
            QGuiApplication::setQuitOnLastWindowClosed(false);
            action->trigger();
            QGuiApplication::setQuitOnLastWindowClosed(quitsOnLast);
        } else {
            window->close();
        }
        QTRY_VERIFY(!alive);
        // The upload under way got its stop and left the device.
        QTRY_COMPARE(device->waiting("upload"), 0);
        // Waits for background work to settle before counting, since a worker still running could
        // start the second file after the count was taken. The count of 1 then proves that files
        // two and three never reached the device.
        QVERIFY(test::workersSettled());
        QCOMPARE(device->count("upload"), 1);
        QStringList states;
        for (const auto& row : rows) {
            // A row without an error would appear as "one.bin=", so the comparison below tells a
            // finished or forgotten row from a cancelled one, and checks the order of the rows
            // too.
            states << row.name + "=" + row.error.value_or("");
        }
        QCOMPARE(states,
                 (QStringList{"one.bin=Cancelled", "two.bin=Cancelled", "three.bin=Cancelled"}));
        device->answerAll();
    }

    // Every text of the About panel is whole: each label as tall as its text needs, inside the
    // panel.
    void aboutPanelTextsAreWhole() {
        app::window::AboutDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        test::saveScreen(dialog, "about");
        const auto labels = dialog.findChildren<QLabel*>();
        // A lower bound on the number of labels, so the loop below cannot pass just because it
        // found nothing to check.
        QVERIFY(labels.size() >= 3);
        for (QLabel* label : labels) {
            // A wrapping label needs more height the narrower it is, so its need is computed for
            // the width it actually got. A label without wrapping has a fixed need, its size hint.
            const int needed = label->wordWrap() ? label->heightForWidth(label->width())
                                                 : label->sizeHint().height();
            QVERIFY2(label->height() >= needed, qPrintable(label->text()));
            QVERIFY2(label->width() >= label->minimumSizeHint().width(), qPrintable(label->text()));
            // A label's position is relative to its direct parent, which need not be the dialog.
            // mapTo() converts the top-left corner to dialog coordinates before the rectangle is
            // compared.
            QVERIFY2(dialog.rect().contains(QRect(label->mapTo(&dialog, QPoint()), label->size())),
                     qPrintable(label->text()));
        }
    }

    void mainWindowFirstStart() {
        test::ShellRig rig;
        MainWindow window(new DriveStore(rig.services.devices->savedDevices(), rig.domains),
                          rig.services);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.windowTitle(), QStringLiteral("Tarnwick"));
        QCOMPARE(window.size(), QSize(1100, 700));
        QCOMPARE(window.centralWidget()->minimumSize(), QSize(820, 520));
        QCOMPARE(window.splitter()->count(), 2);
        // The two panes need 320 + 360 = 680 pixels together, which fits into the central widget's
        // minimum width of 820 with 140 left for the splitter handle and spare room.
        QCOMPARE(window.splitter()->widget(0)->minimumWidth(), 320);
        QCOMPARE(window.splitter()->widget(1)->minimumWidth(), 360);
        QVERIFY(window.active() == app::window::PaneSide::remote);
        QVERIFY(!window.transferArea()->isVisibleTo(&window));
        // Both toolbar buttons are there; "Recycle Bin" is off while no share is open.
        QVERIFY(window.syncAction()->isVisible());
        QVERIFY(window.recycleBinAction()->isVisible());
        QVERIFY(!window.recycleBinAction()->isEnabled());
        QVERIFY(window.toolbar()->isVisibleTo(&window));
        QVERIFY(!window.canOpenRecycleBin());
        QCOMPARE(window.syncAction()->text(), QStringLiteral("Sync"));
        QCOMPARE(window.syncAction()->toolTip(), QStringLiteral("Scheduled one-way sync jobs"));
        QCOMPARE(window.recycleBinAction()->toolTip(),
                 QStringLiteral("Recycle Bin for the selected share"));
        QVERIFY(window.serversPane()->isVisibleTo(&window));
        QCOMPARE(window.newWindowAction()->shortcut(), QKeySequence(QKeySequence::New));
        test::saveScreen(window, "main-first-start");

        // The window starts with the remote side active, as checked above. The first activate()
        // below is therefore a real change and the second is not, so exactly one signal is
        // expected.
        QSignalSpy changed(&window, &MainWindow::activeChanged);
        window.activate(app::window::PaneSide::local);
        window.activate(app::window::PaneSide::local);
        QCOMPARE(changed.count(), 1);
    }

    // Against the emulator: the title follows the device, "Recycle Bin" follows the share, and
    // the transfer bar shows only while there are transfers.
    void mainWindowConnected() {
        test::DriveEmulator emulator;
        test::ShellRig rig;
        const auto device = rig.connections.upsertServer(
            std::nullopt, "Emulated", emulator.baseURL(), "alice", emulator.password(), false);
        auto* store = new DriveStore(rig.services.devices->savedDevices(), rig.domains);
        MainWindow window(store, rig.services);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The test never calls setServers() here, unlike the tests with a fake device: the saved
        // list has to arrive by itself once the window is up.
        QTRY_COMPARE(store->servers().size(), std::size_t(1));
        bool selected = false;
        store->selectServer(QString::fromStdString(device.id), [&] { selected = true; });
        QTRY_VERIFY(selected);
        QCOMPARE(window.windowTitle(), QStringLiteral("Emulated"));
        QVERIFY(!window.serversPane()->isVisibleTo(&window));
        QTRY_VERIFY(!store->drives().empty());
        store->openDrive(store->drives().front());
        // Checked without waiting: the Recycle Bin becomes available as soon as a share is
        // selected, before its listing has loaded.
        QVERIFY(window.canOpenRecycleBin());

        test::TempDir local;
        const auto file = local.path() / "hello.txt";
        std::ofstream(file) << "hello";
        // The listing has to finish first, so that the upload starts from a settled share.
        QTRY_VERIFY(!store->isLoading());
        store->upload({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
        QTRY_VERIFY(window.transferArea()->isVisibleTo(&window));
        // The emptiness test comes first because front() on an empty list is undefined, and the
        // macro evaluates the whole condition repeatedly while it waits.
        QTRY_VERIFY(!store->transferQueue().items().empty() &&
                    store->transferQueue().items().front().done);
        test::saveScreen(window, "main-transfers");
        store->transferQueue().clearFinished();
        QVERIFY(!window.transferArea()->isVisibleTo(&window));

        // The way back is walked in two steps: leaving the share takes the Recycle Bin away, and
        // disconnecting then restores the application's title and the device list.
        store->showShares();
        QVERIFY(!window.canOpenRecycleBin());
        store->disconnect();
        QCOMPARE(window.windowTitle(), QStringLiteral("Tarnwick"));
        QVERIFY(window.serversPane()->isVisibleTo(&window));
    }

    // Each window has its own browsing model.
    void newWindowsAreIndependent() {
        test::ShellRig rig;
        app::window::TarnwickApp controller(rig.services);
        auto* first = controller.newWindow();
        auto* second = controller.newWindow();
        QCOMPARE(controller.windows().size(), 2);
        // Compares addresses, not contents: two fresh stores hold equal data, so identity is what
        // shows that they are separate.
        QVERIFY(&first->store() != &second->store());
        first->activate(app::window::PaneSide::local);
        QVERIFY(second->active() == app::window::PaneSide::remote);
        // Goes through the window's own action rather than the controller, and the count of 3
        // shows that the new window was registered with the same controller.
        first->newWindowAction()->trigger();
        QCOMPARE(controller.windows().size(), 3);
        for (auto* window : controller.windows()) {
            window->close();
        }
        QTRY_COMPARE(controller.windows().size(), 0);
    }

    void singleInstanceHandsOver() {
        test::TempDir folder("instance");
        app::window::SingleInstance first(folder.path());
        QVERIFY(first.role() == app::window::SingleInstance::Role::primary);
        // The spy must exist before the later launch, as a request signalled earlier would go
        // uncounted.
        QSignalSpy asked(&first, &app::window::SingleInstance::newWindowRequested);
        QCOMPARE(laterLaunch(folder.path()), app::window::SingleInstance::Role::forwarded);
        QCOMPARE(asked.count(), 1);
    }

    // Lines other than the request, and a request cut short, are closed unanswered; the
    // launch after them is still handed over.
    void singleInstanceClosesOtherLinesUnanswered() {
        test::TempDir folder("instance");
        app::window::SingleInstance first(folder.path());
        QVERIFY(first.role() == app::window::SingleInstance::Role::primary);
        QSignalSpy asked(&first, &app::window::SingleInstance::newWindowRequested);
        // The samples are a different command, the right command with extra text before the
        // newline, an overlong text without a newline, and the beginning of a command that is
        // never completed.
        const std::string sent[] = {
            "open-everything\n",
            "new-window-and-more\n",
            std::string(200, 'x'),
            "new-win",
        };
        for (const auto& line : sent) {
            // -1 again means "still waiting", so an answer of zero bytes can be told apart from no
            // result yet.
            std::atomic<int> answered{-1};
            std::thread peer([&] {
                // A plain socket client stands in for a launch, so it can send text a real launch
                // would not. MSG_NOSIGNAL turns a connection already closed by the primary into a
                // failed send instead of a signal that would kill the test process.
                auto fd = platform::connectToLocalSocket(folder.path() / "tarnwick.socket");
                (void)::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL);
                // This holds for "new-win" alone, which has 7 characters and no newline. The 200
                // characters also lack a newline but are past the limit of 64, so their sender
                // keeps the connection open and the primary has to end it by itself.
                if (line.back() != '\n' && line.size() < 64) {
                    // A request cut short: the sender gives up on it.
                    ::shutdown(fd.get(), SHUT_WR);
                }
                // The primary closes the connection: the read ends with what it answered.
                std::string answer;
                char chunk[16];
                ssize_t n = 0;
                // recv() returns 0 once the other side has closed and a negative value on error;
                // either ends the loop. Whatever arrived before that counts as an answer.
                while ((n = ::recv(fd.get(), chunk, sizeof(chunk), 0)) > 0) {
                    answer.append(chunk, static_cast<std::size_t>(n));
                }
                answered = int(answer.size());
            });
            // Polling turns the event loop, which the primary needs in order to read and close the
            // connection while the peer thread blocks in recv().
            QTRY_VERIFY(answered.load() != -1);
            peer.join();
            QCOMPARE(answered.load(), 0);
        }
        QCOMPARE(asked.count(), 0);
        QCOMPARE(laterLaunch(folder.path()), app::window::SingleInstance::Role::forwarded);
        QCOMPARE(asked.count(), 1);
    }
};

// Supplies main() with a QApplication, which the widgets need. The .moc file is included below
// because a Q_OBJECT class defined in a .cpp file needs its generated code in the same translation
// unit.
QTEST_MAIN(WindowsTest)
#include "WindowsTest.moc"
