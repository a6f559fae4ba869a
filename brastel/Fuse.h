// A FUSE mount served by a FileSystem: the kernel's requests as plain calls on FUSE worker
// threads, and the cache invalidations the file system sends back. Fuse.cpp is the only file that
// speaks libfuse3.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
    virtual void release(std::uint64_t handle) = 0;
};

// Mounts the file system at the folder (which must exist) and serves it until destroyed;
// destroying unmounts. Throws std::runtime_error when the mount fails.
class FuseMount {
public:
    struct Options {
        std::filesystem::path mountPoint;
        // How long the kernel may keep names and attributes before asking again.
        double cacheSeconds = 1.0;
    };

    FuseMount(FileSystem& fileSystem, Options options);
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    // Tells the kernel to forget what it cached of the folder's listing and attributes.
    void invalidateInode(Inode inode);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The file system type brastel's mounts show in the mount table.
inline constexpr char mountType[] = "fuse.brastel";

}  // namespace tarnwick::brastel
