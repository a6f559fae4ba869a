// What the SFTP and SMB sources share: the row order, the listing generations, the navigation.
#include "app/leftpane/RemoteSource.h"

#include "app/guithread/ListingOrder.h"
#include "app/guithread/QtText.h"
#include "app/guithread/Tasks.h"

namespace tarnwick::app {

void sortSourceRows(std::vector<LeftRow>& rows) {
    sortByKey(rows, [](const LeftRow& r) { return folderFirstKey(r.isDir, r.name); });
}

QDateTime toDateTime(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
    return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC);
}

RemoteSource::RemoteSource(QString displayName, QObject* parent)
    : FileSource(parent), displayName_(std::move(displayName)) {}

void RemoteSource::open(const LeftRow& row) {
    if (row.isDir) {
        load(childPath(row.name));
    }
}

std::uint64_t RemoteSource::beginListing(bool reusesConnection) {
    ++loadGeneration_;
    if (reusesConnection) {
        connectionGeneration_ = loadGeneration_;
    }
    return loadGeneration_;
}

bool RemoteSource::keepsConnectionOf(std::uint64_t generation, bool holding) {
    if (holding && generation < connectionGeneration_) {
        return false;
    }
    connectionGeneration_ = generation;
    return true;
}

void RemoteSource::publishListing(const QString& folder, std::vector<LeftRow> rows) {
    setCurrentPath(folder);
    sortSourceRows(rows);
    setRows(std::move(rows));
    setBusy(false);
}

void RemoteSource::publishFailure(std::exception_ptr error,
                                  const std::function<void()>& dropConnection) {
    setRows({});
    setSourceError(messageOf(error));
    dropConnection();
    setBusy(false);
}

void RemoteSource::setRows(std::vector<LeftRow> rows) {
    rows_ = std::move(rows);
    emit rowsChanged();
}

void RemoteSource::setSourceError(std::optional<QString> error) {
    if (sourceError_ != error) {
        sourceError_ = std::move(error);
        emit sourceErrorChanged();
    }
}

void RemoteSource::setBusy(bool busy) {
    if (isBusy_ != busy) {
        isBusy_ = busy;
        emit isBusyChanged();
    }
}

void RemoteSource::setCurrentPath(const QString& path) {
    if (currentPath_ != path) {
        currentPath_ = path;
        emit locationChanged();
    }
}

}  // namespace tarnwick::app
