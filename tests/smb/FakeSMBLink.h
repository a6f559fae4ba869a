// An in-memory SMB share behind the client's seam, with hooks for short reads, time-outs and
// refused logins, and a count of the calls a test may want to check.
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/smb/engine/SMBLink.h"

namespace tarnwick::test {

struct FakeSMBState {
    std::map<std::string, std::vector<std::byte>> files;
    std::map<std::string, std::vector<app::SMBDirEntry>> folders;
    bool acceptLogin = true;
    std::string share = "share";
    std::size_t readCap = 0;  // largest answer to one read; 0 = as asked
    int timeoutOnRead = 0;    // 1-based read call that times out; 0 = never
    // Atomic: the source stores' tests drive links from several workers at once.
    std::atomic<int> opened = 0, closed = 0, reads = 0, fileOpens = 0, fileCloses = 0,
                     shareDisconnects = 0;
    std::mutex settingsMutex;
    std::vector<app::SMBLinkSettings> settings;
};

class FakeSMBLink : public app::SMBLink {
public:
    explicit FakeSMBLink(FakeSMBState& s) : s_(s) {}
    ~FakeSMBLink() override { close(); }

    void open(const app::SMBLinkSettings& settings) override {
        ++s_.opened;
        std::lock_guard lock(s_.settingsMutex);
        s_.settings.push_back(settings);
    }
    void connectShare(const std::string& share) override {
        if (!s_.acceptLogin) {
            throw app::SMBClientError(app::SMBClientError::Kind::authentication, "refused", 13);
        }
        if (share != s_.share) {
            throw app::SMBClientError(app::SMBClientError::Kind::shareNotFound, "no share", 2);
        }
    }
    std::vector<app::SMBDirEntry> listDirectory(const std::string& path) override {
        return s_.folders.at(path);
    }
    FileId openForReading(const std::string& path) override {
        if (!s_.files.count(path)) {
            throw app::SMBClientError(app::SMBClientError::Kind::notFound, "no such file", 2);
        }
        ++s_.fileOpens;
        open_[next_] = path;
        return next_++;
    }
    std::size_t read(FileId f, std::uint64_t offset, std::span<std::byte> into) override {
        ++s_.reads;
        if (s_.timeoutOnRead != 0 && s_.reads == s_.timeoutOnRead) {
            throw app::SMBClientError(app::SMBClientError::Kind::timeout, "timed out", 110);
        }
        const auto& data = s_.files.at(open_.at(f));
        if (offset >= data.size()) {
            return 0;
        }
        std::size_t n = std::min<std::size_t>(into.size(), data.size() - offset);
        if (s_.readCap != 0) {
            n = std::min(n, s_.readCap);
        }
        std::memcpy(into.data(), data.data() + offset, n);
        return n;
    }
    void closeFile(FileId f) noexcept override {
        ++s_.fileCloses;
        open_.erase(f);
    }
    void disconnectShare() noexcept override { ++s_.shareDisconnects; }
    void close() noexcept override {
        if (!closed_) {
            closed_ = true;
            ++s_.closed;
        }
    }

private:
    FakeSMBState& s_;
    std::map<FileId, std::string> open_;
    FileId next_ = 1;
    bool closed_ = false;
};

}  // namespace tarnwick::test
