// Pins kept only for the life of the store: for a client with no lasting store, and for tests.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http/TlsPinStore.h"

namespace tarnwick::platform {

class MemoryTlsPinStore : public TlsPinStore {
public:
    std::optional<std::string> pin(const std::string& endpoint) override {
        std::lock_guard lock(mutex_);
        auto it = pins_.find(endpoint);
        return it == pins_.end() ? std::nullopt : std::optional(it->second);
    }
    std::string pinIfAbsent(const std::string& endpoint, const std::string& pin) override {
        std::lock_guard lock(mutex_);
        return pins_.emplace(endpoint, pin).first->second;
    }
    // Replaces the endpoint's pin (a pin the user chose; tests that stand for a device whose key
    // changed).
    void set(const std::string& endpoint, const std::string& pin) {
        std::lock_guard lock(mutex_);
        pins_[endpoint] = pin;
    }
    void erase(const std::string& endpoint) {
        std::lock_guard lock(mutex_);
        pins_.erase(endpoint);
    }
    std::map<std::string, std::string> all() const {
        std::lock_guard lock(mutex_);
        return pins_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> pins_;
};

}  // namespace tarnwick::platform
