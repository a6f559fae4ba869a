// The device file drag payload to and from its JSON form.
#include "app/transfers/RemoteFileDrag.h"

#include <nlohmann/json.hpp>

#include "platform/PathComponent.h"

namespace tarnwick::app {

std::string RemoteFileDrag::toJSON() const {
    nlohmann::json object{{"driveID", driveID}, {"remotePath", remotePath}, {"name", name}};
    if (serverID) {
        object["serverID"] = *serverID;
    }
    return object.dump();
}

std::optional<RemoteFileDrag> RemoteFileDrag::fromJSON(std::string_view json) {
    const nlohmann::json object = nlohmann::json::parse(json, nullptr, false);
    if (!object.is_object()) {
        return std::nullopt;
    }
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto it = object.find(key);
        if (it == object.end() || !it->is_string()) {
            return std::nullopt;
        }
        return it->get<std::string>();
    };
    auto driveID = text("driveID");
    auto remotePath = text("remotePath");
    auto name = text("name");
    if (!driveID || !remotePath || !name) {
        return std::nullopt;
    }
    // Any application can put a payload on a drag: one whose name is not the file its path
    // names would save one file under another's name.
    const auto slash = remotePath->rfind('/');
    if (slash == std::string::npos || std::string_view(*remotePath).substr(slash + 1) != *name ||
        !platform::isSingleComponent(*name)) {
        return std::nullopt;
    }
    RemoteFileDrag drag{std::move(*driveID), std::move(*remotePath), std::move(*name),
                        std::nullopt};
    if (object.contains("serverID")) {
        drag.serverID = text("serverID");
        if (!drag.serverID) {
            return std::nullopt;
        }
    }
    return drag;
}

}  // namespace tarnwick::app
