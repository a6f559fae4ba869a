// The thin seam between the SFTP session and libssh: exactly the SSH and SFTP operations the
// session uses, so that a test can put a short read, a time-out or a refused login in their place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::app {

// A failure of the SSH connection or of an SFTP request, with the client's own text.
class SftpError : public std::runtime_error {
public:
    enum class Kind { connection, hostKey, authentication, sftp, timeout };
    SftpError(Kind kind, const std::string& text, int sftpStatus = 0)
        : std::runtime_error(text), kind_(kind), sftpStatus_(sftpStatus) {}
    Kind kind() const { return kind_; }
    // The SFTP status code (SSH_FX_*) of a failed request; 0 when there is none.
    int sftpStatus() const { return sftpStatus_; }

private:
    Kind kind_;
    int sftpStatus_;
};

struct SftpLinkSettings {
    std::string host;
    unsigned port = 22;
    std::string username;
    std::filesystem::path knownHostsFile;
    std::chrono::seconds timeout{30};
};

enum class HostKeyState { known, unknown, changed };

// One name of a folder listing, with the attributes the server chose to send.
struct SftpName {
    std::string name;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> modifiedSeconds;
};

class SftpLink {
public:
    using FileId = std::uint32_t;
    using ReadId = std::uint32_t;

    virtual ~SftpLink() = default;

    virtual void connect(const SftpLinkSettings& settings) = 0;
    virtual HostKeyState checkHostKey() = 0;
    // The server's host key as "SHA256:" and its base64 digest.
    virtual std::string hostKeyFingerprint() = 0;
    virtual void rememberHostKey() = 0;
    // False when the server refused the password.
    virtual bool authenticatePassword(const std::string& password) = 0;
    virtual void openSftp() = 0;

    virtual std::string realPath(const std::string& path) = 0;
    virtual std::vector<SftpName> listDirectory(const std::string& path) = 0;

    virtual FileId openForReading(const std::string& path) = 0;
    // Sends a read request without waiting for its answer, so that several can be in flight.
    virtual ReadId requestRead(FileId file, std::uint64_t offset, std::uint32_t length) = 0;
    // Waits for the answer of one request; 0 bytes means the offset lies at or past the end.
    virtual std::size_t awaitRead(FileId file, ReadId request, std::span<std::byte> into) = 0;
    virtual void closeFile(FileId file) noexcept = 0;

    virtual void closeSftp() noexcept = 0;
    virtual void disconnect() noexcept = 0;
};

// The link over libssh.
std::unique_ptr<SftpLink> makeLibsshLink();

}  // namespace tarnwick::app
