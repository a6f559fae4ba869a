// The transfer list beside the browsing model: one row per file going up to the device or down to
// this computer, each with its cancellable task, progress and speed; the walk through a dropped
// folder tree and the download into a hidden partial file. It lives on the GUI thread. Transfers
// run on the transfers' own workers (transferPool), a few at once; a row queued behind them shows
// as waiting and may be cancelled before it starts.
#pragma once

#include <QObject>
#include <QUuid>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "app/guithread/Tasks.h"
#include "app/transfers/DownloadTarget.h"
#include "app/transfers/DriveService.h"
#include "app/transfers/TransferItem.h"

namespace tarnwick::app {

class TransferQueue : public QObject {
    Q_OBJECT
    // The rows, in the order they were made; published on every write.
    Q_PROPERTY(std::vector<TransferItem> items READ items NOTIFY itemsChanged)
public:
    using Then = std::function<void()>;
    using Clock = TransferItem::Clock;

    static constexpr std::int64_t uploadChunkSize = 33'554'432;  // 32 MiB

    // A file fetched into a staging folder first (a dragged SFTP or SMB row) and then sent like
    // a local file. Its row shows from the start of the fetch, so the fetch can be cancelled and
    // its failure shows in the row; the staged copy goes after its upload, whatever the outcome.
    struct StagedFile {
        QString name;
        std::function<std::filesystem::path(std::stop_token)> fetch;
    };
    // One drop on the device pane: the local entries, then the staged files, sent one after
    // another into `directory` of the share through `client`.
    struct Upload {
        std::shared_ptr<DriveService> client;
        std::string driveName;
        std::string directory;
        std::vector<std::filesystem::path> entries;
        std::vector<StagedFile> staged;
    };
    // A file fetched into a staging folder for a drop outside the application (a dragged SFTP
    // or SMB row asked for by another program). Its row, pointing down, shows the fetch's
    // progress and can be cancelled; `fetch` reports bytes fetched against the listed size (0
    // when unknown).
    struct DropFetch {
        QString name;
        std::function<std::filesystem::path(std::stop_token, const ProgressReport&)> fetch;
    };
    // One device file into a local folder. `identity` names the device file, with its version
    // when `versioned`; only then may a partial file left by an earlier attempt be continued, and
    // `knownSize` (the listed size of that version) tells a partial that already holds all of it.
    struct Download {
        std::shared_ptr<DriveService> client;
        std::string driveID;
        std::string remotePath;
        std::string name;
        std::filesystem::path folder;
        std::string identity;
        bool versioned = false;
        std::optional<std::int64_t> knownSize;
    };

    explicit TransferQueue(QObject* parent = nullptr);
    // Stops every task still running: nothing of this queue goes on once it is gone.
    ~TransferQueue() override;

    const std::vector<TransferItem>& items() const { return items_; }
    const TaskMap& transferTasks() const { return transferTasks_; }

    // Starts the drop's batch; `then` runs on the GUI thread once every entry has ended.
    void upload(Upload upload, Then then = {});
    // Makes the row and starts the download at once; `completion` runs after it ends, whatever
    // the outcome.
    void download(Download download, Then completion = {});
    // Makes the row and starts the fetch at once; its row's id. `done` runs on the GUI thread
    // with the staged copy, or with none when the fetch failed or was cancelled (the row tells
    // which); a fetch cancelled after it ended has its copy removed instead.
    QUuid fetchForDrop(DropFetch fetch,
                       std::function<void(std::optional<std::filesystem::path>)> done);
    void cancelTransfer(const QUuid& id);
    // Cancels everything under way (the window closes, the application quits): each running
    // transfer stops, and each entry and staged file a drop has not reached yet gets a row; every
    // such row says "Cancelled".
    void cancelAll();
    // Removes the ended rows, and the partial files that their failed downloads left.
    void clearFinished();

    // Progress steps of the queue, public for the transfer bar's tests.
    void updateProgress(const QUuid& id, std::int64_t transferred, std::int64_t total);
    void finishTransfer(const QUuid& id);
    void failTransfer(const QUuid& id, std::exception_ptr error);
    void markFailed(const QUuid& id, std::exception_ptr error);
    void markCancelled(const QUuid& id);

    // The clock of the speed samples, replaceable so that a test controls time.
    void setClock(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }
    // The file-system calls that publish a finished download, replaceable so that a test can
    // play a file system that refuses some of them.
    void setPublishCalls(PublishCalls calls) { publishCalls_ = std::move(calls); }

signals:
    void itemsChanged();

private:
    struct UploadBatch;

    QUuid addRow(const QString& name, TransferItem::Dir dir);
    TransferItem* findTransfer(const QUuid& id);
    ProgressReport progressFor(const QUuid& id);
    // The row's job as the transfers' pool runs it: a row cancelled while it waited ends at once,
    // and the row stops waiting when its job starts.
    template <class Job>
    auto onceStarted(const QUuid& id, Job job);
    void markStarted(const QUuid& id);
    void publish() { emit itemsChanged(); }
    void runUploadBatch(std::shared_ptr<UploadBatch> batch);
    void addCancelledRow(const QString& name);
    void cancelRest(UploadBatch& batch);
    void uploadFile(std::shared_ptr<UploadBatch> batch, const std::filesystem::path& file,
                    const std::string& directory, StagedFile staged = {});

    std::vector<TransferItem> items_;
    TaskMap transferTasks_;
    // The drops still being sent.
    std::vector<std::weak_ptr<UploadBatch>> batches_;
    // The partial files of the downloads running now.
    std::set<std::filesystem::path> partialsInUse_;
    // The partial file a failed download row left for a retry, until the row is cleared.
    std::map<QUuid, std::filesystem::path> partialsLeft_;
    std::function<Clock::time_point()> clock_ = [] { return Clock::now(); };
    PublishCalls publishCalls_;
};

}  // namespace tarnwick::app
