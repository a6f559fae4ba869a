// The SFTP session: the connect sequence, the listing rules and the pipelined download.
#include "app/sftp/engine/SFTPSession.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <system_error>

#include "app/staging/ListedSize.h"
#include "app/staging/LocalFileWriter.h"
#include "platform/Cancelled.h"
#include "platform/Paths.h"

namespace tarnwick::app {
namespace {

void checkPort(std::int64_t port) {
    if (port < 1 || port > 65535) {
        throw SFTPClientError(
            SFTPClientError::Kind::connection,
            "invalid port " + std::to_string(port) + ": a port lies between 1 and 65535");
    }
}

}  // namespace

std::filesystem::path defaultKnownHostsFile() {
    return platform::dataHome() / "Tarnwick" / "known_hosts";
}

std::optional<SFTPEntry> entryFromName(const SFTPName& n) {
    if (n.name == "." || n.name == "..") {
        return std::nullopt;
    }
    SFTPEntry e;
    e.name = n.name;
    if (n.permissions) {
        const std::uint32_t type = *n.permissions & 0xF000;
        if (type == 0xA000) {
            return std::nullopt;
        }
        e.isDir = type == 0x4000;
    }
    if (n.size) {
        e.size = listedSize(*n.size);
    }
    if (n.modifiedSeconds) {
        e.modified =
            std::chrono::system_clock::time_point(std::chrono::seconds(*n.modifiedSeconds));
    }
    return e;
}

std::unique_ptr<SFTPSession> SFTPSession::connect(const SFTPCredentials& credentials) {
    return connect(credentials, Options{});
}

// Connect sequence:
//   1. range-check the port (libssh would take it as unsigned and wrap);
//   2. TCP + key exchange;
//   3. host key: unknown -> remember it, unless acceptNewHostKey refuses it; changed -> refuse, so
//   the password never reaches an
//      impostor; known -> go on;
//   4. password, then the SFTP subsystem. Any failure closes what was opened, once.
std::unique_ptr<SFTPSession> SFTPSession::connect(const SFTPCredentials& c,
                                                  const Options& options) {
    checkPort(c.port);
    Options o = options;
    if (o.knownHostsFile.empty()) {
        o.knownHostsFile = defaultKnownHostsFile();
    }
    std::error_code ec;
    std::filesystem::create_directories(o.knownHostsFile.parent_path(), ec);
    if (ec) {
        throw std::system_error(ec, "could not create " + o.knownHostsFile.parent_path().string());
    }
    std::unique_ptr<SFTPLink> link = o.makeLink ? o.makeLink() : makeLibsshLink();
    // The session owns the link from here on, so every path out closes it exactly once.
    std::unique_ptr<SFTPSession> session(new SFTPSession(std::move(link), o));
    SFTPLink& l = *session->link_;
    SFTPLinkSettings s{c.host, static_cast<unsigned>(c.port), c.username, o.knownHostsFile,
                       o.connectTimeout};
    l.connect(s);
    switch (l.checkHostKey()) {
        case HostKeyState::known:
            break;
        case HostKeyState::unknown:
            if (o.acceptNewHostKey && !o.acceptNewHostKey(l.hostKeyFingerprint())) {
                throw SFTPClientError(
                    SFTPClientError::Kind::hostKey,
                    "the host key of " + c.host + " port " + std::to_string(c.port) +
                        " is not known yet: the server presents " + l.hostKeyFingerprint() +
                        ". It was not trusted and no password was sent.");
            }
            l.rememberHostKey();
            break;
        case HostKeyState::changed:
            throw SFTPClientError(
                SFTPClientError::Kind::hostKey,
                "the host key of " + c.host + " port " + std::to_string(c.port) +
                    " has changed: the server now presents " + l.hostKeyFingerprint() +
                    ". The connection was refused and no password was sent. If the "
                    "change is expected, remove the old key from " +
                    o.knownHostsFile.string() + ".");
    }
    if (!l.authenticatePassword(c.password)) {
        throw SFTPClientError(
            SFTPClientError::Kind::authentication,
            "the server " + c.host + " refused the password for user \"" + c.username + "\"");
    }
    l.openSftp();
    return session;
}

SFTPSession::SFTPSession(std::unique_ptr<SFTPLink> link, const Options& options)
    : link_(std::move(link)), options_(options) {}

SFTPSession::~SFTPSession() {
    close();
}

void SFTPSession::close() noexcept {
    std::lock_guard lock(mutex_);
    if (link_) {
        link_->closeSftp();
        link_->disconnect();
        link_.reset();
    }
}

namespace {
SFTPLink& requireOpen(const std::unique_ptr<SFTPLink>& link) {
    if (!link) {
        throw SFTPClientError(SFTPClientError::Kind::connection, "the SFTP session is closed");
    }
    return *link;
}
}  // namespace

std::string SFTPSession::realPath(const std::string& path) {
    std::lock_guard lock(mutex_);
    return requireOpen(link_).realPath(path.empty() ? "." : path);
}

std::vector<SFTPEntry> SFTPSession::list(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::vector<SFTPEntry> entries;
    for (const SFTPName& n : requireOpen(link_).listDirectory(path)) {
        if (auto e = entryFromName(n)) {
            entries.push_back(std::move(*e));
        }
    }
    return entries;
}

// Reading: requests of readSize bytes are kept in flight (readsInFlight of them) so that the
// connection's latency is paid once, not per request. Answers are taken in offset order. A short
// answer (servers cap the read size) is followed at once by a request for the rest of its range,
// so the bytes reach the sink in order with no gap. Bytes are handed on in chunks of chunkSize,
// and a stop request is honoured before the first request and after each chunk.
//
// The end: libssh answers end of file once and then leaves every later answer of that file in
// its queue, which it walks on every request for the rest of the session. So no request is sent
// past the size the server stated, but for one at that size, sent with the others, whose answer
// tells the end from a file that grew since (then reading goes on to the real end). Whenever an
// end answer leaves requests in flight (a file that shrank, or grew, a stop, a failed local
// write), the end mark is cleared before each of them is collected, so the queue is left empty.
//
//   requests  [offset ........ stated size)  +  one at the stated size
//   answers   data ... data                    end of file  -> done, nothing queued
//                                              data         -> grew: read on to the end
std::uint64_t SFTPSession::pump(SFTPLink& l, SFTPLink::FileId file, std::uint64_t offset,
                                std::optional<std::uint64_t> limit,
                                std::optional<std::uint64_t> statedSize, const ChunkSink& sink,
                                const std::stop_token& stop) {
    struct Request {
        std::uint64_t offset;
        std::uint32_t length;
        SFTPLink::ReadId id;
    };
    std::deque<Request> inFlight;
    const std::uint32_t readSize = std::max<std::uint32_t>(1, options_.readSize);
    const unsigned window = std::max(1u, options_.readsInFlight);
    std::vector<std::byte> chunk(chunkSize + readSize);
    std::vector<std::byte> spare(readSize);
    std::size_t filled = 0;
    std::uint64_t delivered = 0;
    std::uint64_t nextOffset = offset;
    const std::uint64_t end = limit && *limit <= std::numeric_limits<std::uint64_t>::max() - offset
                                  ? offset + *limit
                                  : std::numeric_limits<std::uint64_t>::max();
    // Requests stay below this; past the stated size only the one request at that size goes out.
    std::uint64_t requestLimit = end;
    bool probeDue = false;
    if (statedSize && *statedSize < end) {
        requestLimit = std::max(offset, *statedSize);
        probeDue = true;
    }
    bool atEnd = false;
    bool linkBroken = false;

    auto checkStop = [&] {
        if (stop.stop_requested()) {
            throw platform::Cancelled();
        }
    };
    auto emit = [&](std::size_t n) {
        sink(std::span<const std::byte>(chunk.data(), n));
        delivered += n;
        std::memmove(chunk.data(), chunk.data() + n, filled - n);
        filled -= n;
        checkStop();
    };
    auto linkCall = [&](auto&& f) {
        try {
            return f();
        } catch (...) {
            linkBroken = true;
            throw;
        }
    };
    auto send = [&](std::uint64_t at, std::uint32_t length) {
        const auto id = linkCall([&] { return l.requestRead(file, at, length); });
        inFlight.push_back({at, length, id});
    };

    try {
        checkStop();
        while (true) {
            while (!atEnd && nextOffset < requestLimit && inFlight.size() < window) {
                const auto length = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(readSize, requestLimit - nextOffset));
                send(nextOffset, length);
                nextOffset += length;
            }
            if (probeDue && !atEnd && nextOffset == requestLimit && inFlight.size() < window) {
                probeDue = false;
                const auto length =
                    static_cast<std::uint32_t>(std::min<std::uint64_t>(readSize, end - nextOffset));
                send(nextOffset, length);
                nextOffset += length;
            }
            if (inFlight.empty()) {
                break;
            }
            const Request r = inFlight.front();
            inFlight.pop_front();
            if (atEnd) {
                linkCall([&] {
                    l.clearEndOfFile(file);
                    return l.awaitRead(file, r.id, std::span<std::byte>(spare.data(), r.length));
                });
                continue;
            }
            const std::size_t n = linkCall([&] {
                return l.awaitRead(file, r.id,
                                   std::span<std::byte>(chunk.data() + filled, r.length));
            });
            if (n == 0) {
                atEnd = true;
                continue;
            }
            filled += n;
            if (r.offset + n > requestLimit) {
                // Bytes past the stated size: the file grew, so read on to its end.
                requestLimit = end;
            }
            if (n < r.length) {
                const std::uint64_t rest = r.offset + n;
                const auto length = static_cast<std::uint32_t>(r.length - n);
                const auto id = linkCall([&] { return l.requestRead(file, rest, length); });
                inFlight.push_front({rest, length, id});
            }
            while (filled >= chunkSize) {
                emit(chunkSize);
            }
        }
        if (filled > 0) {
            emit(filled);
        }
    } catch (...) {
        if (!linkBroken) {
            // The connection is fine (a stop, a local write): collect the answers in flight so
            // that none is left behind in the queue.
            for (const Request& r : inFlight) {
                try {
                    l.clearEndOfFile(file);
                    l.awaitRead(file, r.id, std::span<std::byte>(spare.data(), r.length));
                } catch (...) {
                    break;
                }
            }
        }
        throw;
    }
    return delivered;
}

