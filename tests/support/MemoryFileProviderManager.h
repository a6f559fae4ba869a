// A file-provider manager held in memory, for tests of the extension and of the application's
// domain functions: domains in a list, signals recorded, each domain's private temporary folder
// real (below the test's private temporary folder), and failures on request.
#pragma once

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fileprovider/FileProviderError.h"
#include "platform/fileprovider/FileProviderManager.h"

namespace tarnwick::test {

class MemoryFileProviderManager : public fileprovider::FileProviderManager {
public:
    struct Signal {
        std::string domainIdentifier;
        fileprovider::ItemIdentifier container;
        friend bool operator==(const Signal&, const Signal&) = default;
    };

    void addDomain(const fileprovider::Domain& domain) override {
        std::lock_guard lock(mutex_);
        throwIfFailing();
        std::erase_if(domains_, [&](const auto& d) { return d.identifier == domain.identifier; });
        domains_.push_back(domain);
    }
    void removeDomain(const fileprovider::Domain& domain) override {
        std::lock_guard lock(mutex_);
        throwIfFailing();
        std::erase_if(domains_, [&](const auto& d) { return d.identifier == domain.identifier; });
    }
    std::vector<fileprovider::Domain> getDomains() override {
        std::lock_guard lock(mutex_);
        throwIfFailing();
        return domains_;
    }
    std::filesystem::path temporaryDirectory(const fileprovider::Domain& domain) override {
        {
            std::lock_guard lock(mutex_);
            if (temporaryDirectoryFails_) {
                throw fileprovider::FileProviderException(
                    fileprovider::FileProviderError::serverUnreachable());
            }
        }
        return fileprovider::domainTemporaryDirectory(domain);
    }
    void signalEnumerator(const fileprovider::Domain& domain,
                          const fileprovider::ItemIdentifier& container) override {
        std::lock_guard lock(mutex_);
        throwIfFailing();
        signals_.push_back({domain.identifier, container});
    }

    // Every later call but temporaryDirectory() throws this error; none: calls work again.
    void failWith(std::optional<fileprovider::FileProviderError> error) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(error);
    }
    void failTemporaryDirectory(bool fail) {
        std::lock_guard lock(mutex_);
        temporaryDirectoryFails_ = fail;
    }
    std::vector<Signal> signals() const {
        std::lock_guard lock(mutex_);
        return signals_;
    }

private:
    void throwIfFailing() const {
        if (failure_) {
            throw fileprovider::FileProviderException(*failure_);
        }
    }

    mutable std::mutex mutex_;
    std::vector<fileprovider::Domain> domains_;
    std::vector<Signal> signals_;
    std::optional<fileprovider::FileProviderError> failure_;
    bool temporaryDirectoryFails_ = false;
};

}  // namespace tarnwick::test
