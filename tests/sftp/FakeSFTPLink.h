// An in-memory SFTP server behind the session's seam, with hooks for short reads, time-outs and
// refused logins, and a count of every call a test may want to check. Read answers queue and end
// of file marks the file as libssh does, so a reader that leaves answers behind shows it.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/sftp/engine/SFTPLink.h"

namespace tarnwick::test {

struct FakeSFTPState {
    std::map<std::string, std::vector<std::byte>> files;
    std::map<std::string, std::vector<app::SFTPName>> folders;
    app::HostKeyState hostKey = app::HostKeyState::known;
    bool acceptPassword = true;
    bool sftpFails = false;
    // Largest answer to one read (servers cap it); 0 = as asked.
    std::size_t readCap = 0;
    // Throw a time-out on this awaitRead call (1-based); 0 = never.
    int timeoutOnAwait = 0;
    // The size fileSize states for a path, when it is not the file's own (a file that changed
    // since, or a server that states none).
    std::map<std::string, std::optional<std::uint64_t>> statedSize;

    // Atomic: the source stores' tests drive links from several workers at once.
    std::atomic<int> connects = 0, remembered = 0, passwordsSent = 0, sftpClosed = 0,
                     disconnects = 0;
    std::atomic<int> opens = 0, closes = 0, requests = 0, awaits = 0;
    // Requests for an offset at or past the end of the file's bytes.
    std::atomic<int> requestsAtEnd = 0;
};

class FakeSFTPLink : public app::SFTPLink {
public:
    explicit FakeSFTPLink(FakeSFTPState& s) : s_(s) {}

    void connect(const app::SFTPLinkSettings&) override { ++s_.connects; }
    app::HostKeyState checkHostKey() override { return s_.hostKey; }
    std::string hostKeyFingerprint() override { return "SHA256:fakefingerprint"; }
    void rememberHostKey() override { ++s_.remembered; }
    bool authenticatePassword(const std::string&) override {
        ++s_.passwordsSent;
        return s_.acceptPassword;
    }
    void openSftp() override {
        if (s_.sftpFails) {
            throw app::SFTPClientError(app::SFTPClientError::Kind::sftp,
                                       "subsystem request failed");
        }
    }
    std::string realPath(const std::string& p) override { return p == "." ? "/home/u" : p; }
    std::vector<app::SFTPName> listDirectory(const std::string& p) override {
        auto it = s_.folders.find(p);
        if (it == s_.folders.end()) {
            throw app::SFTPClientError(app::SFTPClientError::Kind::sftp, "no such folder", 2);
        }
        return it->second;
    }
    FileId openForReading(const std::string& p) override {
        if (!s_.files.count(p)) {
            throw app::SFTPClientError(app::SFTPClientError::Kind::sftp, "no such file", 2);
        }
        ++s_.opens;
        open_[next_] = p;
        return next_++;
    }
    std::optional<std::uint64_t> fileSize(FileId f) override {
        const std::string& path = open_.at(f);
        if (auto it = s_.statedSize.find(path); it != s_.statedSize.end()) {
            return it->second;
        }
        return s_.files.at(path).size();
    }
    ReadId requestRead(FileId f, std::uint64_t offset, std::uint32_t length) override {
        ++s_.requests;
        if (offset >= s_.files.at(open_.at(f)).size()) {
            ++s_.requestsAtEnd;
        }
        atEnd_.erase(f);  // libssh's seek before each request clears the end mark
        pending_[nextRead_] = {f, offset, length};
        return nextRead_++;
    }
    std::size_t awaitRead(FileId f, ReadId r, std::span<std::byte> into) override {
        ++s_.awaits;
        if (s_.timeoutOnAwait != 0 && s_.awaits == s_.timeoutOnAwait) {
            throw app::SFTPClientError(app::SFTPClientError::Kind::timeout, "timed out");
        }
        if (atEnd_.count(f) != 0) {
            return 0;  // as libssh: the answer stays queued
        }
        const Pending p = pending_.at(r);
        pending_.erase(r);
        const auto& data = s_.files.at(open_.at(p.file));
        if (p.offset >= data.size()) {
            atEnd_.insert(f);
            return 0;
        }
        std::size_t n = std::min<std::size_t>(p.length, data.size() - p.offset);
        if (s_.readCap != 0) {
            n = std::min(n, s_.readCap);
        }
        n = std::min(n, into.size());
        std::memcpy(into.data(), data.data() + p.offset, n);
        return n;
    }
    void clearEndOfFile(FileId f) override { atEnd_.erase(f); }
    void closeFile(FileId f) noexcept override {
        ++s_.closes;
        open_.erase(f);
        atEnd_.erase(f);
    }
    std::size_t queuedAnswers() const override { return pending_.size(); }
    void closeSftp() noexcept override { ++s_.sftpClosed; }
    void disconnect() noexcept override { ++s_.disconnects; }

private:
    struct Pending {
        FileId file;
        std::uint64_t offset;
        std::uint32_t length;
    };
    FakeSFTPState& s_;
    std::map<FileId, std::string> open_;
    std::map<ReadId, Pending> pending_;
    std::set<FileId> atEnd_;
    FileId next_ = 1;
    ReadId nextRead_ = 1;
};

}  // namespace tarnwick::test
