// The local folder source against a real temporary folder tree, with a seam for what root can
// always read and for volumes that report no capacity.
#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <fstream>
#include <map>
#include <set>

#include "app/leftpane/FileSource.h"
#include "app/leftpane/LocalStore.h"
#include "platform/ByteCount.h"
#include "tests/support/TestEnv.h"
#include "tests/transfers/PropertyCheck.h"

using namespace tarnwick::app;
namespace fs = std::filesystem;

namespace {

// The real file system, except folders made unreadable, canned listings and a set capacity.
class SeamFileSystem : public LocalFileSystem {
public:
    // Matched by exact path, so an entry has to be spelled the way the store passes the folder to
    // list(). This set is looked at before the canned listings, so a folder present in both
    // throws.
    std::set<fs::path> unreadable;
    // Returned in the vector's order, which lets a test fix an order that iterating over a real
    // directory leaves unspecified.
    std::map<fs::path, std::vector<Item>> canned;
    // The two levels mean different things. With the outer optional empty the real file system is
    // asked; with the outer set and the inner empty the volume reports no capacity.
    std::optional<std::optional<std::int64_t>> capacity;
    // Raised before anything can throw, so failed listings count too. Tests read it to prove that
    // an action did, or did not, list again.
    int lists = 0;

    std::vector<Item> list(const fs::path& folder) override {
        ++lists;
        if (unreadable.count(folder) != 0) {
            // The store is expected to show the message of this error code, not the text passed
            // first, so the code is the part that matters to the tests.
            throw fs::filesystem_error("directory iterator cannot open directory", folder,
                                       std::make_error_code(std::errc::permission_denied));
        }
        if (auto it = canned.find(folder); it != canned.end()) {
            return it->second;
        }
        return LocalFileSystem::system()->list(folder);
    }
    std::optional<std::int64_t> availableCapacity(const fs::path& folder) override {
        // Only the outer optional is tested here. The value handed back may itself be empty, and
        // that is the no-capacity case.
        if (capacity) {
            return *capacity;
        }
        return LocalFileSystem::system()->availableCapacity(folder);
    }
};

// Binary mode keeps the size on disk equal to the count asked for. The stream closes on return, so
// a listing made afterwards sees the full size. The parent folder must already exist.
void writeFile(const fs::path& p, std::size_t bytes) {
    std::ofstream out(p, std::ios::binary);
    out << std::string(bytes, 'x');
}

// Keeps the order of the rows, so comparing the result with a list checks sorting and filtering in
// one step.
QStringList names(const std::vector<LeftRow>& rows) {
    QStringList out;
    for (const auto& r : rows) {
        out << r.name;
    }
    return out;
}

// Decodes the path's bytes as UTF-8, so it suits only names that are valid UTF-8. The test with
// other bytes compares through its own bytesOf instead.
QString str(const fs::path& p) {
    return QString::fromStdString(p.string());
}

}  // namespace

// Tests that need control hand the store a SeamFileSystem through a shared pointer and keep their
// own copy, so they can change what it answers after the store is built. The others run on the
// real file system. A slot whose name ends in _data supplies the rows for the slot of the same
// name without that ending.
class LocalStoreTest : public QObject {
    Q_OBJECT

private slots:
    void listsFolderWithHiddenFilesLeftOutAndFoldersFirst() {
        tarnwick::test::TempDir dir("local");
        fs::create_directory(dir.path() / "Zeta");
        fs::create_directory(dir.path() / "docs");
        fs::create_directory(dir.path() / ".config");
        writeFile(dir.path() / "alpha.TXT", 5);
        writeFile(dir.path() / ".hidden", 3);
        writeFile(dir.path() / "README", 2);

        auto seam = std::make_shared<SeamFileSystem>();
        LocalStore store(seam);
        store.navigate(str(dir.path()));

        const auto rows = store.rows();
        // Case is ignored within each group: by byte value "Zeta" would come before "docs" and
        // "README" before "alpha.TXT". A failed comparison returns from the test, so the indexes
        // below are only used on a list of four rows.
        QCOMPARE(names(rows), (QStringList{"docs", "Zeta", "alpha.TXT", "README"}));
        // A folder shows size 0, whatever size the file system gives for the directory itself.
        QCOMPARE(rows[0].size, 0);
        QVERIFY(rows[0].isDir);
        QCOMPARE(rows[2].size, 5);
        QCOMPARE(rows[2].ext, QStringLiteral("txt"));
        QCOMPARE(rows[3].ext, QString());
        QCOMPARE(rows[2].id, str(dir.path() / "alpha.TXT"));
        QVERIFY(rows[2].modified.has_value());
        QVERIFY(!store.sourceError().has_value());
        // Checked with no waiting: the local source lists inside navigate(), so rows, error and
        // busy state are final when it returns.
        QVERIFY(!store.isBusy());
    }

