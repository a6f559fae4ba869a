// A sync run's walk over each kind of source, the staged copies of remote files, and pruning.
#include "app/sync/engine/PushEngine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "app/sftp/engine/SFTPConnectionStore.h"
#include "app/smb/engine/SMBConnectionStore.h"
#include "app/staging/DownloadStaging.h"
#include "app/staging/ListedSize.h"
#include "app/sync/engine/LocalSources.h"
#include "app/sync/engine/PushCounts.h"
#include "app/sync/engine/PushDecision.h"
#include "app/sync/engine/SyncLog.h"
#include "app/transfers/FinderDomains.h"
#include "kit/CRC32.h"
#include "kit/ConnectionStore.h"
#include "platform/ByteCount.h"
#include "platform/FileIO.h"
#include "platform/PathComponent.h"
#include "platform/Text.h"
#include "platform/UniqueFd.h"

namespace tarnwick::app {
namespace fs = std::filesystem;
using kit::DriveNode;

namespace {

using Clock = std::chrono::steady_clock;
const std::string separator = "  \u00b7  ";
// Every staged copy has this name inside its own folder: a name from a server never becomes a
// local path.
constexpr const char* stagedName = "copy";

double secondsSince(Clock::time_point start) {
    return std::max(0.1, std::chrono::duration<double>(Clock::now() - start).count());
}

// Whether a local path is a folder, by its own type (a symbolic link is not one). The push and
// the prune both ask this, so a path is pushed as a folder exactly when it is pruned as one.
bool isLocalFolder(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

std::system_error errnoError(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

// What one run works with.
struct Run {
    const PushEngine::Options& options;
    kit::UnifiDriveClient& client;
    kit::Drive drive;
    PushProfile::Policy policy;
    PushCounts& counts;
    std::stop_token stop;
    // While a device folder that more than one local source folder goes to is pushed: each device
    // path a source file took in it so far, with that file, so that a second file never takes it.
    std::map<std::string, std::string>* claims = nullptr;

    bool cancelled() const { return stop.stop_requested(); }
};

// One device folder during a run. Its listing, taken once when first needed, answers the checks
// of all its children by composed name, the form the push gives every name (so a device item
// named in decomposed form is the source's file of that name); when the listing fails, each child
// is looked up on its own.
class DeviceFolder {
public:
    DeviceFolder(Run& run, std::string path, bool known_empty = false)
        : run_(run),
          path_(std::move(path)),
          state_(known_empty ? State::listed : State::unlisted) {}

    const std::string& path() const { return path_; }

    // The device's item of the composed name; throws as the client's stat does.
    std::optional<DriveNode> node(const std::string& name) {
        if (list()) {
            return listed(name);
        }
        return run_.client.stat(run_.drive.id, childPath(path_, name), run_.stop);
    }

    // The folder the listing shows under that composed name, with its name as the device has it.
    std::optional<DriveNode> folder(const std::string& name) {
        auto n = list() ? listed(name) : std::nullopt;
        return n && n->isDir ? n : std::nullopt;
    }

    // The listing shows nothing of that name, so a folder made there now is empty.
    bool listedWithout(const std::string& name) { return list() && !nodes_.count(name); }

    void uploaded(const std::string& name, std::int64_t size) {
        if (state_ == State::listed) {
            DriveNode n;
            n.name = name;
            n.size = size;
            nodes_[platform::nfc(name)] = n;
        }
    }

private:
    enum class State { unlisted, listed, failed };
    bool list() {
        if (state_ == State::unlisted) {
            try {
                for (auto& n : run_.client.list(run_.drive.id, path_, run_.stop)) {
                    nodes_.try_emplace(platform::nfc(n.name), std::move(n));
                }
                state_ = State::listed;
            } catch (const std::exception&) {
                nodes_.clear();
                state_ = State::failed;
            }
        }
        return state_ == State::listed;
    }

    std::optional<DriveNode> listed(const std::string& name) const {
        auto it = nodes_.find(name);
        return it == nodes_.end() ? std::nullopt : std::optional<DriveNode>(it->second);
    }

    Run& run_;
    std::string path_;
    State state_;
    std::map<std::string, DriveNode> nodes_;  // by composed name
};

// The device folder for a source folder: made unless the parent's listing shows it already. None
// after a failure, which is counted and written.
std::optional<DeviceFolder> subfolder(Run& run, DeviceFolder& parent, const std::string& name) {
    if (const auto there = parent.folder(name)) {
        return DeviceFolder(run, childPath(parent.path(), there->name));
    }
    const std::string path = childPath(parent.path(), name);
    const bool fresh = parent.listedWithout(name);
    try {
        run.client.mkdir(run.drive.name, path, run.stop);
    } catch (const std::exception& e) {
        ++run.counts.failed;
        run.counts.logFailure(path, e);
        return std::nullopt;
    }
    return DeviceFolder(run, path, fresh);
}

struct SourceFile {
    std::string name;  // composed (NFC)
    std::int64_t size = 0;
    double time = distantPast;  // seconds since 1970
};

// The check and the decision of one file. Returns the device's item (or none) when the file is to
// be uploaded; otherwise the skip or the failure has been counted and written.
std::optional<std::optional<DriveNode>> decide(Run& run, DeviceFolder& folder,
                                               const SourceFile& file) {
    const std::string path = childPath(folder.path(), file.name);
    std::optional<DriveNode> node;
    try {
        node = folder.node(file.name);
    } catch (const std::exception& e) {
        ++run.counts.failed;
        run.counts.logFailure(path,
                              PushError(std::string("could not check remote copy: ") + e.what()));
        return std::nullopt;
    }
    if (!shouldUpload(run.policy, node, file.size, file.time)) {
        ++run.counts.skipped;
        run.counts.logLine("SKIP", path);
        return std::nullopt;
    }
    if (node && node->isDir) {
        // An overwrite would move the whole device folder into the Recycle Bin for one file.
        ++run.counts.failed;
        run.counts.logFailure(path, PushError("a folder is in the way"));
        return std::nullopt;
    }
    return std::optional<std::optional<DriveNode>>(std::in_place, node);
}

void reportUploadProgress(Run& run, std::int64_t sent, std::int64_t total,
                          Clock::time_point started, const std::string& name) {
    if (total <= 0 || !run.counts.onProgress) {
        return;
    }
    const std::string rate = formatRate(static_cast<double>(sent) / secondsSince(started));
    const auto percent =
        static_cast<std::int64_t>(static_cast<double>(sent) / static_cast<double>(total) * 100);
    run.counts.progress("Uploading " + name + "  " + std::to_string(percent) + "%" +
                        (rate.empty() ? "" : separator + rate));
}

void upload(Run& run, DeviceFolder& folder, const SourceFile& file,
            const std::optional<DriveNode>& node, const fs::path& local,
            const std::optional<std::string>& checksum) {
    // An item already there is replaced under its own name, however the device composes it.
    const bool spelledOtherwise = node && node->name != file.name &&
                                  platform::isSingleComponent(node->name) &&
                                  platform::canonicallyEquivalent(node->name, file.name);
    const std::string name = spelledOtherwise ? node->name : file.name;
    const std::string path = childPath(folder.path(), name);
    const auto started = Clock::now();
    auto progress = [&run, &file, started](std::int64_t sent, std::int64_t total) {
        reportUploadProgress(run, sent, total, started, file.name);
    };
    try {
        run.client.upload(local, run.drive.name, folder.path(), name, node.has_value(),
                          run.options.chunkSize, checksum, progress, run.stop);
    } catch (const std::exception& e) {
        ++run.counts.failed;
        run.counts.logFailure(path, e);
        return;
    }
    run.counts.bytesMoved += file.size;
    if (node) {
        ++run.counts.overwritten;
        run.counts.logLine("OVERWRITE", path);
    } else {
        ++run.counts.pushed;
        run.counts.logLine("PUSH", path);
    }
    folder.uploaded(name, file.size);
}

void reportDownloadProgress(Run& run, std::uint64_t received, Clock::time_point started,
                            const std::string& name, std::int64_t total,
                            const std::string& sizeText) {
    if (!run.counts.onProgress) {
        return;
    }
    const double divisor = total >= 2 ? static_cast<double>(total) : 1.0;
    const auto percent = static_cast<std::int64_t>(static_cast<double>(received) / divisor * 100);
    const std::string rate = formatRate(static_cast<double>(received) / secondsSince(started));
    run.counts.progress("Downloading " + name + "  " + std::to_string(percent) + "% of " +
                        sizeText + (rate.empty() ? "" : separator + rate));
}

// A new staged copy: a fresh per-copy folder and in it a file of a fixed name that did not exist
// (never through a link), readable by this user alone.
struct StagedCopy {
    fs::path file;
    platform::UniqueFd fd;
    ~StagedCopy() {
        fd.reset();
        if (!file.empty()) {
            removeTempCopy(file);
        }
    }
};

// Who creates the staged file: this code, or a reader that creates it exclusively itself.
enum class CopyFile { openedHere, madeByReader };

std::unique_ptr<StagedCopy> stageCopy(CopyFile how) {
    auto copy = std::make_unique<StagedCopy>();
    copy->file = makeDownloadTempFolder() / stagedName;
    if (how == CopyFile::madeByReader) {
        return copy;
    }
    copy->fd = platform::UniqueFd(
        ::open(copy->file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!copy->fd) {
        throw errnoError("could not create " + copy->file.string());
    }
    return copy;
}

// A name from a server that is not exactly one path component is left out, with a line.
bool acceptName(Run& run, const std::string& folder, const std::string& name, bool smb) {
    if (platform::isSingleComponent(
            name, smb ? platform::Separators::slashAndBackslash : platform::Separators::slash)) {
        return true;
    }
    run.counts.append("SKIP  " + folder + ": the name '" + name +
                      "' is not a single path component");
    return false;
}

// ---- Names on the device ----
//
// Every source name goes to the device in composed form (NFC). Within one source folder, names
// that compose alike would land on one device item (the second overwriting the first in the same
// run, then both skipped as its copy ever after), and a name that is not UTF-8 has no device form
// of its own. Such names are failed and none of them is pushed; the prune keeps whatever device
// item carries their composed name.

// Whether the name is UTF-8; a name that is not has been failed, its bytes shown escaped.
bool validName(Run& run, const std::string& folder, const std::string& name) {
    if (platform::isValidUTF8(name)) {
        return true;
    }
    ++run.counts.failed;
    run.counts.logFailure(childPath(folder, platform::escapingInvalidUTF8(name)),
                          PushError("the name is not valid UTF-8"));
    return false;
}

// The device name of each of one source folder's names, in the same order; none for a name that
// has failed, each group of names with one line for the device path they would all take, naming
// them as `shown` does (the names themselves when it is empty).
std::vector<std::optional<std::string>> deviceNames(Run& run, const std::string& folder,
                                                    const std::vector<std::string>& names,
                                                    const std::vector<std::string>& shown = {}) {
    std::vector<std::optional<std::string>> out(names.size());
    std::map<std::string, std::vector<std::size_t>> byName;
    std::vector<std::string> order;  // composed names in the order first met
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!validName(run, folder, names[i])) {
            continue;
        }
        auto& group = byName[platform::nfc(names[i])];
        if (group.empty()) {
            order.push_back(platform::nfc(names[i]));
        }
        group.push_back(i);
    }
    for (const auto& name : order) {
        const auto& group = byName[name];
        if (group.size() == 1) {
            out[group.front()] = name;
            continue;
        }
        std::vector<std::string> clash;
        for (const auto i : group) {
            clash.push_back(shown.empty() ? names[i] : shown[i]);
        }
        std::sort(clash.begin(), clash.end());
        std::string text;
        for (std::size_t k = 0; k < clash.size(); ++k) {
            text += (k == 0 ? "" : k + 1 == clash.size() ? " and " : ", ") + clash[k];
        }
        run.counts.failed += static_cast<std::int64_t>(group.size());
        run.counts.logFailure(childPath(folder, name),
                              PushError(text + " have the same name on the device"));
    }
    return out;
}

// ---- Local source ----

// A file under its device name, checked by the caller.
void pushLocalFile(Run& run, const fs::path& file, const std::string& name, DeviceFolder& folder) {
    const std::string path = childPath(folder.path(), name);
    // Size, time and bytes all come from the one file opened here (the target of a link).
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        ++run.counts.failed;
        run.counts.logFailure(path, errnoError("could not open " + file.string()));
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        run.counts.append("SKIP  " + path + ": a link to a folder is not followed");
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        ++run.counts.failed;
        run.counts.logFailure(path, PushError("not a regular file"));
        return;
    }
    if (run.claims) {
        const auto [taken, fresh] = run.claims->try_emplace(path, file.string());
        if (!fresh && taken->second != file.string()) {
            ++run.counts.failed;
            run.counts.logFailure(path, PushError(taken->second + " and " + file.string() +
                                                  " have the same name on the device"));
            return;
        }
    }
    const SourceFile source{
        name, static_cast<std::int64_t>(st.st_size),
        static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9};
    const auto node = decide(run, folder, source);
    if (!node) {
        return;
    }
    upload(run, folder, source, *node, "/proc/self/fd/" + std::to_string(fd.get()), std::nullopt);
}

void pushLocalFolder(Run& run, const fs::path& dir, DeviceFolder& folder) {
    std::vector<fs::path> entries;
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string raw = it->path().filename().string();
        if (!raw.starts_with(".")) {
            entries.push_back(it->path());
            names.push_back(raw);
        }
    }
    if (ec) {
        ++run.counts.failed;
        run.counts.logFailure(dir.string(), PushError("could not list folder: " + ec.message()));
    }
    const auto device = deviceNames(run, folder.path(), names);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (run.cancelled()) {
            return;
        }
        if (!device[i]) {
            continue;
        }
        if (isLocalFolder(entries[i])) {
            if (auto sub = subfolder(run, folder, *device[i])) {
                pushLocalFolder(run, entries[i], *sub);
            }
        } else {
            pushLocalFile(run, entries[i], *device[i], folder);
        }
    }
}

