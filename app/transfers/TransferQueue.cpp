// The transfer rows' tasks: uploads in batches, downloads, progress, and how each row ends.
#include "app/transfers/TransferQueue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <system_error>

#include "app/guithread/QtText.h"
#include "app/staging/DownloadStaging.h"
#include "app/transfers/DownloadTarget.h"
#include "app/transfers/ErrorText.h"
#include "kit/DrivePath.h"
#include "kit/UnifiDriveError.h"
#include "platform/Cancelled.h"

namespace tarnwick::app {
namespace {

void call(const TransferQueue::Then& then) {
    if (then) {
        then();
    }
}

// What the upload walk learns of one dropped or listed entry, on a worker: a folder to make and
// walk, a file to send, or something else, skipped with the reason shown in its row.
struct WalkStep {
    bool isFolder = false;
    std::string folderPath;
    std::vector<std::filesystem::path> children;
    std::optional<QString> skipped;
};

// The name an entry goes by: its last component, also when a dropped folder's URL ends in "/".
std::string entryName(const std::filesystem::path& entry) {
    std::string text = entry.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return std::filesystem::path(text).filename().string();
}

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a named pipe";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "a device";
}

// Only folders are walked and only regular files sent; a link is sent as the file it names, never
// walked (no cycles). An entry that cannot be read is left to the upload, which reports why.
WalkStep inspectEntry(const std::filesystem::path& entry) {
    WalkStep step;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
        return step;
    }
    if (S_ISDIR(st.st_mode)) {
        step.isFolder = true;
        return step;
    }
    QString what;
    if (S_ISLNK(st.st_mode)) {
        struct stat named {};
        if (::stat(entry.c_str(), &named) != 0 || S_ISREG(named.st_mode)) {
            return step;
        }
        what = QStringLiteral("a link to ") + QLatin1String(kindOf(named.st_mode));
    } else {
        what = QLatin1String(kindOf(st.st_mode));
    }
    step.skipped = QStringLiteral("Skipped: %1 is not uploaded.").arg(what);
    return step;
}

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
    std::string directory;          // the drop's folder, where staged files go
    std::deque<StagedFile> staged;  // sent after the work
    Then then;
    bool cancelled = false;  // nothing more starts; what is left gets a cancelled row
};

TransferQueue::TransferQueue(QObject* parent) : QObject(parent) {}

TransferQueue::~TransferQueue() {
    transferTasks_.cancelAll();
}

