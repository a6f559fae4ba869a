// The outcome of an upload, built by the upload once the device has confirmed the file.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::kit {

struct UploadResult {
    std::string fileID;       // the device's identifier of the upload
    std::int64_t size = 0;    // bytes
    std::string checksum;     // CRC-32 as eight lower-case hex digits, or the caller's own text
    std::string destination;  // drive name, ":", the normalised folder and the file name
    double elapsed = 0;       // seconds spent sending and checking

    friend bool operator==(const UploadResult&, const UploadResult&) = default;
};

}  // namespace tarnwick::kit
