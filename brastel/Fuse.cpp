// libfuse3's low-level session: one mount, a multi-threaded loop on a thread of its own, each
// request handed to the FileSystem and answered from its result.
#define FUSE_USE_VERSION 34
#include "brastel/Fuse.h"

#include <fuse_lowlevel.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tarnwick::brastel {
namespace {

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
    void onInterrupt(std::function<void()> handler) override {
        handler_ = std::move(handler);
        hooked_ = true;
        fuse_req_interrupt_func(req_, &KernelRequest::interrupted, this);
    }

private:
    static void interrupted(fuse_req_t, void* data) {
        auto* self = static_cast<KernelRequest*>(data);
        std::call_once(self->once_, [self] { self->handler_(); });
    }

    fuse_req_t req_;
    std::function<void()> handler_;
    std::once_flag once_;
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
};

namespace {

FuseMount::State& stateOf(fuse_req_t req) {
    return *static_cast<FuseMount::State*>(fuse_req_userdata(req));
}

void doLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto& s = stateOf(req);
    Attributes a;
    int rc = 0;
    {
        KernelRequest r(req);
        rc = s.fileSystem->lookup(r, parent, name, a);
    }
    if (rc != 0) {
        fuse_reply_err(req, rc);
        return;
    }
    fuse_entry_param e{};
    e.ino = a.inode;
    e.generation = 1;
    e.attr = toStat(a);
    e.attr_timeout = s.options.cacheSeconds;
    e.entry_timeout = s.options.cacheSeconds;
    fuse_reply_entry(req, &e);
}

void doGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    auto& s = stateOf(req);
    Attributes a;
    int rc = 0;
    {
        KernelRequest r(req);
        rc = s.fileSystem->getattr(r, ino, a);
    }
    if (rc != 0) {
        fuse_reply_err(req, rc);
        return;
    }
    const struct stat st = toStat(a);
    fuse_reply_attr(req, &st, s.options.cacheSeconds);
}

void doOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto& s = stateOf(req);
    auto listing = std::make_unique<Listing>();
    int rc = 0;
    {
        KernelRequest r(req);
        rc = s.fileSystem->readdir(r, ino, listing->entries);
    }
    if (rc != 0) {
        fuse_reply_err(req, rc);
        return;
    }
    fi->fh = reinterpret_cast<std::uint64_t>(listing.release());
    if (fuse_reply_open(req, fi) != 0) {
        delete reinterpret_cast<Listing*>(fi->fh);
    }
}

// Offsets: 1 and 2 follow "." and "..", n + 3 follows entry n.
void doReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    const auto& listing = *reinterpret_cast<Listing*>(fi->fh);
    std::vector<char> buffer(size);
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
    auto& s = stateOf(req);
    std::uint64_t handle = 0;
    int rc = 0;
    {
        KernelRequest r(req);
        rc = s.fileSystem->open(r, ino, fi->flags, handle);
    }
    if (rc != 0) {
        fuse_reply_err(req, rc);
        return;
    }
    fi->fh = handle;
    fi->keep_cache = 1;
    if (fuse_reply_open(req, fi) != 0) {
        s.fileSystem->release(handle);
    }
}

void doRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    auto& s = stateOf(req);
    std::vector<char> out;
    int rc = 0;
    {
        KernelRequest r(req);
        rc = s.fileSystem->read(r, fi->fh, size, offset, out);
    }
    if (rc != 0) {
        fuse_reply_err(req, rc);
        return;
    }
    fuse_reply_buf(req, out.data(), out.size());
}

void doRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    stateOf(req).fileSystem->release(fi->fh);
    fuse_reply_err(req, 0);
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
    state_->loop = std::thread([s = state_.get()] {
        fuse_loop_config config{};
        config.clone_fd = 0;
        config.max_idle_threads = 8;
        fuse_session_loop_mt(s->session, &config);
    });
}

FuseMount::~FuseMount() {
    fuse_session_exit(state_->session);
    // Unmounting ends the connection, so the loop's workers wake from their reads and return.
    fuse_session_unmount(state_->session);
    state_->loop.join();
    fuse_session_destroy(state_->session);
}

void FuseMount::invalidateInode(Inode inode) {
    fuse_lowlevel_notify_inval_inode(state_->session, inode, 0, 0);
}

}  // namespace tarnwick::brastel