    // "b" and "B" compare equal once case is ignored, so only a stable sort is certain to keep
    // them as listed, while "a" still moves from last to first. The listing is canned because a
    // volume that ignores case could not hold both names.
    void equalKeysKeepListingOrder() {
        auto seam = std::make_shared<SeamFileSystem>();
        const fs::path folder = "/canned";
        using Item = LocalFileSystem::Item;
        seam->canned[folder] = {Item{folder / "b", false, 1, std::nullopt},
                                Item{folder / "B", false, 2, std::nullopt},
                                Item{folder / "a", std::nullopt, std::nullopt, std::nullopt}};
        LocalStore store(seam);
        store.navigate("/canned");
        const auto rows = store.rows();
        QCOMPARE(names(rows), (QStringList{"a", "b", "B"}));
        // An item whose values could not be read is still listed: a file of size 0, no date.
        QVERIFY(!rows[0].isDir);
        QCOMPARE(rows[0].size, 0);
        QVERIFY(!rows[0].modified.has_value());
    }

    void unreadableFolderShowsErrorUntilAReadableOne() {
        tarnwick::test::TempDir dir("local");
        // The folder really exists and only its listing is replaced by an error. Its parent is
        // therefore listed for real after goUp() and shows "locked" as its one row.
        const fs::path locked = dir.path() / "locked";
        fs::create_directory(locked);
        writeFile(locked / "secret.txt", 1);
        auto seam = std::make_shared<SeamFileSystem>();
        seam->unreadable.insert(locked);
        LocalStore store(seam);
        // Counts changes of the error, not failures: 1 after the first failed listing, still 1
        // after the reload, and 2 once going up has cleared it.
        QSignalSpy errors(&store, &FileSource::sourceErrorChanged);

        store.navigate(str(locked));
        QVERIFY(store.rows().empty());
        QCOMPARE(
            store.sourceError().value_or(QString()),
            QString::fromStdString(std::make_error_code(std::errc::permission_denied).message()));
        // A failed listing still moves the location. Going up below relies on this, since it
        // starts from the locked folder.
        QCOMPARE(store.url().toLocalFile(), str(locked));
        // The same failure again is no change.
        store.reload();
        QCOMPARE(errors.count(), 1);

        store.goUp();
        QCOMPARE(store.url().toLocalFile(), str(dir.path()));
        QVERIFY(!store.sourceError().has_value());
        QCOMPARE(errors.count(), 2);
        QCOMPARE(names(store.rows()), QStringList{"locked"});
    }

    // Only file.txt is created by the test, so "gone" names nothing. The error is carried as an
    // int because a test column needs a type known to Qt's meta-type system, and the test converts
    // it back to std::errc.
    void listingFailuresOfTheRealFileSystem_data() {
        QTest::addColumn<QString>("leaf");
        QTest::addColumn<int>("errc");
        QTest::newRow("a file, not a folder") << "file.txt" << int(std::errc::not_a_directory);
        QTest::newRow("missing folder") << "gone" << int(std::errc::no_such_file_or_directory);
    }
    void listingFailuresOfTheRealFileSystem() {
        QFETCH(QString, leaf);
        QFETCH(int, errc);
        tarnwick::test::TempDir dir("local");
        writeFile(dir.path() / "file.txt", 4);
        // Built without a seam, so the errors come from the operating system itself.
        LocalStore store;
        const QString target = str(dir.path() / leaf.toStdString());
        store.navigate(target);
        QCOMPARE(store.url().toLocalFile(), target);
        QVERIFY(store.rows().empty());
        QCOMPARE(store.sourceError().value_or(QString()),
                 QString::fromStdString(std::make_error_code(std::errc(errc)).message()));
    }

