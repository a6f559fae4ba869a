// The main window: panes, transfer bar, title and toolbar.
#include "app/window/main/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QMenuBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include "app/guithread/Tasks.h"
#include "app/leftpane/LocalStore.h"
#include "app/transfers/DriveStore.h"
#include "app/window/chrome/AutoSelectTextField.h"
#include "app/window/chrome/Palette.h"
#include "app/window/chrome/PaneChrome.h"
#include "app/window/chrome/Symbols.h"
#include "app/window/main/LeftPane.h"
#include "app/window/main/LeftSideModel.h"
#include "app/window/main/RemotePane.h"
#include "app/window/main/ServersPane.h"
#include "app/window/main/TransfersBar.h"
#include "app/window/main/editors/ConnectionEditor.h"
#include "app/window/main/recyclebin/RecycleBinView.h"

namespace tarnwick::app::window {

QString MainWindow::titleFor(const std::optional<QString>& currentServerID,
                             const std::optional<kit::ServerConnection>& server) {
    if (!currentServerID) {
        return QStringLiteral("Tarnwick");
    }
    return server ? QString::fromStdString(server->name) : QString();
}

MainWindow::MainWindow(DriveStore* store, WindowServices services, QWidget* parent)
    : QMainWindow(parent),
      store_(store),
      services_(std::move(services)),
      splitter_(new QSplitter(Qt::Horizontal)) {
    store_->setParent(this);
    setAttribute(Qt::WA_DeleteOnClose);

    auto* content = new QWidget;
    fillAppBackground(*content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The left pane starts on the local folder at the home folder; it is listed when shown.
    left_ = new LeftSideModel(new LocalStore, this);
    leftPane_ = new LeftPane(*left_, *store_);
    leftPane_->setMinimumWidth(leftMinimumWidth);
    remotePane_ = new RemotePane(*store_, left_->local());
    remotePane_->setMinimumWidth(remoteMinimumWidth);
    servers_ = new ServersPane(*store_, services_);
    remotePane_->setDeviceList(servers_);
    splitter_->addWidget(leftPane_);
    splitter_->addWidget(remotePane_);
    splitter_->setChildrenCollapsible(false);
    splitter_->setHandleWidth(1);
    splitter_->setStretchFactor(0, 1);
    splitter_->setStretchFactor(1, 1);
    column->addWidget(splitter_, 1);

    transferArea_ = new QWidget;
    auto* transferColumn = new QVBoxLayout(transferArea_);
    transferColumn->setContentsMargins(0, 0, 0, 0);
    transferColumn->setSpacing(0);
    transferColumn->addWidget(hairline(26));
    transfersBar_ = new TransfersBar(*store_);
    transferColumn->addWidget(transfersBar_);
    column->addWidget(transferArea_);

    content->setMinimumSize(820, 520);
    setCentralWidget(content);
    resize(1100, 700);
    splitter_->setSizes({550, 550});

    // The toolbar's two buttons open the sync window (the controller connects it) and the Recycle
    // Bin view.
    toolbar_ = addToolBar(QStringLiteral("Window"));
    toolbar_->setMovable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    syncAction_ = toolbar_->addAction(QStringLiteral("Sync"));
    syncAction_->setToolTip(QStringLiteral("Scheduled one-way sync jobs"));
    syncAction_->setProperty("symbol", QStringLiteral("arrow.triangle.2.circlepath"));
    syncAction_->setIcon(
        symbols::icon(QStringLiteral("arrow.triangle.2.circlepath"), tone::primary()));
    recycleBinAction_ = toolbar_->addAction(QStringLiteral("Recycle Bin"));
    recycleBinAction_->setToolTip(QStringLiteral("Recycle Bin for the selected share"));
    recycleBinAction_->setProperty("symbol", QStringLiteral("trash"));
    recycleBinAction_->setIcon(symbols::icon(QStringLiteral("trash"), tone::primary()));
    connect(recycleBinAction_, &QAction::triggered, this, &MainWindow::openRecycleBin);

    auto* menu = menuBar()->addMenu(QStringLiteral("Tarnwick"));
    newWindow_ = menu->addAction(QStringLiteral("New Window"));
    newWindow_->setShortcut(QKeySequence::New);
    auto* close = menu->addAction(QStringLiteral("Close Window"));
    close->setShortcut(QKeySequence::Close);
    connect(close, &QAction::triggered, this, &QWidget::close);
    menu->addSeparator();
    about_ = menu->addAction(QStringLiteral("About Tarnwick"));
    checkForUpdates_ = menu->addAction(QStringLiteral("Check for Updates…"));
    checkForUpdates_->setMenuRole(QAction::ApplicationSpecificRole);
    menu->addSeparator();
    preferences_ = menu->addAction(QStringLiteral("Preferences…"));
    preferences_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    preferences_->setMenuRole(QAction::PreferencesRole);
    menu->addSeparator();
    auto* quit = menu->addAction(QStringLiteral("Quit"));
    quit->setShortcut(QKeySequence::Quit);
    connect(quit, &QAction::triggered, qApp, &QApplication::closeAllWindows);

    connect(store_, &DriveStore::currentServerIDChanged, this, &MainWindow::updateTitle);
    connect(leftPane_, &LeftPane::activated, this, [this] { activate(PaneSide::local); });
    connect(remotePane_, &RemotePane::activated, this, [this] { activate(PaneSide::remote); });
    connect(left_, &LeftSideModel::kindChanged, this,
            [this] { remotePane_->setCanDownloadToLocal(canDownloadToLocal()); });
    connect(remotePane_, &RemotePane::editorRequested, this, &MainWindow::openEditor);
    connect(store_, &DriveStore::serverChanged, this, &MainWindow::updateTitle);
    connect(&store_->transferQueue(), &TransferQueue::itemsChanged, this,
            &MainWindow::updateTransfers);
    connect(store_, &DriveStore::selectedDriveChanged, this, &MainWindow::updateToolbar);
    updateTitle();
    updateTransfers();
    updateToolbar();
    leftPane_->setActive(false);
    remotePane_->setActive(true);
    remotePane_->setCanDownloadToLocal(canDownloadToLocal());
}

void MainWindow::activate(PaneSide side) {
    if (active_ == side) {
        return;
    }
    active_ = side;
    leftPane_->setActive(side == PaneSide::local);
    remotePane_->setActive(side == PaneSide::remote);
    emit activeChanged();
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Each time the window is shown: the home folder listed, then the saved devices from the
    // keychain, read on a worker.
    left_->local().reload();
    reloadServers();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    store_->transferQueue().cancelAll();
    QMainWindow::closeEvent(event);
}

void MainWindow::reloadServers() {
    runTask(
        this, [devices = services_.devices](std::stop_token) { return devices->servers(); },
        [this](std::vector<kit::ServerConnection> servers) {
            store_->setServers(std::move(servers));
        },
        [](std::exception_ptr) {});
}

void MainWindow::updateTitle() {
    setWindowTitle(titleFor(store_->currentServerID(), store_->server()));
}

void MainWindow::updateTransfers() {
    transferArea_->setVisible(!store_->transferQueue().items().empty());
}

bool MainWindow::canOpenRecycleBin() const {
    return store_->selectedDrive().has_value();
}

void MainWindow::updateToolbar() {
    recycleBinAction_->setEnabled(canOpenRecycleBin());
}

// A new sheet each time, over this window's store; the button is off while one is shown.
void MainWindow::openRecycleBin() {
    if (!canOpenRecycleBin() || recycleBin_) {
        return;
    }
    auto* view = new RecycleBinView(*store_, this);
    view->setAttribute(Qt::WA_DeleteOnClose);
    recycleBin_ = view;
    view->open();
}

RecycleBinView* MainWindow::recycleBinView() const {
    return qobject_cast<RecycleBinView*>(recycleBin_.data());
}

bool MainWindow::canDownloadToLocal() const {
    return left_->kind() == LeftSideModel::SourceKind::local;
}

// The device pane's "Add NAS…" and "Edit NAS…": the editor in place of its listing.
void MainWindow::openEditor(const std::optional<kit::ServerConnection>& existing) {
    auto* editor = new ConnectionEditor(existing, services_.devices);
    remotePane_->showEditor(editor);
    connect(editor, &ConnectionEditor::saved, this, [this] {
        remotePane_->closeEditor();
        reloadServers();
    });
    connect(editor, &ConnectionEditor::cancelled, this, [this] { remotePane_->closeEditor(); });
    editor->nameField()->setFocus();
}

}  // namespace tarnwick::app::window
