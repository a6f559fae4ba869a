// The SMB source store: the listing sequence, the generation rule and the client's lifetime.
#include "app/smb/SMBStore.h"

#include "app/guithread/Tasks.h"
#include "app/smb/engine/SMBDragExport.h"
#include "app/smb/engine/SMBError.h"
#include "app/staging/ListedSize.h"
#include "platform/PathComponent.h"

namespace tarnwick::app {

struct SMBStore::Listing {
    std::shared_ptr<SMBClient> newClient;  // made by this listing; none when it reused one
    std::vector<SMBDirEntry> entries;
};

SMBStore::SMBStore(QString shareID, QString displayName, QObject* parent)
    : SMBStore(std::move(shareID), std::move(displayName), Options{}, parent) {}

SMBStore::SMBStore(QString shareID, QString displayName, Options options, QObject* parent)
    : RemoteSource(std::move(displayName), parent),
      shareID_(std::move(shareID)),
      options_(std::move(options)) {}

SMBStore::~SMBStore() {
    adoptClient(nullptr);
}

// One listing:
//   GUI:    take a generation, show busy, clear the error (the old rows stay);
//   worker: reuse the connected client, or read the credentials, log in and connect the share
//           with a new client; list the folder;
//   GUI:    a client made here is kept unless the connected one was made or reused by a newer
//           listing (then it is logged off: newer listings may be listing on the connected one);
//           one kept replaces and logs off the held one; a superseded listing changes nothing else;
//           the newest publishes its rows, or on failure empties them, shows the error and marks
//           the client unusable so that the next listing logs in anew.
void SMBStore::load(const QString& path) {
    const std::uint64_t generation = beginListing(connected_);
    setBusy(true);
    setSourceError(std::nullopt);
    const SMBConnectionStore* store =
        options_.store != nullptr ? options_.store : &SMBConnectionStore::shared();
    std::shared_ptr<SMBClient> reusable = connected_ ? client_ : nullptr;
    auto job = [reusable, shareID = shareID_.toStdString(), path = path.toStdString(), store,
                clientOptions = options_.client](std::stop_token) {
        Listing l;
        const auto ensureConnected = [&]() -> std::shared_ptr<SMBClient> {
            if (reusable) {
                return reusable;
            }
            const auto credentials = store->credentials(shareID);
            if (!credentials) {
                throw SMBError::notConfigured();
            }
            // A client that fails to log in or connect logs off as it goes out of scope.
            auto fresh = destroyedOnWorker(
                std::make_unique<SMBClient>(credentials->host, credentials->port, clientOptions));
            fresh->login(credentials->username, credentials->password,
                         loginDomain(credentials->domain));
            fresh->connectShare(credentials->shareName);
            l.newClient = fresh;
            return fresh;
        };
        const std::shared_ptr<SMBClient> c = ensureConnected();
        try {
            l.entries = c->listDirectory(path, "*");
        } catch (...) {
            l.newClient.reset();
            throw;
        }
        return l;
    };
    runTask(
        this, std::move(job),
        [this, generation, path](Listing l) {
            if (l.newClient) {
                if (keepsConnectionOf(generation, connected_)) {
                    adoptClient(std::move(l.newClient));
                    connected_ = true;
                } else {
                    logOffInBackground(std::move(l.newClient));
                }
            }
            if (!isNewest(generation)) {
                return;
            }
            std::vector<LeftRow> rows;
            for (const SMBDirEntry& e : l.entries) {
                if (e.isHidden ||
                    !platform::isSingleComponent(e.name, platform::Separators::slashAndBackslash)) {
                    continue;
                }
                const QString name = QString::fromStdString(e.name);
                rows.push_back({name, name, e.isDirectory, listedSize(e.size),
                                toDateTime(e.lastWrite), extensionOf(name)});
            }
            publishListing(path, std::move(rows));
        },
        [this, generation](std::exception_ptr error) {
            if (isNewest(generation)) {
                publishFailure(error, [this] { connected_ = false; });
            }
        });
}

void SMBStore::adoptClient(std::shared_ptr<SMBClient> client) {
    logOffInBackground(std::move(client_));
    client_ = std::move(client);
    connected_ = false;
}

void SMBStore::logOffInBackground(std::shared_ptr<SMBClient> client) {
    if (client) {
        inBackground([client] {
            client->disconnect();
            client->logoff();
        });
    }
}

QString SMBStore::childOf(const QString& folder, const QString& name) {
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

void SMBStore::goUp() {
    const QString current = currentPath();
    const qsizetype slash = current.lastIndexOf(QLatin1Char('/'));
    load(slash < 0 ? QString() : current.left(slash));
}

std::vector<Crumb> SMBStore::crumbs() const {
    std::vector<Crumb> out{{displayName(), QString()}};
    for (Crumb& crumb : crumbsOf(currentPath())) {
        out.push_back(std::move(crumb));
    }
    return out;
}

std::vector<Crumb> SMBStore::crumbsOf(const QString& path) {
    std::vector<Crumb> out;
    QString accumulated;
    for (const QString& part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        accumulated = childOf(accumulated, part);
        out.push_back({part, accumulated});
    }
    return out;
}

std::optional<LeftDragItem> SMBStore::dragItem(const LeftRow& row) const {
    if (row.isDir || !platform::isSingleComponent(row.name.toStdString(),
                                                  platform::Separators::slashAndBackslash)) {
        return std::nullopt;
    }
    return LeftDragItem(SMBDragItem{shareID_.toStdString(), childPath(row.name).toStdString(),
                                    row.name.toStdString()});
}

}  // namespace tarnwick::app
