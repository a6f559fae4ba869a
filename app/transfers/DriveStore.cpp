#include "app/transfers/DriveStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <system_error>

#include "app/guithread/ListingOrder.h"
#include "app/guithread/NameRules.h"
#include "app/guithread/PlatformTexts.h"
#include "app/staging/DownloadStaging.h"
#include "app/transfers/DownloadTarget.h"
#include "kit/DrivePath.h"
#include "kit/UnifiDriveError.h"
#include "platform/Cancelled.h"

namespace tarnwick::app {
namespace {

const QString noLongerAvailable = QStringLiteral("This connection is no longer available.");

QString q(const std::string& text) {
    return QString::fromStdString(text);
}
std::string s(const QString& text) {
    return text.toStdString();
}

QString countText(std::size_t count, const char* unit) {
    return QString::number(count) + QLatin1Char(' ') + QLatin1String(unit) +
           (count == 1 ? QString() : QStringLiteral("s"));
}

void sortShares(std::vector<kit::Drive>& drives) {
    sortByKey(drives, [](const kit::Drive& d) { return listingKey(q(d.name)); });
}

void sortListing(std::vector<kit::DriveNode>& nodes) {
    sortByKey(nodes, [](const kit::DriveNode& n) { return folderFirstKey(n.isDir, q(n.name)); });
}

bool isCancellation(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::Cancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

QString mountFailureText(bool on, std::exception_ptr error) {
    std::string domain = "com.korvel.Tarnwick";
    int code = 0;
    QString description;
    try {
        std::rethrow_exception(error);
    } catch (const DomainError& e) {
        domain = e.domain();
        code = e.code();
        description = q(e.what());
    } catch (const std::system_error& e) {
        domain = e.code().category().name();
        code = e.code().value();
        description = q(e.code().message());
    } catch (...) {
        description = DriveStore::errorText(error);
    }
    return QStringLiteral("Mount %1 failed [%2 %3]: %4 %5")
        .arg(on ? QStringLiteral("on") : QStringLiteral("off"), q(domain), QString::number(code),
             description, QString::fromUtf8(platformText::mountHint));
}

// Stores the value when it differs from the field's; texts count as equal when canonically
// equivalent. True when it stored.
template <class T>
bool replaceIfDifferent(T& field, T value) {
    if (field == value) {
        return false;
    }
    field = std::move(value);
    return true;
}

bool replaceIfDifferent(QString& field, const QString& value) {
    if (canonicallyEqual(field, value)) {
        return false;
    }
    field = value;
    return true;
}

bool replaceIfDifferent(std::optional<QString>& field, std::optional<QString> value) {
    if (field.has_value() == value.has_value() && (!field || canonicallyEqual(*field, *value))) {
        return false;
    }
    field = std::move(value);
    return true;
}

void call(const DriveStore::Then& then) {
    if (then) {
        then();
    }
}

// What the upload walk learns of one dropped or listed entry, on a worker.
struct WalkStep {
    bool isFolder = false;
    std::string folderPath;
    std::vector<std::filesystem::path> children;
};

std::vector<std::filesystem::path> visibleChildren(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> children;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name.front() != '.') {
            children.push_back(it->path());
        }
    }
    return ec ? std::vector<std::filesystem::path>{} : children;
}

}  // namespace

struct DriveStore::UploadBatch {
    std::shared_ptr<DriveService> client;
    std::string driveName;
    QString target;                                                  // the folder open at the drop
    std::deque<std::pair<std::filesystem::path, std::string>> work;  // (local entry, device folder)
    Then then;
};

DriveStore::DriveStore(std::shared_ptr<SavedDevices> store, std::shared_ptr<FinderDomains> domains,
                       QObject* parent)
    : QObject(parent), store_(std::move(store)), domains_(std::move(domains)) {}

// ---- publishing -------------------------------------------------------------------------------

