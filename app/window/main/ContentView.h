// The two-pane browser inside a main window: the left pane beside the device pane (the saved
// device list while no device is current), the transfer strip below them while there are
// transfers, and which of the two panes is active.
#pragma once

#include <QWidget>
#include <optional>

#include "app/window/main/WindowServices.h"
#include "kit/ServerConnection.h"

class QSplitter;

namespace tarnwick::app {
class DriveStore;
}

namespace tarnwick::app::window {

class LeftPane;
class LeftSideModel;
class RemotePane;
class ServersPane;
class TransfersBar;

// Which pane has the focus: the left pane or the device pane.
enum class PaneSide { local, remote };

class ContentView : public QWidget {
    Q_OBJECT
public:
    static constexpr int leftMinimumWidth = 320;
    static constexpr int remoteMinimumWidth = 360;

    // Browses `store`, which outlives the view; the left pane starts on the home folder, listed
    // when the window is shown.
    ContentView(DriveStore& store, WindowServices services, QWidget* parent = nullptr);

    PaneSide active() const { return active_; }
    void activate(PaneSide side);
    // Each time the window is shown: the home folder listed, then the saved devices from the
    // keychain, read on a worker.
    void appeared();

    QSplitter* splitter() const { return splitter_; }
    QWidget* transferArea() const { return transferArea_; }
    ServersPane* serversPane() const { return servers_; }
    LeftSideModel& left() const { return *left_; }
    LeftPane* leftPane() const { return leftPane_; }
    RemotePane* remotePane() const { return remotePane_; }
    // True exactly while the left pane shows the local folder.
    bool canDownloadToLocal() const;

signals:
    void activeChanged();

private:
    void updateTransfers();
    void openEditor(const std::optional<kit::ServerConnection>& existing);
    void reloadServers();

    DriveStore& store_;
    WindowServices services_;
    PaneSide active_ = PaneSide::remote;

    QSplitter* splitter_;
    LeftSideModel* left_;
    LeftPane* leftPane_;
    RemotePane* remotePane_;
    ServersPane* servers_;
    TransfersBar* transfersBar_;
    QWidget* transferArea_;
};

}  // namespace tarnwick::app::window
