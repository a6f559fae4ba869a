// The left pane: the source menu (This Computer, the saved SMB shares and SFTP servers), up, home,
// breadcrumbs and the list/icon switch above the current source's rows, with a footer of the row
// count and the source's error. Device files dropped on it are downloaded into the local folder
// shown. Everything it shows and does goes through LeftSideModel::currentSource().
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/sftp/engine/SFTPConnectionStore.h"
#include "app/smb/engine/SMBConnectionStore.h"
#include "app/window/chrome/FileKinds.h"
#include "app/window/chrome/RowOrder.h"
#include "app/window/main/editors/SFTPConnectionEditor.h"
#include "app/window/main/editors/SMBConnectionEditor.h"

class QMenu;
class QMimeData;
class QToolButton;

namespace tarnwick::app {
class DriveStore;
class FileSource;
struct LeftRow;
}  // namespace tarnwick::app

namespace tarnwick::app::window {

class ActiveBar;
class ColumnHeader;
class Crumbs;
class FileListView;
class LeftSideModel;
class PaneFooter;
class PaneTag;
class ViewModeSwitcher;

class LeftPane : public QWidget {
    Q_OBJECT
public:
    struct Options {
        // The saved shares and servers of the source menu and the editors; none means the shared
        // stores.
        SMBConnectionStore* shares = nullptr;
        SFTPConnectionStore* servers = nullptr;
        // How the editors' connection tests reach a server.
        SMBClient::Options smbClient;
        SFTPSession::Options sftpSession;
    };

    LeftPane(LeftSideModel& model, DriveStore& remote, QWidget* parent = nullptr);
    LeftPane(LeftSideModel& model, DriveStore& remote, Options options, QWidget* parent = nullptr);

    void setActive(bool active);

    // Reads the saved shares and servers for the menu, off the GUI thread; the menu shows them
    // once read. Runs when the pane is first shown.
    void loadSourceLists();
    const std::vector<SMBConnection>& shares() const { return shares_; }
    const std::vector<SFTPConnection>& sftpServers() const { return sftpServers_; }

    // The actions of the source menu, in menu order (This Computer, shares, servers, the two
    // "Add" entries, the "Edit Source…" submenu).
    QList<QAction*> sourceActions() const;
    void showThisComputer();

    // Shows the share or server editor in place of the listing, closing any editor first.
    void editSMB(SMBEditTarget target);
    void editSFTP(SFTPEditTarget target);
    // Hides the editor shown, if any; its unsaved input is dropped (a save it runs goes on).
    void closeEditors();
    const std::optional<SMBEditTarget>& editing() const { return editing_; }
    const std::optional<SFTPEditTarget>& editingSFTP() const { return editingSFTP_; }
    // The editor shown; null while the listing shows.
    SourceEditor* editor() const { return editor_; }

    const std::optional<QString>& selection() const { return selection_; }
    SortState sort() const { return sort_; }
    FileViewMode viewMode() const { return viewMode_; }
    void setViewMode(FileViewMode mode);

    // Device files dropped on the pane: true when at least one download was queued.
    bool acceptRemoteDrop(const QMimeData& data);

    // Parts the tests read.
    FileListView* listing() const { return listing_; }
    ColumnHeader* columnHeader() const { return header_; }
    PaneFooter* footer() const { return footer_; }
    PaneTag* sourceTag() const { return tag_; }
    Crumbs* crumbs() const { return crumbs_; }
    ActiveBar* activeBar() const { return bar_; }
    QWidget* busy() const { return busy_; }
    ViewModeSwitcher* modeSwitcher() const { return switcher_; }
    QToolButton* upButton() const { return up_; }
    QToolButton* homeButton() const { return home_; }

signals:
    // A press anywhere in the pane.
    void activated();

protected:
    void showEvent(QShowEvent* event) override;

private:
    FileSource& source() const;
    void bindSource();
    void refreshRows();
    void refreshChrome();
    void rebuildMenu();
    void showEditor(SourceEditor* editor, std::function<void(const QString&)> forget);
    // A save or removal of this editor has ended: it closes when it is the one shown.
    void editorSaved(SourceEditor* editor);
    void showListing(bool shown);

    LeftSideModel& model_;
    QPointer<DriveStore> remote_;
    Options options_;
    std::vector<SMBConnection> shares_;
    std::vector<SFTPConnection> sftpServers_;
    std::optional<QString> selection_;
    SortState sort_;
    FileViewMode viewMode_ = FileViewMode::list;
    bool listsLoaded_ = false;
    std::optional<SMBEditTarget> editing_;
    std::optional<SFTPEditTarget> editingSFTP_;
    QPointer<SourceEditor> editor_;
    // The rows shown, in the listing's order, and their sorted positions.
    std::shared_ptr<const std::vector<LeftRow>> rows_;
    std::shared_ptr<const std::vector<std::uint32_t>> order_;
    std::vector<QMetaObject::Connection> sourceConnections_;

    ActiveBar* bar_;
    QToolButton* menuButton_;
    QMenu* menu_;
    PaneTag* tag_;
    QToolButton* up_;
    QToolButton* home_;
    Crumbs* crumbs_;
    QWidget* busy_;
    ViewModeSwitcher* switcher_;
    ColumnHeader* header_;
    QWidget* headerLine_;
    FileListView* listing_;
    PaneFooter* footer_;
};

}  // namespace tarnwick::app::window
