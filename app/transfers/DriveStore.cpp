// The browsing model: device calls run on workers, their results published on the GUI thread.
#include "app/transfers/DriveStore.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

#include "app/guithread/ListingOrder.h"
#include "app/guithread/LocalPath.h"
#include "app/guithread/NameRules.h"
#include "app/guithread/PlatformTexts.h"
#include "app/guithread/QtText.h"
#include "app/transfers/ErrorText.h"
#include "kit/DrivePath.h"
#include "platform/Identity.h"
#include "platform/PathComponent.h"
#include "platform/Text.h"

namespace tarnwick::app {
namespace {

const QString noLongerAvailable = QStringLiteral("This connection is no longer available.");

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
    sortByByteKey(nodes, [](std::string& out, const kit::DriveNode& n) {
        appendFolderFirstKeyBytes(out, n.isDir, n.name);
    });
}

QString mountFailureText(bool on, std::exception_ptr error) {
    std::string domain = platform::identity::application;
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
    if (platform::canonicallyEquivalent(s(field), s(value))) {
        return false;
    }
    field = value;
    return true;
}

bool replaceIfDifferent(std::optional<QString>& field, std::optional<QString> value) {
    if (field.has_value() == value.has_value() &&
        (!field || platform::canonicallyEquivalent(s(*field), s(*value)))) {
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

}  // namespace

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
    return app::errorText(error);
}

bool DriveStore::refuseName(const QString& name) {
    if (auto refusal = nameRefusal(name)) {
        setErrorMessage(std::move(refusal));
        return true;
    }
    return false;
}

std::optional<DriveStore::ShownNode> DriveStore::locate(const kit::DriveNode& node) const {
    if (!nodesDrive_ || !platform::isSingleComponent(node.name) ||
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
    // Nothing of the previous device may act or show under this one while it is looked up: its
    // client and record go at once, with its shares and Recycle Bin.
    client_.reset();
    setServer(std::nullopt);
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
                // No client of an earlier attempt may stay in use under this one's name.
                client_.reset();
                setErrorMessage(noLongerAvailable);
                return call(then);
            }
            // Share listings of the client being replaced are dropped when they arrive.
            newSelection();
            client_ = std::move(client);
            loadDrives(then);
        },
        [this, generation, then](std::exception_ptr error) {
            if (isCurrent(generation)) {
                client_.reset();
                setErrorMessage(errorText(error));
            }
            call(then);
        });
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
            // The shown listing goes before the new one is sorted: no view draws in between. A
            // worker frees it meanwhile, as freeing a long folder takes about as long as sorting
            // it.
            inBackground([shown = std::make_shared<std::vector<kit::DriveNode>>(std::exchange(
                              nodes_, {}))] { std::vector<kit::DriveNode>().swap(*shown); });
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
    for (Breadcrumb& crumb : crumbsBelowRoot(path_)) {
        crumbs.push_back(std::move(crumb));
    }
    return crumbs;
}

std::vector<Breadcrumb> DriveStore::crumbsBelowRoot(const QString& path) {
    std::vector<Breadcrumb> crumbs;
    QString accumulated;
    for (const QString& piece : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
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
        platform::canonicallyEquivalent(s(newName), node.name) || refuseName(newName)) {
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

// ---- transfers --------------------------------------------------------------------------------

// A drop on the device pane goes into the share and folder open at the drop; once the batch has
// ended, whatever folder is open then is reloaded and the drop's folder signalled.
void DriveStore::upload(const std::vector<QUrl>& urls, Then then) {
    TransferQueue::Upload upload;
    for (const QUrl& url : urls) {
        upload.entries.emplace_back(localPathOf(url));
    }
    startUpload(std::move(upload), std::move(then));
}

void DriveStore::uploadStaged(std::vector<TransferQueue::StagedFile> files, Then then) {
    startUpload(TransferQueue::Upload{.staged = std::move(files)}, std::move(then));
}

void DriveStore::startUpload(TransferQueue::Upload upload, Then then) {
    if (!client_ || !selectedDrive_) {
        return call(then);
    }
    upload.client = client_;
    upload.driveName = selectedDrive_->name;
    upload.directory = s(path_);
    transfers_.upload(std::move(upload), [this, target = path_, then] {
        reload([this, target, then] {
            signalFinder(target);
            call(then);
        });
    });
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
    startDownload(q(shown->drive.id), q(shown->path), q(node.name), folder, identity, node.size,
                  {});
}

void DriveStore::download(const QString& driveID, const QString& remotePath, const QString& name,
                          const QUrl& folder, Then completion) {
    const std::string identity =
        s(currentServerID_.value_or(QString())) + '\n' + s(driveID) + '\n' + s(remotePath);
    // A payload names no version: the device file may have changed since an earlier attempt, so
    // its bytes are fetched afresh rather than appended to what that attempt left.
    startDownload(driveID, remotePath, name, folder, identity, std::nullopt, std::move(completion));
}

void DriveStore::startDownload(const QString& driveID, const QString& remotePath,
                               const QString& name, const QUrl& folder, const std::string& identity,
                               std::optional<std::int64_t> versionSize, Then completion) {
    if (!client_ || refuseName(name)) {
        return;
    }
    transfers_.download(TransferQueue::Download{.client = client_,
                                                .driveID = s(driveID),
                                                .remotePath = s(remotePath),
                                                .name = s(name),
                                                .folder = localPathOf(folder),
                                                .identity = identity,
                                                .versioned = versionSize.has_value(),
                                                .knownSize = versionSize},
                        std::move(completion));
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
