// libfuse3's low-level session: one mount, served by workers of its own that take turns at its
// connection, each request handed to the FileSystem and answered from its result.
#define FUSE_USE_VERSION 34
#include "brastel/Fuse.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Identity.h"
#include "platform/Log.h"

namespace tarnwick::brastel {
namespace {

const platform::Logger& log() {
    static const platform::Logger logger(platform::identity::application, "brastel.fuse");
    return logger;
}

// Logs the text as an error, from places nothing may leave: never throws.
template <typename Text>
void logQuietly(Text text) noexcept {
    try {
        log().error(text());
    } catch (...) {
        // Nothing is left to tell it with.
    }
}

void logUnexpected(const char* what, const char* detail) noexcept {
    logQuietly([&] {
        return std::string("The mount's ") + what + " failed unexpectedly (" + detail +
               "); it was answered EIO";
    });
}

// Runs the work of a request; anything it throws is logged and answers EIO, so no exception
// leaves a libfuse callback and one bad request never ends the process.
template <typename Work>
int guarded(const char* what, Work work) noexcept {
    try {
        return work();
    } catch (const std::exception& e) {
        logUnexpected(what, e.what());
    } catch (...) {
        logUnexpected(what, "an unknown failure");
    }
    return EIO;
}

class KernelRequest : public Request {
public:
    explicit KernelRequest(fuse_req_t req) : req_(req) {}
    // Unhooks the interrupt before the request is answered (the answer frees it); waits for a
    // handler that is running, since libfuse runs it under the request's lock.
    ~KernelRequest() override {
        if (hooked_) {
            fuse_req_interrupt_func(req_, nullptr, nullptr);
        }
    }
    // A request may wait more than once: each wait hooks a handler of its own. The old one is
    // unhooked first (under the request's lock, so none runs while the handler is replaced); a
    // request interrupted already runs the new one at once, as libfuse calls it when hooked.
    void onInterrupt(std::function<void()> handler) override {
        if (hooked_) {
            fuse_req_interrupt_func(req_, nullptr, nullptr);
        }
        handler_ = std::move(handler);
        hooked_ = true;
        fuse_req_interrupt_func(req_, &KernelRequest::interrupted, this);
    }

private:
    static void interrupted(fuse_req_t, void* data) {
        auto* self = static_cast<KernelRequest*>(data);
        if (auto handler = std::exchange(self->handler_, nullptr)) {
            handler();
        }
    }

    fuse_req_t req_;
    std::function<void()> handler_;
    bool hooked_ = false;
};

struct Listing {
    std::vector<DirectoryEntry> entries;
};

struct stat toStat(const Attributes& a) {
    struct stat st {};
    st.st_ino = a.inode;
    st.st_mode = a.mode;
    st.st_nlink = S_ISDIR(a.mode) ? 2 : 1;
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
    st.st_size = a.size;
    st.st_blksize = 65536;
    st.st_blocks = (a.size + 511) / 512;
    st.st_mtim.tv_sec = a.modificationMs / 1000;
    st.st_mtim.tv_nsec = (a.modificationMs % 1000) * 1'000'000;
    st.st_ctim.tv_sec = a.changeMs / 1000;
    st.st_ctim.tv_nsec = (a.changeMs % 1000) * 1'000'000;
    st.st_atim = st.st_mtim;
    return st;
}

}  // namespace

struct FuseMount::State {
    FileSystem* fileSystem = nullptr;
    Options options;
    fuse_session* session = nullptr;
    std::thread loop;
    // Set once the mount is ending: requests are answered ENOTCONN without the file system.
    std::atomic<bool> ending{false};

