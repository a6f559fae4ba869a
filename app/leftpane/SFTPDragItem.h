// The drag payload of one file of a saved SFTP server, as the left pane carries it. The SFTP
// sources make it and export the file it names; it sits here because the pane's payload type
// holds it and the transfer layer lies below the SFTP one.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::app {

struct SFTPDragItem {
    std::string serverID;    // id of the saved SFTP server
    std::string remotePath;  // absolute path of the file on the server
    std::string name;        // the file's name, also the name of its local copy
    std::int64_t size = 0;   // bytes, as listed

    bool operator==(const SFTPDragItem&) const = default;
};

}  // namespace tarnwick::app
