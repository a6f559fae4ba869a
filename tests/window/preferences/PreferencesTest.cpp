// The preferences dialog: fresh defaults and the one key each control writes, the log size's
// limits, the test button's rule, its three outcomes through a loopback HTTPS receiver that
// records each message, the save before a test and at closing, a failed save's error, the omitted
// empty group, the version text and the update controls with and without an updater. Each state
// is rendered to a PNG.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <mutex>

#include "app/guithread/Tasks.h"
#include "app/sync/engine/ChimewireStore.h"
#include "app/sync/engine/SyncSettings.h"
#include "app/window/chrome/Palette.h"
#include "app/window/main/MainWindow.h"
#include "app/window/preferences/PreferencesView.h"
#include "app/window/preferences/update/UpdateController.h"
#include "app/window/shell/TarnwickApp.h"
#include "platform/Defaults.h"
#include "tests/support/FileBytes.h"
#include "tests/support/HeldWrites.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/MemoryKeychain.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/TestEnv.h"
#include "tests/window/Screens.h"
#include "tests/window/ShellRig.h"

using namespace tarnwick;
using app::ChimewireStore;
using app::window::PreferencesView;
namespace keys = app::syncSettings;

// One object runs all the tests, so init() builds every part afresh and cleanup() takes them down.
// The parts form a chain: the dialog writes settings to the defaults and the service's record
// through the store to the keychain, and a test message goes from the store over HTTPS to the
// receiver on this machine.
class PreferencesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDir> dir;
    // Its files lie in the temporary folder. The receiver presents the certificate and the store's
    // client is told to accept it.
    std::unique_ptr<test::TestCertificate> certificate;
    std::unique_ptr<test::LoopbackServer> receiver;
    std::unique_ptr<platform::Defaults> defaults;
    std::unique_ptr<platform::MemoryKeychain> keychain;
    std::unique_ptr<ChimewireStore> chimewire;
    // The receiver's handler runs on a server thread, so the list it fills is locked here and in
    // received().
    std::mutex mutex;
    std::vector<std::string> targets;  // what the receiver was sent
    // The HTTP status the receiver answers with. A test sets it before it sends anything.
    int status = 200;

    // Returns a copy, so a test can look through it after the lock is released.
    std::vector<std::string> received() {
        std::lock_guard lock(mutex);
        return targets;
    }
    // Opens a dialog on this fixture's defaults and store, whatever the options held for those
    // two, and returns it with the saved record already loaded. Text typed before that point could
    // be overwritten by the record.
    std::unique_ptr<PreferencesView> dialog(PreferencesView::Options o = {}) {
        o.defaults = defaults.get();
        o.chimewire = chimewire.get();
        // A value of 500 ms counts as "no delay chosen" and becomes an hour. Another value passes
        // unchanged, as the 1 ms in aPauseInTypingSaves does.
        if (o.saveDelay == std::chrono::milliseconds(500)) {
            // Long enough that only a flush saves: the tests never wait for the delay.
            o.saveDelay = std::chrono::hours(1);
        }
        auto d = std::make_unique<PreferencesView>(o);
        // Connected before show(), which starts the load. If the signal has come by the time
        // show() returns, wait() must be skipped, since it waits for a further one and would run
        // into its timeout.
        QSignalSpy loaded(d.get(), &PreferencesView::serviceLoaded);
        d->show();
        if (loaded.isEmpty()) {
            loaded.wait();
        }
        return d;
    }
    // Reads the keychain directly and not through the store, so it tells what was really written.
    // Gives nothing when there is no record.
    std::optional<kit::json::Json> stored() {
        const auto data = keychain->read(ChimewireStore::service, ChimewireStore::account);
        if (!data) {
            return std::nullopt;
        }
        return kit::json::parse(*data);
    }
    // On a timeout the macro marks the test as failed but returns from this helper only, so the
    // caller still runs on.
    static void waitIdle(PreferencesView& d) { QTRY_VERIFY(!d.keyringBusy()); }
    // The dialog as shown, and its whole form as it scrolls.
    static void shoot(PreferencesView& d, const QString& name) {
        test::saveScreen(d, name);
        // The form inside the scroll area is taller than what the dialog may show of it, so it is
        // drawn a second time on its own.
        test::saveScreen(*d.findChild<QScrollArea*>()->widget(), name + "-form");
    }
    // Sends real key presses, which also emit the signal for edits by the user; setText would not.
    // The text is added at the cursor, and an empty text presses nothing.
    static void type(QLineEdit* field, const QString& text) {
        field->setFocus();
        QTest::keyClicks(field, text);
    }