void DriveStore::setServers(std::vector<kit::ServerConnection> servers) {
    if (replaceIfDifferent(servers_, std::move(servers))) {
        emit serversChanged();
    }
}

void DriveStore::setCurrentServerID(std::optional<QString> id) {
    if (replaceIfDifferent(currentServerID_, std::move(id))) {
        emit currentServerIDChanged();
    }
}

void DriveStore::setServer(std::optional<kit::ServerConnection> server) {
    if (replaceIfDifferent(server_, std::move(server))) {
        emit serverChanged();
    }
}

void DriveStore::setDrives(std::vector<kit::Drive> drives) {
    drives_ = std::move(drives);
    emit drivesChanged();
}

void DriveStore::setSelectedDrive(std::optional<kit::Drive> drive) {
    selectedDrive_ = std::move(drive);
    emit selectedDriveChanged();
}

void DriveStore::setNodes(std::vector<kit::DriveNode> nodes, std::optional<kit::Drive> listedDrive,
                          QString listedPath) {
    nodes_ = std::move(nodes);
    nodesDrive_ = std::move(listedDrive);
    nodesPath_ = std::move(listedPath);
    emit nodesChanged();
}

void DriveStore::setPath(const QString& path) {
    if (replaceIfDifferent(path_, path)) {
        emit pathChanged();
    }
}

void DriveStore::setStatus(const QString& status) {
    if (replaceIfDifferent(status_, status)) {
        emit statusChanged();
    }
}

void DriveStore::setErrorMessage(std::optional<QString> message) {
    if (replaceIfDifferent(errorMessage_, std::move(message))) {
        emit errorMessageChanged();
    }
}

void DriveStore::setIsMounted(bool mounted) {
    if (replaceIfDifferent(isMounted_, mounted)) {
        emit isMountedChanged();
    }
}

void DriveStore::setIsMountBusy(bool busy) {
    if (replaceIfDifferent(isMountBusy_, busy)) {
        emit isMountBusyChanged();
    }
}

void DriveStore::setTrashNodes(std::vector<kit::DriveNode> nodes) {
    trashNodes_ = std::move(nodes);
    emit trashNodesChanged();
}

// The spinner shows while a listing that can still be applied is in flight, so a navigation that
// leaves a listing behind also ends the loading state.
void DriveStore::updateLoading() {
    const bool loading = folderListingInFlight_ || shareListingsInFlight_ > 0;
    if (loading == isLoading_) {
        return;
    }
    isLoading_ = loading;
    emit isLoadingChanged();
}

std::int64_t DriveStore::advanceListingGeneration() {
    // Through the unsigned type, so that the count wraps instead of overflowing.
    listingGeneration_ =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(listingGeneration_) + 1);
    return listingGeneration_;
}

void DriveStore::abandonFolderListing() {
    advanceListingGeneration();
    folderListingInFlight_ = false;
    updateLoading();
}

void DriveStore::newSelection() {
    ++selectionGeneration_;
    shareListingsInFlight_ = 0;
    updateLoading();
}

// ---- errors -----------------------------------------------------------------------------------

QString DriveStore::errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const kit::UnifiDriveError& e) {
        return q(e.describe());
    } catch (const std::exception& e) {
        return q(e.what());
    } catch (...) {
        return QStringLiteral("An unknown error occurred.");
    }
}

bool DriveStore::refuseName(const QString& name) {
    if (auto refusal = nameRefusal(name)) {
        setErrorMessage(std::move(refusal));
        return true;
    }
    return false;
}

std::optional<DriveStore::ShownNode> DriveStore::locate(const kit::DriveNode& node) const {
    if (!nodesDrive_ || !isSingleComponentName(q(node.name)) ||
        std::find(nodes_.begin(), nodes_.end(), node) == nodes_.end()) {
        return std::nullopt;
    }
    return ShownNode{*nodesDrive_, kit::DrivePath::join(s(nodesPath_), node.name)};
}

