// Both panes and the transfer strip offscreen, over the browsing model with a scripted device and
// the left sources over in-memory servers: each main state (empty, loading, listing, error) with
// its texts, enabled states and sizes, rendered to build/screens/; the menus, prompts and drops.
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <fstream>
#include <memory>

#include "app/guithread/Tasks.h"
#include "app/transfers/DriveStore.h"
#include "app/window/chrome/NamePrompt.h"
#include "app/window/chrome/Palette.h"
#include "app/window/chrome/PaneChrome.h"
#include "app/window/chrome/Symbols.h"
#include "app/window/main/DropRules.h"
#include "app/window/main/FileListView.h"
#include "app/window/main/LeftPane.h"
#include "app/window/main/LeftSideModel.h"
#include "app/window/main/RemotePane.h"
#include "app/window/main/TransfersBar.h"
#include "platform/ByteCount.h"
#include "tests/guithread/WorkerSettle.h"
#include "tests/support/TestEnv.h"
#include "tests/transfers/FakeDevice.h"
#include "tests/window/FakeSources.h"
#include "tests/window/Screens.h"

using namespace tarnwick;
using namespace tarnwick::app;
using namespace tarnwick::app::window;
namespace fs = std::filesystem;

namespace {

// An unset usage means the device gave none, and the row then has no size text. With 2'500'000 the
// row reads "2.5 MB used".
kit::Drive drive(const char* id, const char* name, std::optional<std::int64_t> usage) {
    kit::Drive d;
    d.id = id;
    d.name = name;
    d.type = "shared";
    d.usage = usage;
    return d;
}

// The defaults describe a file of 0 bytes with no extension and no time. The extension is not
// taken from the name: "a.txt" passed alone leaves it unset.
kit::DriveNode node(const char* name, bool isDir, std::int64_t size = 0,
                    std::optional<std::string> ext = std::nullopt,
                    std::optional<std::string> time = std::nullopt) {
    kit::DriveNode n;
    n.name = name;
    n.isDir = isDir;
    n.size = size;
    n.fileExtension = std::move(ext);
    n.modifyTime = std::move(time);
    return n;
}

// The stream is a temporary, so the file is flushed and closed by the end of the statement and can
// be listed at once. Binary mode keeps the size exactly as asked. The parent folder must exist, as
// a failed open goes unreported.
void writeFile(const fs::path& path, std::size_t bytes) {
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// Reads what the view holds, in row order, so it shows the result of the pane's sorting and not
// the order the source delivered.
QStringList shownNames(FileListView* view) {
    QStringList out;
    for (int i = 0; i < view->items().rowCount(); ++i) {
        out << view->items().item(i).name;
    }
    return out;
}

// The widget a window hands a drag to at `pos`: the one under it, or the nearest ancestor that
// takes drops (none when the window itself does not).
QWidget* dropTargetAt(QWidget* window, QPoint pos) {
    // childAt gives the deepest visible child at the point, or null where there is none, in which
    // case there is no target.
    QWidget* widget = window->childAt(pos);
    while (widget && !widget->isWindow() && !widget->acceptDrops()) {
        widget = widget->parentWidget();
    }
    return widget && widget->acceptDrops() ? widget : nullptr;
}

// Separators are left out, so the expected lists name only the entries a user can choose.
QStringList actionTexts(const QList<QAction*>& actions) {
    QStringList out;
    for (QAction* a : actions) {
        if (!a->isSeparator()) {
            out << a->text();
        }
    }
    return out;
}

// One window's worth of models, with the panes side by side in a frame of a set size.
struct Rig {
    // The fakes are shared with the store, so a test can script answers and read the call log
    // while the store uses them.
    std::shared_ptr<test::FakeSavedDevices> saved = std::make_shared<test::FakeSavedDevices>();
    std::shared_ptr<test::FakeDevice> device = std::make_shared<test::FakeDevice>();
    std::shared_ptr<test::FakeFinderDomains> domains = std::make_shared<test::FakeFinderDomains>();
    test::FakeSources sources;
    // Declared after the fakes, so it ends first: the models go, and the connections they hand to
    // workers to close are closed, while the fakes those connections use still exist.
    struct Drain {
        ~Drain() { test::drainDeferredWork(); }
    } drainFirst;
    test::TempDir folder{"panes"};
    // Members end in reverse order, so the store goes before the folder, the drain and the fakes
    // declared above it. Moving it up would let it outlive what it uses.
    DriveStore store{saved, domains};
    // A plain pointer, because the constructor makes the model a child of the store, which deletes
    // it. It is built on the fakes' options, so those have to be declared earlier.
    LeftSideModel* model = new LeftSideModel(
        new LocalStore,
        LeftSideModel::Options{.smb = sources.smbOptions(), .sftp = sources.sftpOptions()});
    // Its id d1 is also part of the key under which openMedia() scripts the listing; the two must
    // change together.
    kit::Drive media = drive("d1", "Media", 2'500'000);

    // The server is saved together with the fake device before the store is given the saved list,
    // so that selecting S1 leads to this device.
    Rig() {
        saved->save(kit::ServerConnection{"S1", "Home NAS", "https://127.0.0.1:1", "ann", false},
                    device);
        store.setServers(saved->servers());
        model->setParent(&store);
    }
    // Scripts the share list, selects the server and waits for both the callback and the end of
    // loading, as either alone could leave the panes in between two states. Gives false after five
    // seconds.
    bool connect(std::vector<kit::Drive> shares) {
        device->setShares(std::move(shares));
        bool done = false;
        store.selectServer("S1", [&] { done = true; });
        return QTest::qWaitFor([&] { return done && !store.isLoading(); }, 5000);
    }
    // The listing is scripted before the share is opened, since opening asks for it. The wait
    // relies on the store being marked as loading by the time openDrive returns. Calling it again
    // replaces the contents of the open share, which tests use to make rows vanish.
    bool openMedia(std::vector<kit::DriveNode> nodes) {
        device->setListing("list:d1:/", std::move(nodes));
        store.openDrive(media);
        return QTest::qWaitFor([&] { return !store.isLoading(); }, 5000);
    }
};

}  // namespace

// Each test has its own Rig and builds its panes as locals, so the panes are destroyed on return,
// before cleanup() takes away the models they refer to. This also holds when a failed check leaves
// a test early.
class PanesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Rig> rig;

private slots:
    // The look belongs to the application, so it is set once, before a widget exists.
    void initTestCase() { applyDarkLook(*qApp); }
    void init() { rig = std::make_unique<Rig>(); }
    void cleanup() {
        // A test that fails between hold and release would leave a worker stuck at the gate, and
        // ending the rig waits for deferred work; releasing here first keeps that wait from
        // hanging.
        rig->sources.gate.release();
        rig.reset();
        // Objects given to deleteLater go only when an event loop handles the request. None runs
        // here, so the requests are sent by hand, and the workers are then waited for, so that the
        // next test starts with nothing in flight.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        workerPool().waitForDone();
    }
    // Runs after the last test, so the list of missing symbols covers everything drawn in this
    // run. With a single test selected it covers only what that test drew.
    void cleanupTestCase() {
        // Every symbol the views drew has an image.
        QCOMPARE(symbols::missing(), QStringList());
    }