// ---- Files fetched from a server ----

// Fills the staged copy and its CRC-32 from the server; false when the run was cancelled in a
// way that leaves no line. Throws on failure.
using Fetch = std::function<bool(StagedCopy&, kit::CRC32&, const std::string& sizeText)>;

// A file from a server: checked and decided like any other, then fetched into a staged copy whose
// CRC-32 is computed as the bytes arrive, uploaded with that checksum (so the copy is read once
// more, by the upload alone) and removed on every way out.
void pushFetchedFile(Run& run, DeviceFolder& folder, const SourceFile& file,
                     const std::string& source, CopyFile how, const Fetch& fetch) {
    const std::string path = childPath(folder.path(), file.name);
    run.counts.progress("Checking " + file.name + "\u2026");
    const auto node = decide(run, folder, file);
    if (!node) {
        return;
    }
    const std::string sizeText = platform::formatByteCount(file.size);
    run.counts.append("GET   " + source + "  (" + sizeText + ")");
    std::unique_ptr<StagedCopy> copy;
    kit::CRC32 crc;
    try {
        copy = stageCopy(how);
        if (!fetch(*copy, crc, sizeText)) {
            return;
        }
    } catch (const std::exception& e) {
        ++run.counts.failed;
        run.counts.logFailure(path, e);
        return;
    }
    upload(run, folder, file, *node, copy->file, crc.hex());
}

