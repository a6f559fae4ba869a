// The update check against a loopback HTTPS feed signed with a key made here: a newer and an equal
// version; a bad signature, another key, a redirect, an http feed or download page, an unknown
// certificate, a malformed or oversized feed, each refused with its message and nothing opened;
// version comparison; and the controller without an updater. The messages are rendered to PNGs.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <mutex>

#include "app/guithread/Tasks.h"
#include "app/window/chrome/Palette.h"
#include "app/window/preferences/update/UpdateController.h"
#include "app/window/preferences/update/UpdateFeed.h"
#include "kit/JsonStrict.h"
#include "platform/Base64.h"
#include "platform/Defaults.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSigningKey.h"
#include "tests/window/Screens.h"

using namespace tarnwick;
using app::window::UpdateController;
using app::window::UpdateOutcome;
using Kind = UpdateOutcome::Kind;

// QSignalSpy keeps signal arguments as QVariants, so the type has to be known to the meta-object
// system before check() can take an outcome back out with value<UpdateOutcome>(). The macro must
// stand outside any namespace.
Q_DECLARE_METATYPE(tarnwick::app::window::UpdateOutcome)

namespace {

// Gives the text that gets signed. The build is fixed at 57, which the newer-release test expects
// to read back.
std::string record(const std::string& version, const std::string& url) {
    return kit::json::Json{{"version", version}, {"build", "57"}, {"url", url}}.dump();
}

// The signature covers the raw payload text, not its base64 form, so a caller must sign the same
// string it passes here. Both parts are encoded only afterwards.
std::string envelope(const std::string& payload, const std::string& signature) {
    return kit::json::Json{{"payload", platform::base64Encode(payload)},
                           {"signature", platform::base64Encode(signature)}}
        .dump();
}

}  // namespace

class UpdateCheckTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDir> dir;
    // Plays two parts: the server presents it, and options() names the same file as the client's
    // CA file, which is what makes the loopback server verifiable.
    std::unique_ptr<test::TestCertificate> certificate;
    std::unique_ptr<test::LoopbackServer> feed;
    std::unique_ptr<platform::Defaults> defaults;
    // Lives as long as the test object, so rows signed in refusals_data() still match the public
    // key that options() hands out later.
    test::TestSigningKey publisher;
    test::TestSigningKey stranger;
    // Guards body and requests, which the server's handlers touch on the server's own threads
    // while the test sets and reads them.
    std::mutex mutex;
    std::string body;  // what /feed.json answers
    // Counts requests to both /feed.json and /moved, and starts from zero in each init().
    int requests = 0;
    QStringList opened;

    void serve(std::string text) {
        std::lock_guard lock(mutex);
        body = std::move(text);
    }
    int answered() {
        std::lock_guard lock(mutex);
        return requests;
    }
    // The result holds a raw pointer to defaults and a callback that captures this, so a
    // controller made from it must be gone before cleanup(). The callback records the address in
    // opened instead of starting a browser.
    UpdateController::Options options(const std::string& path = "/feed.json") {
        return {
            .feedUrl = feed->baseUrl() + path,
            .publicKeyBase64 = platform::base64Encode(publisher.publicKey()),
            .currentVersion = "1.2.0",
            .defaults = defaults.get(),
            .http = {.caFile = certificate->certFile.string()},
            .openUrl = [this](const QString& url) { opened << url; },
        };
    }
    // Runs one check to its end and returns the outcome carried by the first checkFinished signal.
    static UpdateOutcome check(UpdateController& controller) {
        // The spy has to exist before checkNow(), or a signal emitted during that call would be
        // missed.
        QSignalSpy finished(&controller, &UpdateController::checkFinished);
        controller.checkNow(nullptr);
        // Wait only if nothing has arrived yet: wait() looks for a further signal, so after a
        // check that finished at once it would sit until its timeout.
        if (finished.isEmpty()) {
            finished.wait();
        }
        return finished.first().first().value<UpdateOutcome>();
    }
    // Finds the button by its text and returns null if the box has none, which is how the refusal
    // tests see that no download is offered. The box keeps ownership.
    static QPushButton* openButton(QMessageBox& box) {
        for (auto* button : box.buttons()) {
            if (button->text() == UpdateController::openPageText) {
                return qobject_cast<QPushButton*>(button);
            }
        }
        return nullptr;
    }