    // A symbol icon gives the image of its mode and pixel ratio, never larger than asked for.
    void symbolIconForms() {
        const QColor colour(0x30, 0x90, 0xE0);
        QColor dimmed = colour;
        // The disabled form is the same colour at 35% opacity, not a separate grey.
        dimmed.setAlphaF(0.35f);
        const QIcon icon = symbols::icon(QStringLiteral("trash"), colour, 16);
        QVERIFY(!icon.isNull());
        struct Case {
            QIcon::Mode mode;
            qreal ratio;
            QColor expected;
        };
        // Both modes are tried at both ratios, as an icon could get the colour right and still
        // hand out the low resolution image for a dense screen.
        const Case cases[] = {
            {QIcon::Normal, 1.0, colour},
            {QIcon::Normal, 2.0, colour},
            {QIcon::Disabled, 1.0, dimmed},
            {QIcon::Disabled, 2.0, dimmed},
        };
        for (const auto& c : cases) {
            const QPixmap shown = icon.pixmap(QSize(16, 16), c.ratio, c.mode);
            const QPixmap drawn = symbols::pixmap(QStringLiteral("trash"), 16, c.expected, c.ratio);
            QCOMPARE(shown.size(), drawn.size());
            // Images in different pixel formats do not compare equal even when they look the same,
            // so both are brought to one format first.
            QCOMPARE(shown.toImage().convertToFormat(QImage::Format_ARGB32),
                     drawn.toImage().convertToFormat(QImage::Format_ARGB32));
        }
        QCOMPARE(icon.pixmap(QSize(24, 24)).size(), QSize(16, 16));
        QCOMPARE(icon.pixmap(QSize(12, 12)).size(), QSize(12, 12));
        QCOMPARE(icon.actualSize(QSize(24, 24)), QSize(16, 16));
    }

    // The style reads the toolbar's overflow arrow only when it is drawn; it is still the arrow
    // Fusion draws, for either layout direction.
    void toolbarOverflowArrowIsFusions() {
        // A Fusion style of the test's own is the reference; the factory hands over ownership,
        // hence the unique_ptr.
        std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
        for (const auto which : {QStyle::SP_ToolBarHorizontalExtensionButton,
                                 QStyle::SP_ToolBarVerticalExtensionButton}) {
            for (const auto direction : {Qt::LeftToRight, Qt::RightToLeft}) {
                QStyleOption option;
                // The style picks the arrow from the option's direction, so it is set here and not
                // on a widget.
                option.direction = direction;
                const QIcon ours = QApplication::style()->standardIcon(which, &option);
                const QIcon theirs = fusion->standardIcon(which, &option);
                // An icon can be asked for a pixmap or told to paint itself, and its engine may
                // answer the two differently. Both ways are compared.
                QCOMPARE(ours.pixmap(QSize(16, 16)).toImage(),
                         theirs.pixmap(QSize(16, 16)).toImage());
                QImage painted(16, 16, QImage::Format_ARGB32_Premultiplied);
                // A new QImage has undefined contents. Without the fill, the pixels around the
                // arrow would be random and the comparison with them.
                painted.fill(Qt::transparent);
                {
                    // The inner block ends the painter before the image is read, so all drawing
                    // has reached it.
                    QPainter painter(&painted);
                    ours.paint(&painter, painted.rect());
                }
                QImage expected(16, 16, QImage::Format_ARGB32_Premultiplied);
                expected.fill(Qt::transparent);
                {
                    QPainter painter(&expected);
                    theirs.paint(&painter, expected.rect());
                }
                QCOMPARE(painted, expected);
            }
        }
    }

    // One pane is taken through its states in a row, and each part starts from where the last one
    // ended: the view mode, the sort and the current folder carry over. A step inserted in the
    // middle can change what later checks see.
    void leftPaneStates() {
        LeftPane pane(*rig->model, rig->store,
                      {.shares = &rig->sources.shares, .servers = &rig->sources.servers});
        pane.resize(520, 360);
        pane.show();
        LocalStore& local = rig->model->local();

        // Empty folder.
        const fs::path empty = rig->folder.path() / "empty";
        fs::create_directory(empty);
        // A local folder is listed before navigate returns, so the checks follow without a wait.
        // The tests of remote sources have to wait instead.
        local.navigate(QString::fromStdString(empty.string()));
        QCOMPARE(pane.sourceTag()->text(), QString("This Computer"));
        QCOMPARE(pane.sourceTag()->symbol(), QString("laptopcomputer"));
        QVERIFY(pane.listing()->emptyHint()->isVisible());
        QCOMPARE(pane.listing()->emptyHint()->title(), QString("Empty folder"));
        QCOMPARE(pane.listing()->emptyHint()->symbol(), QString("folder"));
        QVERIFY(pane.footer()->text().startsWith("0 items"));
        QVERIFY(!pane.footer()->showsError());
        QVERIFY(!pane.busy()->isVisible());
        QCOMPARE(pane.activeBar()->height(), 2);
        QCOMPARE(pane.footer()->height(), 30);
        // Two parents up from the tag is the header row, whose height is fixed at 34.
        QCOMPARE(pane.sourceTag()->parentWidget()->parentWidget()->height(), 34);
        QCOMPARE(pane.crumbs()->items().back().name, QString("empty"));
        // A chevron between each two crumbs shown ("…" standing for levels left out counts).
        {
            // isVisibleTo asks whether a button is hidden within the trail, whatever the state of
            // the window. With "…" and two names shown the count is 3, so two chevrons are
            // expected.
            int shown = pane.crumbs()->ellipsis()->isVisibleTo(pane.crumbs()) ? 1 : 0;
            for (QToolButton* b : pane.crumbs()->buttons()) {
                shown += b->isVisibleTo(pane.crumbs()) ? 1 : 0;
            }
            QCOMPARE(pane.crumbs()->chevronCount(), shown - 1);
        }
        test::saveScreen(pane, "left-empty");

        // A listing: folders first, sizes only for files above 0 bytes.
        const fs::path full = rig->folder.path() / "full";
        fs::create_directories(full / "Photos");
        writeFile(full / "notes.txt", 1500);
        // Two cases in one file: an upper-case extension still gets the photo icon, and 0 bytes
        // gives no size text.
        writeFile(full / "b.JPG", 0);
        writeFile(full / "clip.mkv", 2'400'000);
        local.navigate(QString::fromStdString(full.string()));
        QCOMPARE(shownNames(pane.listing()),
                 (QStringList{"Photos", "b.JPG", "clip.mkv", "notes.txt"}));
        const FileItem photos = pane.listing()->items().item(0);
        QCOMPARE(photos.icon, QString("folder.fill"));
        QCOMPARE(photos.detail, QString());
        QCOMPARE(pane.listing()->items().item(1).icon, QString("photo"));
        QCOMPARE(pane.listing()->items().item(1).detail, QString());
        QCOMPARE(pane.listing()->items().item(3).detail,
                 QString::fromStdString(platform::formatByteCount(1500)));
        QVERIFY(!pane.listing()->items().item(3).date.isEmpty());
        QVERIFY(!pane.listing()->emptyHint()->isVisible());
        QVERIFY(pane.footer()->text().startsWith("4 items"));
        QVERIFY(pane.columnHeader()->isVisible());
        // An icon cannot be asked for its symbol, so the button keeps the name in a property. Only
        // the column sorted by has one; an upward chevron stands for ascending order.
        QCOMPARE(pane.columnHeader()->button(SortField::name)->property("symbol").toString(),
                 QString("chevron.up"));
        QCOMPARE(pane.columnHeader()->button(SortField::size)->property("symbol").toString(),
                 QString());

        // Selecting a row, then sorting by size: the selection stays on the row.
        const QRect noteRect = pane.listing()->visualRect(pane.listing()->model()->index(3, 0));
        // Item rectangles are in the viewport's coordinates, so the click goes to the viewport and
        // not to the list. Row 3 is notes.txt, the last by name.
        QTest::mouseClick(pane.listing()->viewport(), Qt::LeftButton, {}, noteRect.center());
        // A local row is known by its full path. A row number would point at another file as soon
        // as the order changed.
        QCOMPARE(pane.selection(),
                 std::optional(QString::fromStdString((full / "notes.txt").string())));
        test::saveScreen(pane, "left-listing");
        // Two clicks end on descending order. The files then run 2'400'000, 1500 and 0 bytes,
        // while the folder stays on top, since folders come before files in either direction.
        pane.columnHeader()->button(SortField::size)->click();
        pane.columnHeader()->button(SortField::size)->click();
        QCOMPARE(pane.sort(), (SortState{SortField::size, false}));
        QCOMPARE(shownNames(pane.listing()),
                 (QStringList{"Photos", "clip.mkv", "notes.txt", "b.JPG"}));
        QCOMPARE(pane.columnHeader()->button(SortField::size)->property("symbol").toString(),
                 QString("chevron.down"));
        test::saveScreen(pane, "left-listing-by-size");

        pane.modeSwitcher()->iconButton()->click();
        QCOMPARE(pane.viewMode(), FileViewMode::icon);
        QVERIFY(!pane.columnHeader()->isVisible());
        QCOMPARE(pane.modeSwitcher()->iconButton()->property("current").toBool(), true);
        QCOMPARE(pane.modeSwitcher()->listButton()->property("current").toBool(), false);
        test::saveScreen(pane, "left-icons");
        pane.modeSwitcher()->listButton()->click();

        // A double click on a folder enters it; on a file nothing happens.
        const QRect photosRect = pane.listing()->visualRect(pane.listing()->model()->index(0, 0));
        // The rectangle was measured after the switch back to list mode; one from icon mode would
        // point elsewhere.
        QTest::mouseDClick(pane.listing()->viewport(), Qt::LeftButton, {}, photosRect.center());
        QCOMPARE(local.url().toLocalFile(), QString::fromStdString((full / "Photos").string()));
        pane.upButton()->click();
        QCOMPARE(local.url().toLocalFile(), QString::fromStdString(full.string()));

        // A folder that cannot be listed.
        local.navigate(QString::fromStdString((rig->folder.path() / "gone").string()));
        // The folder "gone" was never created, so listing it fails. The hint that otherwise says
        // the folder is empty now carries the failure, so that an unreadable folder is not taken
        // for an empty one.
        QVERIFY(pane.listing()->emptyHint()->isVisible());
        QCOMPARE(pane.listing()->emptyHint()->title(), QString("Couldn't open"));
        QCOMPARE(pane.listing()->emptyHint()->symbol(),
                 QString("externaldrive.badge.exclamationmark"));
        QVERIFY(pane.footer()->showsError());
        // The footer repeats the store's own error text, so the pane adds no wording of its own.
        QCOMPARE(pane.footer()->error(), local.sourceError());
        test::saveScreen(pane, "left-error");
    }

