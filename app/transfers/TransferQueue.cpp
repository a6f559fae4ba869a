// The transfer rows' tasks: uploads in batches, downloads, progress, and how each row ends.
#include "app/transfers/TransferQueue.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <system_error>

#include "app/staging/DownloadStaging.h"
#include "app/transfers/DownloadTarget.h"
#include "app/transfers/ErrorText.h"
#include "kit/DrivePath.h"

namespace tarnwick::app {
namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

void call(const TransferQueue::Then& then) {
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

struct TransferQueue::UploadBatch {
    std::shared_ptr<DriveService> client;
    std::string driveName;
    std::deque<std::pair<std::filesystem::path, std::string>> work;  // (local entry, device folder)
    Then then;
};

TransferQueue::TransferQueue(QObject* parent) : QObject(parent) {}

QUuid TransferQueue::addRow(const QString& name, TransferItem::Dir dir) {
    TransferItem row;
    row.id = QUuid::createUuid();
    row.name = name;
    row.dir = dir;
    row.sampleTime = clock_();
    const QUuid id = row.id;
    items_.push_back(std::move(row));
    publish();
    return id;
}

TransferItem* TransferQueue::findTransfer(const QUuid& id) {
    const auto it = std::find_if(items_.begin(), items_.end(),
                                 [&](const TransferItem& t) { return t.id == id; });
    return it == items_.end() ? nullptr : &*it;
}

ProgressReport TransferQueue::progressFor(const QUuid& id) {
    const GuiContext back(this);
    return [back, id, this](std::int64_t done, std::int64_t total) {
        back.post([this, id, done, total] { updateProgress(id, done, total); });
    };
}

// ---- uploads ----------------------------------------------------------------------------------

// An upload batch: the dropped entries are sent one after another, depth first. A folder is made
// on the device (a failure is ignored: it may exist) and its visible entries are queued in their
// listing order in front of the rest; a file gets a row and its upload is awaited before the next
// entry is looked at. At the end `then` runs.
void TransferQueue::upload(Upload upload, Then then) {
    auto batch = std::make_shared<UploadBatch>();
    batch->client = std::move(upload.client);
    batch->driveName = std::move(upload.driveName);
    batch->then = std::move(then);
    for (auto& entry : upload.entries) {
        batch->work.emplace_back(std::move(entry), upload.directory);
    }
    runUploadBatch(std::move(batch));
}

void TransferQueue::runUploadBatch(std::shared_ptr<UploadBatch> batch) {
    if (batch->work.empty()) {
        return call(batch->then);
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

void TransferQueue::uploadFile(std::shared_ptr<UploadBatch> batch,
                               const std::filesystem::path& file, const std::string& directory) {
    const QUuid id = addRow(q(file.filename().string()), TransferItem::Dir::up);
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

// ---- downloads --------------------------------------------------------------------------------

// A download writes into its own hidden partial file in the target folder (continued on a later
// attempt at the same device file), and only a complete file is moved to its name, or to the
// first free "name (n).ext" when the name is taken.
void TransferQueue::download(Download download, Then completion) {
    const QUuid id = addRow(q(download.name), TransferItem::Dir::down);
    const std::filesystem::path target = download.folder;
    std::filesystem::path partial =
        partialDownloadPath(target, download.identity).lexically_normal();
    bool versioned = download.versioned;
    // Two downloads of one device file into one folder at the same time (a second drop, or one
    // started while a cancelled one still winds down) must not write into the same partial file.
    if (partialsInUse_.count(partial) != 0) {
        partial =
            partialDownloadPath(target, download.identity + '\n' + id.toString().toStdString())
                .lexically_normal();
        versioned = false;
    }
    partialsInUse_.insert(partial);
    transferTasks_.insert(
        id, runTask(
                this,
                [client = std::move(download.client), driveID = std::move(download.driveID),
                 remotePath = std::move(download.remotePath), name = std::move(download.name),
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

// ---- the rows ---------------------------------------------------------------------------------

void TransferQueue::updateProgress(const QUuid& id, std::int64_t transferred, std::int64_t total) {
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
    publish();
}

void TransferQueue::finishTransfer(const QUuid& id) {
    if (TransferItem* row = findTransfer(id); row != nullptr && !row->cancelled) {
        row->done = true;
        row->bytesPerSec = 0;
        row->transferred = std::max(row->transferred, row->total);
        publish();
    }
    transferTasks_.remove(id);
}

void TransferQueue::failTransfer(const QUuid& id, std::exception_ptr error) {
    if (isCancellation(error)) {
        markCancelled(id);
    } else {
        markFailed(id, error);
    }
}

void TransferQueue::markFailed(const QUuid& id, std::exception_ptr error) {
    if (TransferItem* row = findTransfer(id); row != nullptr && !row->cancelled) {
        row->error = errorText(error);
        row->done = true;
        row->bytesPerSec = 0;
        publish();
    }
    transferTasks_.remove(id);
}

void TransferQueue::markCancelled(const QUuid& id) {
    if (TransferItem* row = findTransfer(id)) {
        row->cancelled = true;
        row->done = true;
        row->error = QStringLiteral("Cancelled");
        row->bytesPerSec = 0;
        publish();
    }
    transferTasks_.remove(id);
}

void TransferQueue::cancelTransfer(const QUuid& id) {
    transferTasks_.cancel(id);
    markCancelled(id);
}

void TransferQueue::clearFinished() {
    std::erase_if(items_, [](const TransferItem& t) { return t.done; });
    publish();
}

}  // namespace tarnwick::app
