// The browsing model's device calls and saved devices, served by the kit's Drive client and
// connection store.
#pragma once

#include <memory>

#include "app/transfers/DriveService.h"
#include "kit/ConnectionStore.h"
#include "kit/UnifiDriveClient.h"

namespace tarnwick::app {

class ClientDriveService : public DriveService {
public:
    explicit ClientDriveService(std::shared_ptr<kit::UnifiDriveClient> client)
        : client_(std::move(client)) {}

    std::vector<kit::Drive> listDrives() override;
    std::vector<kit::DriveNode> list(const std::string& driveID, const std::string& path) override;
    void mkdir(const std::string& driveName, const std::string& path) override;
    void move(const std::string& driveName, const std::string& source,
              const std::string& destination) override;
    void remove(const std::string& driveName, const std::string& path) override;
    std::vector<kit::DriveNode> trashList(const std::string& driveID) override;
    void restore(const std::string& driveName, const std::string& path) override;
    void deletePermanent(const std::string& driveName, const std::string& path) override;
    void emptyTrash(const std::string& driveName) override;
    kit::UploadResult upload(const std::filesystem::path& file, const std::string& driveName,
                             const std::string& directory, std::int64_t chunkSize,
                             const ProgressReport& progress, std::stop_token stop) override;
    void download(const std::string& driveID, const std::string& path,
                  const std::filesystem::path& destination, const ProgressReport& progress,
                  std::stop_token stop) override;

    const std::shared_ptr<kit::UnifiDriveClient>& client() const { return client_; }

private:
    std::shared_ptr<kit::UnifiDriveClient> client_;
};

class StoreSavedDevices : public SavedDevices {
public:
    // The store must outlive this object (the process's shared store by default).
    explicit StoreSavedDevices(kit::ConnectionStore& store = kit::ConnectionStore::shared())
        : store_(store) {}

    std::vector<kit::ServerConnection> servers() override { return store_.servers(); }
    std::optional<kit::ServerConnection> server(const std::string& id) override {
        return store_.server(id);
    }
    std::shared_ptr<DriveService> makeClient(const std::string& serverID) override;
    void setMountEnabled(const std::string& serverID, bool enabled) override;

private:
    kit::ConnectionStore& store_;
};

}  // namespace tarnwick::app
