// The sending of a domain's journal entries (on the journal's thread), and the keeping of the
// bytes of a write the device refuses: on the device as a conflicted copy, else here.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "brastel/DomainFileSystem.h"
#include "brastel/DomainFileSystemParts.h"
#include "brastel/Errno.h"
#include "brastel/TemplateItem.h"
#include "platform/Files.h"
#include "platform/PathComponent.h"
#include "platform/fileprovider/ConflictedCopyName.h"

namespace tarnwick::brastel {

using namespace domainfs;

namespace {

// A request of the host's own (a send from the journal): interrupted when the file system stops.
class HostRequest : public Request {
public:
    void onInterrupt(std::function<void()> handler) override {
        std::unique_lock lock(mutex_);
        if (interrupted_) {
            lock.unlock();
            handler();
            return;
        }
        handler_ = std::move(handler);
    }
    void interrupt() {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex_);
            interrupted_ = true;
            handler.swap(handler_);
        }
        if (handler) {
            handler();
        }
    }

private:
    std::mutex mutex_;
    std::function<void()> handler_;
    bool interrupted_ = false;
};

// The base version of bytes replayed after a crash onto a file that is not theirs: it holds no
// "|", which every version the extension makes does, so the extension sees a conflict.
constexpr std::string_view replayedOverAnother = "<replayed-over-another-file>";

// Whether the device may take a refused write later: it was away, the login was refused, or the
// send was cancelled or never answered. Any other refusal stands.
bool mayTakeItLater(const std::optional<FileProviderError>& refusal) {
    return !refusal || *refusal == FileProviderError::serverUnreachable() ||
           *refusal == FileProviderError::notAuthenticated() ||
           *refusal == FileProviderError::userCancelled();
}

// The names of a path below a drive ("/a/b.txt": "a", "b.txt").
std::vector<std::string> namesOf(const std::string& path) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < path.size()) {
        const auto slash = path.find('/', at);
        const auto end = slash == std::string::npos ? path.size() : slash;
        if (end > at) {
            names.push_back(path.substr(at, end - at));
        }
        at = end + 1;
    }
    return names;
}

// Whether a drive's name and the names of a path below it can name a file below a local folder
// (each one file name: a record read back may hold anything).
bool isLocalPlace(const std::string& drive, const std::vector<std::string>& names) {
    return platform::isSingleComponent(drive) && !names.empty() &&
           std::ranges::all_of(
               names, [](const std::string& name) { return platform::isSingleComponent(name); });
}

}  // namespace

void DomainFileSystem::keepOpenCopies() {
    std::lock_guard lock(mutex_);
    for (auto& [inode, local] : local_) {
        if (!local->working || !local->changed || local->unlinked) {
            continue;
        }
        if (commitLocked(inode, FailedCommit::keepsTheCopy) == 0) {
            continue;
        }
        // Never deleted at the next start: kept where the log says.
        const auto place = placeOf(inode);
        const auto names = place ? namesOf(place->second) : std::vector<std::string>{};
        const bool placeKnown = place && isLocalPlace(place->first, names);
        try {
            const auto target = keepHere(
                local->path, placeKnown ? place->first : std::string(),
                placeKnown ? names : std::vector<std::string>{local->path.filename().string()});
            log().error(
                "A file still open for writing could not be kept for sending; its bytes "
                "are at " +
                target.string());
        } catch (const std::exception& e) {
            log().error(
                "A file still open for writing could not be kept for sending; its bytes "
                "stay at " +
                local->path.string() + " until the next start: " + e.what());
        }
    }
}

