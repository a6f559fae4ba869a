// Local paths through lossless text and file URLs: every byte comes back, valid UTF-8 paths keep
// their plain text and Qt's own file URLs.
#include <QTest>

#include "app/guithread/LocalPath.h"

using namespace tarnwick::app;

// Checks that a path's bytes survive the trip to text and back and to a file URL and back, and
// that normalLocalPath reduces different spellings to one. Qt Test runs each slot once per row of
// the slot's _data function, and QFETCH reads the row's columns by name.
class LocalPathTest : public QObject {
    Q_OBJECT
private slots:
    void roundTrips_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("plain") << QByteArray("/home/u/a b+c%d#e?.txt");
        QTest::newRow("valid UTF-8") << QByteArray("/home/u/\xC3\xA9t\xC3\xA9/\xF0\x9F\x93\x81");
        QTest::newRow("a stray byte") << QByteArray("/tmp/r\xFFport");
        // E2 announces a three-byte sequence, but only one continuation byte follows.
        QTest::newRow("a cut-off sequence") << QByteArray("/tmp/\xE2\x82");
        QTest::newRow("an overlong form") << QByteArray("/tmp/\xC0\xAF");
        // These bytes would decode to U+DC80, a lone low surrogate, which UTF-8 does not allow.
        QTest::newRow("an encoded surrogate") << QByteArray("/tmp/\xED\xB2\x80");
        QTest::newRow("a stray byte beside an astral character")
            << QByteArray("/tmp/\xF0\x9F\x93\x81\xB0");
    }
    void roundTrips() {
        QFETCH(QByteArray, bytes);
        const std::filesystem::path path = bytes.toStdString();
        QCOMPARE(pathFromText(pathText(path)), path);
        QCOMPARE(localPathOf(localFileUrl(path)), path);
        // fromUtf8 puts U+FFFD in place of malformed bytes, so encoding again gives the same bytes
        // only for valid input; this picks the branch for each row.
        if (QString::fromUtf8(bytes).toUtf8() == bytes) {
            QCOMPARE(pathText(path), QString::fromUtf8(bytes));
            QCOMPARE(localFileUrl(path), QUrl::fromLocalFile(QString::fromUtf8(bytes)));
        } else {
            QVERIFY(pathText(path) != QString::fromUtf8(bytes));
            QVERIFY(shownPathText(path).contains(QChar(0xFFFD)));
        }
    }

    void normalPaths_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("normal");
        QTest::newRow("root") << "/"
                              << "/";
        // An empty path becomes the root, not an empty or relative path.
        QTest::newRow("empty") << ""
                               << "/";
        QTest::newRow("trailing slash") << "/a/b/"
                                        << "/a/b";
        QTest::newRow("dots") << "/a/./b/../c"
                              << "/a/c";
        QTest::newRow("above the root") << "/.."
                                        << "/";
    }
    void normalPaths() {
        QFETCH(QString, path);
        QFETCH(QString, normal);
        QCOMPARE(QString::fromStdString(normalLocalPath(path.toStdString()).native()), normal);
    }
};

QTEST_GUILESS_MAIN(LocalPathTest)
#include "LocalPathTest.moc"