    // Each id is the whole path down to that crumb, which is what navigate() takes. In the last
    // row "." drops out, "ann/.." cancels and the trailing slash adds no empty crumb, so
    // "/home/./ann/../ann/" gives the same three crumbs as "/home/ann".
    void crumbs_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("ids");
        QTest::newRow("root") << "/" << QStringList{"/"} << QStringList{"/"};
        QTest::newRow("nested") << "/home/ann/Documents"
                                << QStringList{"/", "home", "ann", "Documents"}
                                << QStringList{"/", "/home", "/home/ann", "/home/ann/Documents"};
        QTest::newRow("trailing slash and dots")
            << "/home/./ann/../ann/" << QStringList{"/", "home", "ann"}
            << QStringList{"/", "/home", "/home/ann"};
    }
    void crumbs() {
        QFETCH(QString, folder);
        QFETCH(QStringList, names);
        QFETCH(QStringList, ids);
        auto seam = std::make_shared<SeamFileSystem>();
        // An empty listing is enough, since the crumbs follow from the location and not from the
        // rows.
        seam->canned[fs::path(folder.toStdString()).lexically_normal()] = {};
        LocalStore store(seam);
        store.navigate(folder);
        QStringList gotNames, gotIds;
        for (const auto& c : store.crumbs()) {
            gotNames << c.name;
            gotIds << c.id;
        }
        QCOMPARE(gotNames, names);
        QCOMPARE(gotIds, ids);
    }

    void goUpAtTheRootChangesNothing() {
        auto seam = std::make_shared<SeamFileSystem>();
        seam->canned["/"] = {};
        LocalStore store(seam);
        store.navigate("/");
        // The count and the spy both start after the first navigate(), so whatever they register
        // later can come only from goUp().
        const int lists = seam->lists;
        QSignalSpy moved(&store, &FileSource::locationChanged);
        store.goUp();
        QCOMPARE(store.url().toLocalFile(), QStringLiteral("/"));
        QCOMPARE(seam->lists, lists);
        QCOMPARE(moved.count(), 0);
    }

    // A new store already points at the home folder but has not listed it. Each goHome() then
    // lists once and announces new rows, while the location stays the same and so is not
    // announced.
    void goHomeListsAgainWithoutMoving() {
        auto seam = std::make_shared<SeamFileSystem>();
        LocalStore store(seam);
        QCOMPARE(store.url().toLocalFile(), QDir::homePath());
        QVERIFY(store.rows().empty());  // creating it lists nothing
        QCOMPARE(seam->lists, 0);
        QSignalSpy moved(&store, &FileSource::locationChanged);
        QSignalSpy listed(&store, &FileSource::rowsChanged);
        store.goHome();
        store.goHome();
        QCOMPARE(seam->lists, 2);
        QCOMPARE(listed.count(), 2);
        QCOMPARE(moved.count(), 0);
    }

    void openEntersFoldersOnly() {
        tarnwick::test::TempDir dir("local");
        fs::create_directory(dir.path() / "sub");
        writeFile(dir.path() / "sub" / "inner.bin", 1);
        writeFile(dir.path() / "f.txt", 1);
        LocalStore store;
        store.navigate(str(dir.path()));
        // A copy, so rows[0] still describes "sub" after the store has been asked to open
        // something else. Folders come first, which puts the file at index 1.
        const auto rows = store.rows();
        store.open(rows[1]);  // the file
        QCOMPARE(store.url().toLocalFile(), str(dir.path()));
        store.open(rows[0]);
        QCOMPARE(store.url().toLocalFile(), str(dir.path() / "sub"));
        QCOMPARE(names(store.rows()), QStringList{"inner.bin"});
    }

    void dragItemIsTheFileUrlForFoldersAndFiles() {
        tarnwick::test::TempDir dir("local");
        fs::create_directory(dir.path() / "sub");
        writeFile(dir.path() / "f.txt", 1);
        LocalStore store;
        store.navigate(str(dir.path()));
        for (const auto& row : store.rows()) {
            const auto item = store.dragItem(row);
            QVERIFY(item.has_value());
            // The drag item is a variant shared with the remote sources. The local one holds a
            // plain URL for folders as well, where the remote sources offer no item for a folder.
            QVERIFY(std::holds_alternative<QUrl>(*item));
            QCOMPARE(std::get<QUrl>(*item), QUrl::fromLocalFile(row.id));
        }
    }

    // A name that is not valid UTF-8 shows with U+FFFD, while its row keeps the real bytes: it
    // opens, goes up again, and drags as a URL naming the file that exists.
    void namesThatAreNotUTF8KeepTheirBytes() {
        tarnwick::test::TempDir dir("local");
        // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8. The hex escape ends at "p" because
        // that is not a hex digit; a letter from a to f in its place would be read as part of the
        // number.
        const fs::path file = dir.path() / "r\xFFport.txt";
        const fs::path folder = dir.path() / "d\xFE";
        writeFile(file, 3);
        fs::create_directory(folder);
        writeFile(folder / "inner.bin", 1);
        // Gets the raw bytes back from a URL. The fully encoded path is plain ASCII, so toLatin1()
        // loses nothing, and decoding then turns "%FF" into the single byte 0xFF, which a decoded
        // QString could not carry.
        const auto bytesOf = [](const QUrl& url) {
            return fs::path(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1())
                                .toStdString());
        };
        LocalStore store;
        store.navigate(str(dir.path()));
        const auto rows = store.rows();
        QCOMPARE(names(rows),
                 (QStringList{QString::fromUtf8("d\uFFFD"), QString::fromUtf8("r\uFFFDport.txt")}));
        QCOMPARE(bytesOf(std::get<QUrl>(*store.dragItem(rows[0]))), folder);
        QCOMPARE(bytesOf(std::get<QUrl>(*store.dragItem(rows[1]))), file);
        QVERIFY(rows[0].id != rows[1].id);

        store.open(rows[0]);
        QCOMPARE(store.sourceError(), std::optional<QString>());
        QCOMPARE(names(store.rows()), QStringList{"inner.bin"});
        QCOMPARE(bytesOf(store.url()), folder);
        QCOMPARE(bytesOf(std::get<QUrl>(*store.dragItem(store.rows()[0]))), folder / "inner.bin");
        // Taken while inside the folder and used again after going up, to show that a crumb's id
        // leads back by itself.
        const auto crumbs = store.crumbs();
        QCOMPARE(crumbs.back().name, QString::fromUtf8("d\uFFFD"));
        store.goUp();
        QCOMPARE(bytesOf(store.url()), dir.path());
        // The id has to carry the real bytes as well. The shown name, with U+FFFD in it, names no
        // folder on disk.
        store.navigate(crumbs.back().id);
        QCOMPARE(bytesOf(store.url()), folder);
        QCOMPARE(names(store.rows()), QStringList{"inner.bin"});
    }

    void footerNote() {
        auto seam = std::make_shared<SeamFileSystem>();
        LocalStore store(seam);
        // Set after the store was built, so the note has to be worked out when asked for. Units
        // are decimal: 123,400,000,000 / 1,000,000,000 = 123.4.
        seam->capacity = std::optional<std::int64_t>(123'400'000'000);
        QCOMPARE(store.footerNote(), QStringLiteral("123.4 GB free"));
        // An empty inner value, which still leaves the outer one set. Assigning std::nullopt here
        // would clear the outer one and send the question to the real volume.
        seam->capacity = std::optional<std::int64_t>();
        QCOMPARE(store.footerNote(), QString());
        // The real volume of the home folder reports something.
        LocalStore real;
        QVERIFY(real.footerNote().endsWith(QStringLiteral(" free")));
    }

    // Only a count of 1 takes the singular, so 0 gives "0 items". The dot separator appears only
    // when there is a note to follow it.
    void footerText_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("text");
        QTest::newRow("no note") << 3 << ""
                                 << "3 items";
        QTest::newRow("one") << 1 << ""
                             << "1 item";
        QTest::newRow("none") << 0 << "5 GB free" << QString::fromUtf8("0 items \u00B7 5 GB free");
    }
    void footerText() {
        QFETCH(int, count);
        QFETCH(QString, note);
        QFETCH(QString, text);
        // Qualified because the slot of the same name hides the free function inside this class.
        // The extensionOf test needs the same.
        QCOMPARE(tarnwick::app::footerText(std::size_t(count), note), text);
    }

    // Pairs each property with the signal that must announce it. Several share one signal: the
    // footer note is refreshed with the rows, and the crumbs with the location. An empty signal
    // means the value is constant and needs none.
    void propertiesViewsBindTo_data() {
        QTest::addColumn<QString>("property");
        QTest::addColumn<QString>("signal");  // empty for a constant
        QTest::newRow("displayName") << "displayName"
                                     << "";
        QTest::newRow("icon") << "icon"
                              << "";
        QTest::newRow("rows") << "rows"
                              << "rowsChanged";
        QTest::newRow("sourceError") << "sourceError"
                                     << "sourceErrorChanged";
        QTest::newRow("isBusy") << "isBusy"
                                << "isBusyChanged";
        QTest::newRow("footerNote") << "footerNote"
                                    << "rowsChanged";
        QTest::newRow("crumbs") << "crumbs"
                                << "locationChanged";
        QTest::newRow("url") << "url"
                             << "locationChanged";
        QTest::newRow("entries") << "entries"
                                 << "rowsChanged";
        QTest::newRow("errorMessage") << "errorMessage"
                                      << "sourceErrorChanged";
    }
    void propertiesViewsBindTo() {
        QFETCH(QString, property);
        QFETCH(QString, signal);
        LocalStore store;
        // Both byte arrays are named variables because the check below receives pointers into
        // them, which must stay valid during the call.
        const QByteArray name = property.toLatin1();
        const QByteArray notify = signal.toLatin1();
        const QString problem = tarnwick::test::propertyProblem(
            store, name.constData(), notify.isEmpty() ? nullptr : notify.constData());
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void identity() {
        LocalStore store;
        QCOMPARE(store.displayName(), QStringLiteral("This Computer"));
        QCOMPARE(store.icon(), QStringLiteral("laptopcomputer"));
    }

    // The extension is what follows the last dot, in lower case. It is empty when there is no dot,
    // when the only dot comes first, or when nothing follows the dot.
    void extensionOf_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("ext");
        QTest::newRow("upper") << "photo.JPG"
                               << "jpg";
        QTest::newRow("no dot") << "Makefile"
                                << "";
        QTest::newRow("last dot") << "a.tar.GZ"
                                  << "gz";
        QTest::newRow("leading dot only") << ".profile"
                                          << "";
        QTest::newRow("trailing dot") << "name."
                                      << "";
    }
    void extensionOf() {
        QFETCH(QString, name);
        QFETCH(QString, ext);
        QCOMPARE(tarnwick::app::extensionOf(name), ext);
    }

    // Steps are powers of 1000, not 1024. In these rows KB is rounded to whole numbers, so 1500
    // gives 2 KB, while MB and GB keep decimals and drop them when the value is whole.
    void byteCount_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 bytes";
        QTest::newRow("one") << qint64(1) << "1 byte";
        QTest::newRow("999") << qint64(999) << "999 bytes";
        QTest::newRow("1 KB") << qint64(1000) << "1 KB";
        QTest::newRow("1.5 KB rounds") << qint64(1500) << "2 KB";
        // 999,999 / 1000 rounds to 1000, which would read "1000 KB". The unit has to move up after
        // rounding, not only before it.
        QTest::newRow("not 1000 KB") << qint64(999'999) << "1 MB";
        QTest::newRow("2.5 MB") << qint64(2'500'000) << "2.5 MB";
        QTest::newRow("whole MB") << qint64(5'000'000) << "5 MB";
        QTest::newRow("GB") << qint64(1'234'567'890) << "1.23 GB";
        // The sign is kept and the unit is chosen by magnitude; otherwise any negative count would
        // fall below 1000 and be shown in bytes.
        QTest::newRow("negative") << qint64(-2'000) << "-2 KB";
    }
    void byteCount() {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(tarnwick::platform::formatByteCount(bytes)), text);
    }
};

QTEST_GUILESS_MAIN(LocalStoreTest)
#include "LocalStoreTest.moc"
