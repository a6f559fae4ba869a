// The thin seam between the SMB client and libsmbclient: one library context and the share
// operations the client uses, so that a test can put a short read, a time-out or a refused login
// in their place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::app {

// A failure of the SMB connection or of a request, with a readable text and the errno the
// library reported (0 when there is none).
class SMBClientError : public std::runtime_error {
public:
    enum class Kind { connection, authentication, shareNotFound, notFound, io, timeout };
    SMBClientError(Kind kind, const std::string& text, int error = 0)
        : std::runtime_error(text), kind_(kind), error_(error) {}
    Kind kind() const { return kind_; }
    int errorNumber() const { return error_; }

private:
    Kind kind_;
    int error_;
};

struct SMBLinkSettings {
    std::string host;
    std::uint16_t port = 445;
    std::string username;
    std::string password;
    std::optional<std::string> domain;
    std::chrono::milliseconds timeout{30000};
};

// One directory entry as the server describes it.
struct SMBDirEntry {
    std::string name;
    std::uint64_t size = 0;
    bool isDirectory = false;
    bool isHidden = false;
    std::chrono::system_clock::time_point lastWrite;

    friend bool operator==(const SMBDirEntry&, const SMBDirEntry&) = default;
};

class SMBLink {
public:
    using FileId = std::uint32_t;

    virtual ~SMBLink() = default;

    // Makes the library context with the session's settings; nothing is sent yet.
    virtual void open(const SMBLinkSettings& settings) = 0;
    // Logs in and connects the share (the library does both on the share's first request).
    virtual void connectShare(const std::string& share) = 0;
    // The entries of a share-relative folder ("" is the share root), "." and ".." included.
    virtual std::vector<SMBDirEntry> listDirectory(const std::string& path) = 0;
    virtual FileId openForReading(const std::string& path) = 0;
    // Reads up to into.size() bytes at the offset; 0 means the end of the file.
    virtual std::size_t read(FileId file, std::uint64_t offset, std::span<std::byte> into) = 0;
    virtual void closeFile(FileId file) noexcept = 0;
    // Ends the connection to the share's server; the context and its login stay, so that a later
    // connectShare connects anew.
    virtual void disconnectShare() noexcept = 0;
    // Frees the library context and everything it holds; later calls do nothing.
    virtual void close() noexcept = 0;
};

// The link over libsmbclient: SMB2 or later, NTLMv2, signing required, encryption requested.
std::unique_ptr<SMBLink> makeLibsmbclientLink();
// The client settings that link loads over any smb.conf, in smb.conf form.
std::string_view libsmbclientSettings();

}  // namespace tarnwick::app
