// The row order of both panes (folders first, stable ties, the date keys), the column clicks, the
// grid columns, the internet date reader, and the row kinds and texts.
#include <QTest>

#include "app/window/chrome/FileKinds.h"
#include "app/window/chrome/RowOrder.h"
#include "platform/InternetDate.h"

using namespace tarnwick;
using namespace tarnwick::app::window;

// Hand-made rows go in as a folder would list them, and the names that come out are compared with
// a written order, so a failure shows which rows moved. Both row types pass through one template,
// shown, which also checks that precedes and sortedOrder agree. The remaining tests call small
// value functions directly and need no rows. The declaration here lets a SortState be a column of
// the data tables.
Q_DECLARE_METATYPE(SortState)

namespace {

// A missing time (nullopt) and an empty one ("") are different inputs, and the device rows use
// both.
kit::DriveNode node(const char* name, bool isDir = false, std::int64_t size = 0,
                    std::optional<std::string> modifyTime = std::nullopt) {
    kit::DriveNode n;
    n.name = name;
    n.isDir = isDir;
    n.size = size;
    n.modifyTime = std::move(modifyTime);
    return n;
}

app::LeftRow row(const char* name, bool isDir = false, std::int64_t size = 0,
                 std::optional<QDateTime> modified = std::nullopt) {
    return {QString("/x/") + name, name, isDir, size, modified, {}};
}

// The two overloads let shown read a name from either row type.
QString label(const kit::DriveNode& n) {
    return QString::fromStdString(n.name);
}
QString label(const app::LeftRow& r) {
    return r.name;
}

// The names in the order shown, by the positions sortedOrder gives, after checking that they are
// the order a stable sort by precedes gives.
template <class Row>
QStringList shown(const std::vector<Row>& rows, SortState sort) {
    std::vector<Row> byPrecedes = rows;
    // A stable sort leaves rows that neither precedes the other in listing order, so the
    // comparison covers ties as well as the order itself.
    std::stable_sort(byPrecedes.begin(), byPrecedes.end(),
                     [&](const Row& a, const Row& b) { return precedes(a, b, sort); });
    QStringList expected, got;
    for (const Row& r : byPrecedes) {
        expected << label(r);
    }
    // sortedOrder gives positions in rows, not the rows themselves, so each is looked up in the
    // unsorted list.
    for (std::uint32_t i : sortedOrder(rows, sort)) {
        got << label(rows[i]);
    }
    if (expected != got) {
        qWarning() << "precedes" << expected << "sortedOrder" << got;
        // An empty list matches none of the expected orders, so a disagreement between the two
        // functions fails the calling test, with both orders in the log.
        return {};
    }
    return got;
}

}  // namespace

class RowOrderTest : public QObject {
    Q_OBJECT
private slots:
    void deviceRows_data() {
        QTest::addColumn<SortState>("sort");
        QTest::addColumn<QStringList>("expected");
        // Listed as the device gives them: folders first, then by lower-cased name.
        const SortState nameUp{SortField::name, true}, nameDown{SortField::name, false};
        const SortState sizeUp{SortField::size, true}, sizeDown{SortField::size, false};
        const SortState dateUp{SortField::date, true}, dateDown{SortField::date, false};
        // Names compare without case and character by character: "a10" comes before "a2" because
        // '1' is below '2', and README equals readme, so listing order puts README first.
        QTest::newRow("name ascending, README and readme tie, a10 before a2")
            << nameUp << QStringList{"Z",    "a10",  "a2",     "bad",    "empty", "frac",
                                     "late", "none", "README", "readme", "whole"};
        // Descending turns the comparison round, not the finished list: README still precedes
        // readme, and the folder Z stays on top.
        QTest::newRow("name descending keeps folders first and ties in order")
            << nameDown << QStringList{"Z",    "whole", "README", "readme", "none", "late",
                                       "frac", "empty", "bad",    "a2",     "a10"};
        // The groups are size 1 (a10, a2, readme), 2 (bad, frac, none, whole), 5 (README, late)
        // and 9 (empty).
        QTest::newRow("size ascending, equal sizes in listing order")
            << sizeUp << QStringList{"Z",    "a10",   "a2",     "readme", "bad",  "frac",
                                     "none", "whole", "README", "late",   "empty"};
        QTest::newRow("size descending, equal sizes in listing order")
            << sizeDown << QStringList{"Z",    "empty", "README", "late", "bad",   "frac",
                                       "none", "whole", "a10",    "a2",   "readme"};
        // The seven files without a usable date tie and keep listing order. Then come whole at
        // 10:00:00Z, frac half a second later, and late, whose 00:00 at +02:00 is 22:00Z on May 1.
        QTest::newRow("date ascending: missing, empty and unreadable are oldest, .5 after whole")
            << dateUp << QStringList{"Z",     "a10",  "a2",    "README", "readme", "bad",
                                     "empty", "none", "whole", "frac",   "late"};
        QTest::newRow("date descending: the oldest last among files")
            << dateDown << QStringList{"Z",      "late",   "frac", "whole", "a10", "a2",
                                       "README", "readme", "bad",  "empty", "none"};
    }
    void deviceRows() {
        QFETCH(SortState, sort);
        QFETCH(QStringList, expected);
        // This order is the listing order that every tie falls back on, so moving a row can change
        // the expected lists above.
        const std::vector<kit::DriveNode> nodes = {
            node("Z", true),
            node("a10", false, 1),
            node("a2", false, 1),
            node("README", false, 5),
            node("readme", false, 1),
            node("bad", false, 2, "yesterday"),
            node("empty", false, 9, ""),
            node("frac", false, 2, "2024-05-01T10:00:00.500Z"),
            node("late", false, 5, "2024-05-02T00:00:00+02:00"),
            node("none", false, 2),
            node("whole", false, 2, "2024-05-01T10:00:00Z"),
        };
        QCOMPARE(shown(nodes, sort), expected);
    }

