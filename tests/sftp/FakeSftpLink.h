// An in-memory SFTP server behind the session's seam, with hooks for short reads, time-outs and
// refused logins, and a count of every call a test may want to check.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/sftp/engine/SftpLink.h"

namespace tarnwick::test {

// Serves SFTP calls from maps in memory. A test fills the state and passes it to one or more
// links, which keep a reference, so the state must outlive them; open files and pending reads
// belong to each link. Reading takes two steps: requestRead notes file, offset and length under a
// new id, and awaitRead takes that note out and copies the bytes. The counters are atomic but the
// maps have no lock, so they must not change while links run on other threads.
struct FakeSftpState {
    std::map<std::string, std::vector<std::byte>> files;
    std::map<std::string, std::vector<app::SftpName>> folders;
    app::HostKeyState hostKey = app::HostKeyState::known;
    bool acceptPassword = true;
    bool sftpFails = false;
    // Largest answer to one read (servers cap it); 0 = as asked.
    std::size_t readCap = 0;
    // Throw a time-out on this awaitRead call (1-based); 0 = never.
    int timeoutOnAwait = 0;

    // Atomic: the source stores' tests drive links from several workers at once.
    std::atomic<int> connects = 0, remembered = 0, passwordsSent = 0, sftpClosed = 0,
                     disconnects = 0;
    std::atomic<int> opens = 0, closes = 0, requests = 0, awaits = 0;
};

class FakeSftpLink : public app::SftpLink {
public:
    explicit FakeSftpLink(FakeSftpState& s) : s_(s) {}

    void connect(const app::SftpLinkSettings&) override { ++s_.connects; }
    app::HostKeyState checkHostKey() override { return s_.hostKey; }
    std::string hostKeyFingerprint() override { return "SHA256:fakefingerprint"; }
    void rememberHostKey() override { ++s_.remembered; }
    bool authenticatePassword(const std::string&) override {
        ++s_.passwordsSent;
        return s_.acceptPassword;
    }
    void openSftp() override {
        if (s_.sftpFails) {
            throw app::SftpError(app::SftpError::Kind::sftp, "subsystem request failed");
        }
    }
    std::string realPath(const std::string& p) override { return p == "." ? "/home/u" : p; }
    std::vector<app::SftpName> listDirectory(const std::string& p) override {
        auto it = s_.folders.find(p);
        if (it == s_.folders.end()) {
            throw app::SftpError(app::SftpError::Kind::sftp, "no such folder", 2);
        }
        return it->second;
    }
    FileId openForReading(const std::string& p) override {
        if (!s_.files.count(p)) {
            throw app::SftpError(app::SftpError::Kind::sftp, "no such file", 2);
        }
        ++s_.opens;
        open_[next_] = p;
        return next_++;
    }
    // The offset is not checked here: one at or past the end shows only in awaitRead, as a result
    // of 0.
    ReadId requestRead(FileId f, std::uint64_t offset, std::uint32_t length) override {
        ++s_.requests;
        pending_[nextRead_] = {f, offset, length};
        return nextRead_++;
    }
    std::size_t awaitRead(FileId, ReadId r, std::span<std::byte> into) override {
        ++s_.awaits;
        // The count is shared by the links on one state, so the chosen call is counted across
        // them. The throw comes before the request is taken out, so it stays in pending_ and
        // unanswered() still counts it.
        if (s_.timeoutOnAwait != 0 && s_.awaits == s_.timeoutOnAwait) {
            throw app::SftpError(app::SftpError::Kind::timeout, "timed out");
        }
        // The entry is copied because the erase below destroys it. An id that is unknown or
        // already answered makes at() throw std::out_of_range.
        const Pending p = pending_.at(r);
        pending_.erase(r);
        // The path is looked up through the file id stored with the request, so the file must
        // still be open at this point.
        const auto& data = s_.files.at(open_.at(p.file));
        if (p.offset >= data.size()) {
            return 0;
        }
        // The check above keeps the subtraction from wrapping. With 10 bytes of data, offset 8 and
        // length 5, n is min(5, 2) = 2.
        std::size_t n = std::min<std::size_t>(p.length, data.size() - p.offset);
        if (s_.readCap != 0) {
            n = std::min(n, s_.readCap);
        }
        n = std::min(n, into.size());
        std::memcpy(into.data(), data.data() + p.offset, n);
        return n;
    }
    // Requests still pending for the file are not dropped, so a reader that closes too early shows
    // up in unanswered().
    void closeFile(FileId f) noexcept override {
        ++s_.closes;
        open_.erase(f);
    }
    void closeSftp() noexcept override { ++s_.sftpClosed; }
    void disconnect() noexcept override { ++s_.disconnects; }

    std::size_t unanswered() const { return pending_.size(); }

private:
    struct Pending {
        FileId file;
        std::uint64_t offset;
        std::uint32_t length;
    };
    FakeSftpState& s_;
    std::map<FileId, std::string> open_;
    std::map<ReadId, Pending> pending_;
    FileId next_ = 1;
    ReadId nextRead_ = 1;
};

}  // namespace tarnwick::test
