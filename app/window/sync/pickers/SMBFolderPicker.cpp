// The SMB folder picker: its client and the listing of one folder of the share.
#include "app/window/sync/pickers/SMBFolderPicker.h"

#include "app/guithread/Tasks.h"
#include "app/smb/SMBStore.h"
#include "app/smb/engine/SMBDragExport.h"
#include "platform/PathComponent.h"

namespace tarnwick::app::window {

struct SMBFolderPicker::Opened {
    bool configured = false;
    std::shared_ptr<SMBClient> client;
};

SMBFolderPicker::SMBFolderPicker(const QString& shareID, const QString& initialPath,
                                 OnChoose onChoose, QWidget* parent)
    : SMBFolderPicker(shareID, initialPath, std::move(onChoose), Options{}, parent) {}

SMBFolderPicker::SMBFolderPicker(const QString& shareID, const QString& initialPath,
                                 OnChoose onChoose, Options options, QWidget* parent)
    : FolderPickerSheet({.symbol = QStringLiteral("externaldrive.connected.to.line.below"),
                         .title = tr("Choose Folder"),
                         .homeSymbol = QStringLiteral("house")},
                        std::move(onChoose), parent),
      shareID_(shareID),
      options_(std::move(options)) {
    setPath(initialPath);
}

// Whoever holds the client last disconnects and logs it off, on a worker.
SMBFolderPicker::~SMBFolderPicker() = default;

// Start-up (the footer shows initialPath from the first moment):
//   worker: read the share's credentials (none: "Share unavailable", nothing is connected), log
//           in and connect the share with a new client; a client that fails there is logged off
//           as it is let go;
//   GUI:    a sheet dismissed meanwhile lets the client go; otherwise keep it and list. A failure
//           shows its text, and navigation then only moves the path.
void SMBFolderPicker::start() {
    const SMBConnectionStore* store =
        options_.store != nullptr ? options_.store : &SMBConnectionStore::shared();
    runTask(
        this,
        [store, shareID = shareID_.toStdString(),
         clientOptions = options_.client](std::stop_token) {
            Opened o;
            const auto credentials = store->credentials(shareID);
            if (!credentials) {
                return o;
            }
            o.configured = true;
            auto client = destroyedOnWorker(
                std::make_unique<SMBClient>(credentials->host, credentials->port, clientOptions),
                [](SMBClient& c) { c.disconnect(); });
            client->login(credentials->username, credentials->password,
                          loginDomain(credentials->domain));
            client->connectShare(credentials->shareName);
            o.client = std::move(client);
            return o;
        },
        [this](Opened o) {
            if (!o.configured) {
                setLoadError(tr("Share unavailable"));
                return;
            }
            if (isDismissed()) {
                return;
            }
            client_ = std::move(o.client);
            listFolders();
        },
        [this](std::exception_ptr error) { setLoadError(describe(error)); });
}

std::optional<FolderPickerSheet::ListJob> SMBFolderPicker::listingJob(const QString& folder) {
    if (!client_) {
        return std::nullopt;
    }
    return ListJob([client = client_, folder = folder.toStdString()](std::stop_token) {
        std::vector<QString> names;
        for (const SMBDirEntry& e : client->listDirectory(folder, "*")) {
            if (e.isDirectory && !e.isHidden &&
                platform::isSingleComponent(e.name, platform::Separators::slashAndBackslash)) {
                names.push_back(QString::fromStdString(e.name));
            }
        }
        return names;
    });
}

QString SMBFolderPicker::childPath(const QString& name) const {
    return SMBStore::childOf(path(), name);
}

QString SMBFolderPicker::footerText() const {
    return path().isEmpty() ? tr("/ (share root)") : QLatin1Char('/') + path();
}

std::vector<Crumb> SMBFolderPicker::crumbs() const {
    return SMBStore::crumbsOf(path());
}

}  // namespace tarnwick::app::window
