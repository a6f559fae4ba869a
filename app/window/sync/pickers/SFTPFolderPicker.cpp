// The SFTP folder picker: its session, the start folder and the listing of one folder.
#include "app/window/sync/pickers/SFTPFolderPicker.h"

#include "app/guithread/Tasks.h"
#include "app/sftp/SFTPStore.h"
#include "platform/PathComponent.h"

namespace tarnwick::app::window {

SFTPFolderPicker::SFTPFolderPicker(const QString& serverID, const QString& initialPath,
                                   OnChoose onChoose, QWidget* parent)
    : SFTPFolderPicker(serverID, initialPath, std::move(onChoose), Options{}, parent) {}

SFTPFolderPicker::SFTPFolderPicker(const QString& serverID, const QString& initialPath,
                                   OnChoose onChoose, Options options, QWidget* parent)
    : StoredSourcePicker({.symbol = QStringLiteral("terminal"),
                          .title = tr("Choose Folder"),
                          .homeSymbol = QStringLiteral("house")},
                         std::move(onChoose), serverID, options.store, parent),
      initialPath_(initialPath),
      options_(std::move(options)) {
    refresh();
}

// Whoever holds the session last closes it, on a worker.
SFTPFolderPicker::~SFTPFolderPicker() = default;

QString SFTPFolderPicker::startFolder(const QString& initialPath, const QString& root) {
    return !initialPath.isEmpty() && SFTPStore::isAtOrBelow(root, initialPath) ? initialPath : root;
}

// Start-up (StoredSourcePicker::connectThenList): no saved server shows "Server unavailable";
// the session connects and logs in, and resolves the start folder, which becomes the root; the
// sheet starts in initialPath when it lies within the root. Until then the path stays empty.
void SFTPFolderPicker::loadFolders() {
    connectThenList(
        [sessionOptions = options_.session](const SFTPCredentials& credentials) {
            Opened o;
            o.connection = destroyedOnWorker(SFTPSession::connect(credentials, sessionOptions));
            o.root = QString::fromStdString(o.connection->realPath(credentials.startPath));
            return o;
        },
        tr("Server unavailable"),
        [this](const QString& root) {
            rootPath_ = root;
            setPath(startFolder(initialPath_, rootPath_));
        });
}

std::optional<FolderPickerSheet::ListJob> SFTPFolderPicker::listingJob(const QString& folder) {
    if (!connection() || folder.isEmpty()) {
        return std::nullopt;
    }
    return ListJob([session = connection(), folder = folder.toStdString()](std::stop_token) {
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
