// The real tarnwick binary under Xvfb, driven with xdotool against the drive emulator: a device is
// added by typing into its editor (Tab between the fields, Return to save after the login test)
// and connected, a share opened, a local file dragged onto it (uploaded) and dragged back
// (downloaded beside the original under a new name), the share's Recycle Bin opened from the
// toolbar and an item restored, the preferences opened with Ctrl+, turn the scheduler off, an
// SFTP server added from the left pane's source menu against the test sshd (its new host key
// trusted by a second Save), and the application quits on Ctrl+Q. A second run makes a sync job in
// the sync window's editor with a local folder as its source, runs it from its row, and finds the
// files on the device, the result in the row and the files in the job's log. A third drags an SFTP
// server's file into another application (window-drop-receiver), which reads its bytes. Each step
// leaves a screen under build/screens/e2e-*.png.
//
// Positions are taken from the window's fixed layout (1100 x 700 at the display's origin, no window
// manager); every step is checked by its effect (the keyring, the emulator's tree and request log,
// the home folder), never by a fixed sleep.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include "app/sftp/engine/SFTPConnectionStore.h"
#include "kit/ConnectionStore.h"
#include "tests/support/DriveEmulator.h"
#include "tests/support/TestEnv.h"
#include "tests/window/shell/TestDisplay.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) {
        b = static_cast<char>(gen() & 0xFF);
    }
    return bytes;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

class EndToEndTest : public QObject {
    Q_OBJECT
public:
    explicit EndToEndTest(std::string display) : display_(std::move(display)) {}

private:
    std::string display_;
    int shot_ = 0;

    void screen(const QString& name) {
        const QString dir = QString::fromStdString((test::buildDir() / "screens").string());
        QDir().mkpath(dir);
        QGuiApplication::primaryScreen()->grabWindow(0).save(
            QStringLiteral("%1/e2e-%2-%3.png").arg(dir).arg(++shot_, 2, 10, QChar('0')).arg(name));
    }

