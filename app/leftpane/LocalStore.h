// The local folder source of the left pane: one folder of the local file system, listed
// synchronously on the GUI thread, with its last listing error.
#pragma once

#include <QDateTime>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "app/guithread/LocalPath.h"
#include "app/leftpane/FileSource.h"

namespace tarnwick::app {

// The file-system calls the local source makes, behind a seam so that a test can show a folder
// that cannot be read or a volume that reports no capacity (the tests run as root, who reads all).
class LocalFileSystem {
public:
    struct Item {
        std::filesystem::path path;
        std::optional<bool> isDir;
        std::optional<std::int64_t> size;
        std::optional<QDateTime> modified;
    };
    virtual ~LocalFileSystem() = default;
    // The folder's items, hidden ones (a leading dot) left out, not recursive. Throws
    // std::system_error (std::filesystem::filesystem_error) when the folder cannot be listed.
    virtual std::vector<Item> list(const std::filesystem::path& folder) = 0;
    // Bytes available to the user on the folder's volume; none when it cannot be told.
    virtual std::optional<std::int64_t> availableCapacity(const std::filesystem::path& folder) = 0;

    // The real file system.
    static std::shared_ptr<LocalFileSystem> system();
};

class LocalStore : public FileSource {
    Q_OBJECT
    Q_PROPERTY(QUrl url READ url NOTIFY locationChanged)
    Q_PROPERTY(
        std::vector<tarnwick::app::LocalStore::Entry> entries READ entries NOTIFY rowsChanged)
    Q_PROPERTY(std::optional<QString> errorMessage READ errorMessage NOTIFY sourceErrorChanged)
public:
    struct Entry {
        QUrl url;
        QString name;
        bool isDir = false;
        std::int64_t size = 0;
        std::optional<QDateTime> modified;
        // The path as lossless text (pathText): the row's key, which navigate() and dragItem()
        // turn back into the same bytes.
        QString id() const { return pathText(localPathOf(url)); }
        bool operator==(const Entry&) const = default;
    };

    explicit LocalStore(std::shared_ptr<LocalFileSystem> fileSystem = LocalFileSystem::system(),
                        QObject* parent = nullptr);

    QUrl url() const { return url_; }
    const std::vector<Entry>& entries() const { return entries_; }
    std::optional<QString> errorMessage() const { return errorMessage_; }

    // Lists url again; never fails to its caller (a failure shows as sourceError).
    void reload();

    QString displayName() const override;
    QString icon() const override;
    std::vector<LeftRow> rows() const override;
    std::optional<QString> sourceError() const override { return errorMessage_; }
    bool isBusy() const override { return false; }
    QString footerNote() const override;
    std::vector<Crumb> crumbs() const override;
    void open(const LeftRow& row) override;
    void goUp() override;
    void goHome() override;
    void navigate(const QString& id) override;
    std::optional<LeftDragItem> dragItem(const LeftRow& row) const override;

private:
    void setUrl(const QUrl& url);
    void setErrorMessage(std::optional<QString> message);
    std::filesystem::path folder() const;

    std::shared_ptr<LocalFileSystem> fileSystem_;
    QUrl url_;
    std::vector<Entry> entries_;
    std::optional<QString> errorMessage_;
};

}  // namespace tarnwick::app