    // The lists take the keyboard focus by Tab and show it with a ring; the arrows, Home, End
    // and typing a name's start move the pane's selection; Return opens the selected row as a
    // double click does.
    void listsTakeTheKeys() {
        // Both panes sit in one window because Tab moves the focus only within a window.
        QWidget frame;
        auto* layout = new QHBoxLayout(&frame);
        auto* left =
            new LeftPane(*rig->model, rig->store,
                         {.shares = &rig->sources.shares, .servers = &rig->sources.servers});
        auto* device = new RemotePane(rig->store, rig->model->local());
        layout->addWidget(left);
        layout->addWidget(device);
        frame.resize(1100, 360);
        frame.show();
        // A widget has the focus only while its window is active. Without this and the wait,
        // hasFocus() would be false however the focus was set.
        QApplication::setActiveWindow(&frame);
        QVERIFY(QTest::qWaitForWindowActive(&frame));
        const fs::path full = rig->folder.path() / "keys";
        fs::create_directories(full / "Photos");
        writeFile(full / "alpha.txt", 10);
        writeFile(full / "notes.txt", 10);
        writeFile(full / "zeta.txt", 10);
        LocalStore& local = rig->model->local();
        local.navigate(QString::fromStdString(full.string()));
        QVERIFY(rig->connect({rig->media, drive("d2", "Backup", std::nullopt)}));

        FileListView* list = left->listing();
        QVERIFY(list->focusPolicy() & Qt::TabFocus);
        list->setFocus(Qt::TabFocusReason);
        QVERIFY(list->hasFocus());
        // The ring: the accent along the listing's edge while it has the focus, nothing without.
        const auto ringShown = [](FileListView* view) {
            // The widget is rendered to an image and one pixel sampled, in the middle of its
            // bottom edge. Thresholds for blue and red tell the accent from the dark background
            // without tying the test to one exact colour.
            const QImage shot = view->grab().toImage();
            const QColor edge = shot.pixelColor(shot.width() / 2, shot.height() - 1);
            return edge.blue() > 180 && edge.red() < 80;
        };
        QVERIFY(ringShown(list));
        test::saveScreen(frame, "keys-left-focused");

        // Builds a row's key from its name, wrapped in an optional so that it compares directly
        // with selection().
        const auto id = [&](const char* name) {
            return std::optional(QString::fromStdString((full / name).string()));
        };
        struct Step {
            QKeySequence key;
            std::optional<QString> selected;
        };
        // The rows are Photos, alpha.txt, notes.txt and zeta.txt, numbered 0 to 3. Nothing is
        // selected at first, so Down takes row 0. The steps then go to 1, to 3 by End, to 2 by Up,
        // to 0 by Home, and to 3 by typing z.
        const Step steps[] = {
            {Qt::Key_Down, id("Photos")},  {Qt::Key_Down, id("alpha.txt")},
            {Qt::Key_End, id("zeta.txt")}, {Qt::Key_Up, id("notes.txt")},
            {Qt::Key_Home, id("Photos")},  {Qt::Key_Z, id("zeta.txt")},
        };
        for (const Step& step : steps) {
            QTest::keySequence(list, step.key);
            // The pane and the list's items each report a selection. Both are checked after every
            // key, as the pane's buttons would act on the wrong row if they drifted apart.
            QCOMPARE(left->selection(), step.selected);
            QCOMPARE(list->items().selectedKey(), step.selected);
        }
        test::saveScreen(frame, "keys-left-moved");
        // Return on a file leaves it alone; on a folder it enters it.
        QTest::keyClick(list, Qt::Key_Return);
        // The last step left zeta.txt selected, so this Return fell on a file.
        QCOMPARE(local.url().toLocalFile(), QString::fromStdString(full.string()));
        QTest::keyClick(list, Qt::Key_Home);
        QTest::keyClick(list, Qt::Key_Return);
        QCOMPARE(local.url().toLocalFile(), QString::fromStdString((full / "Photos").string()));

        // Tab goes on to the device pane's list, which shows the ring in its turn.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // A single Tab has to land on the other list, so no button between the two may take the
        // focus by Tab.
        QCOMPARE(QApplication::focusWidget(), device->listing());
        QVERIFY(ringShown(device->listing()));
        QVERIFY(!ringShown(list));
        // Shares are ordered by name, so Backup, given second, is the first row. A share is
        // selected by its id, hence d2.
        QTest::keyClick(device->listing(), Qt::Key_Down);
        QCOMPARE(device->selection(), std::optional(QString("d2")));
        test::saveScreen(frame, "keys-device-focused");
        // Scripted before Return opens the share, since opening asks for this listing. The Down in
        // between moves from Backup to Media.
        rig->device->setListing("list:d1:/", {});
        QTest::keyClick(device->listing(), Qt::Key_Down);
        QTest::keyClick(device->listing(), Qt::Key_Return);
        QCOMPARE(rig->store.selectedDrive()->id, std::string("d1"));
        // Lets the listing finish, so the test does not end with a load still running.
        QVERIFY(QTest::qWaitFor([&] { return !rig->store.isLoading(); }, 5000));
    }

