// One authenticated SSH connection with its SFTP channel: resolve a path, list a folder, copy a
// remote file into a local one. Calls are serialised, so a session may be shared by workers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "app/sftp/engine/SFTPCredentials.h"
#include "app/sftp/engine/SFTPLink.h"

namespace tarnwick::app {

struct SFTPEntry {
    std::string name;
    bool isDir = false;
    std::int64_t size = 0;
    std::optional<std::chrono::system_clock::time_point> modified;

    friend bool operator==(const SFTPEntry&, const SFTPEntry&) = default;
};

class SFTPSession {
public:
    static constexpr std::size_t chunkSize = 524288;

    struct Options {
        // Where host keys are remembered; empty means the application's own known-hosts file.
        std::filesystem::path knownHostsFile;
        // Makes the link to the server; empty means libssh.
        std::function<std::unique_ptr<SFTPLink>()> makeLink;
        std::chrono::seconds connectTimeout{30};
        // Decides on a host key seen for the first time, given its fingerprint ("SHA256:…"):
        // true remembers it and goes on, false refuses the connection before any password is
        // sent. Empty means the key is remembered.
        std::function<bool(const std::string& fingerprint)> acceptNewHostKey;
        // Read requests kept in flight by a download, and the size of each.
        unsigned readsInFlight = 32;
        std::uint32_t readSize = 65536;
    };

    using ChunkCallback = std::function<void(std::span<const std::byte>)>;
    using ProgressCallback = std::function<void(std::uint64_t)>;

    // Connects, checks the host key (a new key is remembered unless acceptNewHostKey refuses it, a
    // changed key is refused before any password is sent), logs in with the password and opens
    // SFTP.
    static std::unique_ptr<SFTPSession> connect(const SFTPCredentials& credentials);
    static std::unique_ptr<SFTPSession> connect(const SFTPCredentials& credentials,
                                                const Options& options);

    ~SFTPSession();
    SFTPSession(const SFTPSession&) = delete;
    SFTPSession& operator=(const SFTPSession&) = delete;

    // The server's canonical form of the path; "" stands for the login's home folder.
    std::string realPath(const std::string& path);
    // The folder's items in the server's order, without ".", ".." and symbolic links.
    std::vector<SFTPEntry> list(const std::string& path);
    // Copies the remote file into a new local file (an existing file or link there is refused)
    // and returns the bytes written. Chunks of at most chunkSize bytes reach onChunk before
    // progress sees the new total. A stop request ends it with platform::Cancelled; a partial file
    // stays in place.
    std::uint64_t download(const std::string& remotePath, const std::filesystem::path& localPath,
                           const ChunkCallback& onChunk = {}, const ProgressCallback& progress = {},
                           std::stop_token stop = {});
    // Up to `length` bytes of the remote file from `offset` on (fewer at its end).
    std::vector<std::byte> readAt(const std::string& remotePath, std::uint64_t offset,
                                  std::uint64_t length, std::stop_token stop = {});
    // Closes the channel and the connection; later calls do nothing. Never fails.
    void close() noexcept;

private:
    using ChunkSink = std::function<void(std::span<const std::byte>)>;

    SFTPSession(std::unique_ptr<SFTPLink> link, const Options& options);
    std::uint64_t pump(SFTPLink& link, SFTPLink::FileId file, std::uint64_t offset,
                       std::optional<std::uint64_t> limit, std::optional<std::uint64_t> statedSize,
                       const ChunkSink& sink, const std::stop_token& stop);

    std::mutex mutex_;
    std::unique_ptr<SFTPLink> link_;
    Options options_;
};

// The application's own known-hosts file: $XDG_DATA_HOME/Tarnwick/known_hosts.
std::filesystem::path defaultKnownHostsFile();

// Converts one listed name to an entry, or none for ".", ".." and symbolic links.
std::optional<SFTPEntry> entryFromName(const SFTPName& name);

}  // namespace tarnwick::app
