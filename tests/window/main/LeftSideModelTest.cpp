// The left pane's source model: which store each show keeps or replaces, what it lists (the SMB
// root again, the SFTP folder again), what forgetting drops, and what publishes a change.
#include <QSignalSpy>
#include <QTest>

#include "app/guithread/Tasks.h"
#include "app/window/main/LeftSideModel.h"
#include "tests/guithread/WorkerSettle.h"
#include "tests/window/FakeSources.h"

using namespace tarnwick;
using namespace tarnwick::app::window;
using Kind = LeftSideModel::SourceKind;

namespace {
// The real file system, counting the listings.
class CountingFileSystem : public app::LocalFileSystem {
public:
    // Incremented before the real listing runs, so a listing that fails counts as well. The tests
    // compare its value before and after a step, not its total.
    int lists = 0;
    std::vector<Item> list(const std::filesystem::path& folder) override {
        ++lists;
        return system()->list(folder);
    }
    // Forwarded without counting, so a question about free space does not disturb the number of
    // listings a test expects.
    std::optional<std::int64_t> availableCapacity(const std::filesystem::path& folder) override {
        return system()->availableCapacity(folder);
    }
};
}  // namespace

// Each test function, and each data row of one, gets a new model over new fakes from init(), so no
// store or saved source carries over. The model works on options made from the fakes, which
// therefore have to outlive it.
class LeftSideModelTest : public QObject {
    Q_OBJECT

    std::shared_ptr<CountingFileSystem> fileSystem;
    std::unique_ptr<test::FakeSources> fakes;
    std::unique_ptr<LeftSideModel> model;

    // Runs the event loop until the source is idle, for up to five seconds, and gives false on a
    // timeout. A source that is already idle gives true at once, so call it only after a step that
    // starts a listing.
    bool listed(app::FileSource& source) {
        return QTest::qWaitFor([&] { return !source.isBusy(); }, 5000);
    }

private slots:
    void init() {
        fakes = std::make_unique<test::FakeSources>();
        // The row counts of 2 checked after showing a share are these two entries; adding one here
        // means changing those checks.
        fakes->smb.folders[""] = {{"Media", 0, true, false, {}}, {"a.txt", 1, false, false, {}}};
        fakes->smb.folders["Media"] = {{"clip.mov", 9, false, false, {}}};
        // The modes are POSIX ones in octal: 040755 marks a folder and 0100644 a regular file. The
        // store is expected to land in /home/u without being told to.
        fakes->sftp.folders["/home/u"] = {{"src", 040755u, 0, 1}, {"notes.txt", 0100644u, 5, 1}};
        fakes->sftp.folders["/home/u/src"] = {{"main.c", 0100644u, 3, 1}};
        fileSystem = std::make_shared<CountingFileSystem>();
        // The store shares the counting file system with the test, which is how a test can read
        // the count while the model is in use.
        model = std::make_unique<LeftSideModel>(
            new app::LocalStore(fileSystem),
            LeftSideModel::Options{.smb = fakes->smbOptions(), .sftp = fakes->sftpOptions()});
    }
    void cleanup() {
        // The order matters: the model goes first, then the work it left behind is run to its end
        // while the fakes that work may use still exist, and the fakes go last.
        model.reset();
        test::drainDeferredWork();
        fakes.reset();
    }

    void startsOnTheLocalFolder() {
        QCOMPARE(model->kind(), Kind::local);
        // The cast gives both sides the same pointer type, which QCOMPARE needs.
        QCOMPARE(&model->currentSource(), static_cast<app::FileSource*>(&model->local()));
        QCOMPARE(model->local().url().toLocalFile(), QDir::homePath());
        QVERIFY(model->smb() == nullptr && model->sftp() == nullptr);
        // The home folder is already set as the place, yet there are no rows: constructing the
        // model must not list it.
        QVERIFY(model->local().rows().empty());
    }

    void showingAShareTwiceListsItsRootAgain() {
        const auto a = fakes->addShare("A");
        QSignalSpy smbChanged(model.get(), &LeftSideModel::smbChanged);
        QSignalSpy kindChanged(model.get(), &LeftSideModel::kindChanged);
        model->showSMB(a);
        QCOMPARE(model->kind(), Kind::smb);
        QCOMPARE(smbChanged.size(), 1);
        QCOMPARE(kindChanged.size(), 1);
        app::SMBStore* store = model->smb();
        QCOMPARE(&model->currentSource(), static_cast<app::FileSource*>(store));
        QVERIFY(listed(*store));
        // Leaves the root first. Without this step the path would be the same before and after the
        // second show, and a return to the root could not be seen.
        store->navigate("Media");
        QVERIFY(QTest::qWaitFor([&] { return store->currentPath() == "Media"; }, 5000));

        model->showSMB(a);
        // The same pointer and unchanged signal counts show that the store was reused, not
        // replaced by an equal one.
        QCOMPARE(model->smb(), store);
        QCOMPARE(smbChanged.size(), 1);
        QCOMPARE(kindChanged.size(), 1);
        QVERIFY(QTest::qWaitFor([&] { return store->currentPath().isEmpty(); }, 5000));
        QCOMPARE(store->rows().size(), std::size_t(2));
    }

    void anotherShareReplacesTheStore() {
        const auto a = fakes->addShare("A");
        const auto b = fakes->addShare("B");
        model->showSMB(a);
        // A QPointer turns null when its object is deleted, so the test can watch the old store go
        // without touching freed memory.
        QPointer<app::SMBStore> first = model->smb();
        model->showSMB(b);
        QVERIFY(model->smb() != first.data());
        QCOMPARE(model->smb()->shareID(), QString::fromStdString(b.id));
        QCOMPARE(model->smb()->displayName(), QString("B"));
        // The old store may outlive the call that replaced it, so its end is waited for.
        QVERIFY(QTest::qWaitFor([&] { return first.isNull(); }, 5000));
        QVERIFY(listed(*model->smb()));
        QCOMPARE(model->smb()->rows().size(), std::size_t(2));
    }

