// One file or folder on the device, as a folder listing, an item lookup or the Recycle Bin
// listing gives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/DriveOwner.h"
#include "kit/JsonStrict.h"

namespace tarnwick::kit {

struct DriveNode {
    std::string name;
    std::optional<std::string> fileExtension;  // JSON member "extension"
    bool isDir = false;
    std::optional<bool> isSymlink;
    std::int64_t size = 0;  // never negative
    std::optional<std::string> type;
    std::optional<std::string> modifyTime;  // ISO 8601 text, kept as the device sent it
    std::optional<std::string> birthTime;
    std::optional<std::string> syncId;
    SharedDriveOwner owner;
    std::optional<std::int64_t> numFiles;
    std::optional<std::int64_t> numDirs;
    std::optional<std::string> deleteTime;

    // The identity lists key nodes by: the device's own id when it gives one, else the name.
    const std::string& id() const { return syncId ? *syncId : name; }

    friend bool operator==(const DriveNode&, const DriveNode&) = default;

    static DriveNode fromJson(const json::Json& value);
};

}  // namespace tarnwick::kit
