// The login endpoint: checks the credentials and opens a session with its cookie and token.
#include "tools/drive-emulator/ServerCall.h"

using nlohmann::json;

namespace tarnwick::emulator {

void EmulatorServer::login(Call& c) {
    std::string body;
    if (!c.readBody(body, 64 << 10)) {
        c.error(413, "login body too large");
        return;
    }
    json j;
    try {
        j = json::parse(body);
    } catch (const json::exception&) {
        j = nullptr;
    }
    // The log keeps the body's shape but never the password.
    if (j.is_object()) {
        json masked = j;
        if (masked.contains("password")) {
            masked["password"] = "***";
        }
        log_.setBody(c.seq, dumpJSON(masked), static_cast<int64_t>(body.size()));
    } else {
        log_.setBody(c.seq, {}, static_cast<int64_t>(body.size()));
    }
    if (!isJSONContent(c.header("Content-Type")) || !j.is_object() ||
        !j.value("username", json()).is_string() || !j.value("password", json()).is_string()) {
        c.error(400, "login needs a JSON object with text members username and password");
        return;
    }
    const std::string name = j["username"].get<std::string>();
    auto it = config_.users.find(name);
    if (it == config_.users.end() || !sameSecret(it->second, j["password"].get<std::string>())) {
        c.error(401, "invalid username or password");
        return;
    }
    const auto opened = sessions_.open(name);
    std::string mode = "csrf";
    if (const FaultRule* r = c.rule("token-headers")) {
        mode = r->mode;
    }
    if (mode == "csrf" || mode == "both") {
        c.res.set_header("X-Csrf-Token", opened.csrf);
    }
    if (mode == "updated") {
        c.res.set_header("x-updated-csrf-token", opened.csrf);
    }
    if (mode == "both") {
        // A different value in the other header: a client that reads the wrong one is caught.
        c.res.set_header("x-updated-csrf-token", opened.csrf + "-not-this-one");
    }
    c.res.set_header("Set-Cookie", "TOKEN=" + opened.cookie +
                                       "; Path=/; HttpOnly; SameSite=Strict" +
                                       (config_.tls ? "; Secure" : ""));
    c.json(200, {{"username", name}});
}

}  // namespace tarnwick::emulator