    // The workers (see serve): the one holding `turn` reads the connection.
    std::mutex turn;
    std::mutex workersMutex;
    std::condition_variable workersEnded;
    std::list<std::thread> workers;
    std::vector<std::list<std::thread>::iterator> ended;  // left, not yet joined
    // When the last request was read or answered, as steady_clock's count.
    std::atomic<std::chrono::steady_clock::rep> lastActivity{0};
    std::atomic<int> serving{0};  // requests read and not yet answered
    int idle = 0;                 // workers waiting for the turn or holding it
    // The INIT request's number, to know its answer by (see writeConnection).
    std::atomic<std::uint64_t> initUnique{0};
};

namespace {

FuseMount::State& stateOf(fuse_req_t req) {
    return *static_cast<FuseMount::State*>(fuse_req_userdata(req));
}

// Answers ENOTCONN when the mount is ending; true when it did.
bool ended(fuse_req_t req) {
    if (!stateOf(req).ending.load()) {
        return false;
    }
    fuse_reply_err(req, ENOTCONN);
    return true;
}

// The last close of a handle; what it throws is logged (the kernel is told nothing).
void releaseHandle(FuseMount::State& s, std::uint64_t handle) {
    guarded("release", [&] {
        s.fileSystem->release(handle);
        return 0;
    });
}

fuse_entry_param entryOf(const FuseMount::State& s, const Attributes& a) {
    fuse_entry_param e{};
    e.ino = a.inode;
    e.generation = 1;
    e.attr = toStat(a);
    e.attr_timeout = s.options.cacheSeconds;
    e.entry_timeout = s.options.cacheSeconds;
    return e;
}

// Runs the call with the request's interrupt hooked, unhooked again before the answer; anything
// it throws answers EIO.
template <typename Call>
int served(fuse_req_t req, const char* what, Call call) {
    return guarded(what, [&] {
        KernelRequest r(req);
        return call(r);
    });
}

void doLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (ended(req)) {
        return;
    }
    auto& s = stateOf(req);
    Attributes a;
    const int rc =
        served(req, "lookup", [&](Request& r) { return s.fileSystem->lookup(r, parent, name, a); });
    if (rc != 0) {
        fuse_reply_err(req, rc);
        return;
    }
    const auto e = entryOf(s, a);
    fuse_reply_entry(req, &e);
}

void doGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    if (ended(req)) {
        return;
    }
    auto& s = stateOf(req);
    Attributes a;
    const int rc =
        served(req, "getattr", [&](Request& r) { return s.fileSystem->getattr(r, ino, a); });
    if (rc != 0) {
        fuse_reply_err(req, rc);
        return;
    }
    const struct stat st = toStat(a);
    fuse_reply_attr(req, &st, s.options.cacheSeconds);
}

void doOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (ended(req)) {
        return;
    }
    auto& s = stateOf(req);
    std::unique_ptr<Listing> listing;
    const int rc = served(req, "listing", [&](Request& r) {
        listing = std::make_unique<Listing>();
        return s.fileSystem->readdir(r, ino, listing->entries);
    });
    if (rc != 0) {
        fuse_reply_err(req, rc);
        return;
    }
    fi->fh = reinterpret_cast<std::uint64_t>(listing.release());
    // The kernel keeps the listing across opens until the folder changes through the mount or
    // its inode is invalidated (as every change learnt from the device does).
    fi->cache_readdir = 1;
    fi->keep_cache = 1;
    if (fuse_reply_open(req, fi) != 0) {
        delete reinterpret_cast<Listing*>(fi->fh);
    }
}

// Offsets: 1 and 2 follow "." and "..", n + 3 follows entry n.
void doReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    const auto& listing = *reinterpret_cast<Listing*>(fi->fh);
    std::vector<char> buffer;
    if (const int rc = guarded("listing",
                               [&] {
                                   buffer.resize(size);
                                   return 0;
                               });
        rc != 0) {
        fuse_reply_err(req, rc);
        return;
    }
    std::size_t used = 0;
    const auto add = [&](const char* name, const struct stat& st, off_t next) {
        const std::size_t n =
            fuse_add_direntry(req, buffer.data() + used, size - used, name, &st, next);
        if (n > size - used) {
            return false;
        }
        used += n;
        return true;
    };
    for (off_t i = offset; i < static_cast<off_t>(listing.entries.size()) + 2; ++i) {
        struct stat st {};
        if (i < 2) {
            st.st_ino = ino;
            st.st_mode = S_IFDIR;
            if (!add(i == 0 ? "." : "..", st, i + 1)) {
                break;
            }
            continue;
        }
        const auto& entry = listing.entries[static_cast<std::size_t>(i - 2)];
        st = toStat(entry.attributes);
        if (!add(entry.name.c_str(), st, i + 1)) {
            break;
        }
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void doReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete reinterpret_cast<Listing*>(fi->fh);
    fuse_reply_err(req, 0);
}

void doOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (ended(req)) {
        return;
    }
    auto& s = stateOf(req);
    std::uint64_t handle = 0;
    const int rc = served(
        req, "open", [&](Request& r) { return s.fileSystem->open(r, ino, fi->flags, handle); });
    if (rc != 0) {
        fuse_reply_err(req, rc);
        return;
    }
    fi->fh = handle;
    const auto opened = s.fileSystem->opened(handle);
    fi->keep_cache = opened.keepCache ? 1 : 0;
    if (opened.attributesChanged) {
        // The attributes alone (no page is touched): safe while the kernel waits on this open.
        fuse_lowlevel_notify_inval_inode(s.session, ino, -1, 0);
    }
    if (fuse_reply_open(req, fi) != 0) {
        releaseHandle(s, handle);
    }
}

void doRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    if (ended(req)) {
        return;
    }
    auto& s = stateOf(req);
    FileSystem::ReadData out;
    const int rc = served(req, "read", [&](Request& r) {
        return s.fileSystem->readData(r, fi->fh, size, offset, out);
    });
    if (rc != 0) {
        fuse_reply_err(req, rc);
        return;
    }
    if (out.attributesChanged) {
        // The attributes alone: the page this read fills stays locked until it is answered.
        fuse_lowlevel_notify_inval_inode(s.session, ino, -1, 0);
    }
    if (out.fd < 0) {
        fuse_reply_buf(req, out.bytes.data(), out.bytes.size());
        return;
    }
    // Spliced from the file when the kernel takes it so, else read into libfuse's buffer.
    fuse_bufvec data{};
    data.count = 1;
    data.buf[0].size = out.size;
    data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    data.buf[0].fd = out.fd;
    data.buf[0].pos = out.offset;
    fuse_reply_data(req, &data, FUSE_BUF_SPLICE_MOVE);
}

void doRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    releaseHandle(stateOf(req), fi->fh);
    fuse_reply_err(req, 0);
}

void doCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
    if (ended(req)) {
        return;
    }
    auto& s = stateOf(req);
    Attributes a;
    std::uint64_t handle = 0;
    const int rc = served(req, "create", [&](Request& r) {
        return s.fileSystem->create(r, parent, name, fi->flags, a, handle);
    });
    if (rc != 0) {
        fuse_reply_err(req, rc);
        return;
    }
    fi->fh = handle;
    const auto e = entryOf(s, a);
    if (fuse_reply_create(req, &e, fi) != 0) {
        releaseHandle(s, handle);
    }
}

void doWrite(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t offset,
             fuse_file_info* fi) {
    if (ended(req)) {
        return;
    }
    auto& s = stateOf(req);
    std::size_t written = 0;
    const int rc = served(req, "write", [&](Request& r) {
        return s.fileSystem->write(r, fi->fh, std::span<const char>(buf, size), offset, written);
    });
    if (rc != 0) {
        fuse_reply_err(req, rc);
        return;
    }
    fuse_reply_write(req, written);
}

void doFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    if (ended(req)) {
        return;
    }
    auto& s = stateOf(req);
    fuse_reply_err(
        req, served(req, "close", [&](Request& r) { return s.fileSystem->flush(r, fi->fh); }));
}

void doFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
    if (ended(req)) {
        return;
    }
    auto& s = stateOf(req);
    fuse_reply_err(
        req, served(req, "fsync", [&](Request& r) { return s.fileSystem->fsync(r, fi->fh); }));
}

void doSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
    if (ended(req)) {
        return;
    }
    auto& s = stateOf(req);
    AttributeChange change;
    if (toSet & FUSE_SET_ATTR_SIZE) {
        change.size = attr->st_size;
    }
    if (toSet & FUSE_SET_ATTR_MODE) {
        change.mode = attr->st_mode;
    }
    if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        change.modificationMs = now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
    } else if (toSet & FUSE_SET_ATTR_MTIME) {
        change.modificationMs = attr->st_mtim.tv_sec * 1000 + attr->st_mtim.tv_nsec / 1'000'000;
    }
    std::optional<std::uint64_t> handle;
    if (fi != nullptr) {
        handle = fi->fh;
    }
    Attributes a;
    const int rc = served(req, "change of attributes", [&](Request& r) {
        return s.fileSystem->setattr(r, ino, change, handle, a);
    });
    if (rc != 0) {
        fuse_reply_err(req, rc);
        return;
    }
    const struct stat st = toStat(a);
    fuse_reply_attr(req, &st, s.options.cacheSeconds);
}

void doMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    if (ended(req)) {
        return;
    }
    auto& s = stateOf(req);
    Attributes a;
    const int rc =
        served(req, "mkdir", [&](Request& r) { return s.fileSystem->mkdir(r, parent, name, a); });
    if (rc != 0) {
        fuse_reply_err(req, rc);
        return;
    }
    const auto e = entryOf(s, a);
    fuse_reply_entry(req, &e);
}

void doUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (ended(req)) {
        return;
    }
    auto& s = stateOf(req);
    fuse_reply_err(req, served(req, "removal",
                               [&](Request& r) { return s.fileSystem->unlink(r, parent, name); }));
}

void doRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (ended(req)) {
        return;
    }
    auto& s = stateOf(req);
    fuse_reply_err(req, served(req, "rmdir",
                               [&](Request& r) { return s.fileSystem->rmdir(r, parent, name); }));
}

void doRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
              const char* newName, unsigned flags) {
    if (ended(req)) {
        return;
    }
    auto& s = stateOf(req);
    fuse_reply_err(req, served(req, "rename", [&](Request& r) {
                       return s.fileSystem->rename(r, parent, name, newParent, newName, flags);
                   }));
}

void doStatfs(fuse_req_t req, fuse_ino_t ino) {
    if (ended(req)) {
        return;
    }
    auto& s = stateOf(req);
    Space space;
    const int rc =
        served(req, "statfs", [&](Request& r) { return s.fileSystem->statfs(r, ino, space); });
    if (rc != 0) {
        fuse_reply_err(req, rc);
        return;
    }
    constexpr unsigned long block = 4096;
    struct statvfs st {};
    st.f_bsize = block;
    st.f_frsize = block;
    st.f_blocks = space.totalBytes / block;
    st.f_bfree = space.freeBytes / block;
    st.f_bavail = st.f_bfree;
    // The device counts no inodes: as many as a copy could want.
    st.f_files = std::uint64_t{1} << 32;
    st.f_ffree = st.f_files;
    st.f_favail = st.f_files;
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
}

// Asks for O_TRUNC inside open rather than a separate truncate before it, and for answers to
// reads spliced from the files that hold their bytes.
void doInit(void*, fuse_conn_info* conn) {
    for (const unsigned capability :
         {FUSE_CAP_ATOMIC_O_TRUNC, FUSE_CAP_SPLICE_WRITE, FUSE_CAP_SPLICE_MOVE}) {
        if (conn->capable & capability) {
            conn->want |= capability;
        }
    }
}

// The connection's reads and writes, as libfuse would make them, but for the answer to INIT.
// libfuse 3.14 keeps FUSE_CAP_HANDLE_KILLPRIV in `want` (it is on by default) yet never puts it
// in that answer, so the kernel fetched a file's attributes before every chown, to clear its
// set-user-ID and set-group-ID bits itself: one request more per file that root's tar x or
// rsync -a makes. The flag is added to the answer here. The file system clears those bits by
// never keeping them: a mode set through the mount keeps only the permission bits of 0777.
ssize_t readConnection(int fd, void* buffer, std::size_t size, void* userdata) {
    const ssize_t n = ::read(fd, buffer, size);
    constexpr std::size_t flagsAt = sizeof(fuse_in_header) + offsetof(fuse_init_in, flags);
    if (n >= static_cast<ssize_t>(flagsAt + sizeof(std::uint32_t))) {
        fuse_in_header header{};
        std::memcpy(&header, buffer, sizeof header);
        std::uint32_t offered = 0;
        std::memcpy(&offered, static_cast<const char*>(buffer) + flagsAt, sizeof offered);
        // Only a kernel that offers the flag is told it.
        if (header.opcode == FUSE_INIT && (offered & FUSE_HANDLE_KILLPRIV) != 0) {
            static_cast<FuseMount::State*>(userdata)->initUnique = header.unique;
        }
    }
    return n;
}

ssize_t writeConnection(int fd, iovec* iov, int count, void* userdata) {
    auto& s = *static_cast<FuseMount::State*>(userdata);
    constexpr std::size_t flagsAt = offsetof(fuse_init_out, flags);
    std::array<char, 256> init{};
    if (s.initUnique.load() != 0 && count == 2 && iov[0].iov_len == sizeof(fuse_out_header) &&
        iov[1].iov_len >= flagsAt + sizeof(std::uint32_t) && iov[1].iov_len <= init.size()) {
        fuse_out_header header{};
        std::memcpy(&header, iov[0].iov_base, sizeof header);
        if (header.unique == s.initUnique.load() && header.error == 0) {
            s.initUnique = 0;
            std::memcpy(init.data(), iov[1].iov_base, iov[1].iov_len);
            std::uint32_t flags = 0;
            std::memcpy(&flags, init.data() + flagsAt, sizeof flags);
            flags |= FUSE_HANDLE_KILLPRIV;
            std::memcpy(init.data() + flagsAt, &flags, sizeof flags);
            iovec answer[2] = {iov[0], {.iov_base = init.data(), .iov_len = iov[1].iov_len}};
            return ::writev(fd, answer, 2);
        }
    }
    return ::writev(fd, iov, count);
}

