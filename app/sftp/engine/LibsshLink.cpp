// SFTPLink over libssh in blocking mode: one SSH session and its SFTP channel.
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <map>
#include <system_error>

#include "app/sftp/engine/SFTPLink.h"
#include "platform/SharedLibrary.h"

namespace tarnwick::app {
namespace {

// libssh and its dependencies (Kerberos among them) are loaded on the first SFTP connection, not
// when the process starts: most sessions never open an SFTP server. Its entry points are looked
// up once, by name, in the system's copy of the library.
[[noreturn]] void failToLoad(const std::string& message) {
    throw SFTPClientError(SFTPClientError::Kind::connection, message);
}

struct Libssh {
    platform::SharedLibrary library{{
        .file = "libssh.so.4",
        .description = "SSH library",
        .fail = &failToLoad,
    }};
    TARNWICK_ENTRY_POINT(sftp_async_read);
    TARNWICK_ENTRY_POINT(sftp_async_read_begin);
    TARNWICK_ENTRY_POINT(sftp_attributes_free);
    TARNWICK_ENTRY_POINT(sftp_canonicalize_path);
    TARNWICK_ENTRY_POINT(sftp_close);
    TARNWICK_ENTRY_POINT(sftp_closedir);
    TARNWICK_ENTRY_POINT(sftp_dir_eof);
    TARNWICK_ENTRY_POINT(sftp_free);
    TARNWICK_ENTRY_POINT(sftp_fstat);
    TARNWICK_ENTRY_POINT(sftp_get_error);
    TARNWICK_ENTRY_POINT(sftp_init);
    TARNWICK_ENTRY_POINT(sftp_new);
    TARNWICK_ENTRY_POINT(sftp_open);
    TARNWICK_ENTRY_POINT(sftp_opendir);
    TARNWICK_ENTRY_POINT(sftp_readdir);
    TARNWICK_ENTRY_POINT(sftp_seek64);
    TARNWICK_ENTRY_POINT(sftp_tell64);
    TARNWICK_ENTRY_POINT(ssh_clean_pubkey_hash);
    TARNWICK_ENTRY_POINT(ssh_connect);
    TARNWICK_ENTRY_POINT(ssh_disconnect);
    TARNWICK_ENTRY_POINT(ssh_free);
    TARNWICK_ENTRY_POINT(ssh_get_error);
    TARNWICK_ENTRY_POINT(ssh_get_fingerprint_hash);
    TARNWICK_ENTRY_POINT(ssh_get_publickey_hash);
    TARNWICK_ENTRY_POINT(ssh_get_server_publickey);
    TARNWICK_ENTRY_POINT(ssh_is_connected);
    TARNWICK_ENTRY_POINT(ssh_key_free);
    TARNWICK_ENTRY_POINT(ssh_new);
    TARNWICK_ENTRY_POINT(ssh_options_set);
    TARNWICK_ENTRY_POINT(ssh_session_is_known_server);
    TARNWICK_ENTRY_POINT(ssh_session_update_known_hosts);
    TARNWICK_ENTRY_POINT(ssh_string_free_char);
    TARNWICK_ENTRY_POINT(ssh_userauth_password);
};

// Loaded by the first caller; a failed load is tried again by the next.
const Libssh& libssh() {
    static const Libssh loaded;
    return loaded;
}

std::string sftpStatusText(int status) {
    switch (status) {
        case SSH_FX_EOF:
            return "end of file";
        case SSH_FX_NO_SUCH_FILE:
            return "no such file or folder";
        case SSH_FX_PERMISSION_DENIED:
            return "permission denied";
        case SSH_FX_FAILURE:
            return "the server reported a failure";
        case SSH_FX_BAD_MESSAGE:
            return "bad message";
        case SSH_FX_NO_CONNECTION:
            return "no connection";
        case SSH_FX_CONNECTION_LOST:
            return "connection lost";
        case SSH_FX_OP_UNSUPPORTED:
            return "operation not supported by the server";
        case SSH_FX_INVALID_HANDLE:
            return "invalid handle";
        case SSH_FX_NO_SUCH_PATH:
            return "no such path";
        case SSH_FX_FILE_ALREADY_EXISTS:
            return "file already exists";
        case SSH_FX_WRITE_PROTECT:
            return "write protected";
        case SSH_FX_NO_MEDIA:
            return "no media";
        default:
            return "SFTP status " + std::to_string(status);
    }
}

constexpr const char* defaultKeyExchange =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
    "ecdh-sha2-nistp521,diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,"
    "diffie-hellman-group-exchange-sha256,diffie-hellman-group14-sha256,"
    "diffie-hellman-group14-sha1";
constexpr const char* defaultHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-512,"
    "rsa-sha2-256,ssh-rsa";

class LibsshLink final : public SFTPLink {
public:
    ~LibsshLink() override {
        for (auto& [id, file] : files_) {
            libssh().sftp_close(file);
        }
        files_.clear();
        closeSftp();
        disconnect();
    }