std::optional<DriveStore::ShownNode> DriveStore::shownNode(const kit::DriveNode& node) {
    if (refuseName(q(node.name))) {
        return std::nullopt;
    }
    auto shown = locate(node);
    if (!shown) {
        setErrorMessage(
            QStringLiteral("\"%1\" is no longer in the folder shown.").arg(q(node.name)));
    }
    return shown;
}

// ---- selecting, connecting, listing -------------------------------------------------------------

void DriveStore::clearDeviceState() {
    setDrives({});
    setSelectedDrive(std::nullopt);
    setNodes({}, std::nullopt, QStringLiteral("/"));
    setTrashNodes({});
    setPath(QStringLiteral("/"));
    setStatus(QString());
    setErrorMessage(std::nullopt);
}

void DriveStore::selectServer(const QString& id, Then then) {
    newSelection();
    abandonFolderListing();
    setCurrentServerID(id);
    // The previous device's shares and Recycle Bin must not show under this one.
    clearDeviceState();
    const std::uint64_t generation = selectionGeneration_;
    struct Found {
        std::optional<kit::ServerConnection> server;
        bool mounted;
    };
    runTask(
        this,
        [store = store_, domains = domains_, id = s(id)](std::stop_token) {
            Found found{store->server(id), false};
            found.mounted = domains->isMounted(id);
            return found;
        },
        [this, generation, then](Found found) {
            if (!isCurrent(generation)) {
                return call(then);
            }
            setServer(std::move(found.server));
            setIsMounted(found.mounted);
            connect(then);
        },
        [this, generation, then](std::exception_ptr error) {
            if (isCurrent(generation)) {
                setServer(std::nullopt);
                setErrorMessage(errorText(error));
            }
            call(then);
        });
}

void DriveStore::connect(Then then) {
    if (!currentServerID_) {
        setErrorMessage(noLongerAvailable);
        return call(then);
    }
    const std::uint64_t generation = selectionGeneration_;
    runTask(
        this,
        [store = store_, id = s(*currentServerID_)](std::stop_token) {
            return store->makeClient(id);
        },
        [this, generation, then](std::shared_ptr<DriveService> client) {
            if (!isCurrent(generation)) {
                return call(then);
            }
            if (!client) {
                setErrorMessage(noLongerAvailable);
                return call(then);
            }
            // Share listings of the client being replaced are dropped when they arrive.
            newSelection();
            client_ = std::move(client);
            loadDrives(then);
        },
        showFailure(generation, then));
}

void DriveStore::loadDrives(Then then) {
    if (!client_) {
        return call(then);
    }
    const std::uint64_t generation = selectionGeneration_;
    ++shareListingsInFlight_;
    updateLoading();
    runTask(
        this, [client = client_](std::stop_token) { return client->listDrives(); },
        [this, generation, then](std::vector<kit::Drive> drives) {
            if (!isCurrent(generation)) {
                return call(then);
            }
            --shareListingsInFlight_;
            sortShares(drives);
            setDrives(std::move(drives));
            // Back to the share list: a folder listing still in flight no longer belongs here.
            advanceListingGeneration();
            folderListingInFlight_ = false;
            setSelectedDrive(std::nullopt);
            setNodes({}, std::nullopt, QStringLiteral("/"));
            setPath(QStringLiteral("/"));
            setStatus(countText(drives_.size(), "share"));
            setErrorMessage(std::nullopt);
            updateLoading();
            call(then);
        },
        [this, generation, then](std::exception_ptr error) {
            if (!isCurrent(generation)) {
                return call(then);
            }
            --shareListingsInFlight_;
            setErrorMessage(errorText(error));
            updateLoading();
            call(then);
        });
}