SendOutcome DomainFileSystem::send(const JournalEntry& entry, int& errnoValue) {
    auto request = std::make_shared<HostRequest>();
    std::uint64_t sendID = 0;
    std::optional<SendChain> chain;
    {
        std::lock_guard lock(sendMutex_);
        if (stopping_) {
            return SendOutcome::retryLater;
        }
        sendID = nextSendID_++;
        cancelSends_[sendID] = [request] { request->interrupt(); };
        if (const auto it = chains_.find(entry.key); it != chains_.end()) {
            chain = *it->second;
        }
    }
    if (entry.kind == JournalEntry::Kind::move || entry.kind == JournalEntry::Kind::remove) {
        const auto outcome = sendPlaceChange(*request, entry, errnoValue);
        std::lock_guard lock(sendMutex_);
        cancelSends_.erase(sendID);
        return outcome;
    }
    const auto inode = table_.inodeOf(entry.key);
    const auto record = inode ? table_.record(*inode) : std::nullopt;
    fileprovider::ItemIdentifier identifier = entry.identifier;
    fileprovider::ItemVersion base = entry.base;
    bool creating = false;
    if (chain && (entry.kind == JournalEntry::Kind::create || entry.base == chain->base)) {
        // Written before the device answered the last send of this file.
        identifier = chain->identifier;
        base = chain->result;
    } else if (entry.kind == JournalEntry::Kind::create) {
        creating = true;
    } else if (chain) {
        // The device's identifier for the file now (a move may have changed it).
        identifier = chain->identifier;
    }
    // The file's place: the record's, else (a record written before places were kept) the
    // table's.
    std::string drive = entry.drive;
    std::string path = entry.path;
    if (drive.empty() && inode) {
        if (const auto place = placeOf(*inode)) {
            std::tie(drive, path) = *place;
        }
    }
    ItemPtr item;
    std::optional<FileProviderError> refusal;
    // Sends run as long as the device takes; only stopping cancels them.
    const auto noTimeout = std::chrono::hours(24 * 365);
    int rc = 0;
    if (creating) {
        const auto createIn = [&](const fileprovider::ItemIdentifier& parent) {
            const TemplateItem templateItem({.identifier = entry.key,
                                             .parent = parent,
                                             .filename = entry.name,
                                             .folder = entry.folder,
                                             .capabilities = madeHereCapabilities});
            const std::uint32_t options =
                entry.replayed ? std::uint32_t{fileprovider::CreateItemOption::mayAlreadyExist}
                               : 0u;
            refusal.reset();
            const std::uint32_t fields =
                fileprovider::ItemField::filename | fileprovider::ItemField::parentItemIdentifier;
            return awaitChange(
                *request, noTimeout,
                [&](auto handler) {
                    if (entry.folder) {
                        return extension_->createItem(templateItem, fields, std::nullopt, options,
                                                      std::move(handler));
                    }
                    return extension_->createItem(templateItem,
                                                  fields | fileprovider::ItemField::contents,
                                                  entry.contents, options, std::move(handler));
                },
                item, &refusal);
        };
        // A folder made here is known by its creation's key until the device answered for it.
        fileprovider::ItemIdentifier parent = resolved(entry.parent);
        rc = createIn(parent);
        if (rc == ENOENT && !drive.empty()) {
            // The folder's identifier may be one the device no longer knows: found by its place.
            auto names = namesOf(path);
            if (!names.empty()) {
                names.pop_back();
            }
            std::string folderPath;
            for (const auto& name : names) {
                folderPath += "/" + name;
            }
            int lookupFailed = 0;
            const auto folder =
                findByPlace(*request, drive, folderPath.empty() ? "/" : folderPath, &lookupFailed);
            // Listing it taught the extension its identifier again (perhaps the same one).
            if (folder && folder->folder) {
                parent = folder->identifier;
                rc = createIn(parent);
            } else if (lookupFailed != 0) {
                // Not known to be gone: tried again later.
                refusal.reset();
                rc = lookupFailed;
            }
        }
        std::error_code sizeError;
        const auto ours = entry.folder ? 0 : std::filesystem::file_size(entry.contents, sizeError);
        if (rc == 0 && entry.replayed && !entry.folder &&
            (sizeError || !item->documentSize() ||
             *item->documentSize() != static_cast<std::int64_t>(ours) ||
             !holdsTheBytes(*request, *item, entry.contents))) {
            // The file found under the name may not be the one sent before the crash: these
            // bytes go beside it as a conflicted copy (a base no device version equals), so
            // neither is lost.
            const TemplateItem found({.identifier = item->itemIdentifier(),
                                      .parent = parent,
                                      .filename = entry.name,
                                      .version = item->itemVersion()});
            const fileprovider::ItemVersion notThatFile{std::string(replayedOverAnother), {}};
            ItemPtr answered;
            rc = awaitChange(
                *request, noTimeout,
                [&](auto handler) {
                    return extension_->modifyItem(found, notThatFile,
                                                  fileprovider::ItemField::contents, entry.contents,
                                                  0, std::move(handler));
                },
                answered, &refusal);
            if (rc == 0) {
                item = std::move(answered);
            }
        }
    } else {
        const auto modify = [&] {
            const TemplateItem changed(
                {.identifier = identifier,
                 .parent = record ? table_.record(record->parent).value_or(ItemRecord{}).identifier
                                  : fileprovider::ItemIdentifier{},
                 .filename = record ? record->name : std::string(),
                 .capabilities = madeHereCapabilities,
                 .version = base});
            refusal.reset();
            return awaitChange(
                *request, noTimeout,
                [&](auto handler) {
                    return extension_->modifyItem(changed, base, fileprovider::ItemField::contents,
                                                  entry.contents, 0, std::move(handler));
                },
                item, &refusal);
        };
        rc = modify();
        if (rc == ENOENT && !drive.empty()) {
            // The device may know the file by another identifier now: found by its place.
            int lookupFailed = 0;
            const auto found = findByPlace(*request, drive, path, &lookupFailed);
            if (found && !found->folder) {
                identifier = found->identifier;
                rc = modify();
            } else if (lookupFailed != 0) {
                // Not known to be gone: tried again later.
                refusal.reset();
                rc = lookupFailed;
            }
        }
    }
    auto kept = Kept::notYet;
    if (rc != 0 && !mayTakeItLater(refusal) && entry.folder) {
        // A folder carries no bytes; what is made in it is kept as any refused write is.
        log().error("A folder made through the mount was refused by the device (" +
                    std::string(std::strerror(rc)) + ")");
        kept = Kept::here;
    } else if (rc != 0 && !mayTakeItLater(refusal)) {
        // Refused for good: the bytes go somewhere the log names, never away.
        kept = keepRefused(*request, entry, drive, path, rc);
    }
    {
        std::lock_guard lock(sendMutex_);
        cancelSends_.erase(sendID);
    }
    if (rc != 0) {
        if (kept == Kept::notYet) {
            log().notice("A write the device did not take is sent again later");
            return SendOutcome::retryLater;
        }
        errnoValue = rc;
        if (creating && inode && record && record->madeHere) {
            table_.removeChild(record->parent, record->name);
        }
        return SendOutcome::dropped;
    }
    {
        std::lock_guard lock(sendMutex_);
        chains_[entry.key] =
            std::make_unique<SendChain>(SendChain{.identifier = item->itemIdentifier(),
                                                  .base = entry.base,
                                                  .result = item->itemVersion()});
    }
    if (creating && entry.folder) {
        // Every commit of a file made in it from now on keeps this identifier first (see
        // commitLocked): it is written here, before the table hands it to them, so that no
        // program's close waits for the identifiers' file.
        keepIdentifier(item->itemIdentifier());
    }
    std::lock_guard lock(mutex_);
    if (const auto local = inode ? local_.find(*inode) : local_.end();
        local != local_.end() && local->second->lastSerial > entry.serial) {
        // Later records of the file are rewritten to name the item made: as at a commit, its
        // identifier is found after a restart first.
        keepIdentifier(item->itemIdentifier());
    }
    // Under the file system's lock, with the local copy's base below: every later commit of the
    // file is either queued by now or made against the answer.
    journal_->rebaseQueued(entry, item->itemIdentifier(), item->itemVersion());
    if (inode) {
        if (creating) {
            table_.reidentify(*inode, *item);
        } else {
            table_.update(*inode, *item);
        }
        if (const auto local = local_.find(*inode);
            local != local_.end() && (creating || local->second->base == entry.base)) {
            // The file's later commits are written against what the device holds now, so one
            // read back after a crash (the answer above then forgotten) is no conflict.
            local->second->base = item->itemVersion();
        }
        if (const auto local = local_.find(*inode);
            local != local_.end() && !idleLocked(*local->second, entry.serial)) {
            // Newer bytes are on their way, or open: the size is still theirs.
            struct stat st {};
            if (::fstat(local->second->fd, &st) == 0) {
                table_.setSize(*inode, st.st_size, nowMs());
            }
        }
    }
    errnoValue = 0;
    return SendOutcome::sent;
}

