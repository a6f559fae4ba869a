// JSON form of a saved device.
#include "kit/ServerConnection.h"

namespace tarnwick::kit {

ServerConnection ServerConnection::fromJson(const json::Json& value) {
    ServerConnection s;
    s.id = json::required<std::string>(value, "id");
    s.name = json::required<std::string>(value, "name");
    s.host = json::required<std::string>(value, "host");
    s.username = json::required<std::string>(value, "username");
    s.allowInsecureTLS = json::required<bool>(value, "allowInsecureTLS");
    return s;
}

json::Json ServerConnection::toJson() const {
    return json::Json{{"id", id},
                      {"name", name},
                      {"host", host},
                      {"username", username},
                      {"allowInsecureTLS", allowInsecureTLS}};
}

}  // namespace tarnwick::kit