private slots:
    void initTestCase() {
        qRegisterMetaType<UpdateOutcome>();
        app::window::applyDarkLook(*qApp);
    }

    // Qt Test calls this before every test function and every data row, so each starts with its
    // own server. The order matters: the certificate is written into dir, the server needs its
    // files, and the routes are added before start().
    void init() {
        dir = std::make_unique<test::TempDir>("update");
        certificate =
            std::make_unique<test::TestCertificate>(test::makeTestCertificate(dir->path()));
        feed = std::make_unique<test::LoopbackServer>(certificate->certFile, certificate->keyFile);
        feed->server().Get("/feed.json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            ++requests;
            res.set_content(body, "application/json");
        });
        // Redirects to the working feed, so a client that followed it would find a validly signed
        // newer release and the redirect row would fail.
        feed->server().Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            ++requests;
            res.set_redirect(feed->baseUrl() + "/feed.json");
        });
        feed->start();
        defaults = std::make_unique<platform::Defaults>(dir->path() / "defaults.json");
        requests = 0;
        opened.clear();
    }
    void cleanup() {
        // Lets running work end and its queued events be delivered while the server, defaults and
        // certificate still exist.
        app::workerPool().waitForDone();
        QCoreApplication::processEvents();
        // The messages the checks showed.
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<QMessageBox*>(widget) != nullptr) {
                delete widget;
            }
        }
        // Goes in the reverse order of init(), so the server is gone before its certificate files
        // and directory.
        feed.reset();
        defaults.reset();
        certificate.reset();
        dir.reset();
    }

    void aNewerReleaseIsOfferedWithItsPage() {
        // 1.10.0 against the installed 1.2.0 needs comparison by number: as plain text, 1.10 would
        // sort before 1.2 and no update would be offered.
        const std::string payload = record("1.10.0", "https://downloads.example.net/tarnwick");
        serve(envelope(payload, publisher.sign(payload)));
        UpdateController controller(options());
        QVERIFY(controller.available());
        const auto outcome = check(controller);
        QCOMPARE(int(outcome.kind), int(Kind::newer));
        QCOMPARE(outcome.version, std::string("1.10.0"));
        QCOMPARE(outcome.build, std::string("57"));
        QCOMPARE(outcome.message, std::string("Tarnwick 1.10.0 is available. You have 1.2.0."));
        auto* box = controller.present(nullptr, outcome);
        auto* open = openButton(*box);
        QVERIFY(open != nullptr);
        test::saveScreen(*box, "update-newer");
        // Showing the message must open nothing; only the click below may.
        QVERIFY(opened.isEmpty());
        open->click();
        QCOMPARE(opened, QStringList{"https://downloads.example.net/tarnwick"});
        delete box;
    }

    // In each row, trusted says whether the client gets the test certificate as its CA file, and
    // asked whether a request should reach a handler. The oversized row serves exactly one byte
    // more than maxUpdateFeedBytes.
    void refusals_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<QByteArray>("served");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        // Version 2.0 is newer than the installed 1.2.0, so a refusal that failed to happen would
        // show up as Kind::newer.
        const std::string good = record("2.0", "https://downloads.example.net/tarnwick");
        const std::string signature = publisher.sign(good);
        std::string flipped = signature;
        // Changes one bit and keeps the length, so the envelope still decodes and the signature
        // itself is what fails.
        flipped[10] = char(flipped[10] ^ 0x01);
        const std::string http = record("2.0", "http://downloads.example.net/tarnwick");
        // 1.2 has to equal the installed 1.2.0, the missing number counting as zero.
        const std::string equal = record("1.2", "https://downloads.example.net/tarnwick");
        // Returns the address because a lambda without a declared return type would return the row
        // by value instead of by reference.
        const auto row = [](const char* name) { return &QTest::newRow(name); };
        *row("an equal version") << "/feed.json" << true
                                 << QByteArray::fromStdString(
                                        envelope(equal, publisher.sign(equal)))
                                 << true << int(Kind::upToDate)
                                 << "Tarnwick 1.2.0 is the newest version.";
        *row("a bad signature") << "/feed.json" << true
                                << QByteArray::fromStdString(envelope(good, flipped)) << true
                                << int(Kind::refused)
                                << "The update feed is not signed by this application's "
                                   "publisher; it was ignored.";
        *row("signed by another key")
            << "/feed.json" << true
            << QByteArray::fromStdString(envelope(good, stranger.sign(good))) << true
            << int(Kind::refused)
            << "The update feed is not signed by this application's publisher; it was ignored.";
        *row("a redirect") << "/moved" << true
                           << QByteArray::fromStdString(envelope(good, signature)) << true
                           << int(Kind::refused)
                           << "The update server answered with a redirect (status 302); "
                              "redirects are not followed.";
        *row("an http download page")
            << "/feed.json" << true
            << QByteArray::fromStdString(envelope(http, publisher.sign(http))) << true
            << int(Kind::refused)
            << "The update feed names a download page that is not https; it was ignored.";
        *row("an unknown certificate")
            << "/feed.json" << false << QByteArray::fromStdString(envelope(good, signature))
            << false << int(Kind::refused)
            << "The update server's certificate could not be verified.";
        *row("not the feed's format")
            << "/feed.json" << true << QByteArray("{\"payload\": 3}") << true << int(Kind::refused)
            << "The update feed is not in the expected format.";
        *row("larger than a feed can be")
            << "/feed.json" << true << QByteArray(int(app::window::maxUpdateFeedBytes) + 1, ' ')
            << true << int(Kind::refused)
            << "The update feed is larger than an update feed can be; it was ignored.";
    }
    void refusals() {
        QFETCH(QString, path);
        QFETCH(bool, trusted);
        QFETCH(QByteArray, served);
        QFETCH(bool, asked);
        QFETCH(int, kind);
        QFETCH(QString, message);
        serve(served.toStdString());
        auto o = options(path.toStdString());
        if (!trusted) {
            // Without the CA file the TLS handshake fails before any HTTP request is sent, so
            // answered() stays 0 as the row expects.
            o.http.caFile.clear();
        }
        UpdateController controller(o);
        const auto outcome = check(controller);
        QCOMPARE(int(outcome.kind), kind);
        QCOMPARE(QString::fromStdString(outcome.message), message);
        QCOMPARE(answered() > 0, asked);
        auto* box = controller.present(nullptr, outcome);
        QVERIFY(openButton(*box) == nullptr);
        // The row's name becomes the picture's name: "a redirect" gives update-a-redirect.
        test::saveScreen(
            *box, QStringLiteral("update-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
        delete box;
        QVERIFY(opened.isEmpty());
    }

    void anHttpFeedIsNeverAsked() {
        test::LoopbackServer plain;
        int asked = 0;
        plain.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
            ++asked;
            res.status = 200;
        });
        plain.start();
        // Starts from options that work and changes only the address, so the refusal can have no
        // other cause.
        auto o = options();
        o.feedUrl = plain.baseUrl() + "/feed.json";
        // Not an updater at all: the controller refuses the address when it is made.
        UpdateController controller(o);
        QVERIFY(!controller.available());
        // Calls the check directly, past the controller, to show that it refuses an http address
        // by itself.
        const auto outcome = app::window::checkForUpdate({
            .feedUrl = o.feedUrl,
            .publicKey = publisher.publicKey(),
            .currentVersion = "1.0",
        });
        QCOMPARE(int(outcome.kind), int(Kind::refused));
        QCOMPARE(outcome.message,
                 std::string("The update feed's address is not https; nothing was checked."));
        QCOMPARE(asked, 0);
        QVERIFY(opened.isEmpty());
        // The page address is tested again at opening, whatever the feed said before.
        QVERIFY(!controller.openDownloadPage("http://downloads.example.net/tarnwick"));
        QVERIFY(!controller.openDownloadPage("javascript:alert(1)"));
        QVERIFY(opened.isEmpty());
    }

    // With neither a feed address nor a key, a check must still emit checkFinished, since check()
    // depends on it, and the running feed server must see no request.
    void withoutAnUpdaterTheMenuSaysSo() {
        UpdateController none(
            {.defaults = defaults.get(), .openUrl = [this](const QString& u) { opened << u; }});
        QVERIFY(!none.available());
        QVERIFY(!none.automaticallyChecks());
        const auto outcome = check(none);
        QCOMPARE(outcome.message, std::string(UpdateController::noUpdaterText));
        auto* box = none.present(nullptr, outcome);
        QVERIFY(openButton(*box) == nullptr);
        test::saveScreen(*box, "update-no-updater");
        delete box;
        QCOMPARE(answered(), 0);
    }

    // The order column is the sign of a against b. In "older", 0 against 1 decides at the first
    // number although a is longer; in "longer and newer", the final 1 stands against an implied 0.
    void versionsCompareNumberByNumber_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order");
        QTest::newRow("equal") << "1.2.0"
                               << "1.2" << 0;
        QTest::newRow("ten after nine") << "1.10"
                                        << "1.9" << 1;
        QTest::newRow("older") << "0.9.9"
                               << "1" << -1;
        QTest::newRow("longer and newer") << "1.2.0.1"
                                          << "1.2" << 1;
    }
    void versionsCompareNumberByNumber() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        const auto x = app::window::versionNumbers(a.toStdString());
        const auto y = app::window::versionNumbers(b.toStdString());
        // Both must have parsed before they are dereferenced below; QVERIFY leaves the function if
        // either did not.
        QVERIFY(x && y);
        QCOMPARE(app::window::compareVersions(*x, *y), order);
    }

    // The last text is all digits but has twenty of them, more than an unsigned 64-bit number can
    // hold, so overflow must be refused rather than wrapped.
    void malformedVersionsAreNotVersions() {
        for (const char* text :
             {"", "1.", ".1", "1..2", "1.2a", "v1", "-1", "1.2.3-beta", "99999999999999999999"}) {
            QVERIFY2(!app::window::versionNumbers(text), text);
        }
    }
};

QTEST_MAIN(UpdateCheckTest)
#include "UpdateCheckTest.moc"