    void leftRows_data() {
        QTest::addColumn<SortState>("sort");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("date ascending: no date is oldest")
            << SortState{SortField::date, true} << QStringList{"dir", "undated", "old", "new"};
        QTest::newRow("date descending")
            << SortState{SortField::date, false} << QStringList{"dir", "new", "old", "undated"};
        QTest::newRow("name descending, Z and z tie")
            << SortState{SortField::name, false}
            << QStringList{"dir", "Z", "z", "undated", "old", "new"};
        QTest::newRow("size ascending") << SortState{SortField::size, true}
                                        << QStringList{"dir", "z", "Z", "undated", "new", "old"};
    }
    void leftRows() {
        QFETCH(SortState, sort);
        QFETCH(QStringList, expected);
        const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
        std::vector<app::LeftRow> rows = {row("dir", true), row("new", false, 3, t0),
                                          row("old", false, 7, t0.addDays(-1)),
                                          row("undated", false, 2)};
        // Z and z carry the same time as "new", so in the date cases they would only add ties;
        // they join for name and size alone.
        if (sort.field != SortField::date) {
            rows.push_back(row("Z", false, 1, t0));
            rows.push_back(row("z", false, 1, t0));
            if (sort.field == SortField::size) {
                // After the swap z is listed before Z, which is why the size case expects z first
                // while the name case expects Z first.
                std::swap(rows[4], rows[5]);  // listing order decides the tie
            }
        }
        QCOMPARE(shown(rows, sort), expected);
    }

    void emptyAndSingleFolders() {
        // An empty folder must give an empty order, and a lone row without a date must give
        // position 0.
        QVERIFY(sortedOrder(std::vector<kit::DriveNode>{}, {}).empty());
        QCOMPARE(sortedOrder(std::vector<app::LeftRow>{row("one")}, {SortField::date, false}),
                 std::vector<std::uint32_t>{0});
    }

    void columnClicks() {
        SortState s;
        // Clicking a new column starts ascending, and clicking the same one again flips the
        // direction.
        s = clickColumn(s, SortField::size);
        QCOMPARE(s, (SortState{SortField::size, true}));
        s = clickColumn(s, SortField::size);
        QCOMPARE(s, (SortState{SortField::size, false}));
        // The direction does not carry over: size was descending, yet name starts ascending.
        s = clickColumn(s, SortField::name);
        QCOMPARE(s, (SortState{SortField::name, true}));
        s = clickColumn(s, SortField::name);
        QCOMPARE(s, (SortState{SortField::name, false}));
        s = clickColumn(s, SortField::date);
        QCOMPARE(s, (SortState{SortField::date, true}));
    }

