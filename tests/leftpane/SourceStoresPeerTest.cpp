// The SFTP and SMB left-pane sources end to end against the test run's sshd and smbd: browse to a
// folder, see its rows, and export a dragged row into the staging folder.
#include <QCoreApplication>
#include <QtTest>

#include "app/guithread/Tasks.h"
#include "app/sftp/SFTPStore.h"
#include "app/sftp/engine/SFTPDragExport.h"
#include "app/smb/SMBStore.h"
#include "app/smb/engine/SMBDragExport.h"
#include "tests/support/MemoryKeychain.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestEnv.h"

namespace tarnwick::test {

namespace fs = std::filesystem;

// The environment supplies the ports, accounts and root folders of both servers. The keychain is
// declared before the two connection stores that are given it, so it is built first and destroyed
// last.
class SourceStoresPeerTest : public QObject {
    Q_OBJECT

    platform::MemoryKeychain keychain;
    app::SFTPConnectionStore servers{keychain};
    app::SMBConnectionStore shares{keychain};
    // Holds the known hosts file of the SFTP test, so the run starts without remembered keys and
    // does not use the account's own file.
    TempDir scratch{"stores-peer"};

    static QStringList names(const std::vector<app::LeftRow>& rows) {
        QStringList out;
        for (const auto& r : rows) {
            out << r.name;
        }
        return out;
    }
    // Starts by deleting the folder, because a check that fails returns before the removal at the
    // end of a test and would leave an old tree behind. The dot names are there to show how
    // differently the two sources treat them.
    static void makeTree(const fs::path& tree) {
        fs::remove_all(tree);
        fs::create_directories(tree / "Photos");
        fs::create_directories(tree / ".cache");
        writeBytes(tree / "notes.TXT", patternBytes(1234));
        writeBytes(tree / ".env", patternBytes(3));
    }

private slots:
    // Runs after failed tests too, so no worker is still busy with a connection when the next test
    // begins or the members are destroyed.
    void cleanup() { app::workerPool().waitForDone(); }

    void sftpBrowsesAndExportsFromTheServer() {
        const fs::path root = requireEnv("TARNWICK_SSH_ROOT");
        // The servers run on this machine, so a tree made with ordinary file calls is the same
        // tree they serve.
        const fs::path tree = root / "stores-peer";
        makeTree(tree);
        // Passing no id adds a new entry, and the id it returns is how the source finds its
        // settings. The last argument is the start folder, which is why reload() alone reaches the
        // tree.
        const auto id = servers
                            .upsertServer(std::nullopt, "Peer", "127.0.0.1",
                                          std::stoi(requireEnv("TARNWICK_SSH_PORT")),
                                          requireEnv("TARNWICK_SSH_USER"),
                                          requireEnv("TARNWICK_SSH_PASSWORD"), tree.string())
                            .id;
        app::SFTPStore::Options o;
        o.store = &servers;
        o.session.knownHostsFile = scratch.path() / "known_hosts";
        app::SFTPStore store(QString::fromStdString(id), "Peer", o);
        store.reload();
        // Listing runs on a worker and its result needs the event loop, which this macro keeps
        // turning. The limit leaves time for connecting and logging in.
        QTRY_VERIFY_WITH_TIMEOUT(!store.isBusy(), 15000);
        QVERIFY2(!store.sourceError(), qPrintable(store.sourceError().value_or("")));
        // The path is expected with symbolic links resolved, so the test's own path has to be made
        // canonical before comparing.
        QCOMPARE(store.currentPath(), QString::fromStdString(fs::canonical(tree).string()));
        // Both dot names are left out here, whereas the SMB source below shows them.
        QCOMPARE(names(store.rows()), (QStringList{"Photos", "notes.TXT"}));
        const auto drag = store.dragItem(store.rows()[1]);
        QVERIFY(drag);
        // Export gets the same session options as the store, and with them the same known hosts
        // file.
        app::SFTPExportContext context{&servers, o.session};
        const auto copy = app::exportFile(std::get<app::SFTPDragItem>(*drag), context);
        QCOMPARE(fs::file_size(copy), std::uintmax_t{1234});
        store.open(store.rows()[0]);
        QTRY_VERIFY_WITH_TIMEOUT(!store.isBusy(), 15000);
        QVERIFY(store.rows().empty());
        // The start folder is the first crumb and "Photos" the second; the folders above the start
        // folder get none.
        QCOMPARE(store.crumbs().size(), std::size_t{2});
        fs::remove_all(tree);
    }

    void smbBrowsesAndExportsFromTheShare() {
        const fs::path tree = fs::path(requireEnv("TARNWICK_SMB_ROOT")) / "stores-peer";
        makeTree(tree);
        // Must be missing from the rows below although its name has no leading dot: hiding here
        // follows the server's flag, not the name.
        writeBytes(tree / "hidden-report.pdf", patternBytes(10));
        const auto id =
            shares
                .upsertShare(std::nullopt, "Peer", "127.0.0.1",
                             std::stoi(requireEnv("TARNWICK_SMB_PORT")),
                             requireEnv("TARNWICK_SMB_SHARE"), requireEnv("TARNWICK_SMB_USER"),
                             requireEnv("TARNWICK_SMB_PASSWORD"), "")
                .id;
        app::SMBStore::Options o;
        o.store = &shares;
        app::SMBStore store(QString::fromStdString(id), "Peer", o);
        // Relative to the share, without a leading slash. The share's own root is the empty path.
        store.navigate("stores-peer");
        QTRY_VERIFY_WITH_TIMEOUT(!store.isBusy(), 15000);
        QVERIFY2(!store.sourceError(), qPrintable(store.sourceError().value_or("")));
        // Dot names are shown unless the server flags them hidden; flagged ones never are.
        QCOMPARE(names(store.rows()), (QStringList{".cache", "Photos", ".env", "notes.TXT"}));
        const auto drag = store.dragItem(store.rows()[3]);
        QVERIFY(drag);
        const auto item = std::get<app::SMBDragItem>(*drag);
        QCOMPARE(item.remotePath, std::string("stores-peer/notes.TXT"));
        app::SMBExportContext context{&shares, o.client};
        const auto copy = app::exportFile(item, context);
        QCOMPARE(fs::file_size(copy), std::uintmax_t{1234});
        // Compares the contents as well, since a copy of the right length could still hold wrong
        // bytes.
        QVERIFY(readBytes(copy) == patternBytes(1234));
        fs::remove_all(tree);
    }
};

}  // namespace tarnwick::test

QTEST_GUILESS_MAIN(tarnwick::test::SourceStoresPeerTest)
#include "SourceStoresPeerTest.moc"