    // A step that does not finish (a `search --sync` for a window that never comes) is ended and
    // answers the empty text, so the check after it fails and the run tears down the application
    // and the display instead of leaving them behind. A search ends on an X error (BadWindow) when
    // a window goes while it reads that window's name (a popup, a tooltip or a drag's icon
    // closing, a window the toolkit makes again): that is no answer, and the search runs again.
    // What xdotool says on a failure is kept in the test's output.
    QString xdotool(const QStringList& args) {
        constexpr int attempts = 20;
        for (int attempt = 1;; ++attempt) {
            QProcess p;
            p.start(QStringLiteral("xdotool"), args);
            if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit) {
                p.kill();
                p.waitForFinished();
                qWarning("xdotool %s did not finish", qPrintable(args.join(' ')));
                return {};
            }
            const QString said = QString::fromUtf8(p.readAllStandardError()).trimmed();
            if (p.exitCode() != 0 && args.first() == QStringLiteral("search") &&
                said.contains(QStringLiteral("BadWindow")) && attempt < attempts) {
                continue;
            }
            if (!said.isEmpty()) {
                qWarning("xdotool %s: %s", qPrintable(args.join(' ')), qPrintable(said));
            }
            return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
        }
    }
    void click(int x, int y, int count = 1) {
        xdotool({"mousemove", "--sync", QString::number(x), QString::number(y)});
        xdotool({"click", "--repeat", QString::number(count), "--delay", "80", "1"});
    }
    // Starts the tarnwick binary on the test's display with `home` as its home folder; the
    // environment it runs in.
    QProcessEnvironment startApplication(QProcess& app, const fs::path& home) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(display_));
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("HOME", QString::fromStdString(home.string()));
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::ForwardedChannels);
        test::endWithThisProcess(app);
        app.start(QString::fromStdString((test::buildDir() / "app" / "tarnwick").string()), {});
        return env;
    }
    void type(const QString& text) { xdotool({"type", "--delay", "20", text}); }
    void key(const QString& name) { xdotool({"key", name}); }
    // A drag by the left button: pressed at `from`, moved in small steps (a drag starts only after
    // the pointer has left the start distance, and the target sees the motion that enters it),
    // released at `to`.
    void drag(QPoint from, QPoint to) {
        xdotool({"mousemove", "--sync", QString::number(from.x()), QString::number(from.y())});
        xdotool({"mousedown", "1"});
        constexpr int steps = 12;
        for (int i = 1; i <= steps; ++i) {
            const QPoint at = from + (to - from) * i / steps;
            xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())});
            QTest::qWait(40);
        }
        xdotool({"mouseup", "1"});
    }
    // Whether the screen shows something bright (text) inside the rectangle: a view has drawn.
    static bool drawnIn(const QRect& area) {
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                if (qGray(shot.pixel(x, y)) > 180) {
                    return true;
                }
            }
        }
        return false;
    }
    // Whether the screen shows the error red inside the rectangle.
    static bool redIn(const QRect& area) {
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                const QRgb p = shot.pixel(x, y);
                if (qRed(p) > 200 && qGreen(p) < 110 && qBlue(p) < 110) {
                    return true;
                }
            }
        }
        return false;
    }
    static bool waitFor(const std::function<bool()>& done, int ms = 20000) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > ms) {
                return false;
            }
            QTest::qWait(50);
        }
        return true;
    }

    // Finds the top-level window titled exactly `title` and moves it to the display's origin.
    QString placeWindow(const QString& title) {
        const QString id = xdotool({"search", "--sync", "--name", "^" + title + "$"});
        if (!id.isEmpty()) {
            xdotool({"windowmove", "--sync", id, "0", "0"});
            xdotool({"windowactivate", "--sync", id});
        }
        return id;
    }
    // Forgets every saved device and SFTP server: each run starts from an empty keyring, whatever
    // an earlier run (or another test of the session) left in it.
    static void forgetSavedServers() {
        auto& devices = kit::ConnectionStore::shared();
        for (const auto& server : devices.servers()) {
            devices.removeServer(server.id);
        }
        auto& sftp = app::SFTPConnectionStore::shared();
        for (const auto& server : sftp.load()) {
            sftp.remove(server.id);
        }
    }
    // Whether the rectangle shows the accent blue (a list's focus ring).
    static bool accentIn(const QRect& area) {
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                if (c.blue() > 200 && c.red() < 60 && c.green() > 80 && c.green() < 140) {
                    return true;
                }
            }
        }
        return false;
    }
    // Whether the point shows a row's selection tint: the accent faintly over the background.
    static bool selectedAt(QPoint at) {
        const QColor c = QGuiApplication::primaryScreen()->grabWindow(0).toImage().pixelColor(at);
        return c.blue() > 50 && c.blue() > c.red() + 30;
    }
    // Whether the rectangle shows the success green (a job row's last result).
    static bool greenIn(const QRect& area) {
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                if (c.green() > 120 && c.red() < 90 && c.blue() < 120) {
                    return true;
                }
            }
        }
        return false;
    }

private slots:
    void addConnectUploadDownload();
    void syncALocalFolder();
    void dragAnSFTPFileToAnotherApplication();
};

// The layout the run relies on, in the window's coordinates (the window sits at the origin).
namespace spot {
// The panes start below the menu bar and the toolbar.
constexpr int toolbar = 38;
// The saved device list's header button "Add NAS" and the first row's "Connect".
const QPoint addNAS{1048, 35 + toolbar};
const QPoint connect{983, 75 + toolbar};
// Where the editor draws its title.
const QRect editorTitle{565, 62 + toolbar, 80, 24};
// Rows of the two panes' lists, and empty space in each.
const QPoint share{605, 68 + toolbar};
const QPoint localFirstRow{75, 95 + toolbar};
const QPoint deviceFirstRow{620, 95 + toolbar};
const QPoint localArea{270, 400 + toolbar};
// The left edge of the left pane's list, where its focus ring is drawn.
const QRect localListEdge{0, 150 + toolbar, 4, 300};
const QPoint deviceArea{820, 400 + toolbar};
// The toolbar's "Recycle Bin", after "Sync".
const QPoint recycleBin{100, 38};
// In the Recycle Bin sheet, from its top right corner: the first row's "Restore" and "Done".
const QPoint restoreFromRight{-159, 65};
const QPoint doneFromRight{-52, 22};
// The left pane's source menu, its first entry once open, and where an editor shown in the
// pane draws its title; the pane's content area.
const QPoint sourceMenu{65, 38 + toolbar};
const QRect menuFirstEntry{40, 50 + toolbar, 60, 16};
const QRect sourceEditorTitle{20, 76 + toolbar, 150, 20};
const QRect leftPane{10, 100 + toolbar, 530, 400};
}  // namespace spot