std::string incompleteRead(const char* kind, std::uint64_t received, std::int64_t size) {
    return std::string("incomplete read from ") + kind + " (" + std::to_string(received) + " of " +
           std::to_string(size) + " bytes)";
}

// ---- SMB source ----

void pushSMBFile(Run& run, SMBClient& smb, const std::string& rel, const SourceFile& file,
                 DeviceFolder& folder) {
    pushFetchedFile(
        run, folder, file, rel, CopyFile::openedHere,
        [&](StagedCopy& copy, kit::CRC32& crc, const std::string& sizeText) {
            auto reader = smb.openReader(rel);
            const auto started = Clock::now();
            std::uint64_t received = 0;
            while (received < static_cast<std::uint64_t>(file.size)) {
                if (run.cancelled()) {
                    reader.close();
                    return false;
                }
                const auto chunk = reader.read(received);
                if (chunk.empty()) {
                    break;
                }
                platform::writeAll(copy.fd.get(), chunk, "could not write the staged copy");
                crc.update(std::span<const std::byte>(chunk));
                received += chunk.size();
                reportDownloadProgress(run, received, started, file.name, file.size, sizeText);
            }
            reader.close();
            copy.fd.reset();
            if (received != static_cast<std::uint64_t>(file.size)) {
                throw PushError(incompleteRead("SMB", received, file.size));
            }
            return true;
        });
}

