// A file-manager domain service for the window tests: it records every call in order, and chosen
// devices fail their removal or their mount.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/transfers/FinderDomains.h"

namespace tarnwick::test {

// Calls are noted before a chosen failure is thrown, so refused mounts and removals appear in
// calls() while the mounted set stays unchanged. mountedServerIDs and signalChange add no entry.
class RecordingDomains : public app::FinderDomains {
public:
    // Server ids to refuse. The service reads both sets under its mutex but tests write them
    // directly, so fill them before another thread uses it.
    std::set<std::string> failRemove;
    std::set<std::string> failMount;

    explicit RecordingDomains(std::set<std::string> mounted = {}) : mounted_(std::move(mounted)) {}

    void mount(const kit::ServerConnection& server) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("mount " + server.id + " " + server.name);
        if (failMount.count(server.id) != 0) {
            throw app::DomainError("test", 1, "mount refused");
        }
        mounted_.insert(server.id);
    }
    void remove(const std::string& id) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("remove " + id);
        if (failRemove.count(id) != 0) {
            throw app::DomainError("test", 2, "remove refused");
        }
        mounted_.erase(id);
    }
    // Drops mounted servers that are not saved and mounts nothing: with a and b mounted, saving b
    // and c records "reconcile b c" and leaves b.
    void reconcile(const std::set<std::string>& saved) override {
        std::lock_guard lock(mutex_);
        std::string call = "reconcile";
        for (const auto& id : saved) {
            call += " " + id;
        }
        calls_.push_back(call);
        std::erase_if(mounted_, [&](const std::string& id) { return saved.count(id) == 0; });
    }
    bool isMounted(const std::string& id) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("isMounted " + id);
        return mounted_.count(id) != 0;
    }
    std::set<std::string> mountedServerIDs() override {
        std::lock_guard lock(mutex_);
        return mounted_;
    }
    void signalChange(const std::string&, const std::optional<std::string>&,
                      const std::optional<std::string>&) override {}

    // Returns a copy taken under the lock, so a test can inspect it while other threads go on
    // calling.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::set<std::string> mounted() const {
        std::lock_guard lock(mutex_);
        return mounted_;
    }

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    std::set<std::string> mounted_;
    std::vector<std::string> calls_;
};

}  // namespace tarnwick::test