private slots:
    void initTestCase() { app::window::applyDarkLook(*qApp); }

    void init() {
        dir = std::make_unique<test::TempDir>("prefs");
        certificate =
            std::make_unique<test::TestCertificate>(test::makeTestCertificate(dir->path()));
        receiver =
            std::make_unique<test::LoopbackServer>(certificate->certFile, certificate->keyFile);
        // Accepts a POST to any path and notes its target, which includes the query. The handler
        // is registered before the server starts, so no message can miss it.
        receiver->server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            targets.push_back(req.target);
            res.status = status;
        });
        receiver->start();
        defaults = std::make_unique<platform::Defaults>(dir->path() / "defaults.json");
        // Points the store at the receiver in place of the real service.
        defaults->setString(ChimewireStore::baseURLKey, receiver->baseUrl());
        keychain = std::make_unique<platform::MemoryKeychain>();
        ChimewireStore::Options o;
        o.keychain = keychain.get();
        o.defaults = defaults.get();
        // The certificate was made a moment ago and no system authority vouches for it, so without
        // this line the HTTPS connection would be refused.
        o.http.caFile = certificate->certFile.string();
        chimewire = std::make_unique<ChimewireStore>(o);
        targets.clear();
        status = 200;
    }
    void cleanup() {
        // Workers may still be using the store and the keychain, so they finish first; the pass
        // over the events then delivers what they posted. After that the parts go in the order of
        // their use: the store before the keychain and defaults it points to, the receiver before
        // its certificate, and the folder with all the files last.
        app::workerPool().waitForDone();
        QCoreApplication::processEvents();
        chimewire.reset();
        keychain.reset();
        defaults.reset();
        receiver.reset();
        certificate.reset();
        dir.reset();
    }

    void freshDefaultsAndOneKeyPerControl() {
        auto d = dialog();
        QCOMPARE(d->size(), QSize(460, 560));
        QVERIFY(d->schedulerSwitch()->isChecked());
        // Nothing is stored under the key yet, so the 2 is the built-in default.
        QCOMPARE(d->logSizeBox()->text(), QStringLiteral("2 MB"));
        QVERIFY(!d->notifyOnSuccessSwitch()->isChecked());
        QVERIFY(!d->notifyOnErrorSwitch()->isChecked());
        QVERIFY(!d->testButton()->isEnabled());
        QVERIFY(d->tokenField()->echoMode() == QLineEdit::Password);
        // isVisibleTo asks whether the label would show if the dialog does, so the answer does not
        // depend on the state of the window itself.
        QVERIFY(!d->saveErrorLabel()->isVisibleTo(d.get()));
        shoot(*d, "preferences-fresh");

        struct Control {
            const char* key;
            std::function<void()> change;
        };
        const Control controls[] = {
            {keys::schedulerEnabledKey, [&] { d->schedulerSwitch()->click(); }},
            {keys::logMaxMBKey, [&] { d->logSizeBox()->stepUp(); }},
            {keys::notifyOnSuccessKey, [&] { d->notifyOnSuccessSwitch()->click(); }},
            {keys::notifyOnErrorKey, [&] { d->notifyOnErrorSwitch()->click(); }},
        };
        // Each change stores its own key and no other.
        for (std::size_t i = 0; i < std::size(controls); ++i) {
            controls[i].change();
            for (std::size_t j = 0; j < std::size(controls); ++j) {
                // Uses contains(), because a getter alone could not show that the later keys are
                // untouched.
                QCOMPARE(defaults->contains(controls[j].key), j <= i);
            }
        }
        QCOMPARE(defaults->getBool(keys::schedulerEnabledKey), std::optional(false));
        // One step up from the default of 2.
        QCOMPARE(defaults->getInteger(keys::logMaxMBKey), std::optional<std::int64_t>(3));
        QCOMPARE(defaults->getBool(keys::notifyOnSuccessKey), std::optional(true));
        QCOMPARE(defaults->getBool(keys::notifyOnErrorKey), std::optional(true));
        // A change made elsewhere shows at once, and writes nothing back.
        defaults->flush();  // the changes above are on disk before the other writer's
        // A second object on the same file plays the part of another writer. Its changes reach the
        // dialog by way of the file, which is why the checks on the controls wait.
        platform::Defaults elsewhere(defaults->path());
        elsewhere.setInteger(keys::logMaxMBKey, 17);
        elsewhere.setBool(keys::schedulerEnabledKey, true);
        QTRY_COMPARE(d->logSizeBox()->value(), 17);
        QTRY_VERIFY(d->schedulerSwitch()->isChecked());
        QCOMPARE(defaults->getInteger(keys::logMaxMBKey), std::optional<std::int64_t>(17));
    }

    // The switches hand their keys to the defaults' writer and go on: with every write to the
    // file held up, each change still reads back at once, and reaches the file once let go.
    void theControlsNeverWaitForTheDisk() {
        auto d = dialog();
        // Compared with the file again while the writes are held: equal text proves that the
        // changes read back below came from memory.
        const std::string before = test::readText(defaults->path());
        {
            test::HeldWrites held(defaults->path());
            d->schedulerSwitch()->click();
            d->logSizeBox()->stepUp();
            d->notifyOnSuccessSwitch()->click();
            d->notifyOnErrorSwitch()->click();
            // The hold lets go by itself after too long a wait. If that had happened, a control
            // had been waiting for the disk and the comparison below would mean nothing.
            QVERIFY(!held.releasedByFailsafe());
            QCOMPARE(test::readText(defaults->path()), before);
            QCOMPARE(defaults->getBool(keys::schedulerEnabledKey), std::optional(false));
            QCOMPARE(defaults->getInteger(keys::logMaxMBKey), std::optional<std::int64_t>(3));
            QCOMPARE(d->logSizeBox()->value(), 3);
        }
        // Must come after the block, because a flush waits for the writes that are held inside it.
        defaults->flush();
        // Reads the file anew, so the values come from the disk and not from what the first object
        // remembers.
        platform::Defaults fresh(defaults->path());
        QCOMPARE(fresh.getBool(keys::schedulerEnabledKey), std::optional(false));
        QCOMPARE(fresh.getInteger(keys::logMaxMBKey), std::optional<std::int64_t>(3));
        QCOMPARE(fresh.getBool(keys::notifyOnSuccessKey), std::optional(true));
        QCOMPARE(fresh.getBool(keys::notifyOnErrorKey), std::optional(true));
    }

    // The dialog is drawn in the application's dark look like every other window: its own
    // background and the form's are the window colour, its texts the light text colour.
    void theDialogIsDrawnInTheApplicationsPalette() {
        auto d = dialog();
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        const QPalette app = QApplication::palette();
        QWidget* form = d->findChild<QScrollArea*>()->widget();
        // The form and the switch are checked along with the dialog because a scroll area or a
        // child widget can carry a palette of its own.
        for (QWidget* w :
             {static_cast<QWidget*>(d.get()), form, static_cast<QWidget*>(d->schedulerSwitch())}) {
            QCOMPARE(w->palette().color(QPalette::Window), app.color(QPalette::Window));
            QCOMPARE(w->palette().color(QPalette::WindowText), app.color(QPalette::WindowText));
            QCOMPARE(w->palette().color(QPalette::Base), app.color(QPalette::Base));
        }
        const QImage shot = d->grab().toImage();
        // The palette can be right while something else is painted, so one pixel near the corner
        // is looked at as well. Gray runs from 0 to 255, and below 60 is dark.
        QVERIFY(qGray(shot.pixel(4, 4)) < 60);
        shoot(*d, "preferences-dark");
    }

    void theLogSizeStaysWithinOneToFifty() {
        auto d = dialog();
        auto* box = d->logSizeBox();
        box->setValue(1);
        // A step beyond the limit stays at the limit and does not wrap round to 50.
        box->stepDown();
        QCOMPARE(box->value(), 1);
        box->setValue(50);
        box->stepUp();
        QCOMPARE(box->value(), 50);
        QCOMPARE(box->text(), QStringLiteral("50 MB"));
        QCOMPARE(defaults->getInteger(keys::logMaxMBKey), std::optional<std::int64_t>(50));
        // A stored value out of range shows at the nearest limit.
        defaults->setInteger(keys::logMaxMBKey, 400);
        auto again = dialog();
        QCOMPARE(again->logSizeBox()->value(), 50);
    }

    void theTestButtonNeedsAnIdAndAToken_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("neither") << ""
                                 << "" << false;
        QTest::newRow("id only") << "room"
                                 << "" << false;
        QTest::newRow("token only") << ""
                                    << "t" << false;
        QTest::newRow("both") << "room"
                              << "t" << true;
        // The texts are not trimmed: a single space in both fields is enough.
        QTest::newRow("spaces count") << " "
                                      << " " << true;
    }
    void theTestButtonNeedsAnIdAndAToken() {
        QFETCH(QString, id);
        QFETCH(QString, token);
        QFETCH(bool, enabled);
        // The delay is an hour here, so nothing typed is saved. The button follows what the fields
        // show, not what the keychain holds.
        auto d = dialog();
        type(d->idField(), id);
        type(d->tokenField(), token);
        QCOMPARE(d->testButton()->isEnabled(), enabled);
    }

    // The table above tests final states; this one watches the same button change within one
    // dialog, on a single character.
    void typingTheLastMissingCharacterEnablesTheTest() {
        auto d = dialog();
        type(d->idField(), "room");
        QVERIFY(!d->testButton()->isEnabled());
        type(d->tokenField(), "x");
        QVERIFY(d->testButton()->isEnabled());
    }

    void aTestSavesWhatTheFieldsShowAndTellsItsOutcome_data() {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("keyringFails");
        QTest::addColumn<QString>("result");
        QTest::addColumn<int>("sent");
        QTest::newRow("delivered") << 200 << false << "Test notification sent." << 1;
        // The message did arrive and was counted, so one was sent even though the answer was a
        // refusal.
        QTest::newRow("refused by the service")
            << 401 << false << "Could not send. Check the ID and token." << 1;
        // The receiver would answer 200, but it is never asked: with the save failed, the keychain
        // is still empty and the test finds no ID and token to send with.
        QTest::newRow("the save failed, nothing stored")
            << 200 << true << "Enter your Chimewire ID and token first." << 0;
    }
    void aTestSavesWhatTheFieldsShowAndTellsItsOutcome() {
        QFETCH(int, answer);
        QFETCH(bool, keyringFails);
        QFETCH(QString, result);
        QFETCH(int, sent);
        status = answer;
        auto d = dialog();
        // Puts an old result on show, so that the check after the click can tell whether a new
        // test hides it.
        d->testResultLabel()->setText("an earlier result");
        d->testResultLabel()->show();
        type(d->idField(), "room");
        type(d->tokenField(), "secret");
        if (keyringFails) {
            // Fails one store operation, which is the save that the click makes before it sends.
            keychain->failNext(platform::MemoryKeychain::Operation::store, 9, "locked");
        }
        QSignalSpy finished(d.get(), &PreferencesView::testFinished);
        d->testButton()->click();
        // The click returns while the test is still running, so the button already shows the
        // sending text and is disabled against a second press.
        QCOMPARE(d->testButton()->text(), QString::fromUtf8(PreferencesView::sendingText));
        QVERIFY(!d->testButton()->isEnabled());
        QVERIFY(!d->testResultLabel()->isVisibleTo(d.get()));
        QVERIFY(finished.wait());
        QCOMPARE(finished.first().first().toString(), result);
        QCOMPARE(d->testResultLabel()->text(), result);
        QVERIFY(d->testResultLabel()->isVisibleTo(d.get()));
        QCOMPARE(d->testButton()->text(), QString::fromUtf8(PreferencesView::sendText));
        QVERIFY(d->testButton()->isEnabled());
        QCOMPARE(int(received().size()), sent);
        if (sent > 0) {
            // The ID and the token were typed just before the click and not saved by anything
            // else, so finding them here proves that the save came first. Only the start is
            // compared, which leaves room for further parameters.
            QVERIFY(received()[0].starts_with("/chimewire-json/room?token=secret"));
        }
        QCOMPARE(d->saveErrorLabel()->isVisibleTo(d.get()), keyringFails);
        QCOMPARE(stored().has_value(), !keyringFails);
        // Turns the row's name into a file name: "the save failed, nothing stored" becomes
        // "preferences-test-the-save-failed-nothing-stored".
        shoot(*d, QStringLiteral("preferences-test-%1")
                      .arg(QTest::currentDataTag())
                      .replace(' ', '-')
                      .replace(',', ""));
    }

    void anEmptyGroupIsLeftOutAndClosingSaves() {
        auto d = dialog();
        type(d->idField(), "room");
        type(d->tokenField(), "t");
        type(d->groupField(), "alerts");
        d->flushSave();
        // flushSave may return before the keychain is written, so the record is read only when the
        // dialog is idle.
        waitIdle(*d);
        QVERIFY((*stored())["groupType"] == "alerts");
        d->groupField()->clear();
        QSignalSpy saved(d.get(), &PreferencesView::serviceSaved);
        // Clearing the field has saved nothing yet, with the delay at an hour. Hiding the dialog
        // is what writes the change.
        d->hide();
        // The save may be over by the time hide() returns; waiting for another signal would then
        // fail, so the count is looked at first.
        QVERIFY(saved.count() == 1 || saved.wait());
        QCOMPARE(saved.first().first().toBool(), true);
        const auto record = *stored();
        // The key itself must be gone. An empty string under it would be a different record.
        QVERIFY(!record.contains("groupType"));
        QVERIFY(!record.contains("iconUrl"));
        QVERIFY(record["id"] == "room");
        // Opened again, the dialog shows what was saved.
        auto again = dialog();
        QCOMPARE(again->idField()->text(), QStringLiteral("room"));
        QCOMPARE(again->tokenField()->text(), QStringLiteral("t"));
        QCOMPARE(again->groupField()->text(), QString());
    }

    void aFailedSaveIsToldAndTheNextChangeTriesAgain() {
        auto d = dialog();
        // One failure only, so the second save further down goes through.
        keychain->failNext(platform::MemoryKeychain::Operation::store, 9, "locked");
        type(d->idField(), "room");
        QSignalSpy saved(d.get(), &PreferencesView::serviceSaved);
        d->flushSave();
        QVERIFY(saved.wait());
        QCOMPARE(saved.last().first().toBool(), false);
        QVERIFY(d->saveErrorLabel()->isVisibleTo(d.get()));
        // The typed text stays after the failure, so nothing has to be entered again.
        QCOMPARE(d->idField()->text(), QStringLiteral("room"));
        shoot(*d, "preferences-save-failed");
        type(d->tokenField(), "t");
        d->flushSave();
        QVERIFY(saved.wait());
        // The spy still holds the failed save as its first entry, so the newest one is read.
        QCOMPARE(saved.last().first().toBool(), true);
        QVERIFY(!d->saveErrorLabel()->isVisibleTo(d.get()));
        QVERIFY((*stored())["token"] == "t");
    }

    void aPauseInTypingSaves() {
        // One millisecond is not the value dialog() replaces, so the dialog's own timer does the
        // saving and no flush is called.
        auto d = dialog({.saveDelay = std::chrono::milliseconds(1)});
        QSignalSpy saved(d.get(), &PreferencesView::serviceSaved);
        type(d->idField(), "r");
        QVERIFY(saved.wait());
        QVERIFY((*stored())["id"] == "r");
    }

    void versionText_data() {
        QTest::addColumn<std::optional<QString>>("shortVersion");
        QTest::addColumn<std::optional<QString>>("build");
        QTest::addColumn<QString>("text");
        QTest::newRow("both missing")
            << std::optional<QString>() << std::optional<QString>() << "1.0 (1)";
        // An empty text counts as missing, so the version falls back to 1.0 and the build to 1.
        QTest::newRow("both empty")
            << std::optional<QString>("") << std::optional<QString>("") << "1.0 (1)";
        QTest::newRow("both given")
            << std::optional<QString>("2.4.1") << std::optional<QString>("57") << "2.4.1 (57)";
    }
    void versionText() {
        QFETCH(std::optional<QString>, shortVersion);
        QFETCH(std::optional<QString>, build);
        QFETCH(QString, text);
        QCOMPARE(PreferencesView::versionText(shortVersion, build), text);
        // The options take plain strings, so a missing value goes in as a null QString. The label
        // must come out the same as the static function's text.
        auto d = dialog({.shortVersion = shortVersion ? shortVersion : QString(),
                         .buildVersion = build ? build : QString()});
        QCOMPARE(d->versionLabel()->text(), text);
    }

    void withoutAnUpdaterTheUpdateControlsAreInert() {
        // Given no feed address and no key, it has nothing to check with and reports itself as
        // unavailable. It is declared before the dialog, which points to it, and so outlives it.
        app::window::UpdateController none({.defaults = defaults.get()});
        QVERIFY(!none.available());
        auto d = dialog({.updater = &none});
        QVERIFY(!d->autoUpdateSwitch()->isChecked());
        QVERIFY(!d->autoUpdateSwitch()->isEnabled());
        QVERIFY(!d->checkNowButton()->isEnabled());
        // Without an updater the call leaves no trace: the setting is not stored for later.
        none.setAutomaticallyChecks(true);
        QVERIFY(!defaults->contains(app::window::UpdateController::automaticKey));
    }

    void withAnUpdaterTheSwitchFollowsItsFlag() {
        // A key of the right shape; no check is made here.
        app::window::UpdateController updater({
            .feedUrl = "https://127.0.0.1:1/feed.json",
            .publicKeyBase64 = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
            .currentVersion = "1.0",
            .defaults = defaults.get(),
        });
        QVERIFY(updater.available());
        auto d = dialog({.updater = &updater, .serviceSite = "https://chimewire.example.net/"});
        QVERIFY(!d->autoUpdateSwitch()->isChecked());
        QVERIFY(d->checkNowButton()->isEnabled());
        // One click goes through all three: the switch, the updater's flag and the stored key.
        d->autoUpdateSwitch()->click();
        QVERIFY(updater.automaticallyChecks());
        QCOMPARE(defaults->getBool(app::window::UpdateController::automaticKey),
                 std::optional(true));
        shoot(*d, "preferences-with-updater");
        d->autoUpdateSwitch()->click();
        QVERIFY(!updater.automaticallyChecks());
    }

    void theApplicationMenuOpensOnePreferencesViewAndTheUpdateCheck() {
        test::ShellRig rig;
        // The options name the defaults alone, so the application runs without an updater, as in
        // the test with inert controls.
        app::window::TarnwickApp controller(
            rig.services,
            {.updates = app::window::UpdateController::Options{.defaults = &rig.defaults}});
        auto* window = controller.newWindow();
        QStringList texts;
        for (auto* action : window->menuBar()->actions().first()->menu()->actions()) {
            texts << action->text();
        }
        // Gives -1 when the entry is missing. The check that follows matters, because -1 + 1 would
        // otherwise compare the menu's first entry.
        const auto about = texts.indexOf("About Tarnwick");
        QVERIFY(about >= 0);
        QCOMPARE(texts.value(about + 1), QStringLiteral("Check for Updates…"));
        QVERIFY(texts.contains("Preferences…"));
        QCOMPARE(window->preferencesAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
        // Stays enabled without an updater, unlike the dialog's own button below, because choosing
        // it explains that there is none.
        QVERIFY(window->checkForUpdatesAction()->isEnabled());

        window->preferencesAction()->trigger();
        auto* first = controller.showPreferences();
        QVERIFY(first->isVisible());
        QVERIFY(!first->checkNowButton()->isEnabled());
        first->close();
        // Closing only hides the dialog: the application keeps the object and shows it again.
        QCOMPARE(controller.showPreferences(), first);

        // This build has no updater: the menu's check says so.
        window->checkForUpdatesAction()->trigger();
        QMessageBox* box = nullptr;
        // The box appears some time after the trigger, so each try searches the window's children
        // again and stores what it finds.
        QTRY_VERIFY((box = window->findChild<QMessageBox*>()) != nullptr);
        QCOMPARE(box->text(), QString::fromUtf8(app::window::UpdateController::noUpdaterText));
        box->close();
        first->close();
        // Closing the preferences can start a save on a worker. It has to finish, and its result
        // has to be delivered, before the window and then the controller and the rig go.
        app::workerPool().waitForDone();
        QCoreApplication::processEvents();
        delete window;
    }
};

QTEST_MAIN(PreferencesTest)
#include "PreferencesTest.moc"
