// One window of the main window group: its own browsing model, the two-pane browser over it
// (ContentView), the title, the toolbar with the Recycle Bin sheet, and the menu.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <optional>

#include "app/window/main/ContentView.h"
#include "app/window/main/WindowServices.h"
#include "kit/ServerConnection.h"

class QAction;
class QDialog;
class QSplitter;
class QToolBar;

namespace tarnwick::app {
class DriveStore;
}

namespace tarnwick::app::window {

class RecycleBinView;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // "Tarnwick" with no current device, the device's name once its record is read, and the
    // empty text while the current device has no record.
    static QString titleFor(const std::optional<QString>& currentServerID,
                            const std::optional<kit::ServerConnection>& server);

    // Takes ownership of `store`, which lives as long as the window.
    MainWindow(DriveStore* store, WindowServices services, QWidget* parent = nullptr);

    DriveStore& store() const { return *store_; }
    ContentView* contentView() const { return content_; }
    PaneSide active() const { return content_->active(); }
    void activate(PaneSide side) { content_->activate(side); }

    QSplitter* splitter() const { return content_->splitter(); }
    QWidget* transferArea() const { return content_->transferArea(); }
    QAction* syncAction() const { return syncAction_; }
    QAction* recycleBinAction() const { return recycleBinAction_; }
    // The Recycle Bin button's rule: only while a share is open. (A hidden action reads as
    // disabled, so the rule is kept apart from the action.)
    bool canOpenRecycleBin() const;
    // Opens the Recycle Bin sheet over the window (the button's action); the sheet while shown.
    void openRecycleBin();
    RecycleBinView* recycleBinView() const;
    QToolBar* toolbar() const { return toolbar_; }
    ServersPane* serversPane() const { return content_->serversPane(); }
    LeftSideModel& left() const { return content_->left(); }
    LeftPane* leftPane() const { return content_->leftPane(); }
    RemotePane* remotePane() const { return content_->remotePane(); }
    // True exactly while the left pane shows the local folder.
    bool canDownloadToLocal() const { return content_->canDownloadToLocal(); }
    // The "New Window" action of the menu; the controller connects it.
    QAction* newWindowAction() const { return newWindow_; }
    // The application menu's About panel, update check (right below About) and preferences
    // (Ctrl+,); the application controller answers them.
    QAction* aboutAction() const { return about_; }
    QAction* checkForUpdatesAction() const { return checkForUpdates_; }
    QAction* preferencesAction() const { return preferences_; }

signals:
    void activeChanged();

protected:
    void showEvent(QShowEvent* event) override;
    // The window's transfers end with it: they are cancelled, their rows saying so.
    void closeEvent(QCloseEvent* event) override;

private:
    void updateTitle();
    void updateToolbar();

    DriveStore* store_;
    ContentView* content_;
    QToolBar* toolbar_;
    QAction* syncAction_;
    QAction* recycleBinAction_;
    QPointer<QDialog> recycleBin_;
    QAction* newWindow_;
    QAction* about_ = nullptr;
    QAction* checkForUpdates_ = nullptr;
    QAction* preferences_ = nullptr;
};

}  // namespace tarnwick::app::window