QUuid TransferQueue::addRow(const QString& name, TransferItem::Dir dir) {
    TransferItem row;
    row.id = QUuid::createUuid();
    row.name = name;
    row.dir = dir;
    row.waiting = true;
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

template <class Job>
auto TransferQueue::onceStarted(const QUuid& id, Job job) {
    return [back = GuiContext(this), id, this, job = std::move(job)](std::stop_token stop) {
        if (stop.stop_requested()) {
            throw platform::Cancelled();
        }
        back.post([this, id] { markStarted(id); });
        return job(stop);
    };
}

void TransferQueue::markStarted(const QUuid& id) {
    if (TransferItem* row = findTransfer(id); row != nullptr && row->waiting) {
        row->waiting = false;
        publish();
    }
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
    batch->directory = upload.directory;
    batch->staged.assign(std::make_move_iterator(upload.staged.begin()),
                         std::make_move_iterator(upload.staged.end()));
    std::erase_if(batches_, [](const auto& b) { return b.expired(); });
    batches_.push_back(batch);
    runUploadBatch(std::move(batch));
}

void TransferQueue::runUploadBatch(std::shared_ptr<UploadBatch> batch) {
    if (batch->cancelled) {
        cancelRest(*batch);
    }
    if (batch->work.empty() && !batch->staged.empty()) {
        StagedFile next = std::move(batch->staged.front());
        batch->staged.pop_front();
        return uploadFile(batch, {}, batch->directory, std::move(next));
    }
    if (batch->work.empty()) {
        return call(batch->then);
    }
    auto [entry, directory] = std::move(batch->work.front());
    batch->work.pop_front();
    runTask(
        this,
        [client = batch->client, driveName = batch->driveName, entry = entry,
         directory = directory](std::stop_token) {
            WalkStep step = inspectEntry(entry);
            if (step.isFolder) {
                step.folderPath = kit::DrivePath::join(directory, entryName(entry));
                try {
                    client->mkdir(driveName, step.folderPath);
                } catch (...) {
                }
                step.children = visibleChildren(entry);
            }
            return step;
        },
        [this, batch, entry = entry, directory = directory](WalkStep step) {
            if (batch->cancelled) {
                addCancelledRow(q(entryName(entry)));
                return runUploadBatch(batch);
            }
            if (step.skipped) {
                const QUuid id = addRow(q(entryName(entry)), TransferItem::Dir::up);
                TransferItem* row = findTransfer(id);
                row->error = std::move(step.skipped);
                row->waiting = false;
                row->done = true;
                publish();
                return runUploadBatch(batch);
            }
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
                               const std::filesystem::path& file, const std::string& directory,
                               StagedFile staged) {
    const QUuid id = addRow(staged.fetch ? staged.name : q(entryName(file)), TransferItem::Dir::up);
    // Staged copies from the SFTP and SMB sources go once their upload has ended, whatever the
    // outcome, before the batch moves on; any other file is left alone. The removal is file
    // system work, so it is done on the worker too.
    auto uploadTask = [client = batch->client, file, fetch = std::move(staged.fetch),
                       driveName = batch->driveName, directory,
                       progress = progressFor(id)](std::stop_token stop) {
        const std::filesystem::path source = fetch ? fetch(stop) : file;
        try {
            auto result =
                client->upload(source, driveName, directory, uploadChunkSize, progress, stop);
            removeTempCopy(source);
            return result;
        } catch (...) {
            removeTempCopy(source);
            throw;
        }
    };
    transferTasks_.insert(id, runTask(
                                  this, onceStarted(id, std::move(uploadTask)),
                                  [this, id, batch](kit::UploadResult) {
                                      finishTransfer(id);
                                      runUploadBatch(batch);
                                  },
                                  [this, id, batch](std::exception_ptr error) {
                                      failTransfer(id, error);
                                      runUploadBatch(batch);
                                  },
                                  transferPool()));
}

// ---- downloads --------------------------------------------------------------------------------

// A download writes into its own hidden partial file in the target folder, private to the user,
// and only a complete file is moved to its name, or to the first free "name (n).ext":
//   the partial for the device file: continued when it is one of ours (versioned downloads only),
//     else started afresh, under a name of this row's own when something else is there
//   -> a continued partial that holds the listed size already: published without a request
//   -> the client's download; a 416 for a continued partial (of the listed size, when known) means
//      it is complete too
//   -> published. Cancelled: the partial goes. Failed: it stays, private, for a retry, until the
//   row is cleared.
void TransferQueue::download(Download download, Then completion) {
    const QUuid id = addRow(q(download.name), TransferItem::Dir::down);
    const std::filesystem::path target = download.folder;
    std::filesystem::path partial =
        partialDownloadPath(target, download.identity).lexically_normal();
    const std::filesystem::path ownName =
        partialDownloadPath(target, download.identity + '\n' + id.toString().toStdString())
            .lexically_normal();
    bool versioned = download.versioned;
    // Two downloads of one device file into one folder at the same time (a second drop, or one
    // started while a cancelled one still winds down) must not write into the same partial file.
    if (partialsInUse_.count(partial) != 0) {
        partial = ownName;
        versioned = false;
    }
    partialsInUse_.insert(partial);
    // The partial file really written, set by the worker before the result comes back.
    auto written = std::make_shared<std::filesystem::path>(partial);
    auto downloadTask = [client = std::move(download.client), driveID = std::move(download.driveID),
                         remotePath = std::move(download.remotePath),
                         name = std::move(download.name), knownSize = download.knownSize, target,
                         partial, ownName, versioned, written, calls = publishCalls_,
                         progress = progressFor(id)](std::stop_token stop) {
        if (!versioned) {
            ::unlink(partial.c_str());
        }
        std::optional<std::int64_t> held;
        if (const PartialFile found = inspectPartial(partial);
            found.state == PartialFile::State::continuable) {
            held = found.size;
        } else if (found.state == PartialFile::State::foreign) {
            *written = ownName;
            ::unlink(ownName.c_str());
            createPartial(ownName);
        } else {
            createPartial(partial);
        }
        const std::filesystem::path& file = *written;
        // An empty one is asked for all the same: a listed size of 0 may only mean
        // "not known".
        const bool whole = held && *held > 0 && knownSize && *held == *knownSize;
        if (whole) {
            progress(*held, *held);
        } else {
            try {
                client->download(driveID, remotePath, file, progress, stop);
            } catch (const kit::UnifiDriveError& e) {
                if (stop.stop_requested()) {
                    ::unlink(file.c_str());
                    throw;
                }
                // The device has nothing past what the partial holds: complete,
                // unless the listed size says otherwise.
                const PartialFile now = inspectPartial(file);
                if (!(e.status() == 416 && held && *held > 0 &&
                      now.state == PartialFile::State::continuable && now.size == *held &&
                      (!knownSize || *knownSize == *held))) {
                    keepPartialPrivate(file);
                    throw;
                }
            } catch (...) {
                if (stop.stop_requested()) {
                    ::unlink(file.c_str());
                } else {
                    keepPartialPrivate(file);
                }
                throw;
            }
        }
        try {
            publishDownload(file, target, name, calls);
        } catch (...) {
            keepPartialPrivate(file);
            throw;
        }
    };
    transferTasks_.insert(id,
                          runTask(
                              this, onceStarted(id, std::move(downloadTask)),
                              [this, id, partial, completion] {
                                  partialsInUse_.erase(partial);
                                  finishTransfer(id);
                                  call(completion);
                              },
                              [this, id, partial, written, completion](std::exception_ptr error) {
                                  partialsInUse_.erase(partial);
                                  // A cancelled one removed its partial file on the worker.
                                  if (const TransferItem* row = findTransfer(id);
                                      row != nullptr && !row->cancelled && !isCancellation(error)) {
                                      partialsLeft_[id] = *written;
                                  }
                                  failTransfer(id, error);
                                  call(completion);
                              },
                              transferPool()));
}

// ---- fetches for drops outside ----------------------------------------------------------------

QUuid TransferQueue::fetchForDrop(DropFetch fetch,
                                  std::function<void(std::optional<std::filesystem::path>)> done) {
    const QUuid id = addRow(fetch.name, TransferItem::Dir::down);
    // The other application waits for the answer now and gives up after a while of its own: the
    // fetch cannot wait its turn behind the transfers running, so it takes a shared worker (one
    // drag asks at a time).
    auto job = [fetch = std::move(fetch.fetch), progress = progressFor(id)](std::stop_token stop) {
        return fetch(stop, progress);
    };
    transferTasks_.insert(id, runTask(
                                  this, onceStarted(id, std::move(job)),
                                  [this, id, done](std::filesystem::path copy) {
                                      const TransferItem* row = findTransfer(id);
                                      if (row != nullptr && row->cancelled) {
                                          // Cancelled while its last bytes came in: nobody takes
                                          // the copy.
                                          inBackground([copy] { removeTempCopy(copy); });
                                          transferTasks_.remove(id);
                                          return done(std::nullopt);
                                      }
                                      finishTransfer(id);
                                      done(copy);
                                  },
                                  [this, id, done](std::exception_ptr error) {
                                      failTransfer(id, error);
                                      done(std::nullopt);
                                  }));
    return id;
}

// ---- the rows ---------------------------------------------------------------------------------

void TransferQueue::updateProgress(const QUuid& id, std::int64_t transferred, std::int64_t total) {
    TransferItem* row = findTransfer(id);
    if (row == nullptr || row->cancelled) {
        return;
    }
    // A report may come before the note that the job started.
    row->waiting = false;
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
        row->waiting = false;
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
        row->waiting = false;
        row->done = true;
        row->bytesPerSec = 0;
        publish();
    }
    transferTasks_.remove(id);
}

void TransferQueue::markCancelled(const QUuid& id) {
    if (TransferItem* row = findTransfer(id)) {
        row->cancelled = true;
        row->waiting = false;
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

void TransferQueue::addCancelledRow(const QString& name) {
    markCancelled(addRow(name, TransferItem::Dir::up));
}

void TransferQueue::cancelRest(UploadBatch& batch) {
    for (const auto& [entry, directory] : batch.work) {
        addCancelledRow(q(entryName(entry)));
    }
    for (const StagedFile& file : batch.staged) {
        addCancelledRow(file.name);
    }
    batch.work.clear();
    batch.staged.clear();
}

void TransferQueue::cancelAll() {
    for (const auto& weak : batches_) {
        if (const auto batch = weak.lock()) {
            batch->cancelled = true;
            cancelRest(*batch);
        }
    }
    std::vector<QUuid> running;
    for (const TransferItem& row : items_) {
        if (!row.done) {
            running.push_back(row.id);
        }
    }
    for (const QUuid& id : running) {
        cancelTransfer(id);
    }
}

void TransferQueue::clearFinished() {
    for (const TransferItem& row : items_) {
        const auto left = partialsLeft_.find(row.id);
        if (!row.done || left == partialsLeft_.end()) {
            continue;
        }
        // Unless a retry is writing into it now. Only the entry goes, never what a link names.
        if (partialsInUse_.count(left->second) == 0) {
            ::unlink(left->second.c_str());
        }
        partialsLeft_.erase(left);
    }
    std::erase_if(items_, [](const TransferItem& t) { return t.done; });
    publish();
}

}  // namespace tarnwick::app