fileprovider::ItemIdentifier DomainFileSystem::resolved(
    fileprovider::ItemIdentifier identifier) const {
    std::lock_guard lock(sendMutex_);
    if (const auto chain = chains_.find(identifier); chain != chains_.end()) {
        return chain->second->identifier;
    }
    return identifier;
}

SendOutcome DomainFileSystem::sendPlaceChange(Request& request, const JournalEntry& entry,
                                              int& errnoValue) {
    const bool moving = entry.kind == JournalEntry::Kind::move;
    const std::string what = (moving ? "A move of " : "A removal of ") + entry.drive +
                             (moving ? entry.fromPath : entry.path);
    auto identifier = resolved(entry.key);
    if (identifier == entry.key && !entry.identifier.empty()) {
        identifier = entry.identifier;
    }
    if (identifier.starts_with(madeHerePrefix) && moving && entry.replayed &&
        !entry.drive.empty()) {
        // Its creation may have reached the device before a crash: found where it was made.
        int lookupFailed = 0;
        if (const auto found = findByPlace(request, entry.drive, entry.fromPath, &lookupFailed);
            found && found->folder == entry.folder) {
            identifier = found->identifier;
        } else if (lookupFailed != 0) {
            return SendOutcome::retryLater;
        }
    }
    if (identifier.starts_with(madeHerePrefix)) {
        // Never made on the device (removed, or refused and kept elsewhere): nothing to change.
        return SendOutcome::sent;
    }
    std::optional<Inode> inode;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = placeKeys_.find(entry.key); it != placeKeys_.end()) {
            inode = it->second;
        }
    }
    const auto record = inode ? table_.record(*inode) : std::nullopt;
    const auto version = record ? record->version : entry.base;
    std::optional<FileProviderError> refusal;
    const auto noTimeout = std::chrono::hours(24 * 365);
    int rc = 0;
    ItemPtr item;
    if (!moving) {
        auto pending = std::make_shared<Pending<std::optional<FileProviderError>>>();
        auto progress = extension_->deleteItem(
            identifier, version,
            entry.folder ? std::uint32_t{fileprovider::DeleteItemOption::recursive} : 0u,
            [pending](std::optional<FileProviderError> error) {
                pending->complete(std::move(error));
            });
        const auto answer = pending->wait(request, noTimeout, [progress] {
            if (progress) {
                progress->cancel();
            }
        });
        if (!answer) {
            rc = EIO;
        } else if (*answer) {
            refusal = **answer;
            rc = errnoOf(**answer);
        }
        if (rc == ENOENT) {
            // Gone already.
            return SendOutcome::sent;
        }
    } else {
        auto parent = resolved(entry.parent);
        if (parent.starts_with(madeHerePrefix) && !entry.drive.empty()) {
            auto names = namesOf(entry.path);
            std::string folderPath;
            for (std::size_t i = 0; i + 1 < names.size(); ++i) {
                folderPath += "/" + names[i];
            }
            int lookupFailed = 0;
            if (const auto folder = findByPlace(
                    request, entry.drive, folderPath.empty() ? "/" : folderPath, &lookupFailed);
                folder && folder->folder) {
                parent = folder->identifier;
            } else if (lookupFailed != 0) {
                return SendOutcome::retryLater;
            }
        }
        if (parent.starts_with(madeHerePrefix)) {
            log().error(what + " to " + entry.path +
                        " found no folder to go into on the device: it stays where it was");
            errnoValue = ENOENT;
            return SendOutcome::dropped;
        }
        const auto moveTo = [&](const fileprovider::ItemIdentifier& source) {
            const TemplateItem moved({.identifier = source,
                                      .parent = parent,
                                      .filename = entry.name,
                                      .folder = entry.folder,
                                      .capabilities = record ? record->capabilities : 0u,
                                      .version = version});
            refusal.reset();
            return awaitChange(
                request, noTimeout,
                [&](auto handler) {
                    return extension_->modifyItem(moved, version,
                                                  fileprovider::ItemField::filename |
                                                      fileprovider::ItemField::parentItemIdentifier,
                                                  std::nullopt, 0, std::move(handler));
                },
                item, &refusal);
        };
        rc = moveTo(identifier);
        if (rc == ENOENT && !entry.drive.empty()) {
            // The device may know it by another identifier now: found where it was.
            int lookupFailed = 0;
            if (const auto found = findByPlace(request, entry.drive, entry.fromPath, &lookupFailed);
                found && found->folder == entry.folder) {
                rc = moveTo(found->identifier);
                identifier = found->identifier;
            } else if (lookupFailed != 0) {
                return SendOutcome::retryLater;
            } else if (entry.replayed && findByPlace(request, entry.drive, entry.path)) {
                // Moved before a crash.
                return SendOutcome::sent;
            }
        }
    }
    if (rc != 0) {
        if (mayTakeItLater(refusal)) {
            log().notice(what + " the device did not take is sent again later");
            return SendOutcome::retryLater;
        }
        // The item stays where the device has it (a move carries no bytes; what was written
        // to it went before): the folders show the device's listing again.
        log().error(what + " was refused by the device (" + std::strerror(rc) +
                    "); the item stays where it was");
        for (const auto& folder : {resolved(entry.from), resolved(entry.parent)}) {
            if (const auto listed = folder.empty() ? std::nullopt : table_.inodeOf(folder)) {
                table_.markUnlisted(*listed);
            }
        }
        errnoValue = rc;
        return SendOutcome::dropped;
    }
    if (moving && item) {
        {
            // On a device that names its items by their place, the item's identifier changed.
            std::lock_guard lock(sendMutex_);
            if (const auto chain = chains_.find(entry.key); chain != chains_.end()) {
                chain->second->identifier = item->itemIdentifier();
            }
        }
        std::lock_guard lock(mutex_);
        if (inode) {
            table_.reidentify(*inode, *item);
        }
    }
    return SendOutcome::sent;
}