    // A trail too wide for its bar keeps its first and last crumbs whole as long as they fit,
    // puts "…" for the levels between, and cuts a name only with "…": no crumb is ever clipped.
    // In a bar too narrow even for two cut names, "…" stands for every level before the last.
    void crumbsFitTheirBar() {
        // The checks below use only the names; the paths have no part in the widths.
        const std::vector<Crumb> trail{{"Media", "/"},
                                       {"Projects", "/Projects"},
                                       {"2024", "/P/2024"},
                                       {"Client work", "/P/2024/C"},
                                       {"Final cut", "/P/2/C/F"},
                                       {"Exports for review", "/x"}};
        QWidget bar;
        auto* layout = new QHBoxLayout(&bar);
        // Without margins the trail gets the whole width of the bar, so the widths of the cases
        // are the widths it has to fit.
        layout->setContentsMargins(0, 0, 0, 0);
        auto* crumbs = new Crumbs(&bar);
        layout->addWidget(crumbs);
        crumbs->setItems(trail);
        bar.show();
        struct Case {
            int width;
            bool allShown;
            bool firstShown = true;
        };
        // At 900 all six names fit. At 420 and 260 levels in the middle give way to "…". At 90 the
        // first name goes too, leaving "…" and the last.
        for (const Case c :
             {Case{900, true}, Case{420, false}, Case{260, false}, Case{90, false, false}}) {
            crumbs->setFixedWidth(c.width);
            // The bar stays at least 300 wide, so in the two narrowest cases it is the trail alone
            // that is short of room.
            bar.resize(std::max(c.width, 300), 26);
            // Layout changes are carried out through posted events. Measuring before they have run
            // would see the places of the previous case.
            QCoreApplication::processEvents();
            QCOMPARE(crumbs->width(), c.width);
            const QString at = QString::number(c.width);
            const QList<QToolButton*> buttons = crumbs->buttons();
            QVERIFY2(buttons.front()->isVisibleTo(crumbs) == c.firstShown, qPrintable(at));
            QVERIFY2(buttons.back()->isVisibleTo(crumbs), qPrintable(at));
            int shown = 0;
            for (int i = 0; i < buttons.size(); ++i) {
                QToolButton* b = buttons[i];
                if (!b->isVisibleTo(crumbs)) {
                    continue;
                }
                ++shown;
                // The button's rectangle is brought into the trail's coordinates, so that it can
                // be compared with the trail's own.
                const QRect where(b->mapTo(crumbs, QPoint()), b->size());
                QVERIFY2(crumbs->rect().contains(where), qPrintable(at + " " + b->text()));
                // A button narrower than its size hint would clip its text with no sign of it,
                // even if it lay fully inside the bar.
                QVERIFY2(b->width() >= b->sizeHint().width(), qPrintable(at + " " + b->text()));
                // A cut name, less its final "…" (0x2026), must be a prefix of the full one:
                // "Exports…" would pass for "Exports for review". The check relies on button i
                // belonging to crumb i, including the buttons that are hidden.
                QVERIFY2(
                    b->text() == trail[i].name || (b->text().endsWith(QChar(0x2026)) &&
                                                   trail[i].name.startsWith(b->text().chopped(1))),
                    qPrintable(at + " " + b->text()));
            }
            QCOMPARE(shown == int(trail.size()), c.allShown);
            QCOMPARE(crumbs->ellipsis() != nullptr && crumbs->ellipsis()->isVisibleTo(crumbs),
                     !c.allShown);
            // "…" takes a place in the trail like a name does. Six names give 5 chevrons; the last
            // name alone behind "…" gives 1 - 1 + 1 = 1.
            QCOMPARE(crumbs->chevronCount(), shown - 1 + (c.allShown ? 0 : 1));
            test::saveScreen(bar, "crumbs-" + at);
        }
        // On the device pane "Shares" stands before the trail: a chevron before its first crumb.
        RemotePane pane(rig->store, rig->model->local());
        pane.resize(720, 360);
        pane.show();
        QVERIFY(rig->connect({rig->media}));
        QVERIFY(rig->openMedia({}));
        // At the root of a share the trail is the share's name alone, so the one chevron counted
        // next can only be the one after "Shares".
        QCOMPARE(pane.crumbs()->items().size(), std::size_t(1));
        QCOMPARE(pane.crumbs()->chevronCount(), 1);
        test::saveScreen(pane, "device-crumbs");
    }