void DriveStore::reload(Then then) {
    if (!client_) {
        return call(then);
    }
    if (!selectedDrive_) {
        return loadDrives(then);
    }
    const std::int64_t generation = advanceListingGeneration();
    folderListingInFlight_ = true;
    updateLoading();
    const QString listedPath = path_;
    const kit::Drive listedDrive = *selectedDrive_;
    runTask(
        this,
        [client = client_, driveID = listedDrive.id, path = s(listedPath)](std::stop_token) {
            return client->list(driveID, path);
        },
        [this, generation, listedDrive, listedPath, then](std::vector<kit::DriveNode> nodes) {
            if (generation != listingGeneration_) {
                return call(then);
            }
            folderListingInFlight_ = false;
            const std::size_t count = nodes.size();
            sortListing(nodes);
            setNodes(std::move(nodes), listedDrive, listedPath);
            setStatus(countText(count, "item"));
            setErrorMessage(std::nullopt);
            updateLoading();
            call(then);
        },
        [this, generation, listedDrive, listedPath, then](std::exception_ptr error) {
            if (generation != listingGeneration_) {
                return call(then);
            }
            folderListingInFlight_ = false;
            setNodes({}, listedDrive, listedPath);
            setStatus(QString());
            setErrorMessage(errorText(error));
            updateLoading();
            call(then);
        });
}

// ---- navigation -------------------------------------------------------------------------------

void DriveStore::openDrive(const kit::Drive& drive) {
    setSelectedDrive(drive);
    setPath(QStringLiteral("/"));
    reload();
}

void DriveStore::open(const kit::DriveNode& node) {
    if (!node.isDir) {
        return;
    }
    const auto target = shownNode(node);
    if (!target) {
        return;
    }
    // A folder of another share's listing still shown: not one of the open share's.
    if (!selectedDrive_ || target->drive.id != selectedDrive_->id) {
        return setErrorMessage(
            QStringLiteral("\"%1\" is no longer in the folder shown.").arg(q(node.name)));
    }
    setPath(q(target->path));
    reload();
}

void DriveStore::goUp() {
    if (path_ == QStringLiteral("/")) {
        return showShares();
    }
    setPath(q(kit::DrivePath::parent(s(path_))));
    reload();
}

void DriveStore::showShares() {
    abandonFolderListing();
    setSelectedDrive(std::nullopt);
    setNodes({}, std::nullopt, QStringLiteral("/"));
    setPath(QStringLiteral("/"));
    setStatus(countText(drives_.size(), "share"));
}

void DriveStore::openBreadcrumb(const Breadcrumb& crumb) {
    setPath(crumb.path);
    reload();
}

std::vector<Breadcrumb> DriveStore::breadcrumbs() const {
    if (!selectedDrive_) {
        return {};
    }
    std::vector<Breadcrumb> crumbs{{q(selectedDrive_->name), QStringLiteral("/")}};
    QString accumulated;
    for (const QString& piece : path_.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        accumulated += QLatin1Char('/') + piece;
        crumbs.push_back({piece, accumulated});
    }
    return crumbs;
}

void DriveStore::disconnect() {
    abandonFolderListing();
    newSelection();
    setCurrentServerID(std::nullopt);
    setServer(std::nullopt);
    client_.reset();
    clearDeviceState();
    runTask(
        this, [store = store_](std::stop_token) { return store->servers(); },
        [this](std::vector<kit::ServerConnection> servers) { setServers(std::move(servers)); },
        [this](std::exception_ptr error) { setErrorMessage(errorText(error)); });
}

// ---- folder operations, mount, change signal --------------------------------------------------

// One change on the device: the job runs on a worker; on success, and only while the same device
// is selected, `after` carries on (a reload, a Recycle Bin listing); a failure becomes the error
// text. `then` runs in every case.
void DriveStore::runChange(std::function<void()> job, std::function<void(Then)> after, Then then) {
    const std::uint64_t generation = selectionGeneration_;
    runTask(
        this, [job = std::move(job)](std::stop_token) { job(); },
        [this, generation, after = std::move(after), then] {
            if (!isCurrent(generation)) {
                return call(then);
            }
            after(then);
        },
        showFailure(generation, then));
}