bool DomainFileSystem::holdsTheBytes(Request& request, const fileprovider::Item& item,
                                     const std::filesystem::path& contents) {
    struct Fetched {
        std::optional<std::filesystem::path> contents;
        std::optional<FileProviderError> error;
    };
    auto pending = std::make_shared<Pending<Fetched>>();
    auto progress = extension_->fetchContents(
        item.itemIdentifier(), item.itemVersion(),
        [pending](std::optional<std::filesystem::path> fetched, ItemPtr,
                  std::optional<FileProviderError> error) {
            if (!pending->complete({fetched, error}) && fetched) {
                std::error_code ignored;
                std::filesystem::remove(*fetched, ignored);
            }
        },
        [](const std::filesystem::path&, std::int64_t) {});
    const auto fetched = pending->wait(request, std::chrono::hours(24 * 365), [progress] {
        if (progress) {
            progress->cancel();
        }
    });
    if (!fetched || !fetched->contents) {
        return false;
    }
    bool same = false;
    try {
        same = platform::readFile(*fetched->contents) == platform::readFile(contents);
    } catch (const std::system_error&) {
    }
    std::error_code ignored;
    std::filesystem::remove(*fetched->contents, ignored);
    return same && !fetched->error;
}

std::optional<std::pair<std::string, std::string>> DomainFileSystem::placeOf(Inode inode) const {
    std::vector<std::string> names;
    // Names only: no folder's listing is copied on the way up.
    auto record = table_.item(inode);
    while (record && record->parent != rootInode) {
        if (record->parent == 0) {
            return std::nullopt;
        }
        names.push_back(record->name);
        record = table_.item(record->parent);
    }
    if (!record) {
        return std::nullopt;
    }
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        path += "/" + *name;
    }
    return std::pair{record->name, path.empty() ? std::string("/") : path};
}

