// SMBLink over libsmbclient: one SMBCCTX per link, with settings of its own so that neither the
// user's nor the system's smb.conf can lower the protocol or the authentication.
#include <fcntl.h>
#include <libsmbclient.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "app/smb/engine/SMBLink.h"
#include "platform/PercentEncoding.h"
#include "platform/SharedLibrary.h"

namespace tarnwick::app {
namespace {

// The library and its large tree of dependencies are loaded on the first SMB connection, not
// when the process starts: most sessions never open an SMB share. Its entry points are looked up
// once, by name, in the system's copy of the library.
[[noreturn]] void failToLoad(const std::string& message) {
    throw SMBClientError(SMBClientError::Kind::connection, message);
}

struct Library {
    platform::SharedLibrary library{{
        .file = "libsmbclient.so.0",
        .description = "SMB library",
        .fail = &failToLoad,
    }};
    TARNWICK_ENTRY_POINT(smbc_free_context);
    TARNWICK_ENTRY_POINT(smbc_getFunctionClose);
    TARNWICK_ENTRY_POINT(smbc_getFunctionClosedir);
    TARNWICK_ENTRY_POINT(smbc_getFunctionLseek);
    TARNWICK_ENTRY_POINT(smbc_getFunctionOpen);
    TARNWICK_ENTRY_POINT(smbc_getFunctionOpendir);
    TARNWICK_ENTRY_POINT(smbc_getFunctionPurgeCachedServers);
    TARNWICK_ENTRY_POINT(smbc_getFunctionRead);
    TARNWICK_ENTRY_POINT(smbc_getFunctionReaddirPlus2);
    TARNWICK_ENTRY_POINT(smbc_getOptionUserData);
    TARNWICK_ENTRY_POINT(smbc_init_context);
    TARNWICK_ENTRY_POINT(smbc_new_context);
    TARNWICK_ENTRY_POINT(smbc_setConfiguration);
    TARNWICK_ENTRY_POINT(smbc_setDebug);
    TARNWICK_ENTRY_POINT(smbc_setFunctionAuthDataWithContext);
    TARNWICK_ENTRY_POINT(smbc_setOptionFallbackAfterKerberos);
    TARNWICK_ENTRY_POINT(smbc_setOptionNoAutoAnonymousLogin);
    TARNWICK_ENTRY_POINT(smbc_setOptionProtocols);
    TARNWICK_ENTRY_POINT(smbc_setOptionSmbEncryptionLevel);
    TARNWICK_ENTRY_POINT(smbc_setOptionUseCCache);
    TARNWICK_ENTRY_POINT(smbc_setOptionUseKerberos);
    TARNWICK_ENTRY_POINT(smbc_setOptionUserData);
    TARNWICK_ENTRY_POINT(smbc_setPort);
    TARNWICK_ENTRY_POINT(smbc_setTimeout);
};

// Loaded by the first caller; a failed load is tried again by the next. The library stays loaded
// for the life of the process.
const Library& library() {
    static const Library loaded;
    return loaded;
}

// The library keeps global state (parameters, talloc stack frames, the debug system) and this
// build offers no thread hooks, so every call into it, on any context, is made under one lock.
// Each call is short (one request, one read of at most readSize); no lock spans a whole download.
std::mutex& libraryMutex() {
    static std::mutex m;
    return m;
}

// Client settings loaded over whatever smb.conf the library found: SMB2 or later, NTLMv2 only,
// never LANMAN or plain-text passwords, every session signed (sealed as well where the server
// can encrypt: the context asks for it), no broadcast name look-ups.
constexpr const char* clientSettings =
    "[global]\n"
    "  client min protocol = SMB2_02\n"
    "  client max protocol = SMB3\n"
    "  client signing = required\n"
    "  client ntlmv2 auth = yes\n"
    "  client lanman auth = no\n"
    "  client plaintext auth = no\n"
    "  client use spnego = yes\n"
    "  name resolve order = host\n"
    "  log level = 0\n";

// The settings live in an anonymous memory file for the life of the process: nothing on disk
// that another user could swap, nothing to clean up.
void loadClientSettings(SMBCCTX* ctx) {
    static int fd = -1;
    if (fd < 0) {
        fd = memfd_create("tarnwick-smb.conf", MFD_CLOEXEC);
        if (fd < 0) {
            throw SMBClientError(
                SMBClientError::Kind::connection,
                std::string("could not prepare the SMB settings: ") + std::strerror(errno), errno);
        }
        const std::size_t length = std::strlen(clientSettings);
        if (::write(fd, clientSettings, length) != static_cast<ssize_t>(length)) {
            ::close(fd);
            fd = -1;
            throw SMBClientError(SMBClientError::Kind::connection,
                                 "could not prepare the SMB settings");
        }
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (library().smbc_setConfiguration(ctx, path.c_str()) != 0) {
        throw SMBClientError(SMBClientError::Kind::connection, "could not load the SMB settings");
    }
}

std::chrono::system_clock::time_point toTimePoint(const timespec& ts) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

class LibsmbclientLink final : public SMBLink {
public:
    ~LibsmbclientLink() override { close(); }

    void open(const SMBLinkSettings& s) override {
        settings_ = s;
        std::lock_guard lock(libraryMutex());
        SMBCCTX* ctx = library().smbc_new_context();
        if (ctx == nullptr) {
            throw SMBClientError(SMBClientError::Kind::connection, "could not create an SMB client",
                                 errno);
        }
        library().smbc_setDebug(ctx, 0);
        library().smbc_setOptionUserData(ctx, this);
        library().smbc_setFunctionAuthDataWithContext(ctx, &LibsmbclientLink::authenticate);
        library().smbc_setOptionUseKerberos(ctx, false);
        library().smbc_setOptionFallbackAfterKerberos(ctx, false);
        library().smbc_setOptionUseCCache(ctx, false);
        library().smbc_setOptionNoAutoAnonymousLogin(ctx, true);
        library().smbc_setOptionSmbEncryptionLevel(ctx, SMBC_ENCRYPTLEVEL_REQUEST);
        library().smbc_setPort(ctx, s.port);
        library().smbc_setTimeout(ctx, static_cast<int>(s.timeout.count()));
        if (library().smbc_init_context(ctx) == nullptr) {
            const int e = errno;
            library().smbc_free_context(ctx, 1);
            throw SMBClientError(SMBClientError::Kind::connection, "could not start the SMB client",
                                 e);
        }
        ctx_ = ctx;
        loadClientSettings(ctx_);
        library().smbc_setOptionProtocols(ctx_, "SMB2_02", "SMB3");
    }

    void connectShare(const std::string& share) override {
        std::lock_guard lock(libraryMutex());
        share_ = share;
        SMBCFILE* dir = library().smbc_getFunctionOpendir(ctx())(ctx(), url("").c_str());
        if (dir == nullptr) {
            const int e = errno;
            if (e == EACCES || e == EPERM) {
                // The library tells a refused password from a session it refused itself for
                // want of signing (a guest log-in has no key to sign with) by neither errno nor
                // text, so the message names both.
                throw SMBClientError(SMBClientError::Kind::authentication,
                                     "the SMB server " + settings_.host +
                                         " refused the log-in of user \"" + settings_.username +
                                         "\" to the share \"" + share +
                                         "\", or admits it only unsigned (as a guest), which is "
                                         "refused: every SMB session must be signed",
                                     e);
            }
            if (e == ENOENT || e == ENODEV || e == ENXIO) {
                throw SMBClientError(
                    SMBClientError::Kind::shareNotFound,
                    "the SMB server " + settings_.host + " has no share \"" + share + "\"", e);
            }
            fail("could not connect to the share \"" + share + "\"", e);
        }
        library().smbc_getFunctionClosedir(ctx())(ctx(), dir);
    }

    std::vector<SMBDirEntry> listDirectory(const std::string& path) override {
        std::lock_guard lock(libraryMutex());
        SMBCFILE* dir = library().smbc_getFunctionOpendir(ctx())(ctx(), url(path).c_str());
        if (dir == nullptr) {
            fail("could not list \"" + path + "\"", errno);
        }
        // The library answers no entry both at the end and on an error; only errno tells them
        // apart, so it is cleared before each call. A listing cut short is no listing: a caller
        // that took it for whole would think the rest gone.
        std::vector<SMBDirEntry> entries;
        auto next = library().smbc_getFunctionReaddirPlus2(ctx());
        struct stat st {};
        for (;;) {
            errno = 0;
            const libsmb_file_info* info = next(ctx(), dir, &st);
            if (info == nullptr) {
                const int e = errno;
                if (e != 0) {
                    library().smbc_getFunctionClosedir(ctx())(ctx(), dir);
                    fail("could not list \"" + path + "\"", e);
                }
                break;
            }
            SMBDirEntry e;
            e.name = info->name != nullptr ? info->name : "";
            e.size = info->size;
            e.isDirectory = (info->attrs & 0x10) != 0 || S_ISDIR(st.st_mode);
            e.isHidden = (info->attrs & 0x02) != 0;
            e.lastWrite = toTimePoint(info->mtime_ts);
            entries.push_back(std::move(e));
        }
        library().smbc_getFunctionClosedir(ctx())(ctx(), dir);
        return entries;
    }

    FileId openForReading(const std::string& path) override {
        std::lock_guard lock(libraryMutex());
        SMBCFILE* f = library().smbc_getFunctionOpen(ctx())(ctx(), url(path).c_str(), O_RDONLY, 0);
        if (f == nullptr) {
            fail("could not open \"" + path + "\"", errno);
        }
        const FileId id = nextFile_++;
        files_[id] = {f, 0};
        return id;
    }

    std::size_t read(FileId id, std::uint64_t offset, std::span<std::byte> into) override {
        std::lock_guard lock(libraryMutex());
        OpenFile& f = files_.at(id);
        if (f.offset != offset) {
            if (library().smbc_getFunctionLseek(ctx())(ctx(), f.file, static_cast<off_t>(offset),
                                                       SEEK_SET) < 0) {
                fail("could not seek", errno);
            }
            f.offset = offset;
        }
        const ssize_t n =
            library().smbc_getFunctionRead(ctx())(ctx(), f.file, into.data(), into.size());
        if (n < 0) {
            fail("read failed", errno);
        }
        f.offset += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }

    void closeFile(FileId id) noexcept override {
        std::lock_guard lock(libraryMutex());
        auto it = files_.find(id);
        if (it != files_.end()) {
            if (ctx_ != nullptr) {
                library().smbc_getFunctionClose(ctx_)(ctx_, it->second.file);
            }
            files_.erase(it);
        }
    }

    // The library offers no tree disconnect of its own: dropping its cached server connections
    // ends the share's connection. A server with a file still open is kept by the library.
    void disconnectShare() noexcept override {
        if (ctx_ == nullptr) {
            return;
        }
        std::lock_guard lock(libraryMutex());
        library().smbc_getFunctionPurgeCachedServers(ctx_)(ctx_);
    }

    void close() noexcept override {
        if (ctx_ == nullptr) {
            return;
        }
        std::lock_guard lock(libraryMutex());
        for (auto& [id, f] : files_) {
            library().smbc_getFunctionClose(ctx_)(ctx_, f.file);
        }
        files_.clear();
        library().smbc_free_context(ctx_, 1);
        ctx_ = nullptr;
    }

private:
    struct OpenFile {
        SMBCFILE* file;
        std::uint64_t offset;
    };

    SMBCCTX* ctx() {
        if (ctx_ == nullptr) {
            throw SMBClientError(SMBClientError::Kind::connection, "the SMB client is closed");
        }
        return ctx_;
    }

    std::string url(const std::string& path) const {
        std::string u = "smb://" + settings_.host + "/" + platform::percentEncode(share_) + "/";
        std::size_t start = 0;
        bool first = true;
        while (start <= path.size()) {
            const std::size_t slash = path.find('/', start);
            const std::string part =
                path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            if (!part.empty()) {
                if (!first) {
                    u += "/";
                }
                u += platform::percentEncode(part);
                first = false;
            }
            if (slash == std::string::npos) {
                break;
            }
            start = slash + 1;
        }
        return u;
    }

    [[noreturn]] void fail(const std::string& what, int e) const {
        SMBClientError::Kind kind = SMBClientError::Kind::io;
        std::string why = e != 0 ? std::strerror(e) : "unknown error";
        switch (e) {
            case ENOENT:
                kind = SMBClientError::Kind::notFound;
                why = "no such file or folder";
                break;
            case ETIMEDOUT:
                kind = SMBClientError::Kind::timeout;
                why = "the server did not answer in time";
                break;
            case ECONNREFUSED:
            case EHOSTUNREACH:
            case ENETUNREACH:
            case ECONNRESET:
            case EPIPE:
                kind = SMBClientError::Kind::connection;
                break;
            default:
                break;
        }
        if (e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH) {
            throw SMBClientError(kind,
                                 "could not reach the SMB server " + settings_.host + " port " +
                                     std::to_string(settings_.port) + ": " + why,
                                 e);
        }
        throw SMBClientError(kind, what + ": " + why, e);
    }

    // A value too long for the library's buffer goes as an empty text: a name or password cut
    // short must never reach the server.
    static void copyInto(char* out, int capacity, const std::string& value) {
        if (capacity <= 0) {
            return;
        }
        if (value.size() >= static_cast<std::size_t>(capacity)) {
            out[0] = '\0';
            return;
        }
        std::memcpy(out, value.c_str(), value.size() + 1);
    }

    static void authenticate(SMBCCTX* c, const char*, const char*, char* workgroup, int wgLength,
                             char* user, int userLength, char* password, int passwordLength) {
        auto* self = static_cast<LibsmbclientLink*>(library().smbc_getOptionUserData(c));
        if (self == nullptr) {
            return;
        }
        if (self->settings_.domain) {
            copyInto(workgroup, wgLength, *self->settings_.domain);
        }
        copyInto(user, userLength, self->settings_.username);
        copyInto(password, passwordLength, self->settings_.password);
    }

    SMBCCTX* ctx_ = nullptr;
    SMBLinkSettings settings_;
    std::string share_;
    std::map<FileId, OpenFile> files_;
    FileId nextFile_ = 1;
};

}  // namespace

std::string_view libsmbclientSettings() {
    return clientSettings;
}

std::unique_ptr<SMBLink> makeLibsmbclientLink() {
    return std::make_unique<LibsmbclientLink>();
}

}  // namespace tarnwick::app
