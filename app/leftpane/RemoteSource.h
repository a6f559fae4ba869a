// What the SFTP and SMB left-pane sources share: the published fields with their change
// signals, the listing generation (only the newest listing publishes, whichever finishes last),
// the row order, and the navigation that comes down to listing a folder.
#pragma once

#include <QDateTime>
#include <QString>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/leftpane/FileSource.h"

namespace tarnwick::app {

// Folders first, then by lower-cased, canonically normalised name; stable, so names that differ
// only in case keep the server's order.
void sortSourceRows(std::vector<LeftRow>& rows);

QDateTime toDateTime(std::chrono::system_clock::time_point t);

class RemoteSource : public FileSource {
    Q_OBJECT
public:
    explicit RemoteSource(QString displayName, QObject* parent = nullptr);

    // Lists the folder and publishes it; failures go to sourceError.
    virtual void load(const QString& path) = 0;
    // The path of a name in the current folder.
    virtual QString childPath(const QString& name) const = 0;

    QString displayName() const override { return displayName_; }
    // A folder row lists that folder; a file row does nothing.
    void open(const LeftRow& row) override;
    void navigate(const QString& id) override { load(id); }
    std::vector<LeftRow> rows() const override { return rows_; }
    std::optional<QString> sourceError() const override { return sourceError_; }
    bool isBusy() const override { return isBusy_; }
    QString footerNote() const override { return {}; }
    QString currentPath() const { return currentPath_; }

protected:
    // Starts a listing: the generation it must still own when it finishes. reusesConnection tells
    // that it lists on the held connection rather than making one.
    std::uint64_t beginListing(bool reusesConnection);
    bool isNewest(std::uint64_t generation) const { return generation == loadGeneration_; }

    // Whether the connection a listing made is to be kept; holding tells whether a usable one
    // is held. One made for a newer listing than every listing that made or reused the held one
    // replaces it; one made for an older listing finishing late is not kept, since a newer
    // listing may be listing on the held one.
    bool keepsConnectionOf(std::uint64_t generation, bool holding);

    // The newest listing succeeded: its folder becomes current, its rows are shown sorted.
    void publishListing(const QString& folder, std::vector<LeftRow> rows);
    // The newest listing failed: no rows, the error's text; dropConnection runs before busy
    // clears, so that the next listing connects anew.
    void publishFailure(std::exception_ptr error, const std::function<void()>& dropConnection);

    void setRows(std::vector<LeftRow> rows);
    void setSourceError(std::optional<QString> error);
    void setBusy(bool busy);
    void setCurrentPath(const QString& path);

private:
    QString displayName_;
    std::vector<LeftRow> rows_;
    std::optional<QString> sourceError_;
    bool isBusy_ = false;
    QString currentPath_;
    // 64 bits: the count never wraps in practice, so generations also order the listings.
    std::uint64_t loadGeneration_ = 0;
    // The newest listing that made or reused the held connection.
    std::uint64_t connectionGeneration_ = 0;
};

}  // namespace tarnwick::app