    void connect(const SFTPLinkSettings& s) override {
        session_ = libssh().ssh_new();
        if (session_ == nullptr) {
            throw SFTPClientError(SFTPClientError::Kind::connection,
                                  "could not create an SSH session");
        }
        host_ = s.host;
        int verbosity = SSH_LOG_NOLOG;
        unsigned port = s.port;
        long timeout = static_cast<long>(s.timeout.count());
        int nodelay = 1;
        bool processConfig = false;
        const std::string knownHosts = s.knownHostsFile.string();
        // The user's and the system's ssh_config must not change what this session does; the
        // algorithm lists are the library's defaults with the legacy ones older servers need.
        setOption(SSH_OPTIONS_PROCESS_CONFIG, &processConfig);
        setOption(SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
        setOption(SSH_OPTIONS_HOST, s.host.c_str());
        setOption(SSH_OPTIONS_PORT, &port);
        setOption(SSH_OPTIONS_USER, s.username.c_str());
        setOption(SSH_OPTIONS_TIMEOUT, &timeout);
        setOption(SSH_OPTIONS_NODELAY, &nodelay);
        setOption(SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str());
        setOption(SSH_OPTIONS_GLOBAL_KNOWNHOSTS, knownHosts.c_str());
        // libssh's cipher defaults already hold aes128-ctr; key exchange and host keys get the
        // legacy SHA-1 forms appended after the library's defaults, so they are chosen last.
        setOption(SSH_OPTIONS_KEY_EXCHANGE, defaultKeyExchange);
        setOption(SSH_OPTIONS_HOSTKEYS, defaultHostKeys);
        if (libssh().ssh_connect(session_) != SSH_OK) {
            throw SFTPClientError(SFTPClientError::Kind::connection,
                                  "could not connect to " + s.host + " port " +
                                      std::to_string(s.port) + ": " +
                                      libssh().ssh_get_error(session_));
        }
        connected_ = true;
    }

    HostKeyState checkHostKey() override {
        switch (libssh().ssh_session_is_known_server(session_)) {
            case SSH_KNOWN_HOSTS_OK:
                return HostKeyState::known;
            case SSH_KNOWN_HOSTS_NOT_FOUND:
            case SSH_KNOWN_HOSTS_UNKNOWN:
                return HostKeyState::unknown;
            case SSH_KNOWN_HOSTS_CHANGED:
            case SSH_KNOWN_HOSTS_OTHER:
                return HostKeyState::changed;
            default:
                throw SFTPClientError(SFTPClientError::Kind::hostKey,
                                      std::string("could not check the host key of ") + host_ +
                                          ": " + libssh().ssh_get_error(session_));
        }
    }

    std::string hostKeyFingerprint() override {
        ssh_key key = nullptr;
        if (libssh().ssh_get_server_publickey(session_, &key) != SSH_OK) {
            throw SFTPClientError(SFTPClientError::Kind::hostKey, "the server sent no host key");
        }
        unsigned char* hash = nullptr;
        size_t length = 0;
        const int rc =
            libssh().ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length);
        libssh().ssh_key_free(key);
        if (rc != 0) {
            throw SFTPClientError(SFTPClientError::Kind::hostKey,
                                  "could not hash the server's host key");
        }
        char* text = libssh().ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
        libssh().ssh_clean_pubkey_hash(&hash);
        if (text == nullptr) {
            throw SFTPClientError(SFTPClientError::Kind::hostKey, "could not format the host key");
        }
        std::string result = text;
        libssh().ssh_string_free_char(text);
        return result;
    }

    void rememberHostKey() override {
        if (libssh().ssh_session_update_known_hosts(session_) != SSH_OK) {
            throw SFTPClientError(
                SFTPClientError::Kind::hostKey,
                std::string("could not record the host key: ") + libssh().ssh_get_error(session_));
        }
    }

    bool authenticatePassword(const std::string& password) override {
        const int rc = libssh().ssh_userauth_password(session_, nullptr, password.c_str());
        if (rc == SSH_AUTH_SUCCESS) {
            return true;
        }
        if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
            return false;
        }
        throw SFTPClientError(
            SFTPClientError::Kind::authentication,
            std::string("password authentication failed: ") + libssh().ssh_get_error(session_));
    }

    void openSftp() override {
        sftp_ = libssh().sftp_new(session_);
        if (sftp_ == nullptr) {
            throw SFTPClientError(SFTPClientError::Kind::sftp,
                                  std::string("could not open the SFTP channel: ") +
                                      libssh().ssh_get_error(session_));
        }
        if (libssh().sftp_init(sftp_) != SSH_OK) {
            const int status = libssh().sftp_get_error(sftp_);
            std::string text =
                std::string("could not start SFTP: ") + libssh().ssh_get_error(session_);
            libssh().sftp_free(sftp_);
            sftp_ = nullptr;
            throw SFTPClientError(SFTPClientError::Kind::sftp, text, status);
        }
    }

    std::string realPath(const std::string& path) override {
        char* answer = libssh().sftp_canonicalize_path(sftp_, path.c_str());
        if (answer == nullptr) {
            failRequest("could not resolve \"" + path + "\"");
        }
        std::string result = answer;
        libssh().ssh_string_free_char(answer);
        return result;
    }

