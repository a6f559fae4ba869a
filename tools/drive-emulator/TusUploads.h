// Unfinished tus uploads: the bytes received so far in a file under uploads/, with a running
// CRC-32. A finished upload becomes a file in its folder only when that CRC-32 is the one its
// metadata announced; otherwise it is dropped, as a device that rejects the checksum does.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tools/drive-emulator/DriveTree.h"

namespace tarnwick::emulator {

struct Upload {
    std::string id;
    std::string user;
    const DriveInfo* drive = nullptr;
    Components folder;
    std::string filename;
    std::string checksum;  // as the metadata gave it
    std::optional<int64_t> modifyTime;
    int64_t length = 0;
    std::filesystem::path part;

    std::mutex mu;  // one PATCH at a time; a second one waits for the first
    // Written under mu, read by the control API without it (a PATCH may hold mu for long).
    std::atomic<int64_t> offset{0};
    std::atomic<uint32_t> crc{0};
    std::atomic<bool> finished{false};
    std::atomic<bool> accepted{false};
};

class TusUploads {
public:
    explicit TusUploads(DriveTree& tree) : tree_(tree) {}

    // Registers an upload (its folder checked by the caller) and makes its empty part file; an
    // upload of length 0 is finished at once.
    std::shared_ptr<Upload> create(std::string user, const DriveInfo& drive, Components folder,
                                   std::string filename, std::string checksum,
                                   std::optional<int64_t> modifyTime, int64_t length);
    std::shared_ptr<Upload> find(const std::string& id) const;

    // The part file opened for writing (one descriptor for a whole PATCH), or -1.
    int openPart(const Upload& u) const;
    // With the upload's lock held: stores bytes at its offset through fd. False when they cannot
    // be written.
    bool append(Upload& u, int fd, const char* data, size_t size);
    // With the upload's lock held, once offset reached length: keep or drop it.
    void finish(Upload& u);

    nlohmann::json toJSON() const;

private:
    DriveTree& tree_;
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Upload>> uploads_;
};

// Eight lower-case hexadecimal digits.
std::string crcHex(uint32_t crc);

}  // namespace tarnwick::emulator