std::function<void(std::exception_ptr)> DriveStore::showFailure(std::uint64_t generation,
                                                                Then then) {
    return [this, generation, then](std::exception_ptr error) {
        if (isCurrent(generation)) {
            setErrorMessage(errorText(error));
        }
        call(then);
    };
}

void DriveStore::reloadAndSignal(Then then) {
    reload([this, then] {
        signalFinder();
        call(then);
    });
}

void DriveStore::createFolder(const QString& name, Then then) {
    if (!client_ || !selectedDrive_ || name.isEmpty() || refuseName(name)) {
        return call(then);
    }
    runChange(
        [client = client_, driveName = selectedDrive_->name,
         target = kit::DrivePath::join(s(path_), s(name))] { client->mkdir(driveName, target); },
        [this](Then next) { reloadAndSignal(next); }, then);
}

void DriveStore::rename(const kit::DriveNode& node, const QString& newName, Then then) {
    if (!client_ || !selectedDrive_ || newName.isEmpty() ||
        canonicallyEqual(newName, q(node.name)) || refuseName(newName)) {
        return call(then);
    }
    const auto source = shownNode(node);
    if (!source) {
        return call(then);
    }
    runChange([client = client_, driveName = source->drive.name, source = source->path,
               destination = kit::DrivePath::join(
                   s(nodesPath_), s(newName))] { client->move(driveName, source, destination); },
              [this](Then next) { reloadAndSignal(next); }, then);
}

void DriveStore::remove(const kit::DriveNode& node, Then then) {
    if (!client_ || !selectedDrive_) {
        return call(then);
    }
    const auto target = shownNode(node);
    if (!target) {
        return call(then);
    }
    runChange([client = client_, driveName = target->drive.name,
               target = target->path] { client->remove(driveName, target); },
              [this](Then next) { reloadAndSignal(next); }, then);
}

void DriveStore::setMount(bool on, Then then) {
    if (!server_ || !currentServerID_) {
        return call(then);
    }
    setIsMountBusy(true);
    const std::uint64_t generation = selectionGeneration_;
    struct Outcome {
        std::exception_ptr failure;
        bool mounted;
    };
    runTask(
        this,
        [store = store_, domains = domains_, server = *server_, id = s(*currentServerID_),
         on](std::stop_token) {
            Outcome outcome{nullptr, false};
            try {
                if (on) {
                    domains->mount(server);
                } else {
                    domains->remove(id);
                }
                store->setMountEnabled(id, on);
            } catch (...) {
                outcome.failure = std::current_exception();
            }
            // The switch always ends up showing whether a domain really exists.
            outcome.mounted = domains->isMounted(id);
            return outcome;
        },
        [this, generation, on, then](Outcome outcome) {
            if (isCurrent(generation)) {
                if (outcome.failure) {
                    setErrorMessage(mountFailureText(on, outcome.failure));
                }
                setIsMounted(outcome.mounted);
            }
            setIsMountBusy(false);
            call(then);
        },
        [this, then](std::exception_ptr) {
            setIsMountBusy(false);
            call(then);
        });
}

void DriveStore::signalFinder(const std::optional<QString>& path) {
    if (!currentServerID_) {
        return;
    }
    domains_->signalChange(s(*currentServerID_),
                           selectedDrive_ ? std::optional(selectedDrive_->id) : std::nullopt,
                           s(path.value_or(path_)));
}

// ---- transfer queue ---------------------------------------------------------------------------

TransferItem* DriveStore::findTransfer(const QUuid& id) {
    const auto it = std::find_if(transfers_.begin(), transfers_.end(),
                                 [&](const TransferItem& t) { return t.id == id; });
    return it == transfers_.end() ? nullptr : &*it;
}

ProgressReport DriveStore::progressFor(const QUuid& id) {
    const GuiContext back(this);
    return [back, id, this](std::int64_t done, std::int64_t total) {
        back.post([this, id, done, total] { updateProgress(id, done, total); });
    };
}