std::optional<ItemRecord> DomainFileSystem::findByPlace(Request& request, const std::string& drive,
                                                        const std::string& path, int* failed) {
    auto names = namesOf(path);
    names.insert(names.begin(), drive);
    Inode at = rootInode;
    std::optional<ItemRecord> found;
    for (const auto& name : names) {
        // Listed afresh: the listing the table holds may be the one the identifiers came from.
        table_.markUnlisted(at);
        ItemRecord next;
        if (const int rc = child(request, at, name, next); rc != 0) {
            if (failed && rc != ENOENT) {
                *failed = rc;
            }
            return std::nullopt;
        }
        at = next.inode;
        found = std::move(next);
    }
    return found;
}

std::filesystem::path DomainFileSystem::keepHere(const std::filesystem::path& contents,
                                                 const std::string& drive,
                                                 const std::vector<std::string>& names) const {
    auto target = recoveryFolder() / (drive.empty() ? std::string("unknown place") : drive);
    for (const auto& name : names) {
        target /= name;
    }
    platform::createFolders(target.parent_path(), 0700);
    const auto last = target.filename().string();
    for (int number = 1; std::filesystem::exists(std::filesystem::symlink_status(target));) {
        target.replace_filename(fileprovider::conflictedCopyName(last, number++));
    }
    std::error_code renamed;
    std::filesystem::rename(contents, target, renamed);
    if (renamed) {
        std::filesystem::copy_file(contents, target);
    }
    return target;
}

