// The SMB folder picker: its client and the listing of one folder of the share.
#include "app/window/sync/pickers/SMBFolderPicker.h"

#include "app/guithread/Tasks.h"
#include "app/smb/SMBStore.h"
#include "platform/PathComponent.h"

namespace tarnwick::app::window {

SMBFolderPicker::SMBFolderPicker(const QString& shareID, const QString& initialPath,
                                 OnChoose onChoose, QWidget* parent)
    : SMBFolderPicker(shareID, initialPath, std::move(onChoose), Options{}, parent) {}

SMBFolderPicker::SMBFolderPicker(const QString& shareID, const QString& initialPath,
                                 OnChoose onChoose, Options options, QWidget* parent)
    : StoredSourcePicker({.symbol = QStringLiteral("externaldrive.connected.to.line.below"),
                          .title = tr("Choose Folder"),
                          .homeSymbol = QStringLiteral("house")},
                         std::move(onChoose), shareID, options.store, parent),
      options_(std::move(options)) {
    setPath(initialPath);
}

// Whoever holds the client last disconnects and logs it off, on a worker.
SMBFolderPicker::~SMBFolderPicker() = default;

// Start-up (StoredSourcePicker::connectThenList; the footer shows initialPath from the first
// moment): no saved share shows "Share unavailable"; a new client logs in and connects the share,
// and one that fails there is logged off as it is let go. After a failure navigation only moves
// the path.
void SMBFolderPicker::loadFolders() {
    connectThenList(
        [clientOptions = options_.client](const SMBCredentials& credentials) {
            Opened o;
            o.connection = destroyedOnWorker(
                std::make_unique<SMBClient>(credentials.host, credentials.port, clientOptions),
                [](SMBClient& c) { c.disconnect(); });
            o.connection->login(credentials.username, credentials.password,
                                loginDomain(credentials.domain));
            o.connection->connectShare(credentials.shareName);
            return o;
        },
        tr("Share unavailable"), [](const QString&) {});
}

std::optional<FolderPickerSheet::ListJob> SMBFolderPicker::listingJob(const QString& folder) {
    if (!connection()) {
        return std::nullopt;
    }
    return ListJob([client = connection(), folder = folder.toStdString()](std::stop_token) {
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
