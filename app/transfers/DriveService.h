// What the browsing model asks of a device and of the saved devices. Every call blocks until the
// device or the keychain answers, so the model makes them on workers; failures are thrown as they
// come from below (kit::UnifiDriveError, transport and file errors, platform::Cancelled).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kit/Drive.h"
#include "kit/DriveNode.h"
#include "kit/ServerConnection.h"
#include "kit/UploadResult.h"

namespace tarnwick::app {

// (done, total) of a long call, reported on the worker that runs it.
using ProgressReport = std::function<void(std::int64_t done, std::int64_t total)>;

class DriveService {
public:
    virtual ~DriveService() = default;
    virtual std::vector<kit::Drive> listDrives() = 0;
    virtual std::vector<kit::DriveNode> list(const std::string& driveID,
                                             const std::string& path) = 0;
    virtual void mkdir(const std::string& driveName, const std::string& path) = 0;
    virtual void move(const std::string& driveName, const std::string& source,
                      const std::string& destination) = 0;
    // Moves the item into the drive's Recycle Bin.
    virtual void remove(const std::string& driveName, const std::string& path) = 0;
    virtual std::vector<kit::DriveNode> trashList(const std::string& driveID) = 0;
    virtual void restore(const std::string& driveName, const std::string& path) = 0;
    virtual void deletePermanent(const std::string& driveName, const std::string& path) = 0;
    virtual void emptyTrash(const std::string& driveName) = 0;
    // Uploads the file into the folder under its own name, replacing what is there.
    virtual kit::UploadResult upload(const std::filesystem::path& file,
                                     const std::string& driveName, const std::string& directory,
                                     std::int64_t chunkSize, const ProgressReport& progress,
                                     std::stop_token stop) = 0;
    // Streams the device file into `destination`, continuing a partial file found there.
    virtual void download(const std::string& driveID, const std::string& path,
                          const std::filesystem::path& destination, const ProgressReport& progress,
                          std::stop_token stop) = 0;
};

// The saved devices, as the connection store keeps them.
class SavedDevices {
public:
    virtual ~SavedDevices() = default;
    virtual std::vector<kit::ServerConnection> servers() = 0;
    virtual std::optional<kit::ServerConnection> server(const std::string& id) = 0;
    // A client for the device, or none when it can no longer be made.
    virtual std::shared_ptr<DriveService> makeClient(const std::string& serverID) = 0;
    virtual void setMountEnabled(const std::string& serverID, bool enabled) = 0;
};

}  // namespace tarnwick::app
