// In-memory SFTP servers and SMB shares for the window tests: saved records in a memory keyring,
// links over the fakes of the sources' own tests, and a gate that holds listings of a folder
// until the test opens it (to show a source that is loading).
#pragma once

#include <QDir>
#include <future>
#include <memory>
#include <mutex>

#include "app/sftp/SFTPStore.h"
#include "app/sftp/engine/SFTPConnectionStore.h"
#include "app/smb/SMBStore.h"
#include "app/smb/engine/SMBConnectionStore.h"
#include "tests/sftp/FakeSFTPLink.h"
#include "tests/smb/FakeSMBLink.h"
#include "tests/support/MemoryKeychain.h"

namespace tarnwick::test {

// Listings of the held path wait until release().
class ListingGate {
public:
    void hold(const std::string& path) {
        std::lock_guard lock(m_);
        held_ = path;
        promise_ = std::promise<void>();
        future_ = promise_.get_future().share();
    }
    void release() {
        std::lock_guard lock(m_);
        if (!held_.empty()) {
            promise_.set_value();
            held_.clear();
        }
    }
    void wait(const std::string& path) {
        std::shared_future<void> f;
        {
            std::lock_guard lock(m_);
            if (held_.empty() || held_ != path) {
                return;
            }
            f = future_;
        }
        f.wait();
    }

private:
    std::mutex m_;
    std::string held_;
    std::promise<void> promise_;
    std::shared_future<void> future_;
};

class GatedSFTPLink : public FakeSFTPLink {
public:
    GatedSFTPLink(FakeSFTPState& s, ListingGate& gate) : FakeSFTPLink(s), gate_(gate) {}
    std::vector<app::SFTPName> listDirectory(const std::string& p) override {
        gate_.wait(p);
        return FakeSFTPLink::listDirectory(p);
    }

private:
    ListingGate& gate_;
};

struct FakeSources {
    platform::MemoryKeychain keychain;
    app::SFTPConnectionStore servers{keychain};
    app::SMBConnectionStore shares{keychain};
    FakeSFTPState sftp;
    FakeSMBState smb;
    ListingGate gate;

    app::SFTPStore::Options sftpOptions() {
        app::SFTPStore::Options o;
        o.store = &servers;
        o.session.knownHostsFile = QDir::tempPath().toStdString() + "/tarnwick-window-known";
        o.session.makeLink = [this] { return std::make_unique<GatedSFTPLink>(sftp, gate); };
        return o;
    }
    app::SMBStore::Options smbOptions() {
        app::SMBStore::Options o;
        o.store = &shares;
        o.client.makeLink = [this] { return std::make_unique<FakeSMBLink>(smb); };
        return o;
    }
    app::SFTPConnection addServer(const std::string& name) {
        return servers.upsertServer(std::nullopt, name, "127.0.0.1", 22, "u", "p", "");
    }
    app::SMBConnection addShare(const std::string& name) {
        return shares.upsertShare(std::nullopt, name, "127.0.0.1", 445, "share", "u", "p", "");
    }
};

}  // namespace tarnwick::test
