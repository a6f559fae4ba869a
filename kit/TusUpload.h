// The resumable upload of one local file: its CRC-32, a tus 1.0.0 creation, chunked PATCHes with
// retries that resume from the device's offset, and the check by listing that the device kept it.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kit/Drive.h"
#include "kit/DriveNode.h"
#include "kit/TransferCallbacks.h"
#include "kit/UploadResult.h"

namespace tarnwick::kit {

// The calls an upload makes on the device, and nothing else: UnifiDriveClient answers them over
// the network (each as its operation of the same name does); a test may script them instead.
class UploadDevice {
public:
    virtual ~UploadDevice() = default;
    virtual Drive resolveDrive(const std::string& name, std::stop_token stop) = 0;
    virtual std::optional<DriveNode> stat(const std::string& driveID, const std::string& path,
                                          std::stop_token stop) = 0;
    virtual void deleteItem(const std::string& driveName, const std::string& path,
                            std::stop_token stop) = 0;
    virtual std::string tusCreate(std::int64_t length, const std::string& metadata,
                                  std::stop_token stop) = 0;
    virtual std::int64_t tusOffset(const std::string& id, std::stop_token stop) = 0;
    virtual std::int64_t tusPatchFromFile(const std::string& id, std::int64_t offset, int fd,
                                          std::int64_t length, std::stop_token stop) = 0;
    virtual std::vector<DriveNode> list(const std::string& driveID, const std::string& path,
                                        std::stop_token stop) = 0;
};

// Everything one call of `UnifiDriveClient::upload` was given.
struct UploadRequest {
    std::filesystem::path fileURL;
    std::string driveName;
    std::string directory;
    std::optional<std::string> filename;
    bool overwrite = false;
    std::int64_t chunkSize = 32 * 1024 * 1024;  // positive, else std::invalid_argument
    std::optional<std::string> precomputedChecksum;
    TransferProgress progress;
};

// "/" for the drive's root, else "/" + the directory less its outer slashes + "/"; inner runs of
// "/" are kept as they are.
std::string normalizedDirectory(std::string_view directory);

// The Upload-Metadata header: "key base64(value)" pairs in the device's order, joined by ",".
std::string uploadMetadata(std::string_view filename, std::string_view folder,
                           std::string_view taskID, std::string_view modifyTime,
                           std::string_view sharedDrive, std::string_view checksum);

// Seconds since the epoch as UTC "yyyy-MM-ddTHH:mm:ssZ".
std::string internetDateTime(std::int64_t secondsSinceEpoch);

// Whether a failed PATCH is worth another try: HTTP 409, 412 and 5xx, and any transport failure
// but a device presenting another certificate than the one pinned, which no retry mends.
bool isRetryableUploadError(const std::exception_ptr& error);

// One run of the protocol. The steps, each a call on the device so that a test can replace any:
//   open without blocking, fstat: a regular file, else refused before any request
//   -> resolveDrive -> [overwrite: stat, delete] -> CRC-32 pass (slices on a few threads; none with
//   a precomputed one)
//   -> tusCreate -> tusOffset -> tusPatchFromFile per chunk (read from the file as it is sent),
//   each failure retried after a pause and a tusOffset that says where to resume -> list the
//   folder and find the file by name and size.
class TusUpload {
public:
    // `device` must outlive the upload; no sleeper means sleepCancellably.
    TusUpload(UploadDevice& device, UploadRequest request, RetrySleeper sleeper = {});

    UploadResult run(std::stop_token stop);

private:
    UploadDevice& device_;
    UploadRequest request_;
    RetrySleeper sleeper_;
};

}  // namespace tarnwick::kit
