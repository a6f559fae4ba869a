// The SMB2 client of the SMB sources: log in, connect a share, list a folder, read a file at an
// offset, download a file, disconnect, log off. Plain C++; calls are serialised, so a client may
// be shared by workers. One library context per client, freed exactly once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/smb/engine/SMBLink.h"

namespace tarnwick::app {

class SMBClient;

// An open file of the connected share, read at offsets. It must not outlive its client.
class SMBFileReader {
public:
    SMBFileReader(SMBFileReader&& other) noexcept;
    SMBFileReader& operator=(SMBFileReader&&) = delete;
    ~SMBFileReader();

    // The bytes from `offset` on, as many as one read of the client brings (empty at the end).
    std::vector<std::byte> read(std::uint64_t offset);
    void close() noexcept;

private:
    friend class SMBClient;
    SMBFileReader(SMBClient* client, SMBLink::FileId file) : client_(client), file_(file) {}

    SMBClient* client_;
    SMBLink::FileId file_;
};

class SMBClient {
public:
    struct Options {
        // Makes the link to the server; empty means libsmbclient.
        std::function<std::unique_ptr<SMBLink>()> makeLink;
        std::chrono::milliseconds timeout{30000};
        // Bytes asked for by one read. The library splits a read into requests of the server's
        // largest SMB2 read (commonly 8 MiB) and keeps them in flight together, so two of those
        // per call keep the server busy; a download holds two such buffers.
        std::size_t readSize = 16 * 1024 * 1024;
    };

    using ProgressCallback = std::function<void(std::uint64_t)>;

    // An unconnected client; a port outside 1-65535 is refused here.
    SMBClient(std::string host, std::int64_t port);
    SMBClient(std::string host, std::int64_t port, Options options);
    ~SMBClient();
    SMBClient(const SMBClient&) = delete;
    SMBClient& operator=(const SMBClient&) = delete;

    // Sets up the library context with the login; the server checks it in connectShare.
    void login(const std::string& username, const std::string& password,
               const std::optional<std::string>& domain);
    void connectShare(const std::string& shareName);
    // The entries of a share-relative folder ("" is the root) whose names match the pattern
    // ("*" for all); "." and ".." may be among them.
    std::vector<SMBDirEntry> listDirectory(const std::string& path,
                                           const std::string& pattern = "*");
    SMBFileReader openReader(const std::string& path);
    // Copies the file into a new local file (an existing file or link there is refused) and
    // returns the bytes written.
    // A stop request ends it with platform::Cancelled; a partial file stays in place.
    std::uint64_t download(const std::string& remotePath, const std::filesystem::path& localPath,
                           const ProgressCallback& progress = {}, std::stop_token stop = {});
    // Ends the share connection (the server sees it go); listing and reading need connectShare
    // again. The login stays until logoff.
    void disconnect() noexcept;
    // Ends the login and frees the library context; later calls do nothing.
    void logoff() noexcept;

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }

private:
    friend class SMBFileReader;
    SMBLink& connected();

    std::mutex mutex_;
    std::string host_;
    std::uint16_t port_;
    Options options_;
    std::unique_ptr<SMBLink> link_;
    bool shareConnected_ = false;
};

}  // namespace tarnwick::app
