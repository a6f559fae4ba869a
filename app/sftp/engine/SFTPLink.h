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
class SFTPClientError : public std::runtime_error {
public:
    enum class Kind { connection, hostKey, authentication, sftp, timeout };
    SFTPClientError(Kind kind, const std::string& text, int sftpStatus = 0)
        : std::runtime_error(text), kind_(kind), sftpStatus_(sftpStatus) {}
    Kind kind() const { return kind_; }
    // The SFTP status code (SSH_FX_*) of a failed request; 0 when there is none.
    int sftpStatus() const { return sftpStatus_; }

private:
    Kind kind_;
    int sftpStatus_;
};

struct SFTPLinkSettings {
    std::string host;
    unsigned port = 22;
    std::string username;
    std::filesystem::path knownHostsFile;
    std::chrono::seconds timeout{30};
};

enum class HostKeyState { known, unknown, changed };

// One name of a folder listing, with the attributes the server chose to send.
struct SFTPName {
    std::string name;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> modifiedSeconds;
};

class SFTPLink {
public:
    using FileId = std::uint32_t;
    using ReadId = std::uint32_t;

    virtual ~SFTPLink() = default;

    virtual void connect(const SFTPLinkSettings& settings) = 0;
    virtual HostKeyState checkHostKey() = 0;
    // The server's host key as "SHA256:" and its base64 digest.
    virtual std::string hostKeyFingerprint() = 0;
    virtual void rememberHostKey() = 0;
    // False when the server refused the password.
    virtual bool authenticatePassword(const std::string& password) = 0;
    virtual void openSftp() = 0;

    virtual std::string realPath(const std::string& path) = 0;
    virtual std::vector<SFTPName> listDirectory(const std::string& path) = 0;

    virtual FileId openForReading(const std::string& path) = 0;
    // The size the server states for the open file; none when it states none.
    virtual std::optional<std::uint64_t> fileSize(FileId file) = 0;
    // Sends a read request without waiting for its answer, so that several can be in flight.
    // The answer waits in the link's queue until awaitRead takes it.
    virtual ReadId requestRead(FileId file, std::uint64_t offset, std::uint32_t length) = 0;
    // Waits for the answer of one request and takes it off the queue; 0 bytes means the offset
    // lies at or past the end. After such an answer the file is marked at its end, and every
    // later await of it answers 0 at once and leaves its answer queued (libssh's rule) until the
    // next requestRead or clearEndOfFile.
    virtual std::size_t awaitRead(FileId file, ReadId request, std::span<std::byte> into) = 0;
    // Clears the file's end mark, so that the next awaitRead takes its answer again.
    virtual void clearEndOfFile(FileId file) = 0;
    virtual void closeFile(FileId file) noexcept = 0;
    // Answers that have arrived and that no awaitRead has taken. libssh walks this queue on every
    // request, so a reader must leave it empty.
    virtual std::size_t queuedAnswers() const = 0;

    virtual void closeSftp() noexcept = 0;
    virtual void disconnect() noexcept = 0;
};

// The link over libssh.
std::unique_ptr<SFTPLink> makeLibsshLink();

}  // namespace tarnwick::app
