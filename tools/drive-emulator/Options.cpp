// Command-line parsing and the usage text.
#include "tools/drive-emulator/Options.h"

#include <fstream>
#include <stdexcept>

namespace tarnwick::emulator {

const char* const kUsage = R"(Usage: drive-emulator --root DIR --user NAME:PASSWORD [options]

An emulated UNAS Drive service on 127.0.0.1, for the tests and for trying Tarnwick without a
device. Each drive is a real folder, DIR/drives/<name>/, and has its Recycle Bin in
DIR/recycle/<name>/; put files there and they show up in the application.

Options:
  --root DIR              folder holding the drives and the emulator's state (made when missing)
  --port N                TCP port on 127.0.0.1; 0 (the default) picks a free one
  --user NAME:PASSWORD    a user who may log in (repeatable; every user sees every drive)
  --user-file FILE        users from a file, one NAME:PASSWORD a line ('#' starts a comment),
                          so that no password needs to be on the command line
  --drive NAME[=ID]       a drive, made when missing (repeatable). Folders already in
                          DIR/drives/ are drives too. An id not given is made once and kept in
                          DIR/state/drive-ids.json
  --tls-cert FILE         serve HTTPS with this PEM certificate ...
  --tls-key FILE          ... and this PEM private key (both or neither)
  --control-token TOKEN   turn on the control API under /__emulator/ (fault hooks, request
                          log); each call must carry the header "X-Emulator-Control: TOKEN"
  --control-token-file F  the same, the token read from the file's first line
  --verbose               one line per request on stderr (method, target, status)
  --keep-alive-requests N requests one connection may carry before it is closed (default 5)
  --help                  this text

When ready it prints one line, "drive-emulator listening on http://127.0.0.1:PORT" (https with
--tls-cert), and serves until it is stopped.

Control API (JSON; every call needs the X-Emulator-Control header):
  POST   /__emulator/faults           add a fault rule, answers {"id": N}. Members:
           kind        "login" "drives" "stat" "list" "trash-list" "mkdir" "delete" "move"
                       "copy" "restore" "trash-delete" "trash-empty" "tus-options"
                       "tus-create" "tus-head" "tus-patch" "download" "unknown", "any", or
                       "METHOD REGEX" (searched in the raw target); any other kind is refused
           action      status | drop-request | drop-response | hold-response | stall-offset |
                       expire-session | delay | rotate-token | token-headers
           count       how many requests it fires on (default 1; below 0: every one)
           skip        how many matching requests pass first (default 0)
           status, body, headers   for "status": the answer to give instead
           afterBytes  for drop-request / drop-response: bytes of the body before the
                       connection is cut (a PATCH stores them first); for hold-response
                       (downloads): bytes sent before the answer waits for its release (any
                       other answer waits whole, its request's change done)
           delayMs     wait this long before answering (with any action)
           mode        for "token-headers" on login: csrf | updated | both | none
           decoy       for "rotate-token": also send the old token as X-Csrf-Token
  POST   /__emulator/holds/ID         releases the hold of hold-response rule ID: body
                                      {"then": "resume"} goes on, {"then": "drop"} cuts the
                                      connection (a hold not released within two minutes is cut)
  GET    /__emulator/faults           the rules not yet spent
  DELETE /__emulator/faults           drop every rule
  POST   /__emulator/sessions/expire  every session ends: the next call gets 401
  GET    /__emulator/requests         the request log: method, raw target, headers, status,
                                      the client's port (one per connection)
  DELETE /__emulator/requests         clear the log
  GET    /__emulator/uploads          the tus uploads with their offsets and states
  GET    /__emulator/drives           the drives with their ids and folders
  POST   /__emulator/reset            drop rules, log and sessions

Try it:
  drive-emulator --root /tmp/unas --user demo:demo-password --drive Media
  then add the device http://127.0.0.1:PORT with user demo in Tarnwick.
)";

namespace {

void addUser(Options& o, const std::string& spec) {
    const size_t colon = spec.find(':');
    if (colon == std::string::npos || colon == 0) {
        throw std::invalid_argument("a user is NAME:PASSWORD");
    }
    o.users[spec.substr(0, colon)] = spec.substr(colon + 1);
}

}  // namespace

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(a + " needs a value");
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--root") {
            o.root = value();
        } else if (a == "--port") {
            const std::string v = value();
            try {
                size_t used = 0;
                o.port = std::stoi(v, &used);
                if (used != v.size() || o.port < 0 || o.port > 65535) {
                    throw std::invalid_argument(v);
                }
            } catch (const std::exception&) {
                throw std::invalid_argument("--port takes a number from 0 to 65535");
            }
        } else if (a == "--user") {
            addUser(o, value());
        } else if (a == "--user-file") {
            const std::string f = value();
            std::ifstream in(f);
            if (!in) {
                throw std::invalid_argument("cannot read " + f);
            }
            std::string line;
            while (std::getline(in, line)) {
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                if (!line.empty() && line.front() != '#') {
                    addUser(o, line);
                }
            }
        } else if (a == "--drive") {
            const std::string v = value();
            const size_t eq = v.find('=');
            o.drives.emplace_back(v.substr(0, eq), eq == std::string::npos ? "" : v.substr(eq + 1));
        } else if (a == "--tls-cert") {
            o.tlsCert = value();
        } else if (a == "--tls-key") {
            o.tlsKey = value();
        } else if (a == "--control-token") {
            o.controlToken = value();
        } else if (a == "--control-token-file") {
            const std::string f = value();
            std::ifstream in(f);
            if (!in || !std::getline(in, o.controlToken)) {
                throw std::invalid_argument("cannot read " + f);
            }
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--keep-alive-requests") {
            o.keepAliveRequests = std::stoi(value());
            if (o.keepAliveRequests < 1) {
                throw std::invalid_argument("--keep-alive-requests takes a positive number");
            }
        } else {
            throw std::invalid_argument("unknown option " + a);
        }
    }
    if (o.help) {
        return o;
    }
    if (o.root.empty()) {
        throw std::invalid_argument("--root is required");
    }
    if (o.users.empty()) {
        throw std::invalid_argument("at least one --user or --user-file is required");
    }
    if (o.tlsCert.empty() != o.tlsKey.empty()) {
        throw std::invalid_argument("--tls-cert and --tls-key go together");
    }
    return o;
}

}  // namespace tarnwick::emulator
