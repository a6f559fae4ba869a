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
            const auto rule = FaultRule::fromJSON(json::parse(body));
            const int id = faults_.add(rule);
            if (rule.action == "hold-response") {
                holds_.add(id);
            }
            c.json(200, {{"id", id}});
        } catch (const std::exception& e) {
            c.error(400, e.what());
        }
    } else if (what == "faults" && m == "GET") {
        c.json(200, {{"faults", faults_.toJSON()}});
    } else if (what == "faults" && m == "DELETE") {
        faults_.clear();
        holds_.releaseAll();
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
    } else if (startsWith(what, "holds/") && m == "POST") {
        const auto id = parseDecimal(what.substr(6));
        json j;
        try {
            j = json::parse(body);
        } catch (const json::exception&) {
        }
        const std::string then = j.is_object() && j.value("then", json()).is_string()
                                     ? j["then"].get<std::string>()
                                     : std::string();
        if (then != "resume" && then != "drop") {
            c.error(400, "a release names \"then\": \"resume\" or \"drop\"");
        } else if (!id || !holds_.release(static_cast<int>(*id),
                                          then == "drop" ? ResponseHolds::End::drop
                                                         : ResponseHolds::End::resume)) {
            c.error(404, "no such hold");
        } else {
            c.json(200, json::object());
        }
    } else if (what == "reset" && m == "POST") {
        faults_.clear();
        holds_.releaseAll();
        log_.clear();
        sessions_.expireAll();
        c.json(200, json::object());
    } else {
        c.error(404, "no such control endpoint");
    }
}

}  // namespace tarnwick::emulator