std::filesystem::path DomainFileSystem::recoveryFolder() const {
    return options_.recoveryFolder.empty() ? options_.journalFolder / "recovered"
                                           : options_.recoveryFolder;
}

DomainFileSystem::Kept DomainFileSystem::keepRefused(Request& request, const JournalEntry& entry,
                                                     const std::string& drive,
                                                     const std::string& path, int refusedWith) {
    auto names = namesOf(path);
    const bool placeKnown = isLocalPlace(drive, names);
    if (!placeKnown) {
        names = {entry.name.empty() || !platform::isSingleComponent(entry.name)
                     ? entry.contents.filename().string()
                     : entry.name};
    }
    const std::string where = (placeKnown ? drive : std::string("?")) + "/" + [&] {
        std::string joined;
        for (const auto& name : names) {
            joined += (joined.empty() ? "" : "/") + name;
        }
        return joined;
    }();
    const std::string why = std::string(" (") + std::strerror(refusedWith) + ")";
    // On the device: the drive's root, as a conflicted copy of the whole path.
    std::optional<ItemRecord> root = placeKnown ? findByPlace(request, drive, "/") : std::nullopt;
    ItemRecord listed;
    if (root && root->folder && listedFolder(request, root->inode, listed) == 0) {
        std::string flat;
        for (const auto& name : names) {
            flat += (flat.empty() ? "" : " - ") + name;
        }
        std::string name;
        try {
            name = fileprovider::freeConflictedCopyName(
                flat, [&](const std::string& n) { return listed.children.contains(n); });
        } catch (const fileprovider::FileProviderException&) {
        }
        if (!name.empty() && platform::isSingleComponent(name)) {
            const TemplateItem copy({.identifier = entry.key,
                                     .parent = listed.identifier,
                                     .filename = name,
                                     .capabilities = madeHereCapabilities});
            ItemPtr item;
            std::optional<FileProviderError> refusal;
            const int rc = awaitChange(
                request, std::chrono::hours(24 * 365),
                [&](auto handler) {
                    return extension_->createItem(copy,
                                                  fileprovider::ItemField::contents |
                                                      fileprovider::ItemField::filename |
                                                      fileprovider::ItemField::parentItemIdentifier,
                                                  entry.contents, 0, std::move(handler));
                },
                item, &refusal);
            if (rc == 0) {
                log().error("A write to " + where + " the device refused" + why +
                            " is kept on the device as " + drive + "/" + name);
                return Kept::onDevice;
            }
            if (mayTakeItLater(refusal)) {
                return Kept::notYet;
            }
        }
    }
    try {
        const auto target = keepHere(entry.contents, placeKnown ? drive : std::string(), names);
        log().error("A write to " + where + " the device refused" + why + " is kept at " +
                    target.string());
        return Kept::here;
    } catch (const std::exception& e) {
        log().error("A write to " + where + " the device refused" + why +
                    " could not be kept elsewhere and stays in the journal: " + e.what());
        return Kept::notYet;
    }
}

void DomainFileSystem::retire(const JournalEntry& entry) {
    std::vector<platform::UniqueFd> dropped;  // closed once the lock is given up
    std::lock_guard lock(mutex_);
    if (entry.kind == JournalEntry::Kind::move || entry.kind == JournalEntry::Kind::remove) {
        if (const auto it = placeKeys_.find(entry.key); it != placeKeys_.end()) {
            // The device shows it where the table does now: a listing of either folder on its
            // way was made before, and is asked for again.
            const auto former = table_.inodeOf(resolved(entry.from));
            if (table_.releasePlace(it->second, former.value_or(0)) == 0) {
                placeKeys_.erase(it);
            }
        }
    }
    const auto of = localsOfKey_.find(entry.key);
    if (of == localsOfKey_.end()) {
        return;
    }
    const auto sentFrom = of->second;  // dropping one changes the index
    for (const auto inode : sentFrom) {
        dropped.push_back(dropIfIdleLocked(inode));
    }
}

}  // namespace tarnwick::brastel