    void showingAServerTwiceListsItsFolderAgain() {
        const auto s = fakes->addServer("S");
        model->showSFTP(s);
        app::SFTPStore* store = model->sftp();
        QCOMPARE(model->kind(), Kind::sftp);
        QVERIFY(QTest::qWaitFor([&] { return store->currentPath() == "/home/u"; }, 5000));
        store->navigate("/home/u/src");
        QVERIFY(QTest::qWaitFor([&] { return store->currentPath() == "/home/u/src"; }, 5000));
        // The path stays the same when the folder is listed again, so only the busy flag shows it:
        // one signal when it goes on and one when it goes off, hence at least two.
        QSignalSpy busy(store, &app::FileSource::isBusyChanged);
        model->showSFTP(s);
        QCOMPARE(model->sftp(), store);
        QVERIFY(QTest::qWaitFor([&] { return busy.size() >= 2; }, 5000));  // listed again
        // Unlike a share, which goes back to its root, a server shown again stays in the folder it
        // was in.
        QCOMPARE(store->currentPath(), QString("/home/u/src"));
    }

    void bothStoresAreKeptAcrossKinds() {
        const auto a = fakes->addShare("A");
        const auto s = fakes->addServer("S");
        model->showSMB(a);
        model->showSFTP(s);
        QCOMPARE(model->kind(), Kind::sftp);
        QVERIFY(model->smb() != nullptr && model->sftp() != nullptr);
        // Changing the kind only chooses which store is current; neither remote store is dropped
        // by it.
        model->setKind(Kind::local);
        QVERIFY(model->smb() != nullptr && model->sftp() != nullptr);
        QCOMPARE(&model->currentSource(), static_cast<app::FileSource*>(&model->local()));
    }

    void forgetting_data() {
        QTest::addColumn<QString>("shown");  // what kind is shown when the share is forgotten
        QTest::addColumn<bool>("sameID");
        QTest::addColumn<bool>("dropped");
        QTest::addColumn<int>("kindAfter");
        // Whether the store is dropped depends on the id alone; the kind changes only when the
        // dropped store was the one shown.
        QTest::newRow("the share shown") << "smb" << true << true << int(Kind::local);
        QTest::newRow("kept, local shown") << "local" << true << true << int(Kind::local);
        QTest::newRow("kept, SFTP shown") << "sftp" << true << true << int(Kind::sftp);
        QTest::newRow("another id") << "smb" << false << false << int(Kind::smb);
    }
    void forgetting() {
        QFETCH(QString, shown);
        QFETCH(bool, sameID);
        QFETCH(bool, dropped);
        QFETCH(int, kindAfter);
        const auto a = fakes->addShare("A");
        // The server is shown before the share, so both stores exist and the share is current; the
        // "smb" rows need no further step.
        model->showSFTP(fakes->addServer("S"));
        model->showSMB(a);
        if (shown == "local") {
            model->setKind(Kind::local);
        } else if (shown == "sftp") {
            model->showSFTP(fakes->servers.load().front());
        }
        QSignalSpy kindChanged(model.get(), &LeftSideModel::kindChanged);
        // Taken after the setup, so that only listings caused by forgetting are counted. It is
        // compared right after the call, so the local listing has to happen within it.
        const int listsBefore = fileSystem->lists;
        model->forgetSMB(sameID ? QString::fromStdString(a.id) : QString("other"));
        QCOMPARE(model->smb() == nullptr, dropped);
        QCOMPARE(int(model->kind()), kindAfter);
        // For "the share shown" this is true, giving one signal and one listing. For "kept, local
        // shown" the store is dropped too, but nothing on view changes, so both are 0.
        const bool returned = shown == "smb" && dropped;
        QCOMPARE(kindChanged.size(), returned ? 1 : 0);
        // Back on the local folder, it is listed afresh.
        QCOMPARE(fileSystem->lists - listsBefore, returned ? 1 : 0);
        QVERIFY(model->sftp() != nullptr);
    }

    void forgettingTheServerShown() {
        const auto s = fakes->addServer("S");
        model->showSFTP(s);
        model->forgetSFTP("other");
        QVERIFY(model->sftp() != nullptr);
        model->forgetSFTP(QString::fromStdString(s.id));
        QVERIFY(model->sftp() == nullptr);
        QCOMPARE(model->kind(), Kind::local);
    }

    void kindPublishesOnlyAChange() {
        QSignalSpy kindChanged(model.get(), &LeftSideModel::kindChanged);
        QSignalSpy sourceChanged(model.get(), &LeftSideModel::currentSourceChanged);
        model->setKind(Kind::local);
        QCOMPARE(kindChanged.size(), 0);
        QCOMPARE(sourceChanged.size(), 0);
        // A kind whose store is absent shows the local folder.
        model->setKind(Kind::smb);
        QCOMPARE(kindChanged.size(), 1);
        // The kind and the current source can disagree: the kind now says smb while the local
        // store stands in for the absent one.
        QCOMPARE(&model->currentSource(), static_cast<app::FileSource*>(&model->local()));
        model->setKind(Kind::smb);
        QCOMPARE(kindChanged.size(), 1);
    }
};

// Creates a QCoreApplication only, so no widget can be used in these tests.
QTEST_GUILESS_MAIN(LeftSideModelTest)
#include "LeftSideModelTest.moc"
