// The SFTP folder picker: its session, the start folder and the listing of one folder.
#include "app/window/sync/pickers/SFTPFolderPicker.h"

#include "app/guithread/Tasks.h"
#include "app/sftp/SFTPStore.h"
#include "platform/PathComponent.h"

namespace tarnwick::app::window {

struct SFTPFolderPicker::Opened {
    bool configured = false;
    std::shared_ptr<SFTPSession> session;
    QString root;
};

SFTPFolderPicker::SFTPFolderPicker(const QString& serverID, const QString& initialPath,
                                   OnChoose onChoose, QWidget* parent)
    : SFTPFolderPicker(serverID, initialPath, std::move(onChoose), Options{}, parent) {}

SFTPFolderPicker::SFTPFolderPicker(const QString& serverID, const QString& initialPath,
                                   OnChoose onChoose, Options options, QWidget* parent)
    : FolderPickerSheet({.symbol = QStringLiteral("terminal"),
                         .title = tr("Choose Folder"),
                         .homeSymbol = QStringLiteral("house")},
                        std::move(onChoose), parent),
      serverID_(serverID),
      initialPath_(initialPath),
      options_(std::move(options)) {
    refresh();
}

// Whoever holds the session last closes it, on a worker.
SFTPFolderPicker::~SFTPFolderPicker() = default;

QString SFTPFolderPicker::startFolder(const QString& initialPath, const QString& root) {
    return !initialPath.isEmpty() && SFTPStore::isAtOrBelow(root, initialPath) ? initialPath : root;
}

// Start-up:
//   worker: read the server's credentials (none: "Server unavailable", nothing is connected),
//           connect and log in, resolve the start folder;
//   GUI:    a sheet dismissed meanwhile lets the session go (it closes on a worker); otherwise
//           keep it, take the start folder as the root, start in initialPath when it lies within
//           the root, and list. A failure shows its text; the path stays empty.
void SFTPFolderPicker::start() {
    const SFTPConnectionStore* store =
        options_.store != nullptr ? options_.store : &SFTPConnectionStore::shared();
    runTask(
        this,
        [store, serverID = serverID_.toStdString(),
         sessionOptions = options_.session](std::stop_token) {
            Opened o;
            const auto credentials = store->credentials(serverID);
            if (!credentials) {
                return o;
            }
            o.configured = true;
            o.session = destroyedOnWorker(SFTPSession::connect(*credentials, sessionOptions));
            o.root = QString::fromStdString(o.session->realPath(credentials->startPath));
            return o;
        },
        [this](Opened o) {
            if (!o.configured) {
                setLoadError(tr("Server unavailable"));
                return;
            }
            if (isDismissed()) {
                return;
            }
            session_ = std::move(o.session);
            rootPath_ = o.root;
            setPath(startFolder(initialPath_, rootPath_));
            listFolders();
        },
        [this](std::exception_ptr error) { setLoadError(describe(error)); });
}

std::optional<FolderPickerSheet::ListJob> SFTPFolderPicker::listingJob(const QString& folder) {
    if (!session_ || folder.isEmpty()) {
        return std::nullopt;
    }
    return ListJob([session = session_, folder = folder.toStdString()](std::stop_token) {
        std::vector<QString> names;
        for (const SFTPEntry& e : session->list(folder)) {
            if (e.isDir && platform::isSingleComponent(e.name) && e.name.front() != '.') {
                names.push_back(QString::fromStdString(e.name));
            }
        }
        return names;
    });
}

QString SFTPFolderPicker::childPath(const QString& name) const {
    return SFTPStore::childOf(path(), name);
}

QString SFTPFolderPicker::footerText() const {
    return path().isEmpty() ? tr("(connecting…)") : path();
}

std::vector<Crumb> SFTPFolderPicker::crumbs() const {
    return SFTPStore::crumbsBelow(rootPath_, path());
}

}  // namespace tarnwick::app::window
