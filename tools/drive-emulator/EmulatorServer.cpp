// Request handling of the emulated Drive service.
//
// A request goes through these steps: classify it into a kind by its raw target; log it; fire
// the fault rules for that kind (delay, expire sessions, rotate the token, answer a status, drop
// the connection); check the session cookie and the CSRF token; run the operation on the drive
// tree; cut the answer short when a rule says so.
#include "tools/drive-emulator/EmulatorServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <thread>

#include "tools/drive-emulator/PathCodec.h"

using nlohmann::json;

namespace tarnwick::emulator {

namespace {

constexpr std::string_view kV1Drives = "/proxy/drive/api/v1/drives";
constexpr std::string_view kV2Drives = "/proxy/drive/api/v2/drives/";
constexpr std::string_view kResources = "/proxy/drive/api/v1/resources/shared/";
constexpr std::string_view kBatchRename = "/proxy/drive/api/v1/resources/batch-operation";
constexpr std::string_view kBatchCopy = "/proxy/drive/api/v2/file-batch-operation";
constexpr std::string_view kRecycle = "/proxy/drive/api/v1/trash-resources/trash/shared/";
constexpr std::string_view kFiles = "/proxy/drive/api/v1/files";
constexpr std::string_view kControl = "/__emulator/";
constexpr size_t kSmallBody = 1 << 20;
constexpr size_t kLoggedBody = 64 << 10;

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string_view> splitRaw(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        const size_t end = s.find('/', start);
        out.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return out;
        }
        start = end + 1;
    }
}

std::string dumpJSON(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Finds the accepted socket of this request by its two ends and shuts it down, so that the
// client sees the connection break wherever it is (inside a request body or a response body).
// httplib closes the descriptor itself afterwards.
void dropConnection(const std::string& remoteAddr, int remotePort, int localPort) {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) {
        return;
    }
    while (dirent* e = ::readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (fd <= 2) {
            continue;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
            continue;
        }
        sockaddr_storage peer{};
        sockaddr_storage self{};
        socklen_t pl = sizeof peer;
        socklen_t sl = sizeof self;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0 ||
            peer.ss_family != AF_INET || self.ss_family != AF_INET) {
            continue;
        }
        const auto* p4 = reinterpret_cast<const sockaddr_in*>(&peer);
        const auto* s4 = reinterpret_cast<const sockaddr_in*>(&self);
        char addr[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &p4->sin_addr, addr, sizeof addr);
        if (ntohs(p4->sin_port) == remotePort && ntohs(s4->sin_port) == localPort &&
            remoteAddr == addr) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    ::closedir(d);
}

std::optional<int64_t> parseDecimal(const std::string& s) {
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), ::isdigit)) {
        return std::nullopt;
    }
    return std::stoll(s);
}

// Strict standard Base64 with padding, as the tus metadata carries it.
std::optional<std::string> base64Decode(const std::string& in) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (in.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    for (size_t i = 0; i < in.size(); i += 4) {
        uint32_t v = 0;
        int pad = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = in[i + k];
            if (c == '=' && i + 4 == in.size() && k >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            const size_t pos = alphabet.find(c);
            if (pos == std::string::npos || pad > 0) {
                return std::nullopt;
            }
            v = (v << 6) | static_cast<uint32_t>(pos);
        }
        out.push_back(static_cast<char>((v >> 16) & 0xff));
        if (pad < 2) {
            out.push_back(static_cast<char>((v >> 8) & 0xff));
        }
        if (pad < 1) {
            out.push_back(static_cast<char>(v & 0xff));
        }
    }
    return out;
}

bool isJSONContent(const std::string& type) {
    return type == "application/json" || startsWith(type, "application/json;");
}

// A component list that a request names: plain names only.
bool validComponents(const Components& path) {
    return std::all_of(path.begin(), path.end(),
                       [](const std::string& c) { return isPlainName(c); });
}

// Components of a plain path text from a JSON body ("/a/b"); nothing for "." or ".." or NUL.
std::optional<Components> bodyPath(const std::string& text) {
    if (text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    Components c = splitPath(text);
    if (!validComponents(c)) {
        return std::nullopt;
    }
    return c;
}

}  // namespace

