// The SMB client over its link: the order of the steps and the download loop.
#include "app/smb/SMBClient.h"

#include <fnmatch.h>

#include "app/sftp/LocalFileWriter.h"
#include "platform/Cancelled.h"

namespace tarnwick::app {

SMBClient::SMBClient(std::string host, int port) : SMBClient(std::move(host), port, Options{}) {}

SMBClient::SMBClient(std::string host, int port, Options options)
    : host_(std::move(host)), port_(port), options_(std::move(options)) {
    // libsmbclient takes the port as a 16-bit value: an out-of-range number would wrap.
    if (port < 1 || port > 65535) {
        throw SMBClientError(
            SMBClientError::Kind::connection,
            "invalid port " + std::to_string(port) + ": a port lies between 1 and 65535");
    }
}

SMBClient::~SMBClient() {
    logoff();
}

void SMBClient::login(const std::string& username, const std::string& password,
                      const std::optional<std::string>& domain) {
    std::lock_guard lock(mutex_);
    if (link_) {
        link_->close();
        link_.reset();
    }
    shareConnected_ = false;
    std::unique_ptr<SmbLink> link =
        options_.makeLink ? options_.makeLink() : makeLibsmbclientLink();
    SmbLinkSettings s{
        host_, static_cast<std::uint16_t>(port_), username, password, domain, options_.timeout};
    try {
        link->open(s);
    } catch (...) {
        link->close();
        throw;
    }
    link_ = std::move(link);
}

void SMBClient::connectShare(const std::string& shareName) {
    std::lock_guard lock(mutex_);
    if (!link_) {
        throw SMBClientError(SMBClientError::Kind::connection, "not logged in to the SMB server");
    }
    shareConnected_ = false;
    link_->connectShare(shareName);
    shareConnected_ = true;
}

SmbLink& SMBClient::connected() {
    if (!link_ || !shareConnected_) {
        throw SMBClientError(SMBClientError::Kind::connection, "no SMB share is connected");
    }
    return *link_;
}

std::vector<SMBDirEntry> SMBClient::listDirectory(const std::string& path,
                                                  const std::string& pattern) {
    std::lock_guard lock(mutex_);
    std::vector<SMBDirEntry> entries = connected().listDirectory(path);
    if (pattern != "*") {
        std::erase_if(entries, [&](const SMBDirEntry& e) {
            return fnmatch(pattern.c_str(), e.name.c_str(), FNM_PERIOD) != 0;
        });
    }
    return entries;
}

SMBFileReader SMBClient::openReader(const std::string& path) {
    std::lock_guard lock(mutex_);
    return SMBFileReader(this, connected().openForReading(path));
}

std::uint64_t SMBClient::download(const std::string& remotePath,
                                  const std::filesystem::path& localPath,
                                  const ProgressCallback& progress, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    SmbLink& l = connected();
    const SmbLink::FileId file = l.openForReading(remotePath);
    std::uint64_t written = 0;
    try {
        LocalFileWriter local(localPath);
        std::vector<std::byte> buffer(std::max<std::size_t>(1, options_.readSize));
        while (true) {
            if (stop.stop_requested()) {
                throw platform::Cancelled();
            }
            const std::size_t n = l.read(file, written, buffer);
            if (n == 0) {
                break;
            }
            local.write(std::span<const std::byte>(buffer.data(), n));
            written += n;
            if (progress) {
                progress(written);
            }
        }
    } catch (...) {
        l.closeFile(file);
        throw;
    }
    l.closeFile(file);
    return written;
}

void SMBClient::disconnect() noexcept {
    std::lock_guard lock(mutex_);
    shareConnected_ = false;
}

void SMBClient::logoff() noexcept {
    std::lock_guard lock(mutex_);
    shareConnected_ = false;
    if (link_) {
        link_->close();
        link_.reset();
    }
}

SMBFileReader::SMBFileReader(SMBFileReader&& other) noexcept
    : client_(other.client_), file_(other.file_) {
    other.client_ = nullptr;
}

SMBFileReader::~SMBFileReader() {
    close();
}

std::vector<std::byte> SMBFileReader::read(std::uint64_t offset) {
    if (client_ == nullptr) {
        throw SMBClientError(SMBClientError::Kind::io, "the SMB file is closed");
    }
    std::lock_guard lock(client_->mutex_);
    std::vector<std::byte> bytes(std::max<std::size_t>(1, client_->options_.readSize));
    const std::size_t n = client_->connected().read(file_, offset, bytes);
    bytes.resize(n);
    return bytes;
}

void SMBFileReader::close() noexcept {
    if (client_ == nullptr) {
        return;
    }
    std::lock_guard lock(client_->mutex_);
    if (client_->link_) {
        client_->link_->closeFile(file_);
    }
    client_ = nullptr;
}

}  // namespace tarnwick::app
