// Scripted SFTP and SMB links whose listings of chosen paths wait for the test, and a log that
// tells the links apart: for tests of listings that finish out of order and of connections'
// lifetimes.
#pragma once

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/sftp/FakeSFTPLink.h"
#include "tests/smb/FakeSMBLink.h"

namespace tarnwick::test {

// Listings of a gated path wait until the test opens the gate.
class Gates {
public:
    void close(const std::string& path) {
        std::lock_guard lock(m_);
        promises_[path] = std::promise<void>();
        futures_[path] = promises_[path].get_future().share();
    }
    void open(const std::string& path) {
        std::lock_guard lock(m_);
        promises_.at(path).set_value();
        promises_.erase(path);
    }
    // Lets every waiting listing go, so that a failed test does not leave workers blocked.
    void openAll() {
        std::lock_guard lock(m_);
        for (auto& [path, promise] : promises_) {
            promise.set_value();
        }
        promises_.clear();
    }
    void wait(const std::string& path) {
        std::shared_future<void> f;
        {
            std::lock_guard lock(m_);
            auto it = futures_.find(path);
            if (it == futures_.end()) {
                return;
            }
            f = it->second;
            ++waiting_[path];
        }
        f.wait();
        std::lock_guard lock(m_);
        --waiting_[path];
    }
    // Whether a call is held at the gate now. A test that starts a second call on a connection
    // that answers one call at a time waits for this first: which of two calls started together
    // gets the connection first depends on which worker runs first.
    bool isHeld(const std::string& path) {
        std::lock_guard lock(m_);
        auto it = waiting_.find(path);
        return it != waiting_.end() && it->second > 0;
    }

private:
    std::mutex m_;
    std::map<std::string, int> waiting_;
    std::map<std::string, std::promise<void>> promises_;
    std::map<std::string, std::shared_future<void>> futures_;
};

// Tells the links apart: which link listed a path last, and how often each link was closed.
// Links are numbered from 1 in the order they are made.
class LinkLog {
public:
    int made() {
        std::lock_guard lock(m_);
        return ++made_;
    }
    void listing(int link, const std::string& path) {
        std::lock_guard lock(m_);
        listedOn_[path] = link;
    }
    // The number of links made so far (the newest link's number).
    int count() {
        std::lock_guard lock(m_);
        return made_;
    }
    void shareDisconnected(int link) {
        std::lock_guard lock(m_);
        endings_[link].push_back("disconnect");
    }
    void closed(int link) {
        std::lock_guard lock(m_);
        ++closes_[link];
        endings_[link].push_back("close");
        if (std::this_thread::get_id() == guiThread_) {
            ++closedOnGuiThread_;
        }
    }
    // Closes made on the thread the log was made on (the GUI thread).
    int closedOnGuiThread() {
        std::lock_guard lock(m_);
        return closedOnGuiThread_;
    }
    // 0 while no link has listed the path.
    int listedOn(const std::string& path) {
        std::lock_guard lock(m_);
        auto it = listedOn_.find(path);
        return it == listedOn_.end() ? 0 : it->second;
    }
    int closes(int link) {
        std::lock_guard lock(m_);
        return closes_[link];
    }
    // How the link's connection ended, in order: "disconnect" (the share) and "close".
    std::vector<std::string> endings(int link) {
        std::lock_guard lock(m_);
        return endings_[link];
    }

private:
    std::mutex m_;
    int made_ = 0;
    std::map<std::string, int> listedOn_;
    std::map<int, int> closes_;
    std::map<int, std::vector<std::string>> endings_;
    const std::thread::id guiThread_ = std::this_thread::get_id();
    int closedOnGuiThread_ = 0;
};

class GatedSFTPLink : public FakeSFTPLink {
public:
    GatedSFTPLink(FakeSFTPState& s, Gates& g, LinkLog& log)
        : FakeSFTPLink(s), gates_(g), log_(log), id_(log.made()) {}
    std::vector<app::SFTPName> listDirectory(const std::string& p) override {
        log_.listing(id_, p);
        gates_.wait(p);
        return FakeSFTPLink::listDirectory(p);
    }
    // Resolving a path waits at the gate "realpath " + the path.
    std::string realPath(const std::string& p) override {
        gates_.wait("realpath " + p);
        return FakeSFTPLink::realPath(p);
    }
    void disconnect() noexcept override {
        log_.closed(id_);
        FakeSFTPLink::disconnect();
    }

private:
    Gates& gates_;
    LinkLog& log_;
    int id_;
};

class GatedSMBLink : public FakeSMBLink {
public:
    GatedSMBLink(FakeSMBState& s, Gates& g, LinkLog& log)
        : FakeSMBLink(s), gates_(g), log_(log), id_(log.made()) {}
    std::vector<app::SMBDirEntry> listDirectory(const std::string& p) override {
        log_.listing(id_, p);
        gates_.wait(p);
        return FakeSMBLink::listDirectory(p);
    }
    // Connecting a share waits at the gate "share " + its name.
    void connectShare(const std::string& share) override {
        gates_.wait("share " + share);
        FakeSMBLink::connectShare(share);
    }
    void disconnectShare() noexcept override {
        log_.shareDisconnected(id_);
        FakeSMBLink::disconnectShare();
    }
    // The base's destructor closes without coming here, so this counts the client's closes.
    void close() noexcept override {
        log_.closed(id_);
        FakeSMBLink::close();
    }

private:
    Gates& gates_;
    LinkLog& log_;
    int id_;
};

}  // namespace tarnwick::test
