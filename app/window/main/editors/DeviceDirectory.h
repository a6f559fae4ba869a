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
#include "platform/http/TlsPinStore.h"

namespace tarnwick::kit {
class ConnectionStore;
}
namespace tarnwick::app::window {

class DeviceDirectory : public std::enable_shared_from_this<DeviceDirectory> {
public:
    // Gives the connection store, made on the first call (which may come on a worker): the
    // store reads the keychain when it is made, so the first window need not wait for it.
    using StoreSource = std::function<kit::ConnectionStore&()>;

    // The store must outlive the directory.
    explicit DeviceDirectory(kit::ConnectionStore& store)
        : DeviceDirectory([&store]() -> kit::ConnectionStore& { return store; }) {}
    explicit DeviceDirectory(StoreSource store) : source_(std::move(store)) {}
    virtual ~DeviceDirectory() = default;

    // The saved devices in stored order; empty on any keychain problem.
    virtual std::vector<kit::ServerConnection> servers();
    // Throws what the store throws (its message is the user's text). With allowInsecureTLS and
    // the pin a login test saw, the device is pinned to that certificate (see
    // kit::ConnectionStore::upsertServer).
    virtual kit::ServerConnection upsertServer(const std::optional<std::string>& id,
                                               const std::string& name, const std::string& host,
                                               const std::string& username,
                                               const std::string& password, bool allowInsecureTLS,
                                               const std::optional<platform::TlsPin>& testedPin);
    // Keychain errors are dropped.
    virtual void removeServer(const std::string& id);
    virtual void setMountEnabled(const std::string& id, bool enabled);

    struct LoginTrial {
        // The certificate pin the trial saw, with allowInsecureTLS; none otherwise.
        std::optional<platform::TlsPin> seenPin;
    };
    // Logs in once with a client made for this trial only; throws what the login throws.
    virtual LoginTrial testLogin(const std::string& host, const std::string& username,
                                 const std::string& password, bool allowInsecureTLS,
                                 std::stop_token stop);

    // The saved devices as the browsing model reads them (the directory must be held by a
    // shared_ptr; the result keeps it).
    std::shared_ptr<SavedDevices> savedDevices();

    kit::ConnectionStore& store();

private:
    StoreSource source_;
    std::once_flag made_;
    kit::ConnectionStore* store_ = nullptr;
};

}  // namespace tarnwick::app::window