    void grid_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("columnWidth");
        // Columns are at least 116 wide with a gap of 8 between them. Even a width of 80 gets one
        // full column, which then overflows.
        QTest::newRow("narrower than one column") << 80 << 1 << 116;
        QTest::newRow("exactly one") << 116 << 1 << 116;
        // Two columns need 116 + 8 + 116 = 240, so at 239 one column takes the whole width.
        QTest::newRow("just short of two") << 239 << 1 << 239;
        QTest::newRow("exactly two") << 240 << 2 << 116;
        // Eight columns have seven gaps: (1000 - 7 * 8) / 8 = 118. A ninth would need 9 * 116 + 8
        // * 8 = 1108.
        QTest::newRow("wide") << 1000 << 8 << 118;
    }
    void grid() {
        QFETCH(int, width);
        QFETCH(int, count);
        QFETCH(int, columnWidth);
        QCOMPARE(gridColumns(width), (GridColumns{count, columnWidth}));
    }

    void internetDates_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("millis");  // -1: not a date
        QTest::newRow("whole seconds") << "2024-05-01T10:00:00Z" << qint64(1714557600000);
        QTest::newRow("fraction") << "2024-05-01T10:00:00.500Z" << qint64(1714557600500);
        // The result is in milliseconds, so of .123456 only 123 is left.
        QTest::newRow("long fraction") << "2024-05-01T10:00:00.123456Z" << qint64(1714557600123);
        // The offset is taken off the local time: 12:00 at +02:00 is 10:00Z. In the next row 07:30
        // at -02:30 is also 10:00Z, so both give the millis of the first row.
        QTest::newRow("offset") << "2024-05-01T12:00:00+02:00" << qint64(1714557600000);
        QTest::newRow("negative offset") << "2024-05-01T07:30:00-02:30" << qint64(1714557600000);
        QTest::newRow("leap day") << "2024-02-29T00:00:00Z" << qint64(1709164800000);
        // From here on each text breaks one rule of the format, and the reader must refuse it
        // rather than guess a value.
        QTest::newRow("no zone") << "2024-05-01T10:00:00" << qint64(-1);
        QTest::newRow("space for T") << "2024-05-01 10:00:00Z" << qint64(-1);
        QTest::newRow("empty fraction") << "2024-05-01T10:00:00.Z" << qint64(-1);
        QTest::newRow("month 13") << "2024-13-01T10:00:00Z" << qint64(-1);
        QTest::newRow("no leap day") << "2023-02-29T10:00:00Z" << qint64(-1);
        QTest::newRow("trailing text") << "2024-05-01T10:00:00Zx" << qint64(-1);
        QTest::newRow("short zone") << "2024-05-01T10:00:00+02" << qint64(-1);
        QTest::newRow("empty") << "" << qint64(-1);
    }
    void internetDates() {
        QFETCH(QString, text);
        QFETCH(qint64, millis);
        const auto parsed = platform::parseInternetDateTime(text.toStdString());
        // Rows with -1 expect no value at all. The same test means that a date before 1970, whose
        // millis are negative, cannot be a valid row in this table.
        QCOMPARE(parsed.has_value(), millis >= 0);
        if (parsed) {
            QCOMPARE(*parsed, millis);
        }
    }

    void fileIcons_data() {
        QTest::addColumn<QString>("ext");
        QTest::addColumn<bool>("isDir");
        QTest::addColumn<QString>("symbol");
        // Being a folder outranks the extension, so a folder named like an archive keeps the
        // folder symbol.
        QTest::newRow("folder named .zip") << "zip" << true << "folder.fill";
        // Extensions are matched without regard to case and are passed without their dot. Unknown
        // or empty ones fall back to "doc".
        QTest::newRow("upper-case JPG") << "JPG" << false << "photo";
        QTest::newRow("no extension") << "" << false << "doc";
        QTest::newRow("mkv") << "mkv" << false << "film";
        QTest::newRow("heic") << "heic" << false << "photo";
        QTest::newRow("flac") << "flac" << false << "music.note";
        QTest::newRow("pdf") << "pdf" << false << "doc.richtext";
        QTest::newRow("7z") << "7z" << false << "shippingbox";
        QTest::newRow("iso") << "iso" << false << "shippingbox";
        QTest::newRow("other") << "txt" << false << "doc";
    }
    void fileIcons() {
        QFETCH(QString, ext);
        QFETCH(bool, isDir);
        QFETCH(QString, symbol);
        QCOMPARE(fileIcon(ext, isDir), symbol);
    }

    void viewModes() {
        QCOMPARE(fileViewMode("list"), std::optional(FileViewMode::list));
        QCOMPARE(fileViewMode("icon"), std::optional(FileViewMode::icon));
        // Stored values must match exactly: neither case nor a leading space is forgiven, and the
        // caller gets nullopt instead of a default mode.
        QCOMPARE(fileViewMode("List"), std::nullopt);
        QCOMPARE(fileViewMode(""), std::nullopt);
        QCOMPARE(fileViewMode(" icon"), std::nullopt);
        QCOMPARE(rawValue(FileViewMode::list), QString("list"));
        QCOMPARE(rawValue(FileViewMode::icon), QString("icon"));
    }

    void texts() {
        // Zero and negative sizes show no text, and a folder shows none even when it has a size,
        // as with 1500 below.
        QCOMPARE(sizeText(0, false), QString());
        QCOMPARE(sizeText(-5, false), QString());
        QCOMPARE(sizeText(1500, true), QString());
        // Units are decimal: 1,500,000 / 1,000,000 = 1.5 MB.
        QCOMPARE(sizeText(1'500'000, false), QString("1.5 MB"));
        QCOMPARE(shortDateText(std::nullopt), QString());
        kit::Drive drive;
        // A usage that is unset and a usage of 0 both give an empty text; the first byte is what
        // makes it appear.
        QCOMPARE(driveUsageText(drive), QString());
        drive.usage = 0;
        QCOMPARE(driveUsageText(drive), QString());
        drive.usage = 1;
        QCOMPARE(driveUsageText(drive), QString("1 byte used"));
        drive.usage = 2'500'000;
        QCOMPARE(driveUsageText(drive), QString("2.5 MB used"));
    }
};

// These tests handle only values, so no GUI application or display is needed.
QTEST_GUILESS_MAIN(RowOrderTest)
#include "RowOrderTest.moc"
