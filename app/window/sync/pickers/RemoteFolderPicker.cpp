// The device folder picker: its client, the share lookup, listings and the new folder.
#include "app/window/sync/pickers/RemoteFolderPicker.h"

#include <QToolButton>

#include "app/guithread/NameRules.h"
#include "app/guithread/Tasks.h"
#include "app/transfers/DriveStore.h"
#include "app/window/chrome/NamePrompt.h"
#include "app/window/chrome/PaneChrome.h"
#include "kit/ConnectionStore.h"
#include "kit/DrivePath.h"
#include "platform/PathComponent.h"

namespace tarnwick::app::window {

struct RemoteFolderPicker::Opened {
    std::shared_ptr<kit::UnifiDriveClient> client;
    std::string driveID;
};

RemoteFolderPicker::RemoteFolderPicker(const QString& serverID, const QString& driveName,
                                       const QString& initialPath, OnChoose onChoose,
                                       QWidget* parent)
    : RemoteFolderPicker(serverID, driveName, initialPath, std::move(onChoose), Options{}, parent) {
}

RemoteFolderPicker::RemoteFolderPicker(const QString& serverID, const QString& driveName,
                                       const QString& initialPath, OnChoose onChoose,
                                       Options options, QWidget* parent)
    : FolderPickerSheet({.symbol = QStringLiteral("externaldrive.fill"),
                         .title = tr("Choose Folder in %1").arg(driveName),
                         .homeSymbol = QStringLiteral("externaldrive")},
                        std::move(onChoose), parent),
      serverID_(serverID),
      driveName_(driveName),
      options_(std::move(options)),
      newFolder_(symbolButton(QStringLiteral("folder.badge.plus"), tr("New folder here"), this)) {
    if (!options_.makeClient) {
        options_.makeClient = [](const std::string& id) {
            return kit::ConnectionStore::shared().makeClient(id);
        };
    }
    newFolder_->setEnabled(false);
    addHeaderControl(newFolder_);
    connect(newFolder_, &QToolButton::clicked, this, &RemoteFolderPicker::beginNewFolder);
    setPath(initialPath.isEmpty() ? QStringLiteral("/") : initialPath);
}

RemoteFolderPicker::~RemoteFolderPicker() {
    letGo();
}

// Start-up:
//   worker: make the client for the saved device (none: no such device, or its host is no URL);
//           list the device's shares and take the first whose name is driveName exactly (a
//           failed listing or no match leaves the share unfound);
//   GUI:    a sheet dismissed meanwhile lets the client go; otherwise keep it and the share's
//           id, allow a new folder once the share is found, and list.
void RemoteFolderPicker::loadFolders() {
    runTask(
        this,
        [make = options_.makeClient, serverID = serverID_.toStdString(),
         driveName = driveName_.toStdString()](std::stop_token stop) {
            Opened o;
            o.client = make(serverID);
            if (!o.client) {
                return o;
            }
            try {
                for (const kit::Drive& d : o.client->listDrives(stop)) {
                    if (d.name == driveName) {
                        o.driveID = d.id;
                        break;
                    }
                }
            } catch (const std::exception&) {
                // The share stays unfound: the list shows empty.
            }
            return o;
        },
        [this](Opened o) {
            if (isDismissed()) {
                return;
            }
            client_ = std::move(o.client);
            driveID_ = QString::fromStdString(o.driveID);
            newFolder_->setEnabled(!driveID_.isEmpty());
            listFolders();
        },
        [this](std::exception_ptr) { listFolders(); });
}

std::optional<FolderPickerSheet::ListJob> RemoteFolderPicker::listingJob(const QString& folder) {
    if (!client_ || driveID_.isEmpty()) {
        return std::nullopt;
    }
    return ListJob([client = client_, driveID = driveID_.toStdString(),
                    folder = folder.toStdString()](std::stop_token stop) {
        std::vector<QString> names;
        for (const kit::DriveNode& n : client->list(driveID, folder, stop)) {
            if (n.isDir && platform::isSingleComponent(n.name)) {
                names.push_back(QString::fromStdString(n.name));
            }
        }
        return names;
    });
}

QString RemoteFolderPicker::childPath(const QString& name) const {
    return QString::fromStdString(kit::DrivePath::join(path().toStdString(), name.toStdString()));
}

std::vector<Crumb> RemoteFolderPicker::crumbs() const {
    std::vector<Crumb> out;
    for (const Breadcrumb& b : DriveStore::crumbsBelowRoot(path())) {
        out.push_back({b.name, b.path});
    }
    return out;
}

void RemoteFolderPicker::beginNewFolder() {
    if (prompt_ || driveID_.isEmpty()) {
        return;
    }
    auto* prompt = new NamePrompt(
        {.title = tr("New Folder"), .text = newFolderName_, .confirm = tr("Create")}, this);
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    prompt_ = prompt;
    connect(prompt, &NamePrompt::textEdited, this,
            [this](const QString& text) { newFolderName_ = text; });
    connect(prompt, &NamePrompt::confirmed, this, [this] {
        const QString name = newFolderName_;
        newFolderName_.clear();
        createFolder(name);
    });
    prompt->open();
}

// A new folder:
//   GUI:    the name must be one path component (no "/", NUL, "." or ".."): a refused name is
//           not sent;
//   worker: mkdir of the folder on show joined with the name; its failure is dropped;
//   GUI:    list the folder on show again.
void RemoteFolderPicker::createFolder(const QString& name) {
    if (!client_ || driveID_.isEmpty() || nameRefusal(name)) {
        listFolders();
        return;
    }
    runTask(
        this,
        [client = client_, driveName = driveName_.toStdString(),
         target = kit::DrivePath::join(path().toStdString(), name.toStdString())](
            std::stop_token stop) { client->mkdir(driveName, target, stop); },
        [this] { listFolders(); }, [this](std::exception_ptr) { listFolders(); });
}

void RemoteFolderPicker::letGo() {
    if (client_) {
        // The client's last holder may be a listing still running; it goes on a worker.
        inBackground([client = std::move(client_)] {});
    }
}

}  // namespace tarnwick::app::window
