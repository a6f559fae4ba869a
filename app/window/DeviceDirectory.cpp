// The device directory over the kit's connection store and Drive client.
#include "app/window/DeviceDirectory.h"

#include "app/transfers/ClientDriveService.h"
#include "kit/ConnectionStore.h"
#include "kit/DefaultsTlsPinStore.h"
#include "kit/UnifiDriveClient.h"
#include "platform/Defaults.h"
#include "platform/http/HttpClient.h"
#include "platform/http/MemoryTlsPinStore.h"

namespace tarnwick::app::window {

std::vector<kit::ServerConnection> DeviceDirectory::servers() {
    return store_.servers();
}

kit::ServerConnection DeviceDirectory::upsertServer(
    const std::optional<std::string>& id, const std::string& name, const std::string& host,
    const std::string& username, const std::string& password, bool allowInsecureTLS) {
    return store_.upsertServer(id, name, host, username, password, allowInsecureTLS);
}

void DeviceDirectory::removeServer(const std::string& id) {
    try {
        store_.removeServer(id);
    } catch (...) {
        // The list stays as it was; the pane reloads it and shows what is stored.
    }
}

void DeviceDirectory::setMountEnabled(const std::string& id, bool enabled) {
    store_.setMountEnabled(id, enabled);
}

DeviceDirectory::LoginTrial DeviceDirectory::testLogin(const std::string& host,
                                                       const std::string& username,
                                                       const std::string& password,
                                                       bool allowInsecureTLS,
                                                       std::stop_token stop) {
    // A fresh pin store: the trial accepts the certificate the device shows now, and its pin is
    // kept only if the user saves.
    auto pins = allowInsecureTLS ? std::make_shared<platform::MemoryTlsPinStore>() : nullptr;
    kit::UnifiDriveClient client(host, username, password, "local", allowInsecureTLS, pins);
    client.login(stop);
    LoginTrial trial;
    if (pins) {
        trial.seenPin = pins->pin(platform::HttpClient::endpointOf(host));
    }
    return trial;
}

void DeviceDirectory::adoptPin(const std::string& host, const std::string& pin) {
    // The pin store's own key and value form, replaced in one write.
    defaults_.setString(kit::DefaultsTlsPinStore::key(platform::HttpClient::endpointOf(host)), pin);
}

std::shared_ptr<SavedDevices> DeviceDirectory::savedDevices() {
    return std::make_shared<StoreSavedDevices>(store_);
}

}  // namespace tarnwick::app::window
