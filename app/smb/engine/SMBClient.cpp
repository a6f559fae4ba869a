// The SMB client over its link: the order of the steps and the download loop.
#include "app/smb/engine/SMBClient.h"

#include <fnmatch.h>

#include <condition_variable>
#include <exception>
#include <thread>
#include <utility>

#include "app/staging/LocalFileWriter.h"
#include "platform/Cancelled.h"

namespace tarnwick::app {
namespace {

// Writes one buffer at a time on a thread of its own, so that the next read need not wait for
// the disk. finish() waits for the buffer in hand and passes on its error.
class OverlappedWriter {
public:
    explicit OverlappedWriter(LocalFileWriter& file)
        : file_(file), thread_([this](std::stop_token stop) { run(stop); }) {}
    ~OverlappedWriter() {
        {
            // The stop is asked under the mutex: the thread tests it under the same mutex, so it
            // either sees it or is already waiting when the notification comes.
            std::unique_lock lock(mutex_);
            idle_.wait(lock, [&] { return !pending_; });
            thread_.request_stop();
        }
        wake_.notify_all();
    }

    void submit(std::span<const std::byte> bytes) {
        std::lock_guard lock(mutex_);
        job_ = bytes;
        pending_ = true;
        wake_.notify_all();
    }

    // The bytes of the buffer in hand once they are on disk (0 when there is none).
    std::size_t finish() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return !pending_; });
        if (error_) {
            std::rethrow_exception(std::exchange(error_, nullptr));
        }
        return std::exchange(done_, 0);
    }

private:
    void run(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return pending_ || stop.stop_requested(); });
            if (!pending_) {
                return;
            }
            const auto bytes = job_;
            lock.unlock();
            std::exception_ptr error;
            try {
                file_.write(bytes);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            error_ = error;
            done_ = error ? 0 : bytes.size();
            pending_ = false;
            idle_.notify_all();
        }
    }

    LocalFileWriter& file_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::span<const std::byte> job_;
    bool pending_ = false;
    std::size_t done_ = 0;
    std::exception_ptr error_;
    std::jthread thread_;
};

}  // namespace

SMBClient::SMBClient(std::string host, std::int64_t port)
    : SMBClient(std::move(host), port, Options{}) {}

SMBClient::SMBClient(std::string host, std::int64_t port, Options options)
    : host_(std::move(host)), port_(0), options_(std::move(options)) {
    // libsmbclient takes the port as a 16-bit value: an out-of-range number would wrap.
    if (port < 1 || port > 65535) {
        throw SMBClientError(
            SMBClientError::Kind::connection,
            "invalid port " + std::to_string(port) + ": a port lies between 1 and 65535");
    }
    port_ = static_cast<std::uint16_t>(port);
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
    std::unique_ptr<SMBLink> link =
        options_.makeLink ? options_.makeLink() : makeLibsmbclientLink();
    SMBLinkSettings s{host_, port_, username, password, domain, options_.timeout};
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

SMBLink& SMBClient::connected() {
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

// Download: the library reads one buffer per call (a call waits for its answers), so the local
// write of one buffer runs beside the read of the next. Progress counts bytes on disk.
std::uint64_t SMBClient::download(const std::string& remotePath,
                                  const std::filesystem::path& localPath,
                                  const ProgressCallback& progress, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    SMBLink& l = connected();
    const SMBLink::FileId file = l.openForReading(remotePath);
    std::uint64_t offset = 0;
    std::uint64_t written = 0;
    try {
        LocalFileWriter local(localPath);
        const std::size_t size = std::max<std::size_t>(1, options_.readSize);
        std::vector<std::byte> buffers[2] = {std::vector<std::byte>(size),
                                             std::vector<std::byte>(size)};
        // Declared after the buffers: on every way out it waits for the write in flight first.
        OverlappedWriter writer(local);
        auto finishWrite = [&] {
            if (const std::size_t n = writer.finish()) {
                written += n;
                if (progress) {
                    progress(written);
                }
            }
        };
        for (int current = 0;; current ^= 1) {
            if (stop.stop_requested()) {
                finishWrite();
                throw platform::Cancelled();
            }
            const std::size_t n = l.read(file, offset, buffers[current]);
            finishWrite();
            if (n == 0) {
                break;
            }
            offset += n;
            writer.submit(std::span<const std::byte>(buffers[current].data(), n));
        }
        finishWrite();
    } catch (...) {
        l.closeFile(file);
        throw;
    }
    l.closeFile(file);
    return written;
}

void SMBClient::disconnect() noexcept {
    std::lock_guard lock(mutex_);
    if (link_ && shareConnected_) {
        link_->disconnectShare();
    }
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
