// A FUSE mount served by a FileSystem: the kernel's requests as plain calls on FUSE worker
// threads, and the cache invalidations the file system sends back. Fuse.cpp is the only file that
// speaks libfuse3.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::brastel {

using Inode = std::uint64_t;
inline constexpr Inode rootInode = 1;

struct Attributes {
    Inode inode = 0;
    mode_t mode = 0;  // type and permission bits
    std::int64_t size = 0;
    std::int64_t modificationMs = 0;
    std::int64_t changeMs = 0;
};

// What a setattr asks to change; the fields it leaves out stay as they are.
struct AttributeChange {
    std::optional<std::int64_t> size;
    std::optional<mode_t> mode;
    std::optional<std::int64_t> modificationMs;
};

// What a statfs answers, in bytes.
struct Space {
    std::uint64_t totalBytes = 0;
    std::uint64_t freeBytes = 0;
};

struct DirectoryEntry {
    std::string name;
    Attributes attributes;
};

// One kernel request while it is served.
class Request {
public:
    virtual ~Request() = default;
    // Runs the handler (once, on another thread) when the kernel interrupts the request, at once
    // when it has been interrupted already.
    virtual void onInterrupt(std::function<void()> handler) = 0;
};

// The calls answer 0 or an errno value and may block: each runs on its own worker thread.
class FileSystem {
public:
    virtual ~FileSystem() = default;
    virtual int lookup(Request& request, Inode parent, const std::string& name,
                       Attributes& out) = 0;
    virtual int getattr(Request& request, Inode inode, Attributes& out) = 0;
    virtual int readdir(Request& request, Inode inode, std::vector<DirectoryEntry>& out) = 0;
    // `flags` are open(2)'s; the handle comes back with read and release.
    virtual int open(Request& request, Inode inode, int flags, std::uint64_t& handle) = 0;
    // Fills `out` with up to `size` bytes at `offset` (fewer at the end of the file).
    virtual int read(Request& request, std::uint64_t handle, std::size_t size, off_t offset,
                     std::vector<char>& out) = 0;
    // Where a read's bytes are: in `bytes`, or `size` bytes at `offset` of the descriptor `fd`,
    // which `keep` keeps open until the answer has gone. A file's bytes go to the kernel without
    // a copy through this process.
    struct ReadData {
        std::vector<char> bytes;
        int fd = -1;
        off_t offset = 0;
        std::size_t size = 0;
        std::shared_ptr<const void> keep;
        // The file's size turned out other than the kernel was told: it drops the attributes it
        // keeps before the answer, so that its next read past the old size asks again.
        bool attributesChanged = false;
    };
    // The read as ReadData; by default the bytes read().
    virtual int readData(Request& request, std::uint64_t handle, std::size_t size, off_t offset,
                         ReadData& out) {
        return read(request, handle, size, offset, out.bytes);
    }
    // What the kernel is told as an open of the handle is answered, asked once then.
    struct Opened {
        // Whether it may keep the pages it cached of the file (not when they may predate bytes
        // written since).
        bool keepCache = true;
        // Whether it drops the attributes it keeps (the file's size turned out other than told).
        bool attributesChanged = false;
    };
    virtual Opened opened(std::uint64_t /*handle*/) { return {}; }
    // The last close of the handle; the kernel does not wait for it.
    virtual void release(std::uint64_t handle) = 0;

    // Creates the file and opens it for writing; answers its attributes and a handle.
    virtual int create(Request& request, Inode parent, const std::string& name, int flags,
                       Attributes& out, std::uint64_t& handle) = 0;
    // Writes the bytes at `offset` and answers how many were taken.
    virtual int write(Request& request, std::uint64_t handle, std::span<const char> bytes,
                      off_t offset, std::size_t& written) = 0;
    // A close(2) of a descriptor of the handle (there may be more than one).
    virtual int flush(Request& request, std::uint64_t handle) = 0;
    virtual int fsync(Request& request, std::uint64_t handle) = 0;
    // `handle` is the open file the change came through, when it came through one.
    virtual int setattr(Request& request, Inode inode, const AttributeChange& change,
                        std::optional<std::uint64_t> handle, Attributes& out) = 0;
    virtual int mkdir(Request& request, Inode parent, const std::string& name, Attributes& out) = 0;
    virtual int unlink(Request& request, Inode parent, const std::string& name) = 0;
    virtual int rmdir(Request& request, Inode parent, const std::string& name) = 0;
    // `flags` are renameat2(2)'s (RENAME_NOREPLACE, RENAME_EXCHANGE).
    virtual int rename(Request& request, Inode parent, const std::string& name, Inode newParent,
                       const std::string& newName, unsigned flags) = 0;
    // The space of the file system the inode is on (df, a file manager's check before a copy).
    virtual int statfs(Request& request, Inode inode, Space& out) = 0;
};

// Mounts the file system at the folder (which must exist) and serves it until destroyed;
// destroying unmounts. Throws std::runtime_error when the mount fails.
class FuseMount {
public:
    struct Options {
        std::filesystem::path mountPoint;
        // How long the kernel may keep names and attributes before asking again. Long: the
        // file system tells the kernel itself of every change it learns of.
        double cacheSeconds = 60.0;
    };

    FuseMount(FileSystem& fileSystem, Options options);
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    // Tells the kernel to forget what it cached of the folder's listing and attributes.
    void invalidateInode(Inode inode);
    // Tells the kernel to forget the name in the folder.
    void invalidateEntry(Inode parent, const std::string& name);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The file system type brastel's mounts show in the mount table.
inline constexpr char mountType[] = "fuse.brastel";

}  // namespace tarnwick::brastel