// An upload batch: the dropped entries are sent one after another, depth first. A folder is made
// on the device (a failure is ignored: it may exist) and its visible entries are queued in their
// listing order in front of the rest; a file gets a row and its upload is awaited before the next
// entry is looked at. At the end the open folder is reloaded and the drop's folder signalled.
void DriveStore::upload(const std::vector<QUrl>& urls, Then then) {
    if (!client_ || !selectedDrive_) {
        return call(then);
    }
    auto batch = std::make_shared<UploadBatch>();
    batch->client = client_;
    batch->driveName = selectedDrive_->name;
    batch->target = path_;
    batch->then = std::move(then);
    for (const QUrl& url : urls) {
        batch->work.emplace_back(std::filesystem::path(s(url.toLocalFile())), s(path_));
    }
    runUploadBatch(std::move(batch));
}

void DriveStore::runUploadBatch(std::shared_ptr<UploadBatch> batch) {
    if (batch->work.empty()) {
        reload([this, batch] {
            signalFinder(batch->target);
            call(batch->then);
        });
        return;
    }
    auto [entry, directory] = std::move(batch->work.front());
    batch->work.pop_front();
    runTask(
        this,
        [client = batch->client, driveName = batch->driveName, entry = entry,
         directory = directory](std::stop_token) {
            WalkStep step;
            struct stat st {};
            // A link is sent as a file (its target's bytes), never walked: no cycles.
            step.isFolder = ::lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            if (step.isFolder) {
                step.folderPath = kit::DrivePath::join(directory, entry.filename().string());
                try {
                    client->mkdir(driveName, step.folderPath);
                } catch (...) {
                }
                step.children = visibleChildren(entry);
            }
            return step;
        },
        [this, batch, entry = entry, directory = directory](WalkStep step) {
            if (!step.isFolder) {
                return uploadFile(batch, entry, directory);
            }
            for (auto it = step.children.rbegin(); it != step.children.rend(); ++it) {
                batch->work.emplace_front(*it, step.folderPath);
            }
            runUploadBatch(batch);
        },
        [this, batch](std::exception_ptr) { runUploadBatch(batch); });
}

void DriveStore::uploadFile(std::shared_ptr<UploadBatch> batch, const std::filesystem::path& file,
                            const std::string& directory) {
    TransferItem row;
    row.id = QUuid::createUuid();
    row.name = q(file.filename().string());
    row.dir = TransferItem::Dir::up;
    row.sampleTime = clock_();
    const QUuid id = row.id;
    transfers_.push_back(std::move(row));
    publishTransfers();
    // Staged copies from the SFTP and SMB sources go once their upload has ended, whatever the
    // outcome, before the batch moves on; any other file is left alone. The removal is file
    // system work, so it is done on the worker too.
    auto job = [client = batch->client, file, driveName = batch->driveName, directory,
                progress = progressFor(id)](std::stop_token stop) {
        try {
            auto result =
                client->upload(file, driveName, directory, uploadChunkSize, progress, stop);
            removeTempCopy(file);
            return result;
        } catch (...) {
            removeTempCopy(file);
            throw;
        }
    };
    transferTasks_.insert(id, runTask(
                                  this, std::move(job),
                                  [this, id, batch](kit::UploadResult) {
                                      finishTransfer(id);
                                      runUploadBatch(batch);
                                  },
                                  [this, id, batch](std::exception_ptr error) {
                                      failTransfer(id, error);
                                      runUploadBatch(batch);
                                  }));
}

void DriveStore::download(const kit::DriveNode& node, const QUrl& folder) {
    if (!selectedDrive_ || node.isDir) {
        return;
    }
    const auto shown = shownNode(node);
    if (!shown) {
        return;
    }
    // The version of the device file is part of its identity, so that a partial file of an
    // earlier version is never continued with the bytes of a newer one.
    const std::string identity = s(currentServerID_.value_or(QString())) + '\n' + shown->drive.id +
                                 '\n' + shown->path + '\n' + std::to_string(node.size) + '\n' +
                                 node.modifyTime.value_or("");
    startDownload(q(shown->drive.id), q(shown->path), q(node.name), folder, identity, true, {});
}