// Replies spliced from the files that hold their bytes, as libfuse splices them itself.
ssize_t spliceConnection(int in, off_t* inAt, int out, off_t* outAt, std::size_t size,
                         unsigned int flags, void*) {
    return ::splice(in, inAt, out, outAt, size, flags);
}

const fuse_custom_io connectionIO{.writev = writeConnection,
                                  .read = readConnection,
                                  .splice_receive = spliceConnection,
                                  .splice_send = spliceConnection};

// The session's workers. Requests come one after another when a program works on the mount
// (tar x makes eight per file), and waking a thread that sleeps in the connection's read costs
// more than serving most of them, so:
//   1. a worker takes the turn at the connection (a mutex); an ended session ends it;
//   2. it reads the connection without blocking; while nothing is there it reads again for a
//      short while after the session's last request was read or answered (a program's next
//      request comes soon after the answer to its last), and for longer while a request is
//      being served, then sleeps in poll until one comes;
//   3. with a request read it hands the turn on; when no other worker is free to take it, one
//      more is started (a request may wait long for the device, and the others go on);
//   4. it serves the request; a worker finding more than mostIdleWorkers free leaves.
constexpr auto readAgainFor = std::chrono::microseconds(100);
constexpr auto readWhileServingFor = std::chrono::milliseconds(1);
constexpr int mostIdleWorkers = 8;

void startWorker(FuseMount::State& s) noexcept;

// A worker that could not be started is noted: the others go on serving.
void logNoWorker(const char* detail) noexcept {
    logQuietly([&] {
        return std::string("The mount could not start one more worker (") + detail +
               "); the others serve its requests";
    });
}

std::chrono::steady_clock::duration sinceActivity(const FuseMount::State& s) {
    return std::chrono::steady_clock::duration(
        std::chrono::steady_clock::now().time_since_epoch().count() - s.lastActivity.load());
}

// Whether the reader reads the connection again rather than sleeping on it (step 2).
bool readOn(const FuseMount::State& s) {
    const auto since = sinceActivity(s);
    return since < readAgainFor || (s.serving.load() > 0 && since < readWhileServingFor);
}

void markActivity(FuseMount::State& s) {
    s.lastActivity = std::chrono::steady_clock::now().time_since_epoch().count();
}

// One request read into the worker's buffer: true with one, false when the session ended.
bool nextRequest(FuseMount::State& s, fuse_buf& buffer) {
    const int fd = fuse_session_fd(s.session);
    for (;;) {
        if (fuse_session_exited(s.session)) {
            return false;
        }
        const int got = fuse_session_receive_buf(s.session, &buffer);
        if (got > 0) {
            ++s.serving;
            markActivity(s);
            return true;
        }
        if (got == -EINTR) {
            continue;
        }
        if (got != -EAGAIN) {
            // The mount is gone (0), or the connection failed: every worker ends.
            fuse_session_exit(s.session);
            return false;
        }
        if (readOn(s)) {
            continue;
        }
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
            fuse_session_exit(s.session);
            return false;
        }
        // What comes after a sleep is often followed by more: read on as after a request.
        markActivity(s);
    }
}

void runWorker(FuseMount::State& s, std::list<std::thread>::iterator self) noexcept {
    fuse_buf buffer{};
    std::unique_lock lock(s.workersMutex, std::defer_lock);
    for (;;) {
        bool got = false;
        {
            std::unique_lock turn(s.turn, std::defer_lock);
            // Shortly after a request the turn is tried for, as the connection is read: the
            // worker it was handed to may not be awake yet when the next request comes. Only
            // the reader reads on while a request is served.
            while (!turn.try_lock()) {
                if (sinceActivity(s) >= readAgainFor) {
                    turn.lock();
                    break;
                }
            }
            got = nextRequest(s, buffer);
        }
        lock.lock();
        --s.idle;
        if (!got) {
            break;
        }
        if (s.idle == 0) {
            startWorker(s);
        }
        lock.unlock();
        fuse_session_process_buf(s.session, &buffer);
        markActivity(s);
        --s.serving;
        lock.lock();
        if (s.idle >= mostIdleWorkers) {
            break;
        }
        ++s.idle;
        lock.unlock();
    }
    // Under workersMutex: whoever joins it waits for it to have let go.
    s.ended.push_back(self);
    s.workersEnded.notify_all();
    std::free(buffer.mem);
}

