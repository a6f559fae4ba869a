// A stand-in for the system's libsmbclient, loaded in its place by the link's own loader, whose
// folder listings end the ways the real library's can: whole, cut short by an error, or refused
// at the first entry. The folder's last name picks the ending (see listingOf).
#include <libsmbclient.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

struct _SMBCFILE {
    std::vector<std::string> names;
    std::size_t next = 0;
    int errorAtEnd = 0;  // errno of the call after the last entry; 0 for a clean end
    libsmb_file_info info{};
};

namespace {

struct Context {
    SMBCCTX ctx{};
    void* userData = nullptr;
};

Context* of(SMBCCTX* c) {
    return reinterpret_cast<Context*>(c);
}

// "cut": two entries, then an I/O error; "refused": a reset connection at once; any other
// folder: ".", "..", two entries and a clean end, with errno left set after each entry (as a
// library that tried something inside and recovered leaves it).
SMBCFILE* openDirectory(SMBCCTX*, const char* url) {
    std::string u = url;
    while (!u.empty() && u.back() == '/') {
        u.pop_back();
    }
    const std::string last = u.substr(u.rfind('/') + 1);
    auto* dir = new _SMBCFILE;
    if (last == "cut") {
        dir->names = {"a.txt", "b.txt"};
        dir->errorAtEnd = EIO;
    } else if (last == "refused") {
        dir->errorAtEnd = ECONNRESET;
    } else {
        dir->names = {".", "..", "a.txt", "b.txt"};
    }
    return dir;
}

const libsmb_file_info* readEntry(SMBCCTX*, SMBCFILE* dir, struct stat* st) {
    if (dir->next == dir->names.size()) {
        if (dir->errorAtEnd != 0) {
            errno = dir->errorAtEnd;
        }
        return nullptr;
    }
    const std::string& name = dir->names[dir->next++];
    dir->info = {};
    dir->info.name = const_cast<char*>(name.c_str());
    dir->info.size = name.size();
    dir->info.attrs = name.starts_with(".") ? 0x10 : 0x20;
    std::memset(st, 0, sizeof *st);
    errno = EAGAIN;
    return &dir->info;
}

int closeDirectory(SMBCCTX*, SMBCFILE* dir) {
    delete dir;
    return 0;
}

SMBCFILE* openFile(SMBCCTX*, const char*, int, mode_t) {
    errno = ENOENT;
    return nullptr;
}
ssize_t readFile(SMBCCTX*, SMBCFILE*, void*, size_t) {
    errno = EBADF;
    return -1;
}
off_t seekFile(SMBCCTX*, SMBCFILE*, off_t, int) {
    errno = EBADF;
    return -1;
}
int closeFile(SMBCCTX*, SMBCFILE*) {
    return 0;
}
int purgeServers(SMBCCTX*) {
    return 0;
}

}  // namespace

SMBCCTX* smbc_new_context(void) {
    return &(new Context)->ctx;
}
SMBCCTX* smbc_init_context(SMBCCTX* c) {
    return c;
}
int smbc_free_context(SMBCCTX* c, int) {
    delete of(c);
    return 0;
}
void smbc_setDebug(SMBCCTX*, int) {}
int smbc_setConfiguration(SMBCCTX*, const char*) {
    return 0;
}
void smbc_setTimeout(SMBCCTX*, int) {}
void smbc_setPort(SMBCCTX*, uint16_t) {}
void* smbc_getOptionUserData(SMBCCTX* c) {
    return of(c)->userData;
}
void smbc_setOptionUserData(SMBCCTX* c, void* data) {
    of(c)->userData = data;
}
void smbc_setOptionSmbEncryptionLevel(SMBCCTX*, smbc_smb_encrypt_level) {}
void smbc_setOptionUseKerberos(SMBCCTX*, smbc_bool) {}
void smbc_setOptionFallbackAfterKerberos(SMBCCTX*, smbc_bool) {}
void smbc_setOptionNoAutoAnonymousLogin(SMBCCTX*, smbc_bool) {}
void smbc_setOptionUseCCache(SMBCCTX*, smbc_bool) {}
smbc_bool smbc_setOptionProtocols(SMBCCTX*, const char*, const char*) {
    return 1;
}
void smbc_setFunctionAuthDataWithContext(SMBCCTX*, smbc_get_auth_data_with_context_fn) {}
smbc_opendir_fn smbc_getFunctionOpendir(SMBCCTX*) {
    return &openDirectory;
}
smbc_readdirplus2_fn smbc_getFunctionReaddirPlus2(SMBCCTX*) {
    return &readEntry;
}
smbc_closedir_fn smbc_getFunctionClosedir(SMBCCTX*) {
    return &closeDirectory;
}
smbc_open_fn smbc_getFunctionOpen(SMBCCTX*) {
    return &openFile;
}
smbc_read_fn smbc_getFunctionRead(SMBCCTX*) {
    return &readFile;
}
smbc_lseek_fn smbc_getFunctionLseek(SMBCCTX*) {
    return &seekFile;
}
smbc_close_fn smbc_getFunctionClose(SMBCCTX*) {
    return &closeFile;
}
smbc_purge_cached_fn smbc_getFunctionPurgeCachedServers(SMBCCTX*) {
    return &purgeServers;
}