void pushSMBFolder(Run& run, SMBClient& smb, const std::string& dir, DeviceFolder& folder) {
    const std::string shown = dir.empty() ? "(share root)" : dir;
    run.counts.append("LIST  " + shown);
    std::vector<SMBDirEntry> entries;
    try {
        entries = smb.listDirectory(dir, "*");
    } catch (const std::exception& e) {
        ++run.counts.failed;
        run.counts.logFailure(shown,
                              PushError(std::string("could not list SMB folder: ") + e.what()));
        return;
    }
    std::erase_if(entries, [&](const SMBDirEntry& entry) {
        return entry.name == "." || entry.name == ".." || entry.isHidden ||
               !acceptName(run, shown, entry.name, true);
    });
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        names.push_back(entry.name);
    }
    const auto device = deviceNames(run, folder.path(), names);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (run.cancelled()) {
            return;
        }
        if (!device[i]) {
            continue;
        }
        const auto& entry = entries[i];
        const std::string rel = dir.empty() ? entry.name : dir + "/" + entry.name;
        const std::string& name = *device[i];
        if (entry.isDirectory) {
            if (auto sub = subfolder(run, folder, name)) {
                pushSMBFolder(run, smb, rel, *sub);
            }
        } else {
            const double time =
                std::chrono::duration<double>(entry.lastWrite.time_since_epoch()).count();
            pushSMBFile(run, smb, rel, SourceFile{name, listedSize(entry.size), time}, folder);
        }
    }
}

// ---- SFTP source ----

// The fetch's sink of each chunk read: the chunk goes into the staged copy's CRC-32.
auto updateChecksum(kit::CRC32& crc) {
    return [&crc](std::span<const std::byte> chunk) { crc.update(chunk); };
}

void pushSFTPFile(Run& run, SFTPSession& sftp, const std::string& remote, const SourceFile& file,
                  DeviceFolder& folder) {
    pushFetchedFile(run, folder, file, remote, CopyFile::madeByReader,
                    [&](StagedCopy& copy, kit::CRC32& crc, const std::string& sizeText) {
                        const auto started = Clock::now();
                        const auto received = sftp.download(
                            remote, copy.file, updateChecksum(crc),
                            [&](std::uint64_t n) {
                                reportDownloadProgress(run, n, started, file.name, file.size,
                                                       sizeText);
                            },
                            run.stop);
                        if (received != static_cast<std::uint64_t>(file.size)) {
                            throw PushError(incompleteRead("SFTP", received, file.size));
                        }
                        return true;
                    });
}

