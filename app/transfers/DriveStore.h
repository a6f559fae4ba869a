// The application's model of one connected device: the saved device selected, its shares, the open
// share and folder with its listing, status and error texts, the mount switch and the Recycle Bin
// listing; the transfer list it feeds is its TransferQueue. It lives on the GUI thread; every
// device call runs on a worker and comes back by a queued call. No operation throws: failures end
// in errorMessage (or in a row).
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/guithread/Tasks.h"
#include "app/transfers/DriveService.h"
#include "app/transfers/FinderDomains.h"
#include "app/transfers/RemoteFileDrag.h"
#include "app/transfers/TransferQueue.h"

namespace tarnwick::app {

struct Breadcrumb {
    QString name;
    QString path;
    bool operator==(const Breadcrumb&) const = default;
};

class DriveStore : public QObject {
    Q_OBJECT
    // What the views bind to; each notifies by the publish rule of its setter.
    Q_PROPERTY(std::vector<kit::ServerConnection> servers READ servers WRITE setServers NOTIFY
                   serversChanged)
    Q_PROPERTY(
        std::optional<QString> currentServerID READ currentServerID NOTIFY currentServerIDChanged)
    Q_PROPERTY(std::optional<kit::ServerConnection> server READ server NOTIFY serverChanged)
    Q_PROPERTY(std::vector<kit::Drive> drives READ drives NOTIFY drivesChanged)
    Q_PROPERTY(
        std::optional<kit::Drive> selectedDrive READ selectedDrive NOTIFY selectedDriveChanged)
    Q_PROPERTY(std::vector<kit::DriveNode> nodes READ nodes NOTIFY nodesChanged)
    Q_PROPERTY(QString path READ path WRITE setPath NOTIFY pathChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(std::optional<QString> errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool isMounted READ isMounted NOTIFY isMountedChanged)
    Q_PROPERTY(bool isMountBusy READ isMountBusy NOTIFY isMountBusyChanged)
    Q_PROPERTY(std::vector<kit::DriveNode> trashNodes READ trashNodes NOTIFY trashNodesChanged)
public:
    using Then = std::function<void()>;

    DriveStore(std::shared_ptr<SavedDevices> store, std::shared_ptr<FinderDomains> domains,
               QObject* parent = nullptr);

    // State. Flags, texts and single records publish only on a change; lists and selectedDrive
    // on every write.
    const std::vector<kit::ServerConnection>& servers() const { return servers_; }
    void setServers(std::vector<kit::ServerConnection> servers);
    const std::optional<QString>& currentServerID() const { return currentServerID_; }
    const std::optional<kit::ServerConnection>& server() const { return server_; }
    const std::vector<kit::Drive>& drives() const { return drives_; }
    const std::optional<kit::Drive>& selectedDrive() const { return selectedDrive_; }
    // The open folder's nodes, folders first, then by the listing key of the name.
    const std::vector<kit::DriveNode>& nodes() const { return nodes_; }
    const QString& path() const { return path_; }
    void setPath(const QString& path);
    bool isLoading() const { return isLoading_; }
    const QString& status() const { return status_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    bool isMounted() const { return isMounted_; }
    bool isMountBusy() const { return isMountBusy_; }
    const std::vector<kit::DriveNode>& trashNodes() const { return trashNodes_; }
    std::shared_ptr<DriveService> client() const { return client_; }
    // The transfer list, which the transfer bar binds to.
    TransferQueue& transferQueue() { return transfers_; }
    const TransferQueue& transferQueue() const { return transfers_; }

    // Selecting, connecting and listing. `then` runs on the GUI thread when the operation has
    // ended, whatever its outcome (also when its result was dropped as stale).
    void selectServer(const QString& id, Then then = {});
    void connect(Then then = {});
    void loadDrives(Then then = {});
    void reload(Then then = {});

    // Navigation.
    void openDrive(const kit::Drive& drive);
    void open(const kit::DriveNode& node);
    void goUp();
    void showShares();
    void openBreadcrumb(const Breadcrumb& crumb);
    std::vector<Breadcrumb> breadcrumbs() const;
    // One crumb per component of a folder path of a share, each with the path up to and
    // including it ("/Photos/2024" gives Photos at "/Photos" and 2024 at "/Photos/2024"); none
    // for the root "/".
    static std::vector<Breadcrumb> crumbsBelowRoot(const QString& path);
    void disconnect();

    // Folder operations on the open folder, the mount switch and the change signal.
    void createFolder(const QString& name, Then then = {});
    void rename(const kit::DriveNode& node, const QString& newName, Then then = {});
    void remove(const kit::DriveNode& node, Then then = {});
    void setMount(bool on, Then then = {});
    void signalFinder(const std::optional<QString>& path = std::nullopt);

    // Transfers between the open folder and this computer, run by the transfer queue.
    void upload(const std::vector<QUrl>& urls, Then then = {});
    // Files fetched into a staging folder first (dragged SFTP and SMB rows), then sent into the
    // folder open now, as dropped files are.
    void uploadStaged(std::vector<TransferQueue::StagedFile> files, Then then = {});
    void download(const kit::DriveNode& node, const QUrl& folder);
    void download(const QString& driveID, const QString& remotePath, const QString& name,
                  const QUrl& folder, Then completion = {});

    // The Recycle Bin of the open share.
    void loadTrash(Then then = {});
    void restore(const kit::DriveNode& node, Then then = {});
    void deleteForever(const kit::DriveNode& node, Then then = {});
    void emptyTrash(Then then = {});

    // Dragging device files out, and dropping them on the local pane.
    std::optional<RemoteFileDrag> dragItem(const kit::DriveNode& node) const;
    // Starts one download per payload into `folder`, each followed by `completion`. A drop that
    // carries a payload of another device (or of none) is refused as a whole: false, nothing
    // started. True when it carried at least one payload of this device.
    bool dropRemoteFiles(const std::vector<RemoteFileDrag>& payloads, const QUrl& folder,
                         Then completion = {});

    // The text shown for a failure.
    static QString errorText(std::exception_ptr error);

signals:
    void serversChanged();
    void currentServerIDChanged();
    void serverChanged();
    void drivesChanged();
    void selectedDriveChanged();
    void nodesChanged();
    void pathChanged();
    void isLoadingChanged();
    void statusChanged();
    void errorMessageChanged();
    void isMountedChanged();
    void isMountBusyChanged();
    void trashNodesChanged();

private:
    struct Selection {
        std::uint64_t generation;
        std::shared_ptr<DriveService> client;
    };

    void setCurrentServerID(std::optional<QString> id);
    void setServer(std::optional<kit::ServerConnection> server);
    void setDrives(std::vector<kit::Drive> drives);
    void setSelectedDrive(std::optional<kit::Drive> drive);
    void setNodes(std::vector<kit::DriveNode> nodes, std::optional<kit::Drive> listedDrive,
                  QString listedPath);
    void setStatus(const QString& status);
    void setErrorMessage(std::optional<QString> message);
    void setIsMounted(bool mounted);
    void setIsMountBusy(bool busy);
    void setTrashNodes(std::vector<kit::DriveNode> nodes);
    void updateLoading();

    // Advances the folder-listing generation by one and returns it: a listing in flight whose
    // generation differs is dropped when it arrives.
    std::int64_t advanceListingGeneration();
    // Ends any folder listing in flight without applying it.
    void abandonFolderListing();
    // Where a shown node lives: the share and folder its listing came from, which may no longer
    // be the ones open. None, with errorMessage set, when the node is not in the listing shown or
    // its name is not one component.
    struct ShownNode {
        kit::Drive drive;
        std::string path;
    };
    std::optional<ShownNode> shownNode(const kit::DriveNode& node);
    std::optional<ShownNode> locate(const kit::DriveNode& node) const;
    bool refuseName(const QString& name);
    bool isCurrent(std::uint64_t selectionGeneration) const {
        return selectionGeneration == selectionGeneration_;
    }
    void newSelection();
    // Empties what belongs to one device: shares, listing, Recycle Bin, path and texts.
    void clearDeviceState();
    void runChange(std::function<void()> job, std::function<void(Then)> after, Then then);
    void reloadAndSignal(Then then);
    // A task's failure handler: the error text, while the same device is selected; then `then`.
    std::function<void(std::exception_ptr)> showFailure(std::uint64_t generation, Then then);

    // The batch of one drop: it goes to the share and folder open now, and ends with a reload and
    // the folder's change signal.
    void startUpload(TransferQueue::Upload upload, Then then);
    // `identity` names the device file, with its version when known (TransferQueue::Download).
    void startDownload(const QString& driveID, const QString& remotePath, const QString& name,
                       const QUrl& folder, const std::string& identity,
                       std::optional<std::int64_t> versionSize, Then completion);

    std::shared_ptr<SavedDevices> store_;
    std::shared_ptr<FinderDomains> domains_;

    std::vector<kit::ServerConnection> servers_;
    std::optional<QString> currentServerID_;
    std::optional<kit::ServerConnection> server_;
    std::vector<kit::Drive> drives_;
    std::optional<kit::Drive> selectedDrive_;
    std::vector<kit::DriveNode> nodes_;
    // The share and folder nodes_ was listed from.
    std::optional<kit::Drive> nodesDrive_;
    QString nodesPath_ = QStringLiteral("/");
    QString path_ = QStringLiteral("/");
    bool isLoading_ = false;
    QString status_;
    std::optional<QString> errorMessage_;
    bool isMounted_ = false;
    bool isMountBusy_ = false;
    std::vector<kit::DriveNode> trashNodes_;
    std::shared_ptr<DriveService> client_;
    std::int64_t listingGeneration_ = 0;
    // Advanced whenever the selected device or its client changes: results of an earlier
    // selection are dropped.
    std::uint64_t selectionGeneration_ = 0;
    bool folderListingInFlight_ = false;
    int shareListingsInFlight_ = 0;
    TransferQueue transfers_;
};

}  // namespace tarnwick::app
