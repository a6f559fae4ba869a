// The control API that tests drive: the request log, fault rules, sessions, uploads and drives.
#include "tools/drive-emulator/ServerCall.h"

using nlohmann::json;

namespace tarnwick::emulator {

void EmulatorServer::control(Call& c) {
    if (config_.controlToken.empty()) {
        c.drain();
        c.error(404, "the control API is off (start with --control-token)");
        return;
    }
    if (!sameSecret(c.header("X-Emulator-Control"), config_.controlToken)) {
        c.drain();
        c.error(403, "wrong or missing X-Emulator-Control header");
        return;
    }
    const std::string what = c.rawPath.substr(kControl.size());
    const std::string& m = c.req.method;
    std::string body;
    if (!c.readBody(body)) {
        c.error(413, "body too large");
        return;
    }
    if (what == "requests" && m == "GET") {
        c.json(200, {{"requests", log_.toJSON()}});
    } else if (what == "requests" && m == "DELETE") {
        log_.clear();
        c.json(200, json::object());
    } else if (what == "faults" && m == "POST") {
        try {
            const int id = faults_.add(FaultRule::fromJSON(json::parse(body)));
            c.json(200, {{"id", id}});
        } catch (const std::exception& e) {
            c.error(400, e.what());
        }
    } else if (what == "faults" && m == "GET") {
        c.json(200, {{"faults", faults_.toJSON()}});
    } else if (what == "faults" && m == "DELETE") {
        faults_.clear();
        c.json(200, json::object());
    } else if (what == "sessions/expire" && m == "POST") {
        sessions_.expireAll();
        c.json(200, json::object());
    } else if (what == "uploads" && m == "GET") {
        c.json(200, {{"uploads", uploads_.toJSON()}});
    } else if (what == "drives" && m == "GET") {
        json list = json::array();
        for (const auto& d : tree_.drives()) {
            list.push_back({{"id", d.id},
                            {"name", d.name},
                            {"dir", d.dir.string()},
                            {"recycleBin", d.bin.string()}});
        }
        c.json(200, {{"drives", list}});
    } else if (what == "reset" && m == "POST") {
        faults_.clear();
        log_.clear();
        sessions_.expireAll();
        c.json(200, json::object());
    } else {
        c.error(404, "no such control endpoint");
    }
}

}  // namespace tarnwick::emulator
