// The SFTP source store: the listing sequence, the generation rule and the session's lifetime.
#include "app/sftp/SFTPStore.h"

#include "app/guithread/Tasks.h"
#include "app/sftp/engine/SFTPSourceError.h"
#include "platform/PathComponent.h"

namespace tarnwick::app {

struct SFTPStore::Listing {
    std::shared_ptr<SFTPSession> newSession;  // made by this listing; none when it reused one
    QString root;
    QString folder;
    std::vector<SFTPEntry> entries;
};

SFTPStore::SFTPStore(QString serverID, QString displayName, QObject* parent)
    : SFTPStore(std::move(serverID), std::move(displayName), Options{}, parent) {}

SFTPStore::SFTPStore(QString serverID, QString displayName, Options options, QObject* parent)
    : RemoteSource(std::move(displayName), parent),
      serverID_(std::move(serverID)),
      options_(std::move(options)) {}

SFTPStore::~SFTPStore() {
    dropSession();
}

// One listing:
//   GUI:    take a generation, show busy, clear the error (the old rows stay);
//   worker: reuse the session, or read the credentials, connect and resolve the start folder;
//           list the folder ("" = the start folder);
//   GUI:    a session made here is kept unless the held one was made or reused by a newer listing
//           (then it is closed: newer listings may be listing on the held one); one kept replaces
//           and closes the held one; a superseded listing changes nothing else; the newest
//           publishes its rows, or on failure empties them, shows the error and drops the session
//           so the next listing connects anew.
void SFTPStore::load(const QString& path) {
    const std::uint64_t generation = beginListing(session_ != nullptr);
    setBusy(true);
    setSourceError(std::nullopt);
    const SFTPConnectionStore* store =
        options_.store != nullptr ? options_.store : &SFTPConnectionStore::shared();
    auto job = [session = session_, root = rootPath_.toStdString(),
                serverID = serverID_.toStdString(), path = path.toStdString(), store,
                sessionOptions = options_.session](std::stop_token) {
        Listing l;
        std::string rootPath = root;
        const auto ensureSession = [&]() -> std::shared_ptr<SFTPSession> {
            if (session) {
                return session;
            }
            const auto credentials = store->credentials(serverID);
            if (!credentials) {
                throw SFTPSourceError::notConfigured();
            }
            auto fresh = destroyedOnWorker(SFTPSession::connect(*credentials, sessionOptions));
            rootPath = fresh->realPath(credentials->startPath);
            l.newSession = fresh;
            return fresh;
        };
        const std::shared_ptr<SFTPSession> s = ensureSession();
        const std::string folder = path.empty() ? rootPath : path;
        try {
            l.entries = s->list(folder);
        } catch (...) {
            if (l.newSession) {
                l.newSession->close();
            }
            throw;
        }
        l.root = QString::fromStdString(rootPath);
        l.folder = QString::fromStdString(folder);
        return l;
    };
    runTask(
        this, std::move(job),
        [this, generation](Listing l) {
            if (l.newSession) {
                if (keepsConnectionOf(generation, session_ != nullptr)) {
                    adoptSession(std::move(l.newSession), l.root);
                } else {
                    closeInBackground(std::move(l.newSession));
                }
            }
            if (!isNewest(generation)) {
                return;
            }
            std::vector<LeftRow> rows;
            for (const SFTPEntry& e : l.entries) {
                if (!platform::isSingleComponent(e.name) || e.name.front() == '.') {
                    continue;
                }
                const QString name = QString::fromStdString(e.name);
                rows.push_back({name, name, e.isDir, e.size,
                                e.modified ? std::optional(toDateTime(*e.modified)) : std::nullopt,
                                extensionOf(name)});
            }
            publishListing(l.folder, std::move(rows));
        },
        [this, generation](std::exception_ptr error) {
            if (isNewest(generation)) {
                publishFailure(error, [this] { dropSession(); });
            }
        });
}

void SFTPStore::adoptSession(std::shared_ptr<SFTPSession> session, const QString& root) {
    dropSession();
    session_ = std::move(session);
    if (rootPath_ != root) {
        rootPath_ = root;
        emit locationChanged();
    }
}

void SFTPStore::dropSession() {
    closeInBackground(std::move(session_));
}

void SFTPStore::closeInBackground(std::shared_ptr<SFTPSession> session) {
    if (session) {
        inBackground([session] { session->close(); });
    }
}

QString SFTPStore::childOf(const QString& folder, const QString& name) {
    return folder == QLatin1String("/") ? QLatin1Char('/') + name
                                        : folder + QLatin1Char('/') + name;
}

bool SFTPStore::isAtOrBelow(const QString& root, const QString& path) {
    if (root.isEmpty()) {
        return false;
    }
    if (path == root) {
        return true;
    }
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return path.startsWith(prefix);
}

void SFTPStore::goUp() {
    const QString current = currentPath();
    if (current == rootPath_ || current.isEmpty()) {
        return;
    }
    QString trimmed = current;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/'))) {
        trimmed.chop(1);
    }
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    QString parent = slash <= 0 ? QString() : trimmed.left(slash);
    load(parent.isEmpty() ? QStringLiteral("/") : parent);
}

std::vector<Crumb> SFTPStore::crumbs() const {
    std::vector<Crumb> out{{displayName(), rootPath_}};
    for (Crumb& crumb : crumbsBelow(rootPath_, currentPath())) {
        out.push_back(std::move(crumb));
    }
    return out;
}

std::vector<Crumb> SFTPStore::crumbsBelow(const QString& root, const QString& path) {
    std::vector<Crumb> out;
    if (root.isEmpty() || !path.startsWith(root) || path == root) {
        return out;
    }
    QString rest = path.mid(root.size());
    while (rest.startsWith(QLatin1Char('/'))) {
        rest.remove(0, 1);
    }
    while (rest.endsWith(QLatin1Char('/'))) {
        rest.chop(1);
    }
    QString accumulated = root;
    for (const QString& part : rest.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (!accumulated.endsWith(QLatin1Char('/'))) {
            accumulated += QLatin1Char('/');
        }
        accumulated += part;
        out.push_back({part, accumulated});
    }
    return out;
}

std::optional<LeftDragItem> SFTPStore::dragItem(const LeftRow& row) const {
    if (row.isDir || !platform::isSingleComponent(row.name.toStdString())) {
        return std::nullopt;
    }
    return LeftDragItem(SFTPDragItem{serverID_.toStdString(), childPath(row.name).toStdString(),
                                     row.name.toStdString(), row.size});
}

}  // namespace tarnwick::app
