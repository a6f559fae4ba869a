// The in-memory keychain of the tests.
#include "tests/support/MemoryKeychain.h"

namespace tarnwick::platform {

void MemoryKeychain::throwIfFaulty(Operation operation) {
    auto it = faults_.find(operation);
    if (it == faults_.end()) {
        return;
    }
    Fault fault = it->second;
    if (!fault.always) {
        faults_.erase(it);
    }
    throw KeychainError(fault.code, fault.message);
}

std::optional<std::string> MemoryKeychain::read(const std::string& service,
                                                const std::string& account) {
    std::lock_guard lock(mutex_);
    throwIfFaulty(Operation::read);
    auto it = items_.find({service, account});
    if (it == items_.end()) {
        return std::nullopt;
    }
    return it->second.data;
}

void MemoryKeychain::store(const std::string& service, const std::string& account,
                           const std::string& data, const std::string& label) {
    std::lock_guard lock(mutex_);
    throwIfFaulty(Operation::store);
    items_[{service, account}] = Item{data, label};
    ++stores_;
}

bool MemoryKeychain::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    throwIfFaulty(Operation::remove);
    bool removed = items_.erase({service, account}) > 0;
    if (removed) {
        ++removes_;
    }
    return removed;
}

void MemoryKeychain::failNext(Operation operation, int code, std::string message) {
    std::lock_guard lock(mutex_);
    faults_[operation] = Fault{code, std::move(message), false};
}

void MemoryKeychain::failAlways(Operation operation, int code, std::string message) {
    std::lock_guard lock(mutex_);
    faults_[operation] = Fault{code, std::move(message), true};
}

void MemoryKeychain::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::size_t MemoryKeychain::storeCount() const {
    std::lock_guard lock(mutex_);
    return stores_;
}

std::size_t MemoryKeychain::removeCount() const {
    std::lock_guard lock(mutex_);
    return removes_;
}

std::optional<std::string> MemoryKeychain::label(const std::string& service,
                                                 const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find({service, account});
    if (it == items_.end()) {
        return std::nullopt;
    }
    return it->second.label;
}

}  // namespace tarnwick::platform
