// The drag payload of one file of a saved SMB share, as the left pane carries it. The SMB sources
// make it and export the file it names; it sits here because the pane's payload type holds it and
// the transfer layer lies below the SMB one.
#pragma once

#include <string>

namespace tarnwick::app {

struct SMBDragItem {
    std::string shareID;     // id of the saved SMB share
    std::string remotePath;  // path of the file within the share
    std::string name;        // the file's name, also the name of its local copy

    bool operator==(const SMBDragItem&) const = default;
};

}  // namespace tarnwick::app