std::string sftpChild(const std::string& dir, const std::string& name) {
    return childPath(dir, name);
}

void pushSFTPFolder(Run& run, SFTPSession& sftp, const std::string& dir, DeviceFolder& folder) {
    run.counts.append("LIST  " + dir);
    std::vector<SFTPEntry> entries;
    try {
        entries = sftp.list(dir);
    } catch (const std::exception& e) {
        ++run.counts.failed;
        run.counts.logFailure(dir,
                              PushError(std::string("could not list SFTP folder: ") + e.what()));
        return;
    }
    std::erase_if(entries, [&](const SFTPEntry& entry) {
        return entry.name.starts_with(".") || !acceptName(run, dir, entry.name, false);
    });
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        names.push_back(entry.name);
    }
    const auto device = deviceNames(run, folder.path(), names);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (run.cancelled()) {
            return;
        }
        if (!device[i]) {
            continue;
        }
        const auto& entry = entries[i];
        const std::string remote = sftpChild(dir, entry.name);
        const std::string& name = *device[i];
        if (entry.isDir) {
            if (auto sub = subfolder(run, folder, name)) {
                pushSFTPFolder(run, sftp, remote, *sub);
            }
        } else {
            const double time =
                entry.modified
                    ? std::chrono::duration<double>(entry.modified->time_since_epoch()).count()
                    : distantPast;
            pushSFTPFile(run, sftp, remote, SourceFile{name, entry.size, time}, folder);
        }
    }
}

// A host key never seen before is refused instead of remembered: a run that nobody started by
// hand has nobody to vouch for it.
class RefuseNewHostKeys : public SFTPLink {
public:
    explicit RefuseNewHostKeys(std::unique_ptr<SFTPLink> inner) : inner_(std::move(inner)) {}
    void connect(const SFTPLinkSettings& s) override { inner_->connect(s); }
    HostKeyState checkHostKey() override { return inner_->checkHostKey(); }
    std::string hostKeyFingerprint() override { return inner_->hostKeyFingerprint(); }
    void rememberHostKey() override {
        throw SFTPClientError(
            SFTPClientError::Kind::hostKey,
            "the server's host key " + inner_->hostKeyFingerprint() +
                " has not been accepted yet; run the job by hand once to accept it");
    }
    bool authenticatePassword(const std::string& p) override {
        return inner_->authenticatePassword(p);
    }
    void openSftp() override { inner_->openSftp(); }
    std::string realPath(const std::string& p) override { return inner_->realPath(p); }
    std::vector<SFTPName> listDirectory(const std::string& p) override {
        return inner_->listDirectory(p);
    }
    FileId openForReading(const std::string& p) override { return inner_->openForReading(p); }
    ReadId requestRead(FileId f, std::uint64_t o, std::uint32_t l) override {
        return inner_->requestRead(f, o, l);
    }
    std::size_t awaitRead(FileId f, ReadId r, std::span<std::byte> into) override {
        return inner_->awaitRead(f, r, into);
    }
    std::optional<std::uint64_t> fileSize(FileId f) override { return inner_->fileSize(f); }
    void clearEndOfFile(FileId f) override { inner_->clearEndOfFile(f); }
    std::size_t queuedAnswers() const override { return inner_->queuedAnswers(); }
    void closeFile(FileId f) noexcept override { inner_->closeFile(f); }
    void closeSftp() noexcept override { inner_->closeSftp(); }
    void disconnect() noexcept override { inner_->disconnect(); }

private:
    std::unique_ptr<SFTPLink> inner_;
};

// ---- Pruning ----

struct SourceEntry {
    bool isFolder = false;
    std::string child;  // the source folder to compare with, when it is one
    // A name the push fails (not UTF-8, or composed like another of the folder): the device item
    // of its composed name is kept and not compared.
    bool kept = false;
};

// Adds a source entry under its composed name.
void addSourceEntry(std::map<std::string, SourceEntry>& entries, const std::string& name,
                    SourceEntry entry) {
    auto [it, fresh] = entries.try_emplace(platform::nfc(name), std::move(entry));
    if (!fresh || !platform::isValidUTF8(name)) {
        it->second.kept = true;
    }
}
// The source folder's entries by composed name; throws when the folder cannot be listed.
using SourceLister = std::function<std::map<std::string, SourceEntry>(const std::string&)>;

// A source's own folder (the top of a prune) or a folder below it.
enum class PruneLevel { top, below };