struct EmulatorServer::Call {
    const httplib::Request& req;
    httplib::Response& res;
    const httplib::ContentReader* reader;
    std::string rawPath;
    std::map<std::string, std::string> query;
    bool queryOK = true;
    std::string kind;
    uint64_t seq = 0;
    std::vector<FaultRule> rules;
    std::string cookie;
    std::optional<std::string> user;
    bool bodyRead = false;
    bool dropped = false;

    const FaultRule* rule(const std::string& action) const {
        for (const auto& r : rules) {
            if (r.action == action) {
                return &r;
            }
        }
        return nullptr;
    }
    void json(int status, const nlohmann::json& body) {
        res.status = status;
        res.set_content(dumpJSON(body), "application/json");
    }
    void error(int status, const std::string& message) { json(status, {{"error", message}}); }
    std::string header(const char* name) const { return req.get_header_value(name); }
    std::string param(const std::string& k) const {
        auto it = query.find(k);
        return it == query.end() ? std::string() : it->second;
    }
    bool hasParam(const std::string& k) const { return query.count(k) != 0; }

    // The body, up to limit bytes; false when longer or when it could not be read.
    bool readBody(std::string& out, size_t limit = kSmallBody) {
        out.clear();
        if (reader == nullptr || bodyRead) {
            return true;
        }
        bodyRead = true;
        bool tooLong = false;
        const bool ok = (*reader)([&](const char* data, size_t len) {
            if (out.size() + len > limit) {
                tooLong = true;
                return false;
            }
            out.append(data, len);
            return true;
        });
        return ok && !tooLong;
    }
    // Reads and forgets the body, so the connection stays usable for the next request.
    bool drain() {
        if (reader == nullptr || bodyRead) {
            return true;
        }
        bodyRead = true;
        return (*reader)([](const char*, size_t) { return true; });
    }
    void drop() {
        dropped = true;
        dropConnection(req.remote_addr, req.remote_port, req.local_port);
    }
};

EmulatorServer::EmulatorServer(ServerConfig config, DriveTree& tree, httplib::Server& http)
    : config_(std::move(config)), tree_(tree), http_(http), uploads_(tree) {
    // A pattern that also matches decoded paths with line breaks in them.
    const std::string all = "[\\s\\S]*";
    auto plain = [this](const httplib::Request& req, httplib::Response& res) {
        dispatch(req, res, nullptr);
    };
    auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) { dispatch(req, res, &reader); };
    http_.Get(all, plain);
    http_.Options(all, plain);
    http_.Post(all, withBody);
    http_.Put(all, withBody);
    http_.Patch(all, withBody);
    http_.Delete(all, withBody);
    // Delays and streamed transfers hold a worker each: allow many at once.
    http_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    http_.set_read_timeout(60);
    http_.set_write_timeout(60);
    http_.set_payload_max_length(std::numeric_limits<size_t>::max());
    http_.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            std::string what = "internal error";
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            res.status = 500;
            res.set_content(dumpJSON({{"error", what}}), "application/json");
        });
}

