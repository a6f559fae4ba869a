// Strict decoding of a listing entry; only the size is repaired.
#include "kit/DriveNode.h"

#include <algorithm>

namespace tarnwick::kit {

// Members are read in field order so that the first bad member is the one reported.
DriveNode DriveNode::fromJson(const json::Json& value) {
    DriveNode n;
    n.name = json::required<std::string>(value, "name");
    n.fileExtension = json::optional<std::string>(value, "extension");
    n.isDir = json::required<bool>(value, "isDir");
    n.isSymlink = json::optional<bool>(value, "isSymlink");
    // Devices send a negative or missing size for some entries; a mistyped one still fails.
    n.size = std::max<std::int64_t>(0, json::optional<std::int64_t>(value, "size").value_or(0));
    n.type = json::optional<std::string>(value, "type");
    n.modifyTime = json::optional<std::string>(value, "modifyTime");
    n.birthTime = json::optional<std::string>(value, "birthTime");
    n.syncId = json::optional<std::string>(value, "syncId");
    n.owner = json::optional<DriveOwner>(value, "owner");
    n.numFiles = json::optional<std::int64_t>(value, "numFiles");
    n.numDirs = json::optional<std::int64_t>(value, "numDirs");
    n.deleteTime = json::optional<std::string>(value, "deleteTime");
    return n;
}

}  // namespace tarnwick::kit