    std::vector<SFTPName> listDirectory(const std::string& path) override {
        sftp_dir dir = libssh().sftp_opendir(sftp_, path.c_str());
        if (dir == nullptr) {
            failRequest("could not list \"" + path + "\"");
        }
        std::vector<SFTPName> names;
        while (sftp_attributes a = libssh().sftp_readdir(sftp_, dir)) {
            SFTPName n;
            n.name = a->name != nullptr ? a->name : "";
            if (a->flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
                n.permissions = a->permissions;
            }
            if (a->flags & SSH_FILEXFER_ATTR_SIZE) {
                n.size = a->size;
            }
            if (a->flags & SSH_FILEXFER_ATTR_ACMODTIME) {
                n.modifiedSeconds = static_cast<std::int64_t>(a->mtime);
            }
            libssh().sftp_attributes_free(a);
            names.push_back(std::move(n));
        }
        const bool complete = libssh().sftp_dir_eof(dir) == 1;
        libssh().sftp_closedir(dir);
        if (!complete) {
            failRequest("could not list \"" + path + "\"");
        }
        return names;
    }

    FileId openForReading(const std::string& path) override {
        sftp_file file = libssh().sftp_open(sftp_, path.c_str(), O_RDONLY, 0);
        if (file == nullptr) {
            failRequest("could not open \"" + path + "\"");
        }
        const FileId id = nextFile_++;
        files_[id] = file;
        return id;
    }

    ReadId requestRead(FileId id, std::uint64_t offset, std::uint32_t length) override {
        sftp_file file = files_.at(id);
        libssh().sftp_seek64(file, offset);
        const int request = libssh().sftp_async_read_begin(file, length);
        if (request < 0) {
            failRequest("could not request a read");
        }
        return static_cast<ReadId>(request);
    }

    std::optional<std::uint64_t> fileSize(FileId id) override {
        sftp_attributes a = libssh().sftp_fstat(files_.at(id));
        if (a == nullptr) {
            failRequest("could not read the size of a file");
        }
        std::optional<std::uint64_t> size;
        if (a->flags & SSH_FILEXFER_ATTR_SIZE) {
            size = a->size;
        }
        libssh().sftp_attributes_free(a);
        return size;
    }

    std::size_t awaitRead(FileId id, ReadId request, std::span<std::byte> into) override {
        sftp_file file = files_.at(id);
        const int n = libssh().sftp_async_read(
            file, into.data(), static_cast<uint32_t>(into.size()), static_cast<uint32_t>(request));
        if (n < 0) {
            failRequest("read failed");
        }
        return static_cast<std::size_t>(n);
    }

    void clearEndOfFile(FileId id) override {
        // libssh's seek clears the end mark; the position itself is set anew by every request.
        sftp_file file = files_.at(id);
        libssh().sftp_seek64(file, libssh().sftp_tell64(file));
    }

    std::size_t queuedAnswers() const override {
        std::size_t n = 0;
        if (sftp_ != nullptr) {
            for (sftp_request_queue q = sftp_->queue; q != nullptr; q = q->next) {
                ++n;
            }
        }
        return n;
    }

    void closeFile(FileId id) noexcept override {
        auto it = files_.find(id);
        if (it != files_.end()) {
            libssh().sftp_close(it->second);
            files_.erase(it);
        }
    }

    void closeSftp() noexcept override {
        if (sftp_ != nullptr) {
            libssh().sftp_free(sftp_);
            sftp_ = nullptr;
        }
    }

    void disconnect() noexcept override {
        if (session_ != nullptr) {
            if (connected_) {
                libssh().ssh_disconnect(session_);
            }
            libssh().ssh_free(session_);
            session_ = nullptr;
            connected_ = false;
        }
    }

private:
    void setOption(ssh_options_e option, const void* value) {
        if (libssh().ssh_options_set(session_, option, value) != SSH_OK) {
            throw SFTPClientError(
                SFTPClientError::Kind::connection,
                std::string("invalid SSH setting: ") + libssh().ssh_get_error(session_));
        }
    }

    [[noreturn]] void failRequest(const std::string& what) {
        const int status = sftp_ != nullptr ? libssh().sftp_get_error(sftp_) : 0;
        if (status == SSH_FX_OK || libssh().ssh_is_connected(session_) == 0) {
            // Not an SFTP status: the channel or the connection itself failed.
            throw SFTPClientError(SFTPClientError::Kind::connection,
                                  what + ": " + libssh().ssh_get_error(session_));
        }
        throw SFTPClientError(SFTPClientError::Kind::sftp, what + ": " + sftpStatusText(status),
                              status);
    }

    ssh_session session_ = nullptr;
    sftp_session sftp_ = nullptr;
    bool connected_ = false;
    std::string host_;
    std::map<FileId, sftp_file> files_;
    FileId nextFile_ = 1;
};

}  // namespace

std::unique_ptr<SFTPLink> makeLibsshLink() {
    return std::make_unique<LibsshLink>();
}

}  // namespace tarnwick::app
