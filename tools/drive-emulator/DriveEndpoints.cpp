// The endpoints of drives and their items: the drive list, stat and listings (the Recycle Bin's
// included), folder creation and deletion, rename and move, copy, restore and purge.
#include <algorithm>
#include <limits>

#include "tools/drive-emulator/PathCodec.h"
#include "tools/drive-emulator/ServerCall.h"

using nlohmann::json;

namespace tarnwick::emulator {

void EmulatorServer::drives(Call& c) {
    json list = json::array();
    for (const auto& d : tree_.drives()) {
        list.push_back(tree_.driveJSON(d));
    }
    c.json(200, {{"drives", list}});
}

void EmulatorServer::version2(Call& c) {
    const auto parts = splitRaw(std::string_view(c.rawPath).substr(kV2Drives.size()));
    auto id = percentDecode(parts[0]);
    const DriveInfo* drive = id ? tree_.byID(*id) : nullptr;
    if (drive == nullptr) {
        c.error(404, "drive not found");
        return;
    }
    if (!c.queryOK) {
        c.error(400, "malformed query");
        return;
    }
    // A path encoded any other way than twice with the unreserved set names no item.
    auto text = decodeTwiceEncodedSegment(parts[2]);
    if (!text || text->empty() || text->front() != '/') {
        c.error(404, "not found");
        return;
    }
    if (text->find('\0') != std::string::npos) {
        c.error(400, "NUL in path");
        return;
    }
    const Components path = splitPath(*text);
    if (!validComponents(path)) {
        c.error(400, "\".\" and \"..\" are not path components");
        return;
    }
    const std::string& user = *c.user;
    if (c.kind == RequestKind::stat) {
        if (c.hasParam("rootType")) {
            c.error(400, "unexpected rootType");
            return;
        }
        auto node = tree_.stat(*drive, path, user);
        if (!node) {
            c.error(404, "not found");
            return;
        }
        c.json(200, *node);
        return;
    }
    if (c.kind == RequestKind::download) {
        download(c, *drive, path);
        return;
    }
    size_t limit = std::numeric_limits<size_t>::max();
    if (c.hasParam("limit")) {
        auto n = parseDecimal(c.param("limit"));
        if (!n || *n <= 0) {
            c.error(400, "limit is a positive number");
            return;
        }
        limit = static_cast<size_t>(*n);
    }
    bool dirsFirst = false;
    if (c.hasParam("orderBy")) {
        if (c.param("orderBy") != "isDir desc") {
            c.error(400, "unsupported orderBy");
            return;
        }
        dirsFirst = true;
    }
    json files;
    if (c.kind == RequestKind::trashList) {
        // The Recycle Bin's root is addressed as "//".
        if (*text != "//") {
            c.error(404, "not found");
            return;
        }
        tree_.trashList(*drive, dirsFirst, limit, user, files);
    } else {
        if (c.hasParam("rootType")) {
            c.error(400, "unsupported rootType");
            return;
        }
        Outcome o = tree_.list(*drive, path, dirsFirst, limit, user, files);
        if (o.status != 200) {
            c.error(o.status, o.message);
            return;
        }
    }
    c.json(200, {{"files", files}});
}
// The drive that the raw target's segment after `prefix` names; `rest` receives what follows
// that segment (nothing, or from its "/"). Without such a drive the call is answered 404.
const DriveInfo* EmulatorServer::namedDrive(Call& c, std::string_view prefix,
                                            std::string_view& rest) {
    const std::string_view target = std::string_view(c.rawPath).substr(prefix.size());
    const size_t end = std::min(target.find('/'), target.size());
    auto name = percentDecode(target.substr(0, end));
    const DriveInfo* drive = name ? tree_.byName(*name) : nullptr;
    if (drive == nullptr) {
        c.error(404, "drive not found");
    }
    rest = target.substr(end);
    return drive;
}

void EmulatorServer::resource(Call& c) {
    c.drain();
    std::string_view rest;
    const DriveInfo* drive = namedDrive(c, kResources, rest);
    if (drive == nullptr) {
        return;
    }
    auto path = decodeResourcePath(rest);
    if (!path || !c.queryOK) {
        c.error(400, "malformed escape");
        return;
    }
    for (const auto& comp : *path) {
        if (comp.find('/') != std::string::npos) {
            c.error(404, "not found");  // an encoded slash names no item
            return;
        }
    }
    if (!validComponents(*path)) {
        c.error(400, "\".\", \"..\" and NUL are not path components");
        return;
    }
    Outcome o;
    if (c.kind == RequestKind::mkdir) {
        const std::string override = c.param("override");
        if (c.hasParam("override") && override != "true" && override != "false") {
            c.error(400, "override is true or false");
            return;
        }
        o = tree_.mkdir(*drive, *path, override == "true");
    } else {
        o = tree_.remove(*drive, *path);
    }
    if (o.status != 200) {
        c.error(o.status, o.message);
        return;
    }
    c.json(200, {{"data", {{"path", o.path}}}});
}

// The small body of a rename or copy, kept (cut short) in the request log; answers 413 when it is
// too large.
bool EmulatorServer::readLoggedBody(Call& c, std::string& body) {
    if (!c.readBody(body)) {
        c.error(413, "body too large");
        return false;
    }
    log_.setBody(c.seq, body.substr(0, kLoggedBody), static_cast<int64_t>(body.size()));
    return true;
}

// A device refuses a body that is not JSON or not declared as JSON.
bool EmulatorServer::parseJSONBody(Call& c, const std::string& body, json& j) {
    try {
        j = json::parse(body);
    } catch (const json::exception&) {
        c.error(400, "body is not JSON");
        return false;
    }
    if (!isJSONContent(c.header("Content-Type"))) {
        c.error(400, "Content-Type must be application/json");
        return false;
    }
    return true;
}

void EmulatorServer::move(Call& c) {
    std::string body;
    if (!readLoggedBody(c, body)) {
        return;
    }
    const std::string override = c.param("override");
    if (!c.queryOK || c.param("action") != "rename" ||
        (c.hasParam("override") && override != "true" && override != "false")) {
        c.error(400, "expected action=rename and override=true|false");
        return;
    }
    json j;
    if (!parseJSONBody(c, body, j)) {
        return;
    }
    if (!j.is_object() || !j.contains("srcDsts") || !j["srcDsts"].is_array() ||
        j["srcDsts"].empty()) {
        c.error(400, "body needs a non-empty array srcDsts");
        return;
    }
    struct Pair {
        const DriveInfo* from;
        Components src;
        const DriveInfo* to;
        Components dst;
    };
    std::vector<Pair> pairs;
    auto parse = [this](const json& v, const DriveInfo*& drive, Components& path) {
        if (!v.is_string()) {
            return 400;
        }
        const std::string text = v.get<std::string>();
        if (!startsWith(text, "/shared/")) {
            return 400;
        }
        auto comps = bodyPath(text.substr(8));
        if (!comps || comps->empty()) {
            return 400;
        }
        drive = tree_.byName(comps->front());
        if (drive == nullptr) {
            return 404;
        }
        path.assign(comps->begin() + 1, comps->end());
        return 200;
    };
    for (const auto& e : j["srcDsts"]) {
        Pair p{};
        if (!e.is_object()) {
            c.error(400, "srcDsts holds objects");
            return;
        }
        const int a = parse(e.value("src", json()), p.from, p.src);
        const int b = parse(e.value("dst", json()), p.to, p.dst);
        if (a != 200 || b != 200) {
            c.error(std::max(a, b) == 404 && a != 400 && b != 400 ? 404 : 400,
                    "src and dst are texts /shared/<drive>/<path>");
            return;
        }
        pairs.push_back(std::move(p));
    }
    for (const auto& p : pairs) {
        Outcome o = tree_.move(*p.from, p.src, *p.to, p.dst, override == "true");
        if (o.status != 200) {
            c.error(o.status, o.message);
            return;
        }
    }
    c.json(200, {{"data", json::object()}});
}

void EmulatorServer::copy(Call& c) {
    std::string body;
    if (!readLoggedBody(c, body)) {
        return;
    }
    auto flag = [&c](const std::string& k) {
        const std::string v = c.param(k);
        return v == "true" || v == "false";
    };
    if (!c.queryOK || c.param("action") != "copy" || !flag("override") ||
        (c.hasParam("rename") && !flag("rename")) || c.param("asyncId").empty()) {
        c.error(400, "expected action=copy, override=true|false, rename=true|false and asyncId");
        return;
    }
    json j;
    if (!parseJSONBody(c, body, j)) {
        return;
    }
    if (!j.is_object() || !j.contains("paths") || !j["paths"].is_array() || j["paths"].empty()) {
        c.error(400, "body needs a non-empty array paths");
        return;
    }
    struct End {
        const DriveInfo* drive = nullptr;
        Components path;
    };
    auto parse = [this](const json& v, End& end) {
        if (!v.is_object() || !v.value("driveId", json()).is_string() ||
            !v.value("path", json()).is_string()) {
            return 400;
        }
        const std::string text = v["path"].get<std::string>();
        auto comps = text.empty() || text.front() != '/' ? std::nullopt : bodyPath(text);
        if (!comps) {
            return 400;
        }
        end.path = *comps;
        end.drive = tree_.byID(v["driveId"].get<std::string>());
        return end.drive == nullptr ? 404 : 200;
    };
    std::vector<std::pair<End, End>> pairs;
    for (const auto& e : j["paths"]) {
        End from;
        End to;
        if (!e.is_object()) {
            c.error(400, "paths holds objects");
            return;
        }
        const int a = parse(e.value("from", json()), from);
        const int b = parse(e.value("to", json()), to);
        if (a != 200 || b != 200) {
            c.error(a == 400 || b == 400 ? 400 : 404,
                    "from and to are objects with texts driveId and path");
            return;
        }
        pairs.emplace_back(std::move(from), std::move(to));
    }
    for (const auto& [from, to] : pairs) {
        Outcome o = tree_.copy(*from.drive, from.path, *to.drive, to.path,
                               c.param("override") == "true", c.param("rename") == "true");
        if (o.status != 200) {
            c.error(o.status, o.message);
            return;
        }
    }
    // The copy is done before the answer, so that a test can look at once; the status is the
    // one of a device that runs it in the background.
    c.json(202, {{"data", {{"asyncId", c.param("asyncId")}}}});
}

void EmulatorServer::recycle(Call& c) {
    c.drain();
    std::string_view rest;
    const DriveInfo* drive = namedDrive(c, kRecycle, rest);
    if (drive == nullptr) {
        return;
    }
    if (c.kind == RequestKind::trashEmpty) {
        tree_.emptyBin(*drive);
        c.json(200, json::object());
        return;
    }
    auto path = decodeResourcePath(rest);
    if (!path) {
        c.error(400, "malformed escape");
        return;
    }
    // Items of the Recycle Bin are addressed at its top level only.
    if (path->size() != 1 || !isPlainName(path->front())) {
        c.error(404, "not in the Recycle Bin");
        return;
    }
    Outcome o = c.kind == RequestKind::restore ? tree_.restore(*drive, path->front())
                                               : tree_.purge(*drive, path->front());
    if (o.status != 200) {
        c.error(o.status, o.message);
        return;
    }
    if (c.kind == RequestKind::restore) {
        c.json(200, {{"data", {{"path", o.path}}}});
    } else {
        c.json(200, json::object());
    }
}

}  // namespace tarnwick::emulator
