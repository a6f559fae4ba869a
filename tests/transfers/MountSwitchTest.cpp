// The device pane's mount switch against the real brastel under the tests' private D-Bus session:
// the browsing model over the saved device in the shared keyring, its switch turned on (the
// device is listed as mounted and its files read through the mount), then off.
#include <QProcess>
#include <QTest>
#include <fstream>

#include "app/transfers/ClientDriveService.h"
#include "app/transfers/DriveStore.h"
#include "kit/ConnectionStore.h"
#include "platform/fileprovider/DBusFileProvider.h"
#include "tests/support/DriveEmulator.h"
#include "tests/support/TestEnv.h"

using namespace tarnwick;
namespace fs = std::filesystem;

class MountSwitchTest : public QObject {
    Q_OBJECT

private slots:
    void theSwitchMountsListsAndUnmountsTheDevice() {
        test::DriveEmulator emulator;
        test::TempDir scratch("mount-switch");
        const fs::path home = scratch.path() / "home";
        fs::create_directories(home);
        std::ofstream(emulator.drivePath("Media") / "hello.txt") << "hello\n";
        auto& connections = kit::ConnectionStore::shared();
        const auto saved =
            connections.upsertServer(std::nullopt, "Switch NAS", emulator.baseURL(),
                                     emulator.username(), emulator.password(), false);

        QProcess brastel;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(home.string()));
        brastel.setProcessEnvironment(env);
        brastel.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // No reserve of free space: the cache takes files whatever this machine's disk has free.
        brastel.start(BRASTEL_EXECUTABLE, {"--cache-reserve", "0"});
        QVERIFY(QTest::qWaitFor(
            [&] {
                brastel.waitForReadyRead(100);
                return brastel.peek(4096).contains("ready\n") ||
                       brastel.state() == QProcess::NotRunning;
            },
            20000));
        QVERIFY2(brastel.state() == QProcess::Running, "brastel did not start");

        auto domains = std::make_shared<app::MountServiceFinderDomains>(
            app::MountServiceFinderDomains::Options{
                .manager = std::make_shared<fileprovider::DBusFileProviderManager>()});
        {
            app::DriveStore store(std::make_shared<app::StoreSavedDevices>(connections), domains);
            auto finish = [](auto op) {
                bool done = false;
                op([&done] { done = true; });
                return QTest::qWaitFor([&] { return done; }, 20000);
            };
            QVERIFY(finish(
                [&](auto then) { store.selectServer(QString::fromStdString(saved.id), then); }));
            QVERIFY(!store.isMounted());

            QVERIFY(finish([&](auto then) { store.setMount(true, then); }));
            QVERIFY2(!store.errorMessage(), qPrintable(store.errorMessage().value_or("")));
            QVERIFY(store.isMounted());
            QVERIFY(domains->mountedServerIDs().contains(saved.id));
            QVERIFY(connections.mountEnabled(saved.id));
            {
                // Closed before the switch goes off: brastel unmounts once no file is open.
                std::ifstream in(home / "Tarnwick" / "Switch NAS" / "Media" / "hello.txt");
                QCOMPARE(std::string(std::istreambuf_iterator<char>(in), {}),
                         std::string("hello\n"));
            }

            QVERIFY(finish([&](auto then) { store.setMount(false, then); }));
            QVERIFY2(!store.errorMessage(), qPrintable(store.errorMessage().value_or("")));
            QVERIFY(!store.isMounted());
            QVERIFY(domains->mountedServerIDs().empty());
            QVERIFY(!connections.mountEnabled(saved.id));
            QVERIFY(!fs::exists(home / "Tarnwick" / "Switch NAS"));
        }
        connections.removeServer(saved.id);
        brastel.terminate();
        QVERIFY(brastel.waitForFinished(20000));
    }
};

QTEST_GUILESS_MAIN(MountSwitchTest)
#include "MountSwitchTest.moc"
