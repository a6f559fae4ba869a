// The local folder source: listing one folder through the file system seam, navigation, drag items.
#include "app/leftpane/LocalStore.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <QDir>
#include <system_error>

#include "app/guithread/ListingOrder.h"
#include "app/guithread/LocalPath.h"
#include "app/guithread/PlatformTexts.h"
#include "platform/ByteCount.h"

namespace tarnwick::app {
namespace {

// Lists one local folder at a time and serves it as rows, crumbs and a footer note. url_ says
// which folder is shown, and entries_ holds its sorted listing. Navigation sets url_ first and
// then calls reload(), which reads the folder back from url_, lists it through fileSystem_ and
// replaces entries_. Listing runs synchronously on the calling thread.
std::optional<QDateTime> modificationTime(const struct stat& st) {
    const qint64 ms = static_cast<qint64>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

class SystemFileSystem : public LocalFileSystem {
public:
    std::vector<Item> list(const std::filesystem::path& folder) override {
        std::vector<Item> items;
        // An unreadable folder makes the iterator throw std::filesystem::filesystem_error, a
        // std::system_error, which reload() catches.
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.front() == '.') {
                continue;
            }
            // The optional fields stay empty if lstat fails, for instance when the entry vanished
            // meanwhile; the entry is still listed.
            Item item{entry.path(), std::nullopt, std::nullopt, std::nullopt};
            struct stat st {};
            if (::lstat(entry.path().c_str(), &st) == 0) {
                // A link is listed as what it is, not as its target; its size and date are the
                // target's when there is one.
                item.isDir = S_ISDIR(st.st_mode);
                // isDir is already set from the link itself, so a link to a folder counts as a
                // non-folder with size 0 and the folder's date. A dangling link keeps its own
                // date.
                if (S_ISLNK(st.st_mode)) {
                    struct stat target {};
                    if (::stat(entry.path().c_str(), &target) == 0) {
                        st = target;
                    }
                }
                item.size = S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : 0;
                item.modified = modificationTime(st);
            }
            items.push_back(std::move(item));
        }
        return items;
    }

    std::optional<std::int64_t> availableCapacity(const std::filesystem::path& folder) override {
        struct statvfs vfs {};
        if (::statvfs(folder.c_str(), &vfs) != 0) {
            return std::nullopt;
        }
        // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
        // 4096 bytes give 4096000.
        return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
    }
};

// A folder's URL, its path without "." / ".." and without a trailing "/" (the root stays "/").
QUrl folderUrl(const std::filesystem::path& path) {
    return localFileUrl(normalLocalPath(path));
}

}  // namespace

std::shared_ptr<LocalFileSystem> LocalFileSystem::system() {
    static const auto shared = std::make_shared<SystemFileSystem>();
    return shared;
}

// Starts at the home folder without listing it; reload() or a navigation call does that.
LocalStore::LocalStore(std::shared_ptr<LocalFileSystem> fileSystem, QObject* parent)
    : FileSource(parent),
      fileSystem_(std::move(fileSystem)),
      url_(folderUrl(pathFromText(QDir::homePath()))) {}

std::filesystem::path LocalStore::folder() const {
    return localPathOf(url_);
}

void LocalStore::setUrl(const QUrl& url) {
    // Callers here pass folderUrl() results, so "/a/b/" and "/a/b" compare equal and emit nothing.
    if (url == url_) {
        return;
    }
    url_ = url;
    emit locationChanged();
}

void LocalStore::setErrorMessage(std::optional<QString> message) {
    if (message == errorMessage_) {
        return;
    }
    errorMessage_ = std::move(message);
    emit sourceErrorChanged();
}

void LocalStore::reload() {
    std::vector<LocalFileSystem::Item> items;
    try {
        items = fileSystem_->list(folder());
    } catch (const std::system_error& e) {
        // The old rows belong to another listing and must go, while url_ stays on the folder that
        // failed. The code's message is used because what() would add the path and call details.
        entries_.clear();
        emit rowsChanged();
        setErrorMessage(QString::fromStdString(e.code().message()));
        return;
    }
    std::vector<Entry> entries;
    entries.reserve(items.size());
    for (auto& item : items) {
        Entry entry;
        // The URL keeps the path's bytes; the name shows what cannot be read as U+FFFD.
        entry.url = localFileUrl(item.path);
        entry.name = shownPathText(item.path.filename());
        // An entry without stat data is treated as an empty file.
        entry.isDir = item.isDir.value_or(false);
        entry.size = entry.isDir ? 0 : item.size.value_or(0);
        entry.modified = item.modified;
        entries.push_back(std::move(entry));
    }
    // A folder "Beta" gets the key "0beta" and a file "Alpha" gets "1alpha", so the folder comes
    // first.
    sortByKey(entries, [](const Entry& e) { return folderFirstKey(e.isDir, e.name); });
    entries_ = std::move(entries);
    emit rowsChanged();
    setErrorMessage(std::nullopt);
}

QString LocalStore::displayName() const {
    return QString::fromUtf8(platformText::thisComputer);
}

QString LocalStore::icon() const {
    return QStringLiteral("laptopcomputer");
}

std::vector<LeftRow> LocalStore::rows() const {
    std::vector<LeftRow> rows;
    rows.reserve(entries_.size());
    for (const auto& e : entries_) {
        rows.push_back(LeftRow{e.id(), e.name, e.isDir, e.size, e.modified, extensionOf(e.name)});
    }
    return rows;
}

QString LocalStore::footerNote() const {
    // Queried on each call, so the figure follows changes on the disk; on failure the note is
    // empty and footerText() leaves it out.
    const auto capacity = fileSystem_->availableCapacity(folder());
    if (!capacity) {
        return {};
    }
    return QString::fromStdString(platform::formatByteCount(*capacity)) + QStringLiteral(" free");
}

std::vector<Crumb> LocalStore::crumbs() const {
    std::vector<Crumb> crumbs{{QStringLiteral("/"), QStringLiteral("/")}};
    std::filesystem::path accumulated = "/";
    // relative_path() drops the root, which is already the first crumb. For /home/docs the ids are
    // "/", "/home" and "/home/docs"; they go through pathText() so that navigate() recovers the
    // exact bytes.
    for (const std::filesystem::path& part : folder().relative_path()) {
        if (part.empty()) {
            continue;
        }
        accumulated /= part;
        crumbs.push_back({shownPathText(part), pathText(accumulated)});
    }
    return crumbs;
}

void LocalStore::open(const LeftRow& row) {
    if (!row.isDir) {
        return;
    }
    navigate(row.id);
}

void LocalStore::goUp() {
    const QUrl parent = folderUrl(folder().parent_path());
    // The parent of "/" is "/" itself, so at the root nothing is reloaded.
    if (parent == url_) {
        return;
    }
    setUrl(parent);
    reload();
}

void LocalStore::goHome() {
    navigate(QDir::homePath());
}

void LocalStore::navigate(const QString& id) {
    setUrl(folderUrl(pathFromText(id)));
    // Runs even when the URL is unchanged, so navigating to the folder already shown refreshes it.
    reload();
}

std::optional<LeftDragItem> LocalStore::dragItem(const LeftRow& row) const {
    // Folders can be dragged as well as files; the id is converted back to bytes before the URL is
    // made.
    return LeftDragItem{localFileUrl(pathFromText(row.id))};
}

}  // namespace tarnwick::app
