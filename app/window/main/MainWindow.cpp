// The main window: its content view, title, toolbar, Recycle Bin sheet and menu.
#include "app/window/main/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QMenuBar>
#include <QSplitter>
#include <QToolBar>

#include "app/transfers/DriveStore.h"
#include "app/window/chrome/PaneChrome.h"
#include "app/window/chrome/Symbols.h"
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
    : QMainWindow(parent), store_(store) {
    store_->setParent(this);
    // Closing the window deletes it, and the store with it as its child, so the window has to be
    // created with new.
    setAttribute(Qt::WA_DeleteOnClose);

    content_ = new ContentView(*store_, std::move(services));
    setCentralWidget(content_);
    resize(1100, 700);
    content_->splitter()->setSizes({550, 550});

    // The toolbar's two buttons open the sync window (the controller connects it) and the Recycle
    // Bin view.
    toolbar_ = addToolBar(QStringLiteral("Window"));
    toolbar_->setMovable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    syncAction_ = toolbar_->addAction(QStringLiteral("Sync"));
    syncAction_->setToolTip(QStringLiteral("Scheduled one-way sync jobs"));
    // The symbol's name is kept as a property beside the icon, so that it can be read back from
    // the action.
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
    // On macOS a menu role moves the action into the application menu; elsewhere it stays in this
    // one. About and Quit set no role and are left to Qt's default, which goes by their text.
    checkForUpdates_->setMenuRole(QAction::ApplicationSpecificRole);
    menu->addSeparator();
    preferences_ = menu->addAction(QStringLiteral("Preferences…"));
    preferences_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    preferences_->setMenuRole(QAction::PreferencesRole);
    menu->addSeparator();
    auto* quit = menu->addAction(QStringLiteral("Quit"));
    quit->setShortcut(QKeySequence::Quit);
    // Quit closes the windows one after another instead of ending the event loop directly, so each
    // main window that closes runs closeEvent() and cancels its transfers.
    connect(quit, &QAction::triggered, qApp, &QApplication::closeAllWindows);

    connect(content_, &ContentView::activeChanged, this, &MainWindow::activeChanged);
    connect(store_, &DriveStore::currentServerIDChanged, this, &MainWindow::updateTitle);
    connect(store_, &DriveStore::serverChanged, this, &MainWindow::updateTitle);
    connect(store_, &DriveStore::selectedDriveChanged, this, &MainWindow::updateToolbar);
    // The signals above report later changes, so the first title and button state are set by hand.
    updateTitle();
    updateToolbar();
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Show events also come when a hidden or minimised window returns, so appeared() can run more
    // than once for one window.
    content_->appeared();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Nothing here asks the user or refuses the close. The transfers are cancelled first, while
    // the window and its store certainly still exist.
    store_->transferQueue().cancelAll();
    QMainWindow::closeEvent(event);
}

void MainWindow::updateTitle() {
    setWindowTitle(titleFor(store_->currentServerID(), store_->server()));
}

bool MainWindow::canOpenRecycleBin() const {
    return store_->selectedDrive().has_value();
}

void MainWindow::updateToolbar() {
    recycleBinAction_->setEnabled(canOpenRecycleBin());
}

// A new sheet each time, over this window's store; the button is off while one is shown.
void MainWindow::openRecycleBin() {
    // The method is public, so it checks the rule itself instead of relying on the disabled
    // button. recycleBin_ becomes null by itself once a closed sheet has been deleted, which lets
    // the next call open a new one.
    if (!canOpenRecycleBin() || recycleBin_) {
        return;
    }
    auto* view = new RecycleBinView(*store_, this);
    view->setAttribute(Qt::WA_DeleteOnClose);
    recycleBin_ = view;
    // open() makes the sheet modal to this window and returns at once, without a nested event
    // loop.
    view->open();
}

RecycleBinView* MainWindow::recycleBinView() const {
    // The member is held as a plain QDialog; the cast gives the type back, and null stays null
    // when no sheet exists.
    return qobject_cast<RecycleBinView*>(recycleBin_.data());
}

}  // namespace tarnwick::app::window
