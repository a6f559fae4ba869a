// The coded form of the device file drag payload.
#include <QTest>

#include "app/transfers/RemoteFileDrag.h"

using tarnwick::app::RemoteFileDrag;

class PayloadsTest : public QObject {
    Q_OBJECT

private slots:
    void roundTrip() {
        const RemoteFileDrag drag{"d1", "/a/report.pdf", "report.pdf", std::string("SRV-1")};
        QCOMPARE(RemoteFileDrag::fromJSON(drag.toJSON()), std::optional(drag));
        const RemoteFileDrag anonymous{"d1", "/a.txt", "a.txt", std::nullopt};
        QCOMPARE(RemoteFileDrag::fromJSON(anonymous.toJSON()), std::optional(anonymous));
    }

    void decoding_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<QString>("serverID");
        QTest::newRow("all members")
            << R"({"driveID":"d1","remotePath":"/a/r.pdf","name":"r.pdf","serverID":"S"})" << true
            << "S";
        QTest::newRow("another key order")
            << R"({"name":"r.pdf","serverID":"S","remotePath":"/a/r.pdf","driveID":"d1"})" << true
            << "S";
        QTest::newRow("unknown member ignored")
            << R"({"driveID":"d1","remotePath":"/r.pdf","name":"r.pdf","size":3})" << true << "";
        QTest::newRow("missing remotePath") << R"({"driveID":"d1","name":"r.pdf"})" << false << "";
        QTest::newRow("name not a string")
            << R"({"driveID":"d1","remotePath":"/r.pdf","name":7})" << false << "";
        QTest::newRow("null driveID")
            << R"({"driveID":null,"remotePath":"/r.pdf","name":"r.pdf"})" << false << "";
        QTest::newRow("serverID not a string")
            << R"({"driveID":"d1","remotePath":"/r","name":"r","serverID":1})" << false << "";
        // The name is what the download is saved as; it must be the file the path names.
        QTest::newRow("name of another file")
            << R"({"driveID":"d1","remotePath":"/a/secret.key","name":"r.pdf"})" << false << "";
        QTest::newRow("name of the parent folder")
            << R"({"driveID":"d1","remotePath":"/a/r.pdf","name":"a"})" << false << "";
        QTest::newRow("name with the folder")
            << R"({"driveID":"d1","remotePath":"/a/r.pdf","name":"a/r.pdf"})" << false << "";
        QTest::newRow("empty name of a folder path")
            << R"({"driveID":"d1","remotePath":"/a/","name":""})" << false << "";
        QTest::newRow("dot-dot name")
            << R"({"driveID":"d1","remotePath":"/a/..","name":".."})" << false << "";
        QTest::newRow("path without a slash")
            << R"({"driveID":"d1","remotePath":"r.pdf","name":"r.pdf"})" << false << "";
        QTest::newRow("an array") << R"(["d1","/r","r"])" << false << "";
        QTest::newRow("not JSON") << "driveID=d1" << false << "";
    }
    void decoding() {
        QFETCH(QString, json);
        QFETCH(bool, decodes);
        QFETCH(QString, serverID);
        const auto drag = RemoteFileDrag::fromJSON(json.toStdString());
        QCOMPARE(drag.has_value(), decodes);
        if (drag) {
            QCOMPARE(QString::fromStdString(drag->driveID), QStringLiteral("d1"));
            QCOMPARE(QString::fromStdString(drag->serverID.value_or("")), serverID);
        }
    }
};

QTEST_GUILESS_MAIN(PayloadsTest)
#include "PayloadsTest.moc"