// Prune: list the device folder, then the source folder; every device item (hidden ones aside)
// whose name the source lacks goes to the Recycle Bin in one call, folders included; folders on
// both sides are compared in turn, depth first. A source's top folder that lists nothing at all
// while the device folder holds items prunes nothing: that is what a disk not mounted at its
// mount point looks like, not a backup whose files were all deleted.
void prune(Run& run, const std::string& source, const std::string& remote,
           const SourceLister& lister, const std::string& reason,
           PruneLevel level = PruneLevel::top) {
    if (run.cancelled()) {
        return;
    }
    std::vector<DriveNode> items;
    try {
        items = run.client.list(run.drive.id, remote, run.stop);
    } catch (const std::exception& e) {
        run.counts.append("PRUNE-SKIP  " + remote + ": could not list remote (" + e.what() + ")");
        return;
    }
    std::map<std::string, SourceEntry> entries;
    try {
        entries = lister(source);
    } catch (const std::exception& e) {
        run.counts.append("PRUNE-SKIP  " + remote + reason + e.what() + ")");
        return;
    }
    if (level == PruneLevel::top && entries.empty() &&
        std::any_of(items.begin(), items.end(),
                    [](const DriveNode& n) { return !n.name.starts_with("."); })) {
        run.counts.append("PRUNE-SKIP  " + remote +
                          ": the source folder lists nothing while the device folder holds items; "
                          "nothing was pruned, the device's items were kept (if the folder was "
                          "emptied on purpose, "
                          "remove them on the device)");
        return;
    }
    for (const auto& item : items) {
        if (run.cancelled()) {
            return;
        }
        if (item.name.starts_with(".") || !platform::isSingleComponent(item.name)) {
            continue;
        }
        const std::string child = childPath(remote, item.name);
        auto it = entries.find(platform::nfc(item.name));
        if (it == entries.end()) {
            try {
                run.client.deleteItem(run.drive.name, child, run.stop);
            } catch (const std::exception& e) {
                ++run.counts.failed;
                run.counts.logFailure(child, e);
                continue;
            }
            ++run.counts.pruned;
            if (!item.isDir) {
                run.counts.bytesPruned += item.size;
            }
            run.counts.logLine("PRUNE", child);
        } else if (item.isDir && it->second.isFolder && !it->second.kept) {
            prune(run, it->second.child, child, lister, reason, PruneLevel::below);
        }
    }
}

std::map<std::string, SourceEntry> listLocal(const std::string& dir) {
    std::map<std::string, SourceEntry> out;
    fs::directory_iterator it(dir);  // throws filesystem_error
    for (const auto& entry : it) {
        const fs::path p = entry.path();
        addSourceEntry(out, p.filename().string(), {isLocalFolder(p), p.string()});
    }
    return out;
}

// The prune of each kind of source: the device folder `remote` against the source folder `path`.
void pruneLocal(Run& run, const std::string& path, const std::string& remote) {
    prune(run, path, remote, listLocal, ": could not list source (");
}

void pruneSMB(Run& run, SMBClient& smb, const std::string& path, const std::string& remote) {
    prune(
        run, path, remote,
        [&smb](const std::string& dir) {
            std::map<std::string, SourceEntry> out;
            for (const auto& e : smb.listDirectory(dir, "*")) {
                if (e.name == "." || e.name == ".." ||
                    !platform::isSingleComponent(e.name, platform::Separators::slashAndBackslash)) {
                    continue;
                }
                addSourceEntry(out, e.name,
                               {e.isDirectory, dir.empty() ? e.name : dir + "/" + e.name});
            }
            return out;
        },
        ": could not list SMB source (");
}

void pruneSFTP(Run& run, SFTPSession& sftp, const std::string& path, const std::string& remote) {
    prune(
        run, path, remote,
        [&sftp](const std::string& dir) {
            std::map<std::string, SourceEntry> out;
            for (const auto& e : sftp.list(dir)) {
                if (!platform::isSingleComponent(e.name)) {
                    continue;
                }
                addSourceEntry(out, e.name, {e.isDir, sftpChild(dir, e.name)});
            }
            return out;
        },
        ": could not list SFTP source (");
}

// The local source folders of a job by the device folder each goes to, in stored order; the same
// folder named twice (by the same or another path) is one source.
template <class TopOf>
std::map<std::string, std::vector<std::string>> sourceFoldersByTop(
    const std::vector<std::string>& paths, const TopOf& topOf) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& path : paths) {
        if (!isLocalFolder(path)) {
            continue;
        }
        auto& sources = out[topOf(path)];
        if (std::none_of(sources.begin(), sources.end(),
                         [&](const std::string& s) { return sameSource(s, path); })) {
            sources.push_back(path);
        }
    }
    return out;
}

}  // namespace

PushEngine::PushEngine(Options options) : options_(std::move(options)) {
    if (!options_.makeClient) {
        options_.makeClient = [](const std::string& id) {
            return kit::ConnectionStore::shared().makeClient(id);
        };
    }
    if (!options_.smbCredentials) {
        options_.smbCredentials = [](const std::string& id) {
            return SMBConnectionStore::shared().credentials(id);
        };
    }
    if (!options_.sftpCredentials) {
        options_.sftpCredentials = [](const std::string& id) {
            return SFTPConnectionStore::shared().credentials(id);
        };
    }
}

