// The drag payload of one device file, dragged from the device pane onto the local pane, where it
// is downloaded into the folder shown. It names the file and the device; it carries no contents.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::app {

struct RemoteFileDrag {
    // The private MIME type the payload travels under; its data is the JSON text.
    static constexpr const char* mimeType = "application/x-tarnwick-remote-file+json";

    std::string driveID;     // id of the share that holds the file
    std::string remotePath;  // "/" + folder names + file name, joined by "/"
    std::string name;        // the last component of remotePath
    // Id of the saved device the file lives on, so that a drop into a window connected to another
    // device is refused rather than downloading another device's file of the same path.
    std::optional<std::string> serverID;

    bool operator==(const RemoteFileDrag&) const = default;

    // One JSON object with the members "driveID", "remotePath", "name" and, when known,
    // "serverID", each a string.
    std::string toJSON() const;
    // None unless "driveID", "remotePath" and "name" are strings ("serverID" a string when
    // present) and "name" is one path component that ends "remotePath" after its last "/"; other
    // members are ignored.
    static std::optional<RemoteFileDrag> fromJSON(std::string_view json);
};

}  // namespace tarnwick::app
