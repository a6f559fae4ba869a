// A keychain held in memory, for tests of the stores built on the keychain: it can be told to
// fail, and it counts what it was asked to write.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <utility>

#include "platform/Keychain.h"

namespace tarnwick::platform {

class MemoryKeychain : public Keychain {
public:
    enum class Operation { read, store, remove };

    std::optional<std::string> read(const std::string& service,
                                    const std::string& account) override;
    void store(const std::string& service, const std::string& account, const std::string& data,
               const std::string& label) override;
    bool remove(const std::string& service, const std::string& account) override;

    // The next call of the operation throws KeychainError(code, message); an empty message
    // gives an error without one ("error <code>").
    void failNext(Operation operation, int code, std::string message = {});
    // Every call of the operation throws, until clearFaults().
    void failAlways(Operation operation, int code, std::string message = {});
    void clearFaults();

    // Stores that went through (failed ones are not counted), and the same for removes.
    std::size_t storeCount() const;
    std::size_t removeCount() const;
    // The label given by the last store of the item, or std::nullopt when there is no item.
    std::optional<std::string> label(const std::string& service, const std::string& account) const;

private:
    struct Item {
        std::string data;
        std::string label;
    };
    struct Fault {
        int code = 0;
        std::string message;
        bool always = false;
    };
    void throwIfFaulty(Operation operation);

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Item> items_;
    std::map<Operation, Fault> faults_;
    std::size_t stores_ = 0;
    std::size_t removes_ = 0;
};

}  // namespace tarnwick::platform
