// The device pane. With no device connected it shows the saved device list it is given; with one
// connected, a header (the device menu, disconnect, location, view switch and folder actions), the
// shares or the open folder as a list or an icon grid, and a footer (status, error, the mount
// switch, "Disconnect"). Files dropped on a folder are uploaded into it; file rows drag out to the
// left pane. Every effect goes through the window's DriveStore.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "app/window/chrome/FileKinds.h"
#include "app/window/chrome/RowOrder.h"
#include "kit/Drive.h"
#include "kit/DriveNode.h"
#include "kit/ServerConnection.h"

class QLabel;
class QMenu;
class QMimeData;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace tarnwick::app {
class DriveStore;
class LocalStore;
}  // namespace tarnwick::app

namespace tarnwick::app::window {

class ActiveBar;
class ColumnHeader;
class Crumbs;
class FileListView;
class NamePrompt;
class PaneFooter;
class PaneTag;
class Switch;
class ViewModeSwitcher;

class RemotePane : public QWidget {
    Q_OBJECT
public:
    // `local` is the left pane's local folder: the target of the pane's downloads.
    RemotePane(DriveStore& remote, LocalStore& local, QWidget* parent = nullptr);

    void setActive(bool active);
    // Whether the left pane shows the local folder (and so may receive downloads).
    void setCanDownloadToLocal(bool can);

    // The saved device list, shown while no device is connected; the pane takes ownership.
    void setDeviceList(QWidget* list);
    // A device editor shown in place of the listing until closeEditor(); the pane takes it.
    void showEditor(QWidget* editor);
    void closeEditor();
    bool isEditing() const { return editor_ != nullptr; }

    const std::optional<QString>& selection() const { return selection_; }
    // The first node of the open folder (in the model's order) whose name is the selection.
    std::optional<kit::DriveNode> selectedNode() const;
    SortState sort() const { return sort_; }
    FileViewMode viewMode() const { return viewMode_; }
    void setViewMode(FileViewMode mode);

    // Opens the prompts; they are window-modal sheets over the pane's window.
    void beginNewFolder();
    void beginRename(const kit::DriveNode& node);
    NamePrompt* openPrompt() const;
    // The context menu of a node, as it would open.
    std::unique_ptr<QMenu> nodeMenu(const kit::DriveNode& node);

    // Files dropped on the listing: true when something was queued.
    bool acceptDrop(const QMimeData& data);

    // Parts the tests read.
    FileListView* listing() const { return listing_; }
    ColumnHeader* columnHeader() const { return header_; }
    PaneFooter* footer() const { return footer_; }
    PaneTag* deviceTag() const { return tag_; }
    Crumbs* crumbs() const { return crumbs_; }
    ActiveBar* activeBar() const { return bar_; }
    QWidget* busy() const { return busy_; }
    QMenu* deviceMenu() const { return deviceMenu_; }
    QToolButton* button(const QString& symbol) const;
    QPushButton* sharesButton() const { return sharesButton_; }
    QLabel* sharesLabel() const { return sharesLabel_; }
    Switch* mountSwitch() const { return mount_; }
    QPushButton* disconnectButton() const { return disconnect_; }
    bool showsDeviceList() const;

signals:
    // A press anywhere in the pane.
    void activated();
    // "Add NAS…" (none) or "Edit NAS…" with a saved device: the window opens the editor.
    void editorRequested(const std::optional<kit::ServerConnection>& existing);

private:
    void refreshConnection();
    void refreshHeader();
    void refreshListing();
    void refreshHint();
    const kit::DriveNode& shownNode(int row) const;
    void refreshFooter();
    void rebuildDeviceMenu();
    void openPromptWith(const QString& title, const QString& text, const QString& confirm,
                        bool rename);
    void download(const kit::DriveNode& node);
    QString downloadHelp() const;
    bool isFolderOpen() const;

    QPointer<DriveStore> remote_;
    QPointer<LocalStore> local_;
    bool canDownloadToLocal_ = true;
    std::optional<QString> selection_;
    SortState sort_;
    FileViewMode viewMode_ = FileViewMode::list;
    QString newFolderName_;
    QString renameText_;
    std::optional<kit::DriveNode> renameNode_;
    QPointer<NamePrompt> prompt_;
    // What the listing shows: the shares, or the open folder's nodes with their sorted order.
    std::shared_ptr<const std::vector<kit::Drive>> drives_;
    // The open folder's rows stay in the model; the pane keeps only their sorted positions.
    std::shared_ptr<const std::vector<std::uint32_t>> order_;

    ActiveBar* bar_;
    QStackedWidget* pages_;
    QWidget* deviceList_ = nullptr;
    QWidget* connected_;
    QStackedWidget* content_;
    QWidget* listingPage_;
    QWidget* editor_ = nullptr;
    QToolButton* menuButton_;
    QMenu* deviceMenu_;
    PaneTag* tag_;
    QToolButton* eject_;
    QToolButton* up_;
    QPushButton* sharesButton_;
    Crumbs* crumbs_;
    QLabel* sharesLabel_;
    QWidget* busy_;
    ViewModeSwitcher* switcher_;
    QWidget* actionsDivider_;
    QToolButton* newFolder_;
    QToolButton* rename_;
    QToolButton* trash_;
    QToolButton* download_;
    QToolButton* refresh_;
    ColumnHeader* header_;
    QWidget* headerLine_;
    FileListView* listing_;
    PaneFooter* footer_;
    Switch* mount_;
    QPushButton* disconnect_;
};

}  // namespace tarnwick::app::window
