// One domain's file system: kernel requests answered from the item table, the enumerators and
// the content cache, each call to the extension awaited within the host's time-out.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "brastel/ContentCache.h"
#include "brastel/Fuse.h"
#include "brastel/ItemTable.h"
#include "platform/fileprovider/ReplicatedExtension.h"

namespace tarnwick::brastel {

class DomainFileSystem : public FileSystem {
public:
    struct Options {
        // The longest a request waits for the extension; past it the request gets EIO and the
        // extension's work is cancelled.
        std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
    };

    DomainFileSystem(std::shared_ptr<fileprovider::ReplicatedExtension> extension,
                     ContentCache& cache, Options options);

    int lookup(Request& request, Inode parent, const std::string& name, Attributes& out) override;
    int getattr(Request& request, Inode inode, Attributes& out) override;
    int readdir(Request& request, Inode inode, std::vector<DirectoryEntry>& out) override;
    int open(Request& request, Inode inode, int flags, std::uint64_t& handle) override;
    int read(Request& request, std::uint64_t handle, std::size_t size, off_t offset,
             std::vector<char>& out) override;
    void release(std::uint64_t handle) override;

    // The container changed: its listing is asked for again on next use. Answers its inode
    // (for the kernel's cache) when the table knows it.
    std::optional<Inode> containerChanged(const fileprovider::ItemIdentifier& container);

private:
    // Lists the folder into the table when its listing is not known; 0 or an errno value.
    int ensureListed(Request& request, const ItemRecord& folder);
    // The folder's record with its listing known; 0 or an errno value.
    int listedFolder(Request& request, Inode inode, ItemRecord& out);
    int fetch(Request& request, const ItemRecord& file, int& fd);

    std::shared_ptr<fileprovider::ReplicatedExtension> extension_;
    ContentCache& cache_;
    Options options_;
    ItemTable table_;

    struct OpenFile {
        int fd = -1;
        std::string key;
    };
    std::mutex openMutex_;
    std::unordered_map<std::uint64_t, OpenFile> open_;
    std::uint64_t nextHandle_ = 1;
};

}  // namespace tarnwick::brastel