std::uint64_t SFTPSession::download(const std::string& remotePath,
                                    const std::filesystem::path& localPath,
                                    const ChunkCallback& onChunk, const ProgressCallback& progress,
                                    std::stop_token stop) {
    std::lock_guard lock(mutex_);
    SFTPLink& l = requireOpen(link_);
    const SFTPLink::FileId file = l.openForReading(remotePath);
    std::optional<LocalFileWriter> local;
    try {
        local.emplace(localPath);
    } catch (...) {
        l.closeFile(file);
        throw;
    }
    std::uint64_t written = 0;
    try {
        const std::optional<std::uint64_t> size = l.fileSize(file);
        pump(
            l, file, 0, std::nullopt, size,
            [&](std::span<const std::byte> bytes) {
                local->write(bytes);
                if (onChunk) {
                    onChunk(bytes);
                }
                written += bytes.size();
                if (progress) {
                    progress(written);
                }
            },
            stop);
    } catch (...) {
        l.closeFile(file);
        local->close();
        throw;
    }
    l.closeFile(file);
    local->close();
    return written;
}

std::vector<std::byte> SFTPSession::readAt(const std::string& remotePath, std::uint64_t offset,
                                           std::uint64_t length, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    SFTPLink& l = requireOpen(link_);
    const SFTPLink::FileId file = l.openForReading(remotePath);
    std::vector<std::byte> bytes;
    try {
        const std::optional<std::uint64_t> size = l.fileSize(file);
        pump(
            l, file, offset, length, size,
            [&](std::span<const std::byte> chunk) {
                bytes.insert(bytes.end(), chunk.begin(), chunk.end());
            },
            stop);
    } catch (...) {
        l.closeFile(file);
        throw;
    }
    l.closeFile(file);
    return bytes;
}

}  // namespace tarnwick::app