// A run:
//   1. a Drive client for the job's device, its share lists, the job's share by name; a failure
//      here ends the run with one FAIL line and no START line;
//   2. START line; the source's branch (local paths / SMB share / SFTP folder), each file checked
//      against its device folder's listing and pushed by the policy; then the pruning when asked;
//   3. the device folder signalled, DONE line, the summary with the duration returned.
std::string PushEngine::push(const PushProfile& job, const PushRun& pushRun) const {
    SyncLog& log = options_.log ? *options_.log : SyncLog::shared();
    const auto started = Clock::now();
    auto say = [&](const std::string& text) {
        if (pushRun.onProgress) {
            pushRun.onProgress(text);
        }
    };
    auto fail = [&](const std::string& text) {
        log.append("FAIL  '" + job.name + "': " + text, job.id);
        return text;
    };
    say("Starting\u2026");
    std::shared_ptr<kit::UnifiDriveClient> client;
    try {
        client = options_.makeClient(job.serverID);
    } catch (const std::exception&) {
    }
    if (!client) {
        return fail("Connection unavailable");
    }
    std::vector<kit::Drive> drives;
    try {
        drives = client->listDrives(pushRun.stop);
    } catch (const std::exception& e) {
        return fail("Could not reach '" + job.serverName + "': " + e.what());
    }
    const kit::Drive* drive = nullptr;
    for (const auto& d : drives) {
        if (platform::canonicallyEquivalent(d.name, job.driveName)) {
            drive = &d;
            break;
        }
    }
    if (!drive) {
        return fail("Share '" + job.driveName + "' not found");
    }

    PushCounts counts(job.id, log, pushRun.onProgress);
    std::string description;
    switch (job.sourceKind()) {
        case PushProfile::SourceKind::smb:
            description = "SMB " + job.smbShareName.value_or("") + "/" + job.smbPath.value_or("");
            break;
        case PushProfile::SourceKind::sftp:
            description = "SFTP " + job.sftpServerName.value_or("") + job.sftpPath.value_or("");
            break;
        case PushProfile::SourceKind::local:
            description = std::to_string(job.sourcePaths.size()) + " local source(s)";
            break;
    }
    log.append("==== START '" + job.name + "'  " + description + "  ->  " + job.serverName +
                   " \u00b7 " + job.driveName + ":" + job.remoteDir,
               job.id);

    Run run{options_, *client, *drive, job.policy, counts, pushRun.stop};
    const bool pruning = job.prunes();
    try {
        switch (job.sourceKind()) {
            case PushProfile::SourceKind::local: {
                auto topOf = [&](const std::string& path) {
                    return childPath(job.remoteDir, deviceNameOf(path));
                };
                // Source files all go to remoteDir itself, so their names are one folder's;
                // each source folder goes to a folder of its own name.
                const auto& paths = job.sourcePaths;
                std::vector<bool> isFolder(paths.size());
                std::vector<std::optional<std::string>> deviceName(paths.size());
                std::vector<std::string> fileNames, filePaths;
                std::vector<std::size_t> fileIndex;
                for (std::size_t i = 0; i < paths.size(); ++i) {
                    isFolder[i] = isLocalFolder(paths[i]);
                    const std::string last = lastPathComponent(paths[i]);
                    if (isFolder[i]) {
                        if (validName(run, job.remoteDir, last)) {
                            deviceName[i] = deviceNameOf(paths[i]);
                        }
                    } else if (std::find(filePaths.begin(), filePaths.end(), paths[i]) ==
                               filePaths.end()) {  // a file named twice is pushed once
                        fileNames.push_back(last);
                        filePaths.push_back(paths[i]);
                        fileIndex.push_back(i);
                    }
                }
                const auto fileDeviceNames = deviceNames(run, job.remoteDir, fileNames, filePaths);
                for (std::size_t f = 0; f < fileIndex.size(); ++f) {
                    deviceName[fileIndex[f]] = fileDeviceNames[f];
                }
                const auto sharedTops = sourceFoldersByTop(paths, topOf);
                std::map<std::string, std::map<std::string, std::string>> claims;
                DeviceFolder files(run, job.remoteDir);
                for (std::size_t i = 0; i < paths.size(); ++i) {
                    const std::string& path = paths[i];
                    if (run.cancelled()) {
                        break;
                    }
                    if (!deviceName[i]) {
                        continue;
                    }
                    if (isFolder[i]) {
                        const std::string top = topOf(path);
                        try {
                            client->mkdir(drive->name, top, run.stop);
                        } catch (const std::exception& e) {
                            ++counts.failed;
                            counts.logFailure(top, e);
                            continue;
                        }
                        const auto fed = sharedTops.find(top);
                        run.claims = fed != sharedTops.end() && fed->second.size() > 1
                                         ? &claims[top]
                                         : nullptr;
                        DeviceFolder folder(run, top);
                        pushLocalFolder(run, path, folder);
                        run.claims = nullptr;
                    } else {
                        pushLocalFile(run, path, *deviceName[i], files);
                    }
                }
                if (pruning && !run.cancelled()) {
                    const auto feeders = sourceFoldersByTop(job.sourcePaths, topOf);
                    std::set<std::string> refused;
                    for (std::size_t i = 0; i < paths.size(); ++i) {
                        const std::string& path = paths[i];
                        if (run.cancelled()) {
                            break;
                        }
                        if (!deviceName[i] || !isLocalFolder(path)) {
                            continue;
                        }
                        const std::string top = topOf(path);
                        const auto fed = feeders.find(top);
                        if (fed == feeders.end()) {
                            continue;  // gone since the push
                        }
                        const auto& sources = fed->second;
                        if (sources.size() > 1) {
                            // Each folder lacks the other's files: pruning for either would
                            // send the other's copies to the Recycle Bin.
                            if (refused.insert(top).second) {
                                std::string names;
                                for (const auto& s : sources) {
                                    names += (names.empty() ? "" : ", ") + s;
                                }
                                counts.append(
                                    "PRUNE-SKIP  " + top +
                                    ": more than one source folder goes here (" + names +
                                    "); nothing was pruned, the device's items were kept");
                            }
                            continue;
                        }
                        pruneLocal(run, path, top);
                    }
                }
                break;
            }
            case PushProfile::SourceKind::smb: {
                const auto share = options_.smbCredentials(*job.smbShareID);
                if (!share) {
                    ++counts.failed;
                    counts.logFailure(job.remoteDir,
                                      PushError("SMB share is no longer configured"));
                    break;
                }
                std::unique_ptr<SMBClient> smb;
                try {
                    smb = std::make_unique<SMBClient>(share->host, share->port, options_.smb);
                    smb->login(share->username, share->password,
                               share->domain.empty() ? std::nullopt
                                                     : std::optional<std::string>(share->domain));
                } catch (const std::exception& e) {
                    ++counts.failed;
                    counts.logFailure(
                        job.remoteDir,
                        PushError(std::string("could not log in to SMB: ") + e.what()));
                    break;
                }
                try {
                    smb->connectShare(share->shareName);
                } catch (const std::exception& e) {
                    ++counts.failed;
                    counts.logFailure(
                        job.remoteDir,
                        PushError(std::string("could not connect to SMB share: ") + e.what()));
                    smb->logoff();
                    break;
                }
                const std::string path = job.smbPath.value_or("");
                DeviceFolder top(run, job.remoteDir);
                pushSMBFolder(run, *smb, path, top);
                if (pruning && !run.cancelled()) {
                    pruneSMB(run, *smb, path, job.remoteDir);
                }
                smb->disconnect();
                smb->logoff();
                break;
            }
            case PushProfile::SourceKind::sftp: {
                const auto server = options_.sftpCredentials(*job.sftpServerID);
                if (!server) {
                    ++counts.failed;
                    counts.logFailure(job.remoteDir,
                                      PushError("SFTP server is no longer configured"));
                    break;
                }
                auto sessionOptions = options_.sftp;
                if (pushRun.unattended) {
                    auto make = sessionOptions.makeLink;
                    sessionOptions.makeLink = [make]() -> std::unique_ptr<SFTPLink> {
                        return std::make_unique<RefuseNewHostKeys>(make ? make()
                                                                        : makeLibsshLink());
                    };
                }
                std::unique_ptr<SFTPSession> sftp;
                try {
                    sftp = SFTPSession::connect(*server, sessionOptions);
                } catch (const std::exception& e) {
                    ++counts.failed;
                    counts.logFailure(
                        job.remoteDir,
                        PushError(std::string("could not connect to SFTP: ") + e.what()));
                    break;
                }
                const std::string wanted =
                    job.sftpPath && !job.sftpPath->empty() ? *job.sftpPath : server->startPath;
                std::string resolved;
                try {
                    resolved = sftp->realPath(wanted);
                } catch (const std::exception& e) {
                    ++counts.failed;
                    counts.logFailure(
                        job.remoteDir,
                        PushError(std::string("could not resolve SFTP folder: ") + e.what()));
                    sftp->close();
                    break;
                }
                DeviceFolder top(run, job.remoteDir);
                pushSFTPFolder(run, *sftp, resolved, top);
                if (pruning && !run.cancelled()) {
                    pruneSFTP(run, *sftp, resolved, job.remoteDir);
                }
                sftp->close();
                break;
            }
        }
    } catch (const std::exception& e) {
        // Nothing below throws on purpose; whatever does still ends in the finish.
        ++counts.failed;
        counts.logFailure(job.remoteDir, e);
    }

    if (options_.finder) {
        options_.finder->signalChange(job.serverID, drive->id, job.remoteDir);
    }
    const std::string result =
        counts.summary() + separator +
        formatDuration(std::chrono::duration<double>(Clock::now() - started).count());
    log.append("==== DONE  '" + job.name + "':  " + result, job.id);
    return result;
}

}  // namespace tarnwick::app