// Starts one more worker; under workersMutex. The workers that left are joined first.
void startWorker(FuseMount::State& s) noexcept {
    try {
        for (const auto it : s.ended) {
            it->join();
            s.workers.erase(it);
        }
        s.ended.clear();
        const auto it = s.workers.emplace(s.workers.end());
        try {
            *it = std::thread([&s, it] { runWorker(s, it); });
        } catch (...) {
            s.workers.erase(it);
            throw;
        }
        ++s.idle;
    } catch (const std::exception& e) {
        logNoWorker(e.what());
    } catch (...) {
        logNoWorker("an unknown failure");
    }
}

// Serves the session until it ends: the first worker, then all of them gone.
void serve(FuseMount::State& s) {
    const int fd = fuse_session_fd(s.session);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::unique_lock lock(s.workersMutex);
    startWorker(s);
    s.workersEnded.wait(lock, [&] { return s.ended.size() == s.workers.size(); });
    for (auto& worker : s.workers) {
        worker.join();
    }
    s.workers.clear();
    s.ended.clear();
}

const fuse_lowlevel_ops operations = [] {
    fuse_lowlevel_ops ops{};
    ops.lookup = doLookup;
    ops.getattr = doGetattr;
    ops.opendir = doOpendir;
    ops.readdir = doReaddir;
    ops.releasedir = doReleasedir;
    ops.open = doOpen;
    ops.read = doRead;
    ops.release = doRelease;
    ops.create = doCreate;
    ops.write = doWrite;
    ops.flush = doFlush;
    ops.fsync = doFsync;
    ops.setattr = doSetattr;
    ops.mkdir = doMkdir;
    ops.unlink = doUnlink;
    ops.rmdir = doRmdir;
    ops.rename = doRename;
    ops.statfs = doStatfs;
    ops.init = doInit;
    return ops;
}();

}  // namespace

FuseMount::FuseMount(FileSystem& fileSystem, Options options) : state_(std::make_unique<State>()) {
    state_->fileSystem = &fileSystem;
    state_->options = std::move(options);
    // Fixed options only: nothing from a device or a domain reaches the option string.
    char program[] = "brastel";
    char dashO[] = "-o";
    char mountOptions[] = "default_permissions,fsname=tarnwick,subtype=brastel";
    char* argv[] = {program, dashO, mountOptions, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    state_->session = fuse_session_new(&args, &operations, sizeof(operations), state_.get());
    if (state_->session == nullptr) {
        throw std::runtime_error("FUSE session could not be made");
    }
    if (fuse_session_mount(state_->session, state_->options.mountPoint.c_str()) != 0) {
        fuse_session_destroy(state_->session);
        throw std::runtime_error("FUSE mount failed at " + state_->options.mountPoint.string());
    }
    if (fuse_session_custom_io(state_->session, &connectionIO, fuse_session_fd(state_->session)) !=
        0) {
        fuse_session_unmount(state_->session);
        fuse_session_destroy(state_->session);
        throw std::runtime_error("FUSE connection could not be set up at " +
                                 state_->options.mountPoint.string());
    }
    state_->loop = std::thread([s = state_.get()] { serve(*s); });
}

// Ending, without waiting for the files still open in the mount:
//   1. mark the session ended: every request from now on is answered ENOTCONN;
//   2. wake the workers with a request of our own (a lookup of the root), since the one whose
//      turn it is may sleep in poll and sees the end only after reading one; they all end;
//   3. detach the mount lazily and close the connection: the kernel answers the open files'
//      later requests ENOTCONN itself;
//   4. free the session, once no worker is left to use it.
FuseMount::~FuseMount() {
    state_->ending = true;
    fuse_session_exit(state_->session);
    std::thread wake([path = state_->options.mountPoint / ".brastel-ending"] {
        struct stat st {};
        ::lstat(path.c_str(), &st);
    });
    state_->loop.join();
    fuse_session_unmount(state_->session);
    wake.join();
    fuse_session_destroy(state_->session);
}

void FuseMount::invalidateInode(Inode inode) {
    fuse_lowlevel_notify_inval_inode(state_->session, inode, 0, 0);
}

void FuseMount::invalidateEntry(Inode parent, const std::string& name) {
    fuse_lowlevel_notify_inval_entry(state_->session, parent, name.c_str(), name.size());
}

}  // namespace tarnwick::brastel
