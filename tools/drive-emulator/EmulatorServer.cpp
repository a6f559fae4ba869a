// Request handling of the emulated Drive service.
//
// A request goes through these steps: classify it into a kind by its raw target; log it; fire
// the fault rules for that kind (delay, expire sessions, rotate the token, answer a status, drop
// the connection); check the session cookie and the CSRF token; run the operation on the drive
// tree (each resource's handlers live in a file of their own: SessionEndpoints, DriveEndpoints,
// DownloadEndpoint, TusEndpoints, ControlEndpoints); hold the answer or cut it short when a rule
// says so.
#include "tools/drive-emulator/EmulatorServer.h"

#include <chrono>
#include <iostream>
#include <limits>
#include <thread>

#include "tools/drive-emulator/PathCodec.h"
#include "tools/drive-emulator/ServerCall.h"

using nlohmann::json;

namespace tarnwick::emulator {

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
    http_.set_keep_alive_max_count(static_cast<size_t>(config_.keepAliveRequests));
    // An answer's head and body go out as separate writes; without this, a kept connection waits
    // for the client's delayed acknowledgement between them, as a device's server does not.
    http_.set_tcp_nodelay(true);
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
    c.kind = RequestKind::unknown;
    if (p == "/api/auth/login" && m == "POST") {
        c.kind = RequestKind::login;
    } else if (p == kV1Drives && m == "GET") {
        c.kind = RequestKind::drives;
    } else if (startsWith(p, kV2Drives) && (m == "GET" || m == "HEAD")) {
        const auto parts = splitRaw(std::string_view(p).substr(kV2Drives.size()));
        if (parts.size() == 3 && parts[1] == "files") {
            c.kind = RequestKind::stat;
        } else if (parts.size() == 4 && parts[1] == "files" && parts[3] == "children") {
            c.kind = c.param("rootType") == "trash" ? RequestKind::trashList : RequestKind::list;
        } else if (parts.size() == 4 && parts[1] == "files" && parts[3] == "content") {
            c.kind = RequestKind::download;
        }
    } else if (startsWith(p, kResources) && (m == "POST" || m == "DELETE")) {
        c.kind = m == "POST" ? RequestKind::mkdir : RequestKind::remove;
    } else if (p == kBatchRename && m == "POST") {
        c.kind = RequestKind::move;
    } else if (p == kBatchCopy && m == "POST") {
        c.kind = RequestKind::copy;
    } else if (startsWith(p, kRecycle)) {
        const bool whole = p.find('/', kRecycle.size()) == std::string::npos;
        if (m == "DELETE") {
            c.kind = whole ? RequestKind::trashEmpty : RequestKind::trashDelete;
        } else if (m == "PUT" && !whole) {
            c.kind = RequestKind::restore;
        }
    } else if (p == kFiles && m == "POST") {
        c.kind = RequestKind::tusCreate;
    } else if (p == kFiles && m == "OPTIONS") {
        c.kind = RequestKind::tusOptions;
    } else if (startsWith(p, std::string(kFiles) + "/") && (m == "HEAD" || m == "PATCH")) {
        c.kind = m == "HEAD" ? RequestKind::tusHead : RequestKind::tusPatch;
    }

    LoggedRequest entry;
    entry.kind = kindName(c.kind);
    entry.method = m;
    entry.target = c.req.target;
    entry.clientPort = c.req.remote_port;
    for (const auto& [k, v] : c.req.headers) {
        // httplib adds these for its own use; they did not come over the wire.
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
            continue;
        }
        entry.headers.emplace_back(k, v);
    }
    c.seq = log_.add(std::move(entry));
    c.rules = faults_.take(std::string(kindName(c.kind)), m, c.req.target);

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
    if (const FaultRule* r = c.rule("rotate-token");
        r != nullptr && c.user && c.kind != RequestKind::login) {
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
    if (const FaultRule* r = c.rule("drop-request");
        r != nullptr && c.kind != RequestKind::tusPatch) {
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

    if (c.kind == RequestKind::login) {
        login(c);
    } else if (c.kind == RequestKind::tusOptions) {
        tusOptions(c);
    } else if (c.kind == RequestKind::unknown) {
        c.drain();
        c.error(404, "no such endpoint");
    } else if (!c.user) {
        c.drain();
        c.error(401, "not logged in or bad CSRF token");
    } else if (c.kind == RequestKind::drives) {
        drives(c);
    } else if (c.kind == RequestKind::stat || c.kind == RequestKind::list ||
               c.kind == RequestKind::trashList || c.kind == RequestKind::download) {
        version2(c);
    } else if (c.kind == RequestKind::mkdir || c.kind == RequestKind::remove) {
        resource(c);
    } else if (c.kind == RequestKind::move) {
        move(c);
    } else if (c.kind == RequestKind::copy) {
        copy(c);
    } else if (c.kind == RequestKind::restore || c.kind == RequestKind::trashDelete ||
               c.kind == RequestKind::trashEmpty) {
        recycle(c);
    } else if (c.kind == RequestKind::tusCreate) {
        tusCreate(c);
    } else if (c.kind == RequestKind::tusHead) {
        tusHead(c);
    } else if (c.kind == RequestKind::tusPatch) {
        tusPatch(c);
    }

    // Hold a buffered answer, made whole (the request's change is done), until the test releases
    // it; a streamed download holds inside its own provider.
    if (const FaultRule* r = c.rule("hold-response");
        r != nullptr && c.kind != RequestKind::download && !c.dropped) {
        if (holds_.wait(r->id) == ResponseHolds::End::drop) {
            c.drop();
            return;
        }
    }
    // Cut a buffered answer short; a streamed download does it inside its own provider.
    if (const FaultRule* r = c.rule("drop-response");
        r != nullptr && c.kind != RequestKind::download && !c.dropped) {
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

}  // namespace tarnwick::emulator