// The sync window's layout, in its own coordinates (each window is moved to the origin).
namespace syncSpot {
// The main window's toolbar button "Sync".
const QPoint syncButton{30, 38};
// The sync window's header button "New", and the first row's run button and status line.
const QPoint newJob{567, 24};
const QPoint runFirst{487, 82};
const QRect firstName{48, 60, 80, 12};
const QRect firstStatus{48, 88, 400, 24};
// The job editor's "Add folder or files" button (a new job has no source yet) and its Save.
const QPoint addSources{140, 175};
const QPoint save{507, 596};
// The sync window's header button "Logs".
const QPoint logs{482, 23};
}  // namespace syncSpot

void EndToEndTest::addConnectUploadDownload() {
    test::DriveEmulator emulator;
    test::TempDir home("e2e-home");
    forgetSavedServers();
    const std::string toDevice = randomBytes(2 * 1024 * 1024 + 5, 2);
    writeFile(home.path() / "to-device.bin", toDevice);

    QProcess app;
    const QProcessEnvironment env = startApplication(app, home.path());
    QVERIFY(app.waitForStarted());
    const QString window = xdotool({"search", "--sync", "--name", "^Tarnwick$"});
    QVERIFY(!window.isEmpty());
    xdotool({"windowmove", "--sync", window, "0", "0"});
    xdotool({"windowactivate", "--sync", window});
    screen("start");

    // Tab gives the left pane's list the focus, which its ring shows along the list's edge; the
    // arrow selects its first row.
    QVERIFY(
        waitFor([] { return drawnIn(QRect(spot::localFirstRow - QPoint(20, 6), QSize(80, 12))); }));
    for (int tabs = 0; tabs < 8 && !accentIn(spot::localListEdge); ++tabs) {
        key("Tab");
        QTest::qWait(100);
    }
    QVERIFY(accentIn(spot::localListEdge));
    QVERIFY(!selectedAt(spot::localFirstRow + QPoint(200, 0)));
    key("Down");
    QVERIFY(waitFor([] { return selectedAt(spot::localFirstRow + QPoint(200, 0)); }));
    screen("list-focused");

    // A device added by typing into the editor; Return saves after the login test.
    // The device list has drawn its header, and after the click the editor its title.
    QVERIFY(waitFor([] { return drawnIn(QRect(spot::addNAS - QPoint(20, 6), QSize(40, 12))); }));
    click(spot::addNAS.x(), spot::addNAS.y());
    QVERIFY(waitFor([] { return drawnIn(spot::editorTitle); }));
    screen("editor");
    type("Emulated NAS");
    key("Tab");
    type(QString::fromStdString(emulator.baseURL()));
    key("Tab");
    type(QString::fromStdString(emulator.username()));
    key("Tab");
    type(QString::fromStdString(emulator.password()));
    key("Return");
    QVERIFY(waitFor([] { return kit::ConnectionStore::shared().servers().size() == 1; }));
    QCOMPARE(kit::ConnectionStore::shared().servers()[0].name, std::string("Emulated NAS"));
    screen("saved");

    click(spot::connect.x(), spot::connect.y());
    QVERIFY(waitFor([&] { return !emulator.requests(test::RequestKind::drives).empty(); }));
    QVERIFY(waitFor([] { return drawnIn(QRect(spot::share - QPoint(20, 6), QSize(40, 12))); }));
    screen("shares");

    // The share opened by a double click; its (empty) listing has been asked for.
    const auto listingsBefore = emulator.requests(test::RequestKind::list).size();
    click(spot::share.x(), spot::share.y(), 2);
    QVERIFY(waitFor(
        [&] { return emulator.requests(test::RequestKind::list).size() > listingsBefore; }));
    screen("share-open");

    // Upload: the local file dragged onto the device pane.
    drag(spot::localFirstRow, spot::deviceArea);
    const fs::path uploaded = emulator.drivePath("Media") / "to-device.bin";
    QVERIFY(waitFor([&] { return readFile(uploaded) == toDevice; }, 60000));
    QVERIFY(waitFor(
        [] { return drawnIn(QRect(spot::deviceFirstRow - QPoint(20, 6), QSize(80, 12))); }));
    screen("uploaded");

    // Download: the device's copy dragged back onto the left pane, which holds a file of that
    // name already, so the copy arrives under a new name beside it.
    drag(spot::deviceFirstRow, spot::localArea);
    const auto downloadedCopy = [&]() -> std::optional<fs::path> {
        for (const auto& entry : fs::directory_iterator(home.path())) {
            if (entry.path().filename() != "to-device.bin" && entry.is_regular_file() &&
                readFile(entry.path()) == toDevice) {
                return entry.path();
            }
        }
        return std::nullopt;
    };
    QVERIFY(waitFor([&] { return downloadedCopy().has_value(); }, 60000));
    screen("downloaded");

    // The share's Recycle Bin shown from the toolbar, and its one item restored.
    writeFile(emulator.recycleBinPath("Media") / "binned.txt", "back again");
    // The button is enabled once the share is open: its title turns bright.
    QVERIFY(
        waitFor([] { return drawnIn(QRect(spot::recycleBin - QPoint(20, 5), QSize(60, 10))); }));
    click(spot::recycleBin.x(), spot::recycleBin.y());
    const QString sheet = xdotool({"search", "--sync", "--name", "^Recycle Bin$"});
    QVERIFY(!sheet.isEmpty());
    QVERIFY(waitFor([&] { return !emulator.requests(test::RequestKind::trashList).empty(); }));
    QRect sheetArea;
    for (const QString& line : xdotool({"getwindowgeometry", "--shell", sheet}).split('\n')) {
        const QStringList pair = line.split('=');
        const int value = pair.value(1).toInt();
        if (pair[0] == "X") {
            sheetArea.moveLeft(value);
        } else if (pair[0] == "Y") {
            sheetArea.moveTop(value);
        } else if (pair[0] == "WIDTH") {
            sheetArea.setWidth(value);
        } else if (pair[0] == "HEIGHT") {
            sheetArea.setHeight(value);
        }
    }
    QVERIFY(sheetArea.width() >= 540 && sheetArea.height() >= 380);
    const QPoint restore = sheetArea.topRight() + spot::restoreFromRight;
    QVERIFY(waitFor([&] { return drawnIn(QRect(restore - QPoint(20, 5), QSize(40, 10))); }));
    screen("recycle-bin");
    click(restore.x(), restore.y());
    const fs::path restored = emulator.drivePath("Media") / "binned.txt";
    QVERIFY(waitFor([&] { return readFile(restored) == std::string("back again"); }));
    QVERIFY(!fs::exists(emulator.recycleBinPath("Media") / "binned.txt"));
    // The sheet follows: the placeholder instead of the row, then "Done" closes it.
    QVERIFY(waitFor([&] { return !drawnIn(QRect(restore - QPoint(20, 5), QSize(40, 10))); }));
    screen("restored");
    const QPoint done = sheetArea.topRight() + spot::doneFromRight;
    click(done.x(), done.y());
    QVERIFY(waitFor([&] {
        return xdotool({"search", "--onlyvisible", "--name", "^Recycle Bin$"}).isEmpty();
    }));

    // The home folder the left pane lists is left as it was.
    QVERIFY(readFile(home.path() / "to-device.bin") == toDevice);
    QVERIFY(app.state() == QProcess::Running);
    // With no window manager, the closed sheet leaves the keyboard focus nowhere: a click on
    // the left pane's empty area gives it back to the window.
    xdotool({"windowactivate", "--sync", window});
    click(275, 400);

    // Ctrl+, opens the preferences; a click on the scheduler switch turns it off, which the
    // defaults file records.
    key("ctrl+comma");
    const QString preferences = xdotool({"search", "--sync", "--name", "^Preferences$"});
    QVERIFY(!preferences.isEmpty());
    xdotool({"windowactivate", "--sync", preferences});
    const fs::path config = env.contains("XDG_CONFIG_HOME")
                                ? fs::path(env.value("XDG_CONFIG_HOME").toStdString())
                                : home.path() / ".config";
    const fs::path defaultsFile = config / "Tarnwick" / "defaults.json";
    QPoint origin;
    for (const QString& line : xdotool({"getwindowgeometry", "--shell", preferences}).split('\n')) {
        if (line.startsWith("X=")) {
            origin.setX(line.mid(2).toInt());
        } else if (line.startsWith("Y=")) {
            origin.setY(line.mid(2).toInt());
        }
    }
    // The switch's box, in the dialog's fixed layout.
    const QPoint scheduler = origin + QPoint(33, 51);
    // The dialog is drawn dark like the main window, and has drawn its first group's title.
    QVERIFY(waitFor([&] { return drawnIn(QRect(origin + QPoint(10, 10), QSize(40, 14))); }));
    QVERIFY(!drawnIn(QRect(origin + QPoint(4, 4), QSize(4, 4))));
    click(scheduler.x(), scheduler.y());
    QVERIFY(waitFor([&] {
        const auto text = readFile(defaultsFile);
        return text && text->find("\"schedulerEnabled\": false") != std::string::npos;
    }));
    screen("preferences");
    key("Escape");
    QVERIFY(waitFor([&] {
        return xdotool({"search", "--onlyvisible", "--name", "^Preferences$"}).isEmpty();
    }));
    // Back to the window the same way.
    click(275, 400);

    // An SFTP server added from the left pane's source menu: the first Save shows the server's
    // host key, which is new here, in red under the form; the second trusts it and stores the
    // server, and the pane shows it.
    click(spot::sourceMenu.x(), spot::sourceMenu.y());
    QVERIFY(waitFor([] { return drawnIn(spot::menuFirstEntry); }));
    key("Up");  // the last entry: "Add SFTP Server…"
    key("Return");
    QVERIFY(waitFor([] { return drawnIn(spot::sourceEditorTitle); }));
    type("Peer server");
    key("Tab");
    type("127.0.0.1");
    key("Tab");
    type(QString::fromStdString(test::requireEnv("TARNWICK_SSH_PORT")));
    key("Tab");
    type(QString::fromStdString(test::requireEnv("TARNWICK_SSH_USER")));
    key("Tab");
    type(QString::fromStdString(test::requireEnv("TARNWICK_SSH_PASSWORD")));
    key("Return");
    QVERIFY(waitFor([] { return redIn(spot::leftPane); }));
    screen("sftp-host-key");
    key("Return");
    QVERIFY(waitFor([] { return app::SFTPConnectionStore::shared().load().size() == 1; }));
    QCOMPARE(app::SFTPConnectionStore::shared().load()[0].name, std::string("Peer server"));
    QVERIFY(waitFor([] { return !drawnIn(spot::sourceEditorTitle); }));
    screen("sftp-server");
    key("ctrl+q");
    QVERIFY(app.waitForFinished(10000));
}