void DriveStore::download(const QString& driveID, const QString& remotePath, const QString& name,
                          const QUrl& folder, Then completion) {
    const std::string identity =
        s(currentServerID_.value_or(QString())) + '\n' + s(driveID) + '\n' + s(remotePath);
    // A payload names no version: the device file may have changed since an earlier attempt, so
    // its bytes are fetched afresh rather than appended to what that attempt left.
    startDownload(driveID, remotePath, name, folder, identity, false, std::move(completion));
}

// A download writes into its own hidden partial file in the target folder (continued on a later
// attempt at the same device file), and only a complete file is moved to its name, or to the
// first free "name (n).ext" when the name is taken.
void DriveStore::startDownload(const QString& driveID, const QString& remotePath,
                               const QString& name, const QUrl& folder, const std::string& identity,
                               bool versioned, Then completion) {
    if (!client_ || refuseName(name)) {
        return;
    }
    TransferItem row;
    row.id = QUuid::createUuid();
    row.name = name;
    row.dir = TransferItem::Dir::down;
    row.sampleTime = clock_();
    const QUuid id = row.id;
    transfers_.push_back(std::move(row));
    publishTransfers();
    const std::filesystem::path target = s(folder.toLocalFile());
    std::filesystem::path partial = partialDownloadPath(target, identity).lexically_normal();
    // Two downloads of one device file into one folder at the same time (a second drop, or one
    // started while a cancelled one still winds down) must not write into the same partial file.
    if (partialsInUse_.count(partial) != 0) {
        partial =
            partialDownloadPath(target, identity + '\n' + s(id.toString())).lexically_normal();
        versioned = false;
    }
    partialsInUse_.insert(partial);
    transferTasks_.insert(
        id, runTask(
                this,
                [client = client_, driveID = s(driveID), remotePath = s(remotePath), name = s(name),
                 target, partial, versioned, progress = progressFor(id)](std::stop_token stop) {
                    if (!versioned) {
                        std::error_code ignored;
                        std::filesystem::remove(partial, ignored);
                    }
                    client->download(driveID, remotePath, partial, progress, stop);
                    publishDownload(partial, target, name);
                },
                [this, id, partial, completion] {
                    partialsInUse_.erase(partial);
                    finishTransfer(id);
                    call(completion);
                },
                [this, id, partial, completion](std::exception_ptr error) {
                    partialsInUse_.erase(partial);
                    failTransfer(id, error);
                    call(completion);
                }));
}

void DriveStore::updateProgress(const QUuid& id, std::int64_t transferred, std::int64_t total) {
    TransferItem* row = findTransfer(id);
    if (row == nullptr || row->cancelled) {
        return;
    }
    row->transferred = transferred;
    row->total = total;
    const Clock::time_point now = clock_();
    const double elapsed = std::chrono::duration<double>(now - row->sampleTime).count();
    if (elapsed >= 0.5) {
        row->bytesPerSec = static_cast<double>(row->transferred - row->sampleBytes) / elapsed;
        row->sampleBytes = row->transferred;
        row->sampleTime = now;
    }
    publishTransfers();
}

void DriveStore::finishTransfer(const QUuid& id) {
    if (TransferItem* row = findTransfer(id); row != nullptr && !row->cancelled) {
        row->done = true;
        row->bytesPerSec = 0;
        row->transferred = std::max(row->transferred, row->total);
        publishTransfers();
    }
    transferTasks_.remove(id);
}

void DriveStore::failTransfer(const QUuid& id, std::exception_ptr error) {
    if (isCancellation(error)) {
        markCancelled(id);
    } else {
        markFailed(id, error);
    }
}