    // A row's name and size texts are whole, or cut with "…" only where the row has no room: the
    // share list's "used" text takes what the name leaves over.
    void rowTextsAreWholeOrElided() {
        // Names and size texts use different fonts, so each is measured with its own metrics.
        // Using one for both would give wrong widths for the other.
        const QFont font = QApplication::font();
        const QFontMetrics names(font);
        const QFontMetrics captions(type::caption(font));
        const QString used = driveUsageText(drive("d", "Media", 123'456'789'012));
        const QString longName = QString("A share with a rather long name indeed, longer still");
        // The text is wider than the size column of a file row.
        QVERIFY(captions.horizontalAdvance(used) > 78);
        struct Case {
            int width;
            QString name;
            bool nameWhole;
            bool detailWhole;
        };
        // In the second case the long name is cut while the usage stays whole: when room is short,
        // it is the name that yields. The last two narrow the row with a short name and expect
        // both texts whole.
        for (const Case& c : {Case{550, "Media", true, true}, Case{550, longName, false, true},
                              Case{360, "Media", true, true}, Case{320, "Media", true, true}}) {
            const FileItem item{"d", "externaldrive.fill", c.name, used, QString(), true};
            const RowTexts texts = listRowTexts(QRect(0, 0, c.width, 24), item, names, captions);
            const auto wholeOrCut = [](const QString& shown, const QString& full) {
                return shown == full ||
                       (shown.endsWith(QChar(0x2026)) && full.startsWith(shown.chopped(1)));
            };
            const QString at = QString::number(c.width) + " " + c.name;
            QVERIFY2(wholeOrCut(texts.nameText, c.name), qPrintable(at));
            QVERIFY2(wholeOrCut(texts.detailText, used), qPrintable(at));
            // Compared for equality with the flag, so a text that is cut although it had room
            // fails just as one that should have been cut and was not.
            QVERIFY2((texts.nameText == c.name) == c.nameWhole, qPrintable(at));
            QVERIFY2((texts.detailText == used) == c.detailWhole, qPrintable(at));
            // The name must end before the size text begins, or the two would be drawn over each
            // other.
            QVERIFY2(texts.name.right() < texts.detail.left(), qPrintable(at));
            // Checks the text against its own rectangle, as a whole text in too narrow a place
            // would still be clipped when drawn.
            QVERIFY2(captions.horizontalAdvance(texts.detailText) <= texts.detail.width(),
                     qPrintable(at));
        }
        RemotePane pane(rig->store, rig->model->local());
        pane.resize(550, 200);
        pane.show();
        QVERIFY(rig->connect({drive("d1", "Media", 123'456'789'012)}));
        test::saveScreen(pane, "device-shares-used");
    }

    void leftPaneLoading() {
        auto server = rig->sources.addServer("Build");
        rig->sources.sftp.folders["/home/u"] = {{"src", 040755u, 0, 1},
                                                {"notes.txt", 0100644u, 5, 1}};
        // The gate is closed before the server is shown. The listing runs on a worker and could
        // otherwise be over before the loading state is looked at.
        rig->sources.gate.hold("/home/u");
        LeftPane pane(*rig->model, rig->store,
                      {.shares = &rig->sources.shares, .servers = &rig->sources.servers});
        pane.resize(520, 300);
        pane.show();
        rig->model->showSFTP(server);
        // Busy is waited for and not assumed, as the work passes through a worker. It then stays
        // on, because the listing is held at the gate.
        QVERIFY(QTest::qWaitFor([&] { return rig->model->sftp()->isBusy(); }, 5000));
        QCOMPARE(pane.sourceTag()->text(), QString("Build"));
        QCOMPARE(pane.sourceTag()->symbol(), QString("terminal"));
        QVERIFY(pane.busy()->isVisible());
        // Until the listing has ended the pane cannot know that the folder is empty, so it must
        // not say so.
        QVERIFY(!pane.listing()->emptyHint()->isVisible());
        test::saveScreen(pane, "left-loading");
        rig->sources.gate.release();
        QVERIFY(QTest::qWaitFor([&] { return !rig->model->sftp()->isBusy(); }, 5000));
        QVERIFY(!pane.busy()->isVisible());
        // The folder comes first, as in a local listing.
        QCOMPARE(shownNames(pane.listing()), (QStringList{"src", "notes.txt"}));
        test::saveScreen(pane, "left-sftp-listing");
    }

    void sourceMenu() {
        // Built before a source is saved and not yet shown, so that the menu without sources can
        // be checked first.
        LeftPane pane(*rig->model, rig->store,
                      {.shares = &rig->sources.shares, .servers = &rig->sources.servers});
        // Without saved sources: no dividers for them and no "Edit Source…".
        QCOMPARE(actionTexts(pane.sourceActions()),
                 (QStringList{"This Computer", "Add SMB Share\u2026", "Add SFTP Server\u2026"}));
        const auto share = rig->sources.addShare("NAS share");
        rig->sources.addServer("Build box");
        rig->sources.smb.folders[""] = {};
        pane.show();  // the lists are read when the pane is first shown
        // One entry for this computer, one share, one server, two for adding and one for editing
        // make six. None of them is a separator, since the list of texts below has six entries
        // too, so the indexes used after it match its order.
        QVERIFY(QTest::qWaitFor([&] { return pane.sourceActions().size() == 6; }, 5000));
        QCOMPARE(actionTexts(pane.sourceActions()),
                 (QStringList{"This Computer", "NAS share", "Build box", "Add SMB Share\u2026",
                              "Add SFTP Server\u2026", "Edit Source\u2026"}));
        QCOMPARE(pane.sourceActions()[1]->property("symbol").toString(),
                 QString("externaldrive.connected.to.line.below"));
        QCOMPARE(pane.sourceActions()[2]->property("symbol").toString(), QString("terminal"));
        QCOMPARE(pane.sourceActions()[3]->property("symbol").toString(), QString("plus"));
        QCOMPARE(pane.sourceActions()[5]->property("symbol").toString(), QString("pencil"));
        // The submenu names the kind before each source, which keeps a share and a server of the
        // same name apart.
        QCOMPARE(actionTexts(pane.sourceActions()[5]->menu()->actions()),
                 (QStringList{"SMB: NAS share", "SFTP: Build box"}));
        // Triggering the action does what choosing it in the menu would, without opening the menu.
        pane.sourceActions()[1]->trigger();
        QCOMPARE(rig->model->kind(), LeftSideModel::SourceKind::smb);
        QCOMPARE(pane.sourceTag()->text(), QString("NAS share"));
        QCOMPARE(rig->model->smb()->shareID(), QString::fromStdString(share.id));
        pane.sourceActions()[0]->trigger();
        QCOMPARE(rig->model->kind(), LeftSideModel::SourceKind::local);
        QCOMPARE(pane.sourceTag()->text(), QString("This Computer"));
    }

    // A drag over the list reaches its viewport in both view modes, over the empty-folder hint too
    // (a list view turns its viewport's drops off whenever its mode changes).
    void dragsReachTheListInBothModes() {
        LeftPane pane(*rig->model, rig->store,
                      {.shares = &rig->sources.shares, .servers = &rig->sources.servers});
        pane.resize(520, 360);
        pane.show();
        const fs::path empty = rig->folder.path() / "empty";
        fs::create_directory(empty);
        rig->model->local().navigate(QString::fromStdString(empty.string()));
        QVERIFY(pane.listing()->emptyHint()->isVisible());
        // The pane opens as a list, so starting with icons makes both rounds a real change of
        // mode.
        for (const FileViewMode mode : {FileViewMode::icon, FileViewMode::list}) {
            pane.setViewMode(mode);
            FileListView* list = pane.listing();
            const QWidget* hint = list->emptyHint();
            // One point lies in the middle of the hint, the other ten pixels in from the list's
            // lower left corner, away from it.
            for (const QPoint at : {list->mapTo(&pane, hint->geometry().center()),
                                    list->mapTo(&pane, QPoint(10, list->height() - 10))}) {
                // The target has to be the viewport itself. If the hint took drops it would be
                // found first, and if the viewport refused them the search would go on to a widget
                // further up.
                QCOMPARE(dropTargetAt(&pane, at), list->viewport());
            }
        }
    }

    void deviceFilesDroppedOnTheLeftPane() {
        // Built without the lists of saved sources, which the pane can do without.
        LeftPane pane(*rig->model, rig->store);
        LocalStore& local = rig->model->local();
        local.navigate(QString::fromStdString(rig->folder.path().string()));
        QMimeData data;
        // The drag carries the share, the path, the file's name and the id of the server it came
        // from. The last lets the pane tell its own device's files from those of another.
        data.setData(RemoteFileDrag::mimeType,
                     RemoteFileDrag{"d1", "/r.txt", "r.txt", "S1"}.toJSON().c_str());
        // No device connected: nothing can be queued, so the drop is refused.
        QVERIFY(!pane.acceptRemoteDrop(data));
        QVERIFY(rig->connect({rig->media}));
        rig->device->setDownloadBytes("remote");
        // The transfer is in the queue when the call returns, so the queue is checked without a
        // wait; only the file itself takes time.
        QVERIFY(pane.acceptRemoteDrop(data));
        QCOMPARE(rig->store.transferQueue().items().size(), std::size_t(1));
        QCOMPARE(rig->store.transferQueue().items()[0].dir, TransferItem::Dir::down);
        // The folder was empty, so one row means that the file was written and the folder listed
        // again after the download.
        QVERIFY(QTest::qWaitFor([&] { return local.rows().size() == 1; }, 5000));
        QCOMPARE(local.rows()[0].name, QString("r.txt"));
        // Another device's file, or a name that would leave the folder: refused.
        data.setData(RemoteFileDrag::mimeType,
                     RemoteFileDrag{"d1", "/x", "x", "S2"}.toJSON().c_str());
        QVERIFY(!pane.acceptRemoteDrop(data));
        data.setData(RemoteFileDrag::mimeType,
                     RemoteFileDrag{"d1", "/..", "..", "S1"}.toJSON().c_str());
        QVERIFY(!pane.acceptRemoteDrop(data));
        // While an SFTP server is shown the pane takes no device files.
        rig->model->showSFTP(rig->sources.addServer("S"));
        // The same data as the drop accepted above, so only the source now shown can be the reason
        // for refusing it.
        data.setData(RemoteFileDrag::mimeType,
                     RemoteFileDrag{"d1", "/r.txt", "r.txt", "S1"}.toJSON().c_str());
        QVERIFY(!pane.acceptRemoteDrop(data));
        // Still the one transfer from the accepted drop: a refused drop must leave nothing in the
        // queue.
        QCOMPARE(rig->store.transferQueue().items().size(), std::size_t(1));
    }

    void devicePaneStates() {
        RemotePane pane(rig->store, rig->model->local());
        auto* list = new QLabel("saved devices");
        pane.setDeviceList(list);
        pane.resize(640, 360);
        pane.show();
        QVERIFY(pane.showsDeviceList());
        QCOMPARE(pane.activeBar()->height(), 2);

        // Connected, the share list loading: no hint until it ends.
        bool connected = false;
        // The rig's connect() would wait until loading is over. Here the server is selected
        // directly and no shares are scripted, so the call for them stays open.
        rig->store.selectServer("S1", [&] { connected = true; });
        // Returns the pending call once the device has received it. Between this line and the
        // answer further down the pane is in its loading state.
        auto listing = rig->device->waitCall("listDrives");
        QVERIFY(listing);
        QVERIFY(!pane.showsDeviceList());
        QCOMPARE(pane.deviceTag()->text(), QString("Home NAS"));
        QVERIFY(pane.busy()->isVisible());
        QVERIFY(!pane.listing()->emptyHint()->isVisible());
        // On the list of shares "Shares" is a plain label, as there is nothing to go back to;
        // inside a share it becomes a button.
        QVERIFY(pane.sharesLabel()->isVisible());
        QVERIFY(!pane.sharesButton()->isVisible());
        // A folder can only be made inside a share, so the button is hidden here, while reload and
        // disconnect apply already.
        QVERIFY(!pane.button("folder.badge.plus")->isVisible());
        QVERIFY(pane.button("arrow.clockwise")->isVisible());
        QVERIFY(pane.button("eject.circle")->isVisible());
        QCOMPARE(pane.footer()->height(), 30);
        QCOMPARE(pane.mountSwitch()->text(), QString("Mount in Files"));
        QCOMPARE(pane.disconnectButton()->text(), QString("Disconnect"));
        test::saveScreen(pane, "device-loading");

        // The shares, with their usage.
        listing->drives = {rig->media, drive("d2", "Backup", std::nullopt)};
        rig->device->answer(listing);
        QVERIFY(QTest::qWaitFor([&] { return connected; }, 5000));
        // Given as Media and Backup, shown by name. Item 1 is therefore Media, with 2'500'000
        // bytes as "2.5 MB used", and item 0 is Backup, which has no usage.
        QCOMPARE(shownNames(pane.listing()), (QStringList{"Backup", "Media"}));
        QCOMPARE(pane.listing()->items().item(1).detail, QString("2.5 MB used"));
        QCOMPARE(pane.listing()->items().item(0).detail, QString());
        QCOMPARE(pane.listing()->items().item(0).icon, QString("externaldrive.fill"));
        QVERIFY(!pane.busy()->isVisible());
        QVERIFY(!pane.columnHeader()->isVisible());
        QCOMPARE(pane.footer()->text(), rig->store.status());
        test::saveScreen(pane, "device-shares");

        // The shares cannot be listed.
        rig->store.disconnect();
        rig->device->setFailing("listDrives",
                                std::make_exception_ptr(std::runtime_error("connection refused")));
        // Reset because the first connection left it true, and the wait below would then not wait
        // for the second one.
        connected = false;
        rig->store.selectServer("S1", [&] { connected = true; });
        // The callback is expected after a failure too; it marks the end of the attempt, not its
        // success.
        QVERIFY(QTest::qWaitFor([&] { return connected && !rig->store.isLoading(); }, 5000));
        QVERIFY(rig->store.drives().empty());
        QVERIFY(rig->store.errorMessage().has_value());
        QCOMPARE(pane.listing()->emptyHint()->title(), QString("Couldn't connect"));
        QCOMPARE(pane.listing()->emptyHint()->symbol(),
                 QString("externaldrive.badge.exclamationmark"));
        QVERIFY(pane.footer()->showsError());
        test::saveScreen(pane, "device-error");

        // Back to the list of saved devices.
        pane.disconnectButton()->click();
        QVERIFY(pane.showsDeviceList());
    }

    void devicePaneNoShares() {
        RemotePane pane(rig->store, rig->model->local());
        pane.show();
        QVERIFY(rig->connect({}));
        rig->device->setShares(std::vector<kit::Drive>{});
        bool reloaded = false;
        // Asks for the shares again on an open connection. An empty answer is no error, so the
        // hint has to differ from the one for a failed connection.
        rig->store.loadDrives([&] { reloaded = true; });
        QVERIFY(QTest::qWaitFor([&] { return reloaded && !rig->store.isLoading(); }, 5000));
        QCOMPARE(pane.listing()->emptyHint()->title(), QString("No shares"));
        QCOMPARE(pane.listing()->emptyHint()->symbol(), QString("externaldrive"));
    }

    void deviceFolder() {
        LocalStore& local = rig->model->local();
        // Sets the folder downloads go to: the device pane takes its target and the name in its
        // texts from the local store.
        local.navigate(QString::fromStdString(rig->folder.path().string()));
        RemotePane pane(rig->store, local);
        pane.resize(720, 360);
        pane.show();
        QVERIFY(rig->connect({rig->media}));
        // Three kinds of row: a folder, a file without size or time, and one with both. The time
        // has a fraction of a second, which must be read as well.
        QVERIFY(rig->openMedia(
            {node("Docs", true), node("photo.JPG", false, 0, "JPG"),
             node("report.pdf", false, 2'000'000, "pdf", "2024-05-01T10:00:00.500Z")}));
        QCOMPARE(shownNames(pane.listing()), (QStringList{"Docs", "photo.JPG", "report.pdf"}));
        QCOMPARE(pane.listing()->items().item(2).icon, QString("doc.richtext"));
        QCOMPARE(pane.listing()->items().item(2).detail, QString("2 MB"));
        QVERIFY(!pane.listing()->items().item(2).date.isEmpty());
        QCOMPARE(pane.listing()->items().item(1).date, QString());
        QVERIFY(pane.columnHeader()->isVisible());
        QVERIFY(pane.sharesButton()->isVisible());
        QVERIFY(!pane.sharesLabel()->isVisible());
        QCOMPARE(pane.crumbs()->items().front().name, QString("Media"));
        for (const char* symbol : {"folder.badge.plus", "pencil", "trash", "arrow.down.circle"}) {
            QVERIFY2(pane.button(symbol)->isVisible(), symbol);
        }
        // Making a folder needs only an open share. The other three act on a row, so they stay
        // disabled until one is selected.
        QVERIFY(pane.button("folder.badge.plus")->isEnabled());
        QVERIFY(!pane.button("pencil")->isEnabled());
        QVERIFY(!pane.button("trash")->isEnabled());
        QVERIFY(!pane.button("arrow.down.circle")->isEnabled());

        // A folder selected: rename and delete, no download.
        const auto rowRect = [&](int row) {
            return pane.listing()->visualRect(pane.listing()->model()->index(row, 0));
        };
        QTest::mouseClick(pane.listing()->viewport(), Qt::LeftButton, {}, rowRect(0).center());
        // Inside a share a row is known by its name, whereas on the list of shares it is known by
        // the share's id.
        QCOMPARE(pane.selection(), std::optional(QString("Docs")));
        QVERIFY(pane.button("pencil")->isEnabled());
        QVERIFY(pane.button("trash")->isEnabled());
        QVERIFY(!pane.button("arrow.down.circle")->isEnabled());

        // A file selected: download into the left pane's folder.
        QTest::mouseClick(pane.listing()->viewport(), Qt::LeftButton, {}, rowRect(2).center());
        QVERIFY(pane.button("arrow.down.circle")->isEnabled());
        const QString folderName = QString::fromStdString(rig->folder.path().filename().string());
        // Only the last part of the target's path is shown.
        QCOMPARE(pane.button("arrow.down.circle")->toolTip(), "Download to " + folderName);
        test::saveScreen(pane, "device-folder");
        auto menu = pane.nodeMenu(*pane.selectedNode());
        QCOMPARE(actionTexts(menu->actions()),
                 (QStringList{"Download to " + folderName, "Rename\u2026", "Move to Recycle Bin"}));
        // The menu follows the node it is given, not the selection: Docs is a folder and gets
        // "Open" in place of the download, although report.pdf is still selected.
        QCOMPARE(actionTexts(pane.nodeMenu(rig->store.nodes()[0])->actions()),
                 (QStringList{"Open", "Rename\u2026", "Move to Recycle Bin"}));

        // The left pane on another source: no download.
        pane.setCanDownloadToLocal(false);
        // The file is still selected, so only the flag can have disabled the button. The tooltip
        // then gives the reason in place of the target.
        QVERIFY(!pane.button("arrow.down.circle")->isEnabled());
        QCOMPARE(pane.button("arrow.down.circle")->toolTip(),
                 QString("Switch the left pane to This Computer to download"));
        QCOMPARE(actionTexts(pane.nodeMenu(*pane.selectedNode())->actions()),
                 (QStringList{"Rename\u2026", "Move to Recycle Bin"}));

        pane.setViewMode(FileViewMode::icon);
        QVERIFY(!pane.columnHeader()->isVisible());
        test::saveScreen(pane, "device-folder-icons");
        pane.setViewMode(FileViewMode::list);

        // The selection outlives a listing without its row, and the buttons follow.
        QVERIFY(rig->openMedia({node("Other", false, 1)}));
        // The key is kept although no row has it now. The buttons depend on finding the node for
        // it, so nothing can be deleted that is not listed.
        QCOMPARE(pane.selection(), std::optional(QString("report.pdf")));
        QVERIFY(!pane.button("trash")->isEnabled());

        // An empty folder.
        QVERIFY(rig->openMedia({}));
        // Unlike the left pane's hint this one mentions dropping files, which this pane uploads.
        QCOMPARE(pane.listing()->emptyHint()->title(),
                 QString("Empty folder \u00B7 drag files here to upload"));
        QCOMPARE(pane.listing()->emptyHint()->symbol(), QString("tray.and.arrow.down"));
        test::saveScreen(pane, "device-empty-folder");
    }

    // A right click on a row other than the selected one selects it before its menu opens, in
    // both panes and both view modes.
    void aRightClickSelectsTheRowUnderThePointer() {
        LocalStore& local = rig->model->local();
        const fs::path full = rig->folder.path() / "menu";
        fs::create_directories(full / "Photos");
        writeFile(full / "notes.txt", 10);
        writeFile(full / "clip.mkv", 10);
        local.navigate(QString::fromStdString(full.string()));
        LeftPane left(*rig->model, rig->store,
                      {.shares = &rig->sources.shares, .servers = &rig->sources.servers});
        left.resize(520, 360);
        RemotePane pane(rig->store, local);
        pane.resize(720, 360);
        left.show();
        pane.show();
        // The clicks below are sent to the window, which must be on screen for them to be
        // delivered.
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        QVERIFY(rig->connect({rig->media}));
        QVERIFY(rig->openMedia({node("Docs", true), node("photo.JPG", false, 1, "JPG"),
                                node("report.pdf", false, 2, "pdf")}));
        QCOMPARE(shownNames(left.listing()), (QStringList{"Photos", "clip.mkv", "notes.txt"}));

        // Both panes run through the same steps, so each case carries its own listing and a
        // function that reads its selection. hasMenu tells whether a right click on a row opens a
        // menu.
        struct Case {
            const char* name;
            QWidget* pane;
            FileListView* listing;
            std::function<std::optional<QString>()> selection;
            FileViewMode mode;
            bool hasMenu;
        };
        const std::vector<Case> cases{
            {"device, list", &pane, pane.listing(), [&] { return pane.selection(); },
             FileViewMode::list, true},
            {"device, icons", &pane, pane.listing(), [&] { return pane.selection(); },
             FileViewMode::icon, true},
            {"left, list", &left, left.listing(), [&] { return left.selection(); },
             FileViewMode::list, false},
            {"left, icons", &left, left.listing(), [&] { return left.selection(); },
             FileViewMode::icon, false},
        };
        for (const auto& c : cases) {
            if (c.pane == &pane) {
                pane.setViewMode(c.mode);
            } else {
                left.setViewMode(c.mode);
            }
            // Lets the new view mode lay out its items, so that the rectangles read next belong to
            // it.
            QCoreApplication::processEvents();
            auto* view = c.listing;
            const auto at = [&](int row) {
                // The row's centre is mapped from the viewport to the window, because the click is
                // sent to the window and finds its widget as a real one does.
                return view->viewport()->mapTo(
                    c.pane->window(), view->visualRect(view->model()->index(row, 0)).center());
            };
            // Selects row 0 first, so that the right click on row 2 falls on a row other than the
            // selected one.
            QTest::mouseClick(c.pane->windowHandle(), Qt::LeftButton, {}, at(0));
            QCOMPARE(c.selection(), view->items().item(0).key);
            // The menu runs its own loop: what is selected is read while it is open.
            std::optional<QString> selectedWhileOpen;
            QString menuFirst;
            bool opened = false;
            if (c.hasMenu) {
                // Queued before the click, since the click does not return while the menu is open.
                // The timer fires inside the menu's own loop, the one moment when the open menu
                // can be looked at.
                QTimer::singleShot(0, [&] {
                    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                    opened = menu != nullptr;
                    selectedWhileOpen = c.selection();
                    if (menu) {
                        menuFirst = menu->actions().front()->text();
                        test::saveScreen(*c.pane,
                                         QStringLiteral("device-row-menu-") +
                                             (c.mode == FileViewMode::icon ? "icons" : "list"));
                        // Closing the menu ends its loop and lets the click below return; without
                        // it the test would hang here.
                        menu->close();
                    }
                });
            }
            QTest::mouseClick(c.pane->windowHandle(), Qt::RightButton, {}, at(2));
            QVERIFY2(opened == c.hasMenu, c.name);
            QVERIFY2(c.selection() == view->items().item(2).key, c.name);
            QVERIFY2(view->items().selectedKey() == view->items().item(2).key, c.name);
            if (c.hasMenu) {
                QVERIFY2(selectedWhileOpen == view->items().item(2).key, c.name);
                // Row 2 is a file in each listing, so its menu starts with the download. A menu
                // built for the folder in row 0 would start with "Open".
                QVERIFY2(menuFirst.startsWith("Download to"), c.name);
            }
        }
        pane.setViewMode(FileViewMode::list);
        test::saveScreen(pane, "device-row-selected-by-right-click");
    }

    void newFolderAndRenamePrompts() {
        RemotePane pane(rig->store, rig->model->local());
        pane.show();
        QVERIFY(rig->connect({rig->media}));
        QVERIFY(rig->openMedia({node("a.txt", false, 1)}));
        pane.button("folder.badge.plus")->click();
        QVERIFY(pane.openPrompt() != nullptr);
        QCOMPARE(pane.openPrompt()->windowTitle(), QString("New Folder"));
        QCOMPARE(pane.openPrompt()->confirmButton()->text(), QString("Create"));
        // With nothing typed there is no name to create, so confirming is not possible yet.
        QVERIFY(!pane.openPrompt()->confirmButton()->isEnabled());
        QTest::keyClicks(pane.openPrompt()->field(), "Reports");
        test::saveScreen(*pane.openPrompt(), "device-new-folder");
        pane.openPrompt()->confirmButton()->click();
        // The folder is made on a worker, so the call is waited for and not expected at once.
        QVERIFY(QTest::qWaitFor([&] { return rig->device->count("mkdir") == 1; }, 5000));
        // The reload that follows the create may already be in the log after it.
        const auto calls = rig->device->log();
        QVERIFY(std::find(calls.begin(), calls.end(), std::string("mkdir Media /Reports")) !=
                calls.end());
        // The next prompt starts empty once the create has run.
        QVERIFY(QTest::qWaitFor([&] { return pane.openPrompt() == nullptr; }, 5000));
        // The predicate runs again and again until it holds. Each try opens the prompt, reads its
        // text and rejects it, so the next try starts anew and none is left open. The text is
        // cleared only when the result of the create arrives, some time after the device has had
        // the call.
        QVERIFY(QTest::qWaitFor(
            [&] {
                pane.beginNewFolder();
                const bool empty = pane.openPrompt()->text().isEmpty();
                pane.openPrompt()->reject();
                return empty;
            },
            5000));

        // The scripted listing has not changed, so a.txt is still the first node after the reload.
        pane.beginRename(rig->store.nodes()[0]);
        QCOMPARE(pane.openPrompt()->text(), QString("a.txt"));
        QCOMPARE(pane.openPrompt()->confirmButton()->text(), QString("Rename"));
        // setText replaces the name already in the field; typed keys would be added to it.
        pane.openPrompt()->field()->setText("b.txt");
        pane.openPrompt()->confirmButton()->click();
        // The device knows renaming as a move, so that is the call counted.
        QVERIFY(QTest::qWaitFor([&] { return rig->device->count("move") == 1; }, 5000));
    }

    void dropsOnTheDevicePane() {
        RemotePane pane(rig->store, rig->model->local());
        const fs::path file = rig->folder.path() / "up.txt";
        writeFile(file, 10);
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
        QVERIFY(!pane.acceptDrop(data));  // not connected
        QVERIFY(rig->connect({rig->media}));
        QVERIFY(!pane.acceptDrop(data));  // no share open
        // Both refusals must leave the queue empty, not just return false.
        QVERIFY(rig->store.transferQueue().items().empty());
        QVERIFY(rig->openMedia({}));
        QVERIFY(pane.acceptDrop(data));
        // An upload enters the queue some time after the drop is accepted, unlike a download
        // dropped on the left pane, so it is waited for.
        QVERIFY(
            QTest::qWaitFor([&] { return rig->store.transferQueue().items().size() == 1; }, 5000));
        QCOMPARE(rig->store.transferQueue().items()[0].name, QString("up.txt"));
        QCOMPARE(rig->store.transferQueue().items()[0].dir, TransferItem::Dir::up);
        // A drag of another application that carries nothing this pane takes.
        QMimeData text;
        text.setText("hello");
        QVERIFY(!pane.acceptDrop(text));
    }

    void transferStrip() {
        // Downloads now stay open until the test answers them. The rows keep running meanwhile,
        // and their progress and end can be set by hand.
        rig->device->setAnswerAtOnce("download", false);
        TransfersBar bar(rig->store);
        bar.show();
        QVERIFY(rig->connect({rig->media}));
        QVERIFY(rig->openMedia({node("a.bin", false, 1000), node("b.bin", false, 1000),
                                node("c.bin", false, 1000), node("d.bin", false, 1000)}));
        const QUrl target =
            QUrl::fromLocalFile(QString::fromStdString(rig->folder.path().string()));
        for (const auto& n : rig->store.nodes()) {
            rig->store.download(n, target);
        }
        // All four calls must have reached the device before the queue is changed by hand.
        QVERIFY(rig->device->waitCalls("download", 4).size() == 4);
        // The ids are copied first, as the updates below look transfers up by id.
        const auto ids = [&] {
            std::vector<QUuid> out;
            for (const auto& t : rig->store.transferQueue().items()) {
                out.push_back(t.id);
            }
            return out;
        }();
        // 999 of 1000 bytes is 99.9%, and the row shows 99%: the value is rounded down, so 100%
        // does not appear before the last byte.
        rig->store.transferQueue().updateProgress(ids[0], 999, 1000);
        rig->store.transferQueue().updateProgress(ids[1], 1000, 1000);
        rig->store.transferQueue().finishTransfer(ids[1]);
        rig->store.transferQueue().markFailed(
            ids[2], std::make_exception_ptr(std::runtime_error("disk full")));
        const QList<TransferRow*> rows = bar.rows();
        QCOMPARE(rows.size(), 4);
        QCOMPARE(rows[0]->name(), QString("a.bin"));
        QCOMPARE(rows[0]->statusLabel()->text(), QString("99%"));
        // The width is fixed, so the bar beside it does not move as the text grows from "0%" to
        // "Done".
        QCOMPARE(rows[0]->statusLabel()->width(), 44);
        QVERIFY(rows[0]->cancelButton()->isVisible());
        QCOMPARE(rows[0]->cancelButton()->toolTip(), QString("Cancel"));
        QCOMPARE(rows[1]->statusLabel()->text(), QString("Done"));
        QVERIFY(!rows[1]->cancelButton()->isVisible());
        QVERIFY(rows[2]->errorLabel()->isVisible());
        // A failed row gives the place of its progress bar and status to the error text.
        QVERIFY(!rows[2]->progressBar()->isVisible());
        QVERIFY(!rows[2]->statusLabel()->isVisible());
        QVERIFY(rows[3]->cancelButton()->isVisible());
        bar.resize(720, bar.sizeHint().height());
        test::saveScreen(bar, "transfers");

        // Cancel marks the row at once, whatever the task reports later.
        rows[3]->cancelButton()->click();
        QCOMPARE(rig->store.transferQueue().items()[3].error, std::optional<QString>("Cancelled"));
        QCOMPARE(rows[3]->errorLabel()->text(), QString("Cancelled"));
        QVERIFY(!rows[3]->cancelButton()->isVisible());
        test::saveScreen(bar, "transfers-cancelled");

        // Clear finished keeps only the running row, and the row widgets follow.
        bar.clearButton()->click();
        // b.bin is done, c.bin failed and d.bin was cancelled, so all three count as finished and
        // only a.bin stays.
        QCOMPARE(bar.rows().size(), 1);
        QCOMPARE(bar.rows()[0]->name(), QString("a.bin"));
        // The same widget as before: a row that stays is kept and not built anew.
        QCOMPARE(bar.rows()[0], rows[0]);

        // Downloads beyond the few that run at once wait their turn in the list.
        for (const auto& n : rig->store.nodes()) {
            rig->store.download(n, target);
        }
        const QList<TransferRow*> queued = bar.rows();
        // The one row kept plus the four new ones.
        QCOMPARE(queued.size(), 5);
        // Three workers are still held by the calls of the rows ended above; a.bin takes the
        // fourth, the others wait.
        QCOMPARE(rig->device->waitCalls("download", 4).size(), std::size_t(4));
        // The start is reported through the event loop, so the text is tried until it changes. Row
        // 0 is the kept download; row 1 is the first of the new ones.
        QTRY_COMPARE(queued[1]->statusLabel()->text(), QString("0%"));
        for (int i = 2; i < 5; ++i) {
            QCOMPARE(queued[i]->statusLabel()->text(), QString("Waiting"));
            // A transfer that has not started can be cancelled already.
            QVERIFY(queued[i]->cancelButton()->isVisible());
            QVERIFY(!queued[i]->errorLabel()->isVisible());
        }
        // Widgets waiting for their deferred deletion are removed now, so that they do not take
        // part in the size and the picture that follow.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        bar.resize(720, bar.sizeHint().height());
        test::saveScreen(bar, "transfers-waiting");
        // Switched before the held calls are answered. Each answer lets a waiting download start,
        // and with the old setting that one would be held in turn with nobody to answer it.
        rig->device->setAnswerAtOnce("download", true);
        for (auto& call : rig->device->waitCalls("download", 1)) {
            rig->device->answer(call);
        }
        // The kept row and the four new ones all have to finish, which shows that the waiting ones
        // got their turn. count_if returns a signed difference, hence the type of the expected
        // value.
        QTRY_COMPARE(std::count_if(rig->store.transferQueue().items().begin(),
                                   rig->store.transferQueue().items().end(),
                                   [](const TransferItem& t) { return t.done; }),
                     std::ptrdiff_t(5));
    }
};

// Creates a full QApplication, which widgets need.
QTEST_MAIN(PanesTest)
#include "PanesTest.moc"