// A local folder pushed to the device by a job made in the sync window's editor: the device is
// saved beforehand, the job is made by clicks and typing, run from its row, and its files are then
// on the device with the row's result in the success colour.
void EndToEndTest::syncALocalFolder() {
    test::DriveEmulator emulator;
    test::TempDir home("e2e-sync-home");
    forgetSavedServers();
    kit::ConnectionStore::shared().upsertServer(std::nullopt, "Sync NAS", emulator.baseURL(),
                                                emulator.username(), emulator.password(), false);
    const fs::path outbox = home.path() / "Outbox";
    fs::create_directories(outbox / "inner");
    const std::string first = randomBytes(300 * 1024 + 7, 3);
    const std::string second = randomBytes(4096, 4);
    writeFile(outbox / "first.bin", first);
    writeFile(outbox / "inner" / "second.bin", second);

    QProcess app;
    const QProcessEnvironment env = startApplication(app, home.path());
    QVERIFY(app.waitForStarted());
    QVERIFY(!placeWindow("Tarnwick").isEmpty());
    QVERIFY(waitFor(
        [] { return drawnIn(QRect(syncSpot::syncButton - QPoint(20, 6), QSize(50, 12))); }));
    click(syncSpot::syncButton.x(), syncSpot::syncButton.y());

    // The sync window; "New" is drawn bright once the saved device is read.
    QVERIFY(!placeWindow("Sync").isEmpty());
    QVERIFY(waitFor([] { return drawnIn(QRect(syncSpot::newJob - QPoint(4, 5), QSize(24, 10))); }));
    screen("sync-window");
    click(syncSpot::newJob.x(), syncSpot::newJob.y());
    QVERIFY(!placeWindow("New Sync Job").isEmpty());
    QVERIFY(waitFor(
        [] { return drawnIn(QRect(syncSpot::addSources - QPoint(60, 5), QSize(120, 10))); }));
    screen("sync-editor");

    // The chooser: the folder typed into its location line, shown, then added.
    click(syncSpot::addSources.x(), syncSpot::addSources.y());
    QVERIFY(!placeWindow("Add Sources").isEmpty());
    screen("sync-chooser-open");
    QVERIFY(waitFor([] { return drawnIn(QRect(40, 8, 200, 16)); }));
    key("ctrl+a");
    type(QString::fromStdString(outbox.string()));
    key("Return");
    QVERIFY(waitFor([] { return drawnIn(QRect(10, 60, 80, 12)); }));
    screen("sync-chooser");
    key("Return");

    // Back in the editor: the device's first share was picked; Return saves.
    QVERIFY(!placeWindow("New Sync Job").isEmpty());
    QVERIFY(waitFor([&] { return !emulator.requests(test::RequestKind::drives).empty(); }));
    screen("sync-editor-filled");
    click(syncSpot::save.x(), syncSpot::save.y());
    QVERIFY(!placeWindow("Sync").isEmpty());
    screen("sync-saved");
    QVERIFY(waitFor([] { return drawnIn(syncSpot::firstName); }));
    screen("sync-job");
    click(syncSpot::runFirst.x(), syncSpot::runFirst.y());

    // The files are on the device, and the row tells the result in green.
    const fs::path pushed = emulator.drivePath("Media") / "Outbox";
    QVERIFY(waitFor(
        [&] {
            return readFile(pushed / "first.bin") == first &&
                   readFile(pushed / "inner" / "second.bin") == second;
        },
        60000));
    QVERIFY(waitFor([] { return greenIn(syncSpot::firstStatus); }));
    screen("sync-done");

    // The job's log names the pushed files; the log sheet opens from the window's header.
    const auto loggedPush = [&] {
        for (const char* name : {"XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            if (!env.contains(name)) {
                continue;
            }
            const fs::path base(env.value(name).toStdString());
            std::error_code error;
            for (auto it = fs::recursive_directory_iterator(base, error);
                 !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
                if (it->path().extension() == ".log") {
                    const auto text = readFile(it->path());
                    if (text && text->find("inner/second.bin") != std::string::npos) {
                        return true;
                    }
                }
            }
        }
        return false;
    };
    QVERIFY(waitFor(loggedPush));
    click(syncSpot::logs.x(), syncSpot::logs.y());
    QVERIFY(!placeWindow("Sync Log").isEmpty());
    QVERIFY(waitFor([] { return drawnIn(QRect(10, 40, 300, 200)); }));
    screen("sync-log");
    key("Escape");
    // The local source is left as it was.
    QVERIFY(readFile(outbox / "first.bin") == first);
    QVERIFY(app.state() == QProcess::Running);
    // The main window takes the keys again once clicked (the sync window lies over its left part).
    click(850, 400);
    key("ctrl+q");
    QVERIFY(app.waitForFinished(10000));
}