void DriveStore::markFailed(const QUuid& id, std::exception_ptr error) {
    if (TransferItem* row = findTransfer(id); row != nullptr && !row->cancelled) {
        row->error = errorText(error);
        row->done = true;
        row->bytesPerSec = 0;
        publishTransfers();
    }
    transferTasks_.remove(id);
}

void DriveStore::markCancelled(const QUuid& id) {
    if (TransferItem* row = findTransfer(id)) {
        row->cancelled = true;
        row->done = true;
        row->error = QStringLiteral("Cancelled");
        row->bytesPerSec = 0;
        publishTransfers();
    }
    transferTasks_.remove(id);
}

void DriveStore::cancelTransfer(const QUuid& id) {
    transferTasks_.cancel(id);
    markCancelled(id);
}

void DriveStore::clearFinished() {
    std::erase_if(transfers_, [](const TransferItem& t) { return t.done; });
    publishTransfers();
}

// ---- Recycle Bin ------------------------------------------------------------------------------

void DriveStore::loadTrash(Then then) {
    if (!client_ || !selectedDrive_) {
        setTrashNodes({});
        return call(then);
    }
    const std::uint64_t generation = selectionGeneration_;
    runTask(
        this,
        [client = client_, driveID = selectedDrive_->id](std::stop_token) {
            return client->trashList(driveID);
        },
        [this, generation, then](std::vector<kit::DriveNode> nodes) {
            if (isCurrent(generation)) {
                sortListing(nodes);
                setTrashNodes(std::move(nodes));
                setErrorMessage(std::nullopt);
            }
            call(then);
        },
        [this, generation, then](std::exception_ptr error) {
            if (isCurrent(generation)) {
                setTrashNodes({});
                setErrorMessage(errorText(error));
            }
            call(then);
        });
}

void DriveStore::restore(const kit::DriveNode& node, Then then) {
    if (!client_ || !selectedDrive_ || refuseName(q(node.name))) {
        return call(then);
    }
    runChange([client = client_, driveName = selectedDrive_->name,
               path = kit::DrivePath::join("/", node.name)] { client->restore(driveName, path); },
              [this](Then next) {
                  loadTrash([this, next] {
                      reload([this, next] {
                          signalFinder(QStringLiteral("/"));
                          call(next);
                      });
                  });
              },
              then);
}

void DriveStore::deleteForever(const kit::DriveNode& node, Then then) {
    if (!client_ || !selectedDrive_ || refuseName(q(node.name))) {
        return call(then);
    }
    runChange(
        [client = client_, driveName = selectedDrive_->name,
         path = kit::DrivePath::join("/", node.name)] { client->deletePermanent(driveName, path); },
        [this](Then next) { loadTrash(next); }, then);
}

void DriveStore::emptyTrash(Then then) {
    if (!client_ || !selectedDrive_) {
        return call(then);
    }
    runChange(
        [client = client_, driveName = selectedDrive_->name] { client->emptyTrash(driveName); },
        [this](Then next) { loadTrash(next); }, then);
}

// ---- drag and drop ----------------------------------------------------------------------------

std::optional<RemoteFileDrag> DriveStore::dragItem(const kit::DriveNode& node) const {
    const auto shown = selectedDrive_ && !node.isDir ? locate(node) : std::nullopt;
    if (!shown) {
        return std::nullopt;
    }
    return RemoteFileDrag{shown->drive.id, shown->path, node.name,
                          currentServerID_ ? std::optional(s(*currentServerID_)) : std::nullopt};
}

bool DriveStore::dropRemoteFiles(const std::vector<RemoteFileDrag>& payloads, const QUrl& folder,
                                 Then completion) {
    if (payloads.empty()) {
        return false;
    }
    for (const auto& payload : payloads) {
        if (!currentServerID_ || payload.serverID != s(*currentServerID_)) {
            return false;
        }
    }
    for (const auto& payload : payloads) {
        if (!client_) {
            continue;
        }
        download(q(payload.driveID), q(payload.remotePath), q(payload.name), folder, completion);
    }
    return true;
}

}  // namespace tarnwick::app
