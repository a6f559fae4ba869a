// One window of the main window group: its own browsing model, the two panes side by side, the
// transfer bar below them while there are transfers, the title and the toolbar.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <optional>

#include "app/window/main/WindowServices.h"
#include "kit/ServerConnection.h"

class QAction;
class QDialog;
class QSplitter;
class QStackedWidget;
class QToolBar;

namespace tarnwick::app {
class DriveStore;
}

namespace tarnwick::app::window {

class LeftPane;
class LeftSideModel;
class RecycleBinView;
class RemotePane;
class ServersPane;
class TransfersBar;

// Which pane has the focus: the left pane or the device pane.
enum class PaneSide { local, remote };

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int leftMinimumWidth = 320;
    static constexpr int remoteMinimumWidth = 360;

    // "Tarnwick" with no current device, the device's name once its record is read, and the
    // empty text while the current device has no record.
    static QString titleFor(const std::optional<QString>& currentServerID,
                            const std::optional<kit::ServerConnection>& server);

    // Takes ownership of `store`, which lives as long as the window.
    MainWindow(DriveStore* store, WindowServices services, QWidget* parent = nullptr);

    DriveStore& store() const { return *store_; }
    PaneSide active() const { return active_; }
    void activate(PaneSide side);

    QSplitter* splitter() const { return splitter_; }
    QWidget* transferArea() const { return transferArea_; }
    QAction* syncAction() const { return syncAction_; }
    QAction* recycleBinAction() const { return recycleBinAction_; }
    // The Recycle Bin button's rule: only while a share is open. (A hidden action reads as
    // disabled, so the rule is kept apart from the action.)
    bool canOpenRecycleBin() const;
    // Opens the Recycle Bin sheet over the window (the button's action); the sheet while shown.
    void openRecycleBin();
    RecycleBinView* recycleBinView() const;
    QToolBar* toolbar() const { return toolbar_; }
    ServersPane* serversPane() const { return servers_; }
    LeftSideModel& left() const { return *left_; }
    LeftPane* leftPane() const { return leftPane_; }
    RemotePane* remotePane() const { return remotePane_; }
    // True exactly while the left pane shows the local folder.
    bool canDownloadToLocal() const;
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
    void updateTransfers();
    void updateToolbar();
    void openEditor(const std::optional<kit::ServerConnection>& existing);
    void reloadServers();

    DriveStore* store_;
    WindowServices services_;
    PaneSide active_ = PaneSide::remote;

    QSplitter* splitter_;
    LeftSideModel* left_;
    LeftPane* leftPane_;
    RemotePane* remotePane_;
    ServersPane* servers_;
    TransfersBar* transfersBar_;
    QWidget* transferArea_;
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