int EmulatorServer::bind(int port) {
    int bound = -1;
    if (port == 0) {
        bound = http_.bind_to_any_port("127.0.0.1");
    } else if (http_.bind_to_port("127.0.0.1", port)) {
        bound = port;
    }
    if (bound > 0) {
        baseURL_ =
            std::string(config_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(bound);
    }
    return bound;
}

void EmulatorServer::dispatch(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader* reader) {
    // The Range header is read here, not by httplib: its own handling would rewrite the status
    // and the body of every answer to a GET that carries one.
    const_cast<httplib::Request&>(req).ranges.clear();
    Call c{req, res, reader, {}, {}, true, {}, 0, {}, {}, {}, false, false};
    const size_t q = req.target.find('?');
    c.rawPath = req.target.substr(0, q);
    if (q != std::string::npos) {
        size_t start = q + 1;
        const std::string& t = req.target;
        while (start <= t.size()) {
            size_t end = t.find('&', start);
            if (end == std::string::npos) {
                end = t.size();
            }
            const std::string pair = t.substr(start, end - start);
            start = end + 1;
            if (pair.empty()) {
                continue;
            }
            const size_t eq = pair.find('=');
            auto k = percentDecode(pair.substr(0, eq));
            auto v = percentDecode(eq == std::string::npos ? std::string() : pair.substr(eq + 1));
            if (!k || !v || c.query.count(*k) != 0) {
                c.queryOK = false;
            } else {
                c.query[*k] = *v;
            }
        }
    }
    if (startsWith(c.rawPath, kControl)) {
        control(c);
        return;
    }
    handle(c);
    log_.finish(c.seq, c.res.status, c.dropped);
    if (config_.verbose) {
        std::cerr << req.method << " " << req.target << " -> " << (c.dropped ? 0 : res.status)
                  << (c.dropped ? " (dropped)" : "") << "\n";
    }
}

void EmulatorServer::handle(Call& c) {
    const std::string& m = c.req.method;
    const std::string& p = c.rawPath;
    // Classify by the raw path as it came over the wire.
    if (p == "/api/auth/login" && m == "POST") {
        c.kind = "login";
    } else if (p == kV1Drives && m == "GET") {
        c.kind = "drives";
    } else if (startsWith(p, kV2Drives) && (m == "GET" || m == "HEAD")) {
        const auto parts = splitRaw(std::string_view(p).substr(kV2Drives.size()));
        if (parts.size() == 3 && parts[1] == "files") {
            c.kind = "stat";
        } else if (parts.size() == 4 && parts[1] == "files" && parts[3] == "children") {
            c.kind = c.param("rootType") == "trash" ? "trash-list" : "list";
        } else if (parts.size() == 4 && parts[1] == "files" && parts[3] == "content") {
            c.kind = "download";
        }
    } else if (startsWith(p, kResources) && (m == "POST" || m == "DELETE")) {
        c.kind = m == "POST" ? "mkdir" : "delete";
    } else if (p == kBatchRename && m == "POST") {
        c.kind = "move";
    } else if (p == kBatchCopy && m == "POST") {
        c.kind = "copy";
    } else if (startsWith(p, kRecycle)) {
        const bool whole = p.find('/', kRecycle.size()) == std::string::npos;
        if (m == "DELETE") {
            c.kind = whole ? "trash-empty" : "trash-delete";
        } else if (m == "PUT" && !whole) {
            c.kind = "restore";
        }
    } else if (p == kFiles && m == "POST") {
        c.kind = "tus-create";
    } else if (p == kFiles && m == "OPTIONS") {
        c.kind = "tus-options";
    } else if (startsWith(p, std::string(kFiles) + "/") && (m == "HEAD" || m == "PATCH")) {
        c.kind = m == "HEAD" ? "tus-head" : "tus-patch";
    }
    if (c.kind.empty()) {
        c.kind = "unknown";
    }

    LoggedRequest entry;
    entry.kind = c.kind;
    entry.method = m;
    entry.target = c.req.target;
    for (const auto& [k, v] : c.req.headers) {
        // httplib adds these for its own use; they did not come over the wire.
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
            continue;
        }
        entry.headers.emplace_back(k, v);
    }
    c.seq = log_.add(std::move(entry));
    c.rules = faults_.take(c.kind, m, c.req.target);

    for (const auto& r : c.rules) {
        if (r.delayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(r.delayMs));
        }
    }
    if (c.rule("expire-session") != nullptr) {
        sessions_.expireAll();
    }
    c.cookie = cookieValue(c.header("Cookie"), "TOKEN");
    c.user = sessions_.check(c.cookie, c.header("X-CSRF-Token"));
    // A login starts a session of its own; rotating the old one there would only confuse.
    if (const FaultRule* r = c.rule("rotate-token"); r != nullptr && c.user && c.kind != "login") {
        const std::string old = c.header("X-CSRF-Token");
        c.res.set_header("x-updated-csrf-token", sessions_.rotate(c.cookie));
        if (r->decoy) {
            c.res.set_header("X-Csrf-Token", old);
        }
    }
    if (const FaultRule* r = c.rule("status")) {
        c.drain();
        c.res.status = r->status;
        for (const auto& [k, v] : r->headers) {
            c.res.set_header(k, v);
        }
        if (!r->body.empty()) {
            const bool isJSON = r->body.front() == '{' || r->body.front() == '[';
            c.res.set_content(r->body, isJSON ? "application/json" : "text/plain");
        }
        return;
    }
    if (const FaultRule* r = c.rule("drop-request"); r != nullptr && c.kind != "tus-patch") {
        if (c.reader != nullptr && r->afterBytes > 0) {
            int64_t seen = 0;
            c.bodyRead = true;
            (*c.reader)([&](const char*, size_t len) {
                seen += static_cast<int64_t>(len);
                return seen < r->afterBytes;
            });
        }
        c.drop();
        return;
    }

    if (c.kind == "login") {
        login(c);
    } else if (c.kind == "tus-options") {
        tusOptions(c);
    } else if (c.kind == "unknown") {
        c.drain();
        c.error(404, "no such endpoint");
    } else if (!c.user) {
        c.drain();
        c.error(401, "not logged in or bad CSRF token");
    } else if (c.kind == "drives") {
        drives(c);
    } else if (c.kind == "stat" || c.kind == "list" || c.kind == "trash-list" ||
               c.kind == "download") {
        version2(c);
    } else if (c.kind == "mkdir" || c.kind == "delete") {
        resource(c);
    } else if (c.kind == "move") {
        move(c);
    } else if (c.kind == "copy") {
        copy(c);
    } else if (c.kind == "restore" || c.kind == "trash-delete" || c.kind == "trash-empty") {
        recycle(c);
    } else if (c.kind == "tus-create") {
        tusCreate(c);
    } else if (c.kind == "tus-head") {
        tusHead(c);
    } else if (c.kind == "tus-patch") {
        tusPatch(c);
    }

    // Cut a buffered answer short; a streamed download does it inside its own provider.
    if (const FaultRule* r = c.rule("drop-response");
        r != nullptr && c.kind != "download" && !c.dropped) {
        auto body = std::make_shared<std::string>(std::move(c.res.body));
        c.res.body.clear();
        const size_t limit = static_cast<size_t>(r->afterBytes);
        const std::string addr = c.req.remote_addr;
        const int rport = c.req.remote_port;
        const int lport = c.req.local_port;
        c.dropped = true;
        std::string type = c.res.get_header_value("Content-Type");
        c.res.set_content_provider(
            body->size(), type.empty() ? "application/octet-stream" : type,
            [body, limit, addr, rport, lport](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset < limit) {
                    sink.write(body->data() + offset, std::min(limit, body->size()) - offset);
                }
                dropConnection(addr, rport, lport);
                return false;
            });
    }
}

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
    if (c.kind == "stat") {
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
    if (c.kind == "download") {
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
    if (c.kind == "trash-list") {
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

void EmulatorServer::download(Call& c, const DriveInfo& drive, const Components& path) {
    auto file = tree_.file(drive, path);
    const int fd = file ? ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        c.error(404, "no such file");
        return;
    }
    const int64_t size = st.st_size;
    int64_t first = 0;
    int64_t last = size - 1;
    bool partial = false;
    if (c.req.has_header("Range")) {
        // One range of bytes: N-, or N-M.
        const std::string range = c.header("Range");
        bool ok = startsWith(range, "bytes=");
        const std::string spec = ok ? range.substr(6) : std::string();
        const size_t dash = spec.find('-');
        std::optional<int64_t> from;
        std::optional<int64_t> to;
        if (ok && dash != std::string::npos) {
            from = parseDecimal(spec.substr(0, dash));
            const std::string rest = spec.substr(dash + 1);
            to = rest.empty() ? std::optional<int64_t>(size - 1) : parseDecimal(rest);
        }
        if (!from || !to || *from > *to || *from >= size) {
            ::close(fd);
            c.res.set_header("Content-Range", "bytes */" + std::to_string(size));
            c.error(416, "range not satisfiable");
            return;
        }
        first = *from;
        last = std::min(*to, size - 1);
        partial = true;
    }
    c.res.status = partial ? 206 : 200;
    c.res.set_header("Accept-Ranges", "bytes");
    if (partial) {
        c.res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                              std::to_string(last) + "/" + std::to_string(size));
    }
    const int64_t length = size == 0 ? 0 : last - first + 1;
    std::optional<int64_t> cut;
    if (const FaultRule* r = c.rule("drop-response")) {
        cut = r->afterBytes;
        c.dropped = true;
    }
    auto closer = std::make_shared<int>(fd);
    const std::string addr = c.req.remote_addr;
    const int rport = c.req.remote_port;
    const int lport = c.req.local_port;
    c.res.set_content_provider(
        static_cast<size_t>(length), "application/octet-stream",
        [closer, buf = std::make_shared<std::vector<char>>(256 << 10), first, cut, addr, rport,
         lport](size_t offset, size_t len, httplib::DataSink& sink) {
            size_t want = std::min(len, buf->size());
            if (cut) {
                if (static_cast<int64_t>(offset) >= *cut) {
                    dropConnection(addr, rport, lport);
                    return false;
                }
                want = std::min<size_t>(want, static_cast<size_t>(*cut) - offset);
            }
            const ssize_t n =
                ::pread(*closer, buf->data(), want, first + static_cast<off_t>(offset));
            if (n <= 0) {
                return false;
            }
            return sink.write(buf->data(), static_cast<size_t>(n));
        },
        [closer](bool) { ::close(*closer); });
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
    if (c.kind == "mkdir") {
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
    if (c.kind == "trash-empty") {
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
    Outcome o = c.kind == "restore" ? tree_.restore(*drive, path->front())
                                    : tree_.purge(*drive, path->front());
    if (o.status != 200) {
        c.error(o.status, o.message);
        return;
    }
    if (c.kind == "restore") {
        c.json(200, {{"data", {{"path", o.path}}}});
    } else {
        c.json(200, json::object());
    }
}

void EmulatorServer::tusOptions(Call& c) {
    c.res.status = 204;
    c.res.set_header("Tus-Resumable", "1.0.0");
    c.res.set_header("Tus-Version", "1.0.0");
    c.res.set_header("Tus-Extension", "creation");
}

void EmulatorServer::tusCreate(Call& c) {
    const bool empty = !c.req.has_header("Transfer-Encoding") &&
                       (!c.req.has_header("Content-Length") || c.header("Content-Length") == "0");
    c.drain();
    c.res.set_header("Tus-Resumable", "1.0.0");
    if (c.header("Tus-Resumable") != "1.0.0") {
        c.res.set_header("Tus-Version", "1.0.0");
        c.error(412, "Tus-Resumable 1.0.0 required");
        return;
    }
    if (!empty) {
        c.error(400, "a creation carries no body");
        return;
    }
    auto length = parseDecimal(c.header("Upload-Length"));
    if (!length) {
        c.error(400, "Upload-Length must be a decimal number");
        return;
    }
    std::map<std::string, std::string> meta;
    const std::string header = c.header("Upload-Metadata");
    size_t start = 0;
    while (start < header.size()) {
        size_t end = header.find(',', start);
        if (end == std::string::npos) {
            end = header.size();
        }
        std::string pair = header.substr(start, end - start);
        start = end + 1;
        const size_t space = pair.find(' ');
        const std::string key = pair.substr(0, space);
        auto value = space == std::string::npos ? std::optional<std::string>("")
                                                : base64Decode(pair.substr(space + 1));
        if (key.empty() || !value || meta.count(key) != 0) {
            c.error(400, "malformed Upload-Metadata");
            return;
        }
        meta[key] = *value;
    }
    for (const char* key :
         {"filename", "dir", "task-id", "modify-time", "shared-drive", "checksum"}) {
        if (meta.count(key) == 0) {
            c.error(400, std::string("Upload-Metadata lacks ") + key);
            return;
        }
    }
    const DriveInfo* drive = tree_.byName(meta["shared-drive"]);
    if (drive == nullptr) {
        c.error(404, "drive not found");
        return;
    }
    const std::string& dir = meta["dir"];
    auto folder = dir.empty() || dir.front() != '/' ? std::nullopt : bodyPath(dir);
    if (!folder || !isPlainName(meta["filename"])) {
        c.error(400, "dir must be a folder path and filename a plain name");
        return;
    }
    auto mtime = parseISOTime(meta["modify-time"]);
    if (!mtime) {
        c.error(400, "modify-time must be yyyy-MM-ddTHH:mm:ssZ");
        return;
    }
    if (!tree_.folder(*drive, *folder)) {
        c.error(404, "folder not found");
        return;
    }
    auto u = uploads_.create(*c.user, *drive, *folder, meta["filename"], meta["checksum"], mtime,
                             *length);
    if (!u) {
        c.error(500, "cannot store the upload");
        return;
    }
    c.res.status = 201;
    c.res.set_header("Location", baseURL_ + std::string(kFiles) + "/" + u->id);
    c.res.set_header("Upload-Offset", std::to_string(u->offset.load()));
}

void EmulatorServer::tusHead(Call& c) {
    c.res.set_header("Tus-Resumable", "1.0.0");
    c.res.set_header("Cache-Control", "no-store");
    if (c.header("Tus-Resumable") != "1.0.0") {
        c.res.set_header("Tus-Version", "1.0.0");
        c.res.status = 412;
        return;
    }
    auto u = uploads_.find(c.rawPath.substr(kFiles.size() + 1));
    if (!u || u->user != *c.user) {
        c.res.status = 404;
        return;
    }
    c.res.status = 200;
    c.res.set_header("Upload-Offset", std::to_string(u->offset.load()));
    c.res.set_header("Upload-Length", std::to_string(u->length));
}

void EmulatorServer::tusPatch(Call& c) {
    c.res.set_header("Tus-Resumable", "1.0.0");
    if (c.header("Tus-Resumable") != "1.0.0") {
        c.drain();
        c.res.set_header("Tus-Version", "1.0.0");
        c.error(412, "Tus-Resumable 1.0.0 required");
        return;
    }
    if (c.header("Content-Type") != "application/offset+octet-stream") {
        c.drain();
        c.error(415, "Content-Type must be application/offset+octet-stream");
        return;
    }
    auto offset = parseDecimal(c.header("Upload-Offset"));
    if (!offset) {
        c.drain();
        c.error(400, "Upload-Offset must be a decimal number");
        return;
    }
    auto u = uploads_.find(c.rawPath.substr(kFiles.size() + 1));
    if (!u || u->user != *c.user) {
        c.drain();
        c.error(404, "no such upload");
        return;
    }
    std::lock_guard lock(u->mu);
    if (*offset != u->offset) {
        c.drain();
        c.res.set_header("Upload-Offset", std::to_string(u->offset.load()));
        c.error(409, "Upload-Offset does not match the stored offset");
        return;
    }
    if (c.req.has_header("Content-Length")) {
        auto declared = parseDecimal(c.header("Content-Length"));
        if (!declared || *offset + *declared > u->length) {
            c.drain();
            c.error(400, "the chunk runs past Upload-Length");
            return;
        }
    }
    if (c.rule("stall-offset") != nullptr) {
        // Takes the chunk and keeps nothing of it: the offset does not move.
        c.drain();
        c.res.status = 204;
        c.res.set_header("Upload-Offset", std::to_string(u->offset.load()));
        return;
    }
    const FaultRule* drop = c.rule("drop-request");
    const int64_t keep = drop != nullptr ? drop->afterBytes : std::numeric_limits<int64_t>::max();
    int64_t received = 0;
    bool writeFailed = false;
    bool overrun = false;
    const int fd = uploads_.openPart(*u);
    if (fd < 0) {
        c.drain();
        c.error(500, "cannot open the stored upload");
        return;
    }
    const std::unique_ptr<const int, void (*)(const int*)> closeLater(
        &fd, [](const int* f) { ::close(*f); });
    c.bodyRead = true;
    const bool complete = (*c.reader)([&](const char* data, size_t len) {
        size_t take = len;
        if (received + static_cast<int64_t>(take) > keep) {
            take = static_cast<size_t>(keep - received);
        }
        if (u->offset + static_cast<int64_t>(take) > u->length) {
            take = static_cast<size_t>(u->length - u->offset);
            overrun = true;
        }
        if (!uploads_.append(*u, fd, data, take)) {
            writeFailed = true;
            return false;
        }
        received += static_cast<int64_t>(take);
        return received < keep && !overrun;
    });
    if (drop != nullptr && received >= keep) {
        // The bytes up to here are stored, as on a device whose connection broke mid-chunk.
        c.drop();
        return;
    }
    if (writeFailed) {
        c.error(500, "cannot store the chunk");
        return;
    }
    if (overrun) {
        c.error(400, "the chunk runs past Upload-Length");
        return;
    }
    if (!complete) {
        c.dropped = true;  // the client went away mid-chunk; what arrived is kept
        return;
    }
    if (u->offset == u->length) {
        uploads_.finish(*u);
    }
    c.res.status = 204;
    c.res.set_header("Upload-Offset", std::to_string(u->offset.load()));
}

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
