// The device directory over the kit's connection store and Drive client.
#include "app/window/main/editors/DeviceDirectory.h"

#include "app/transfers/ClientDriveService.h"
#include "kit/ConnectionStore.h"
#include "kit/UnifiDriveClient.h"

namespace tarnwick::app::window {

namespace {

// The saved devices for the browsing model, reaching the store only when first asked.
class DirectorySavedDevices : public SavedDevices {
public:
    explicit DirectorySavedDevices(std::shared_ptr<DeviceDirectory> directory)
        : directory_(std::move(directory)) {}
    std::vector<kit::ServerConnection> servers() override { return saved().servers(); }
    std::optional<kit::ServerConnection> server(const std::string& id) override {
        return saved().server(id);
    }
    std::shared_ptr<DriveService> makeClient(const std::string& serverID) override {
        return saved().makeClient(serverID);
    }
    void setMountEnabled(const std::string& serverID, bool enabled) override {
        saved().setMountEnabled(serverID, enabled);
    }

private:
    StoreSavedDevices& saved() {
        std::call_once(made_, [this] { saved_.emplace(directory_->store()); });
        return *saved_;
    }
    std::shared_ptr<DeviceDirectory> directory_;
    std::once_flag made_;
    std::optional<StoreSavedDevices> saved_;
};

}  // namespace

kit::ConnectionStore& DeviceDirectory::store() {
    std::call_once(made_, [this] { store_ = &source_(); });
    return *store_;
}

std::vector<kit::ServerConnection> DeviceDirectory::servers() {
    return store().servers();
}

kit::ServerConnection DeviceDirectory::upsertServer(
    const std::optional<std::string>& id, const std::string& name, const std::string& host,
    const std::string& username, const std::string& password, bool allowInsecureTLS,
    const std::optional<platform::TlsPin>& testedPin) {
    return store().upsertServer(id, name, host, username, password, allowInsecureTLS, testedPin);
}

void DeviceDirectory::removeServer(const std::string& id) {
    try {
        store().removeServer(id);
    } catch (...) {
        // The list stays as it was; the pane reloads it and shows what is stored.
    }
}

void DeviceDirectory::setMountEnabled(const std::string& id, bool enabled) {
    store().setMountEnabled(id, enabled);
}

DeviceDirectory::LoginTrial DeviceDirectory::testLogin(const std::string& host,
                                                       const std::string& username,
                                                       const std::string& password,
                                                       bool allowInsecureTLS,
                                                       std::stop_token stop) {
    // No pin store: the trial accepts the certificate the device shows now, and its pin is kept
    // only if the user saves.
    kit::UnifiDriveClient client(host, username, password, "local", allowInsecureTLS, nullptr);
    client.login(stop);
    return LoginTrial{.seenPin = client.observedTlsPin()};
}

std::shared_ptr<SavedDevices> DeviceDirectory::savedDevices() {
    return std::make_shared<DirectorySavedDevices>(shared_from_this());
}

}  // namespace tarnwick::app::window