// An SFTP server's file dragged from the left pane into another application (a second process on
// the display): that program asks for the URLs at the drop, gets a copy fetched then into the
// staging folder, and reads the server file's bytes from it; the transfer list shows the fetch.
void EndToEndTest::dragAnSFTPFileToAnotherApplication() {
    test::TempDir home("e2e-drag-home");
    forgetSavedServers();
    const fs::path folder = fs::path(test::requireEnv("TARNWICK_SSH_ROOT")) /
                            fs::path(home.path()).filename().concat("-e2e-drag-out");
    fs::create_directories(folder);
    const std::string bytes = randomBytes(700 * 1024 + 3, 5);
    writeFile(folder / "from-server.bin", bytes);
    app::SFTPConnectionStore::shared().upsertServer(
        std::nullopt, "Peer server", "127.0.0.1", std::stoll(test::requireEnv("TARNWICK_SSH_PORT")),
        test::requireEnv("TARNWICK_SSH_USER"), test::requireEnv("TARNWICK_SSH_PASSWORD"),
        folder.string());

    QProcess app;
    startApplication(app, home.path());
    QVERIFY(app.waitForStarted());
    QVERIFY(!placeWindow("Tarnwick").isEmpty());

    // The home folder's crumb is drawn; the source menu: This Computer, then the saved server,
    // whose folder lists the file.
    QVERIFY(waitFor([] { return drawnIn(QRect(280, 70, 140, 12)); }));
    click(spot::sourceMenu.x(), spot::sourceMenu.y());
    QVERIFY(waitFor([] { return drawnIn(spot::menuFirstEntry); }));
    key("Down");
    key("Down");
    key("Return");
    QVERIFY(
        waitFor([] { return drawnIn(QRect(spot::localFirstRow - QPoint(20, 6), QSize(80, 12))); }));
    screen("drag-out-listing");

    // The other application, right of the window.
    const fs::path received = home.path() / "received.bin";
    QProcess receiver;
    receiver.setProcessChannelMode(QProcess::ForwardedChannels);
    test::endWithThisProcess(receiver);
    receiver.start(
        QString::fromStdString(
            (test::buildDir() / "tests" / "window" / "shell" / "window-drop-receiver").string()),
        {QString::fromStdString(received.string()), "1120", "200"});
    QVERIFY(receiver.waitForStarted());
    QVERIFY(!xdotool({"search", "--sync", "--name", "^Drop Receiver$"}).isEmpty());
    screen("drag-out-receiver");

    drag(spot::localFirstRow, QPoint(1195, 350));
    const bool dropped = receiver.waitForFinished(30000);
    screen("drag-out-dropped");
    if (!dropped) {
        receiver.kill();
        receiver.waitForFinished();
    }
    QVERIFY(dropped);
    QCOMPARE(receiver.exitCode(), 0);
    QVERIFY(readFile(received) == bytes);
    // What it read was a staged copy of the application's own, not the server's file.
    const auto url = readFile(received.string() + ".url");
    QVERIFY(url && url->find("/TarnwickSMB/") != std::string::npos);
    QVERIFY(readFile(*url) == bytes);
    QVERIFY(app.state() == QProcess::Running);
    key("ctrl+q");
    QVERIFY(app.waitForFinished(10000));
    fs::remove_all(folder);
}

int main(int argc, char** argv) {
    // The display first: the Qt connection of this driver (for its screens) goes to it.
    std::optional<test::XvfbDisplay> display;
    try {
        display.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    qputenv("DISPLAY", QByteArray::fromStdString(display->name));
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    EndToEndTest test(display->name);
    // A case that throws (a peer or the emulator that did not answer) fails there; the run stops
    // with what was thrown and tears the display down instead of aborting.
    try {
        return QTest::qExec(&test, argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the run stopped on: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "the run stopped on an unknown exception\n");
    }
    return 1;
}
#include "EndToEndTest.moc"
