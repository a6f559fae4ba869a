// What the device list and the connection editor ask of the saved devices and of a device on
// trial: the connection store's list, its writes, and a login test with a throw-away client.
// Every call blocks (keychain, network), so the views make them on workers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/transfers/DriveService.h"
#include "kit/ServerConnection.h"

namespace tarnwick::kit {
class ConnectionStore;
}
namespace tarnwick::platform {
class Defaults;
}

namespace tarnwick::app::window {

class DeviceDirectory : public std::enable_shared_from_this<DeviceDirectory> {
public:
    // Gives the connection store, made on the first call (which may come on a worker): the
    // store reads the keychain when it is made, so the first window need not wait for it.
    using StoreSource = std::function<kit::ConnectionStore&()>;

    // Both must outlive the directory; `defaults` holds the certificate pins the store's clients
    // use.
    DeviceDirectory(kit::ConnectionStore& store, platform::Defaults& defaults)
        : DeviceDirectory([&store]() -> kit::ConnectionStore& { return store; }, defaults) {}
    DeviceDirectory(StoreSource store, platform::Defaults& defaults)
        : source_(std::move(store)), defaults_(defaults) {}
    virtual ~DeviceDirectory() = default;

    // The saved devices in stored order; empty on any keychain problem.
    virtual std::vector<kit::ServerConnection> servers();
    // Throws what the store throws (its message is the user's text).
    virtual kit::ServerConnection upsertServer(const std::optional<std::string>& id,
                                               const std::string& name, const std::string& host,
                                               const std::string& username,
                                               const std::string& password, bool allowInsecureTLS);
    // Keychain errors are dropped.
    virtual void removeServer(const std::string& id);
    virtual void setMountEnabled(const std::string& id, bool enabled);

    struct LoginTrial {
        // The certificate pin the trial saw, with allowInsecureTLS; none otherwise.
        std::optional<std::string> seenPin;
    };
    // Logs in once with a client made for this trial only; throws what the login throws.
    virtual LoginTrial testLogin(const std::string& host, const std::string& username,
                                 const std::string& password, bool allowInsecureTLS,
                                 std::stop_token stop);
    // Makes `pin` the one the device at `host` must present from now on, replacing any earlier one.
    virtual void adoptPin(const std::string& host, const std::string& pin);

    // The saved devices as the browsing model reads them (the directory must be held by a
    // shared_ptr; the result keeps it).
    std::shared_ptr<SavedDevices> savedDevices();

    kit::ConnectionStore& store();

private:
    StoreSource source_;
    std::once_flag made_;
    kit::ConnectionStore* store_ = nullptr;
    platform::Defaults& defaults_;
};

}  // namespace tarnwick::app::window
