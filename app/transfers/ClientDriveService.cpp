// The browsing model's device calls passed on to the Drive client; saved devices from the
// connection store.
#include "app/transfers/ClientDriveService.h"

namespace tarnwick::app {

std::vector<kit::Drive> ClientDriveService::listDrives() {
    return client_->listDrives();
}

std::vector<kit::DriveNode> ClientDriveService::list(const std::string& driveID,
                                                     const std::string& path) {
    return client_->list(driveID, path);
}

void ClientDriveService::mkdir(const std::string& driveName, const std::string& path) {
    client_->mkdir(driveName, path);
}

void ClientDriveService::move(const std::string& driveName, const std::string& source,
                              const std::string& destination) {
    client_->move(driveName, source, destination);
}

void ClientDriveService::remove(const std::string& driveName, const std::string& path) {
    client_->deleteItem(driveName, path);
}

std::vector<kit::DriveNode> ClientDriveService::trashList(const std::string& driveID) {
    return client_->trashList(driveID);
}

void ClientDriveService::restore(const std::string& driveName, const std::string& path) {
    client_->restore(driveName, path);
}

void ClientDriveService::deletePermanent(const std::string& driveName, const std::string& path) {
    client_->deletePermanent(driveName, path);
}

void ClientDriveService::emptyTrash(const std::string& driveName) {
    client_->emptyTrash(driveName);
}

// The browsing model always replaces what is there and lets the client compute the checksum.
kit::UploadResult ClientDriveService::upload(const std::filesystem::path& file,
                                             const std::string& driveName,
                                             const std::string& directory, std::int64_t chunkSize,
                                             const ProgressReport& progress, std::stop_token stop) {
    return client_->upload(file, driveName, directory, std::nullopt, true, chunkSize, std::nullopt,
                           progress, stop);
}

void ClientDriveService::download(const std::string& driveID, const std::string& path,
                                  const std::filesystem::path& destination,
                                  const ProgressReport& progress, std::stop_token stop) {
    client_->download(driveID, path, destination, progress, stop);
}

std::shared_ptr<DriveService> StoreSavedDevices::makeClient(const std::string& serverID) {
    auto client = store_.makeClient(serverID);
    if (!client) {
        return nullptr;
    }
    return std::make_shared<ClientDriveService>(std::move(client));
}

void StoreSavedDevices::setMountEnabled(const std::string& serverID, bool enabled) {
    store_.setMountEnabled(serverID, enabled);
}

}  // namespace tarnwick::app
