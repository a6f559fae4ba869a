// A loopback receiver of uploads that speaks just enough of the Drive service's API for one
// upload (login, drive list, stat, tus creation, HEAD, PATCH, the folder listing) and drops the
// bytes it is sent, so that the upload benchmark is not held back by a device storing them.
//
// Each connection has a thread of its own and stays open for as many requests as the client
// sends: read a request head -> answer it (a PATCH's body is read in large pieces and dropped,
// counting its bytes) -> the next head. An upload whose last byte arrived is listed in every
// folder with its name and size until the next upload of that name.
//
// --port N (0: a free one) --drive NAME; the login password is TARNWICK_BENCH_PASSWORD when set.
// Prints "fast-receiver listening on http://127.0.0.1:PORT" once it accepts connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Base64.h"

namespace {

constexpr std::string_view kFiles = "/proxy/drive/api/v1/files";
constexpr std::string_view kV2Drives = "/proxy/drive/api/v2/drives/";
constexpr std::string_view kDriveID = "0b9d5e6e-6c2a-4d4e-9a61-5f0c0a1e0001";
constexpr std::size_t kPiece = 4 * 1024 * 1024;

struct Upload {
    std::string filename;
    std::int64_t length = 0;
    std::int64_t offset = 0;
};

struct State {
    std::mutex mutex;
    std::string drive = "Bench";
    std::optional<std::string> password;
    std::string baseURL;
    std::map<std::string, Upload> uploads;         // by id
    std::map<std::string, std::int64_t> finished;  // name -> size
    int nextID = 0;
};

struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers) {
            if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) {
                return v;
            }
        }
        return std::nullopt;
    }
};

class Connection {
public:
    explicit Connection(int fd) : fd_(fd), buffer_(kPiece) {}
    ~Connection() { ::close(fd_); }

    // The next request head, or none when the client closed the connection.
    std::optional<Request> head() {
        std::size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                return std::nullopt;
            }
        }
        Request r;
        std::string_view text(pending_.data(), end);
        bool first = true;
        while (!text.empty()) {
            const auto eol = text.find("\r\n");
            const std::string_view line = text.substr(0, eol);
            text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 2);
            if (first) {
                first = false;
                const auto s1 = line.find(' ');
                const auto s2 = line.find(' ', s1 + 1);
                r.method = std::string(line.substr(0, s1));
                r.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
                continue;
            }
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) {
                continue;
            }
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        pending_.erase(0, end + 4);
        return r;
    }

    // Reads `length` body bytes, keeping them when `keep` is set; false when the client went.
    bool body(std::int64_t length, std::string* keep) {
        const auto fromPending =
            static_cast<std::size_t>(std::min<std::int64_t>(length, pending_.size()));
        if (keep != nullptr) {
            keep->assign(pending_, 0, fromPending);
        }
        pending_.erase(0, fromPending);
        length -= static_cast<std::int64_t>(fromPending);
        while (length > 0) {
            const auto want = static_cast<std::size_t>(
                std::min<std::int64_t>(length, static_cast<std::int64_t>(buffer_.size())));
            const ssize_t n = ::recv(fd_, buffer_.data(), want, 0);
            if (n <= 0) {
                return false;
            }
            if (keep != nullptr) {
                keep->append(buffer_.data(), static_cast<std::size_t>(n));
            }
            length -= n;
        }
        return true;
    }

    bool answer(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                const std::string& body = {}) {
        std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
        for (const auto& [k, v] : headers) {
            out += k + ": " + v + "\r\n";
        }
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        std::size_t sent = 0;
        while (sent < out.size()) {
            const ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    bool fill() {
        const ssize_t n = ::recv(fd_, buffer_.data(), 64 * 1024, 0);
        if (n <= 0) {
            return false;
        }
        pending_.append(buffer_.data(), static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    std::vector<char> buffer_;
    std::string pending_;
};

std::string jsonText(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

std::string fileNode(const std::string& name, std::int64_t size) {
    return "{\"birthTime\":\"2026-01-01T00:00:00Z\",\"isDir\":false,\"isSymlink\":false,"
           "\"modifyTime\":\"2026-01-01T00:00:00Z\",\"name\":" +
           jsonText(name) +
           ",\"owner\":{\"fullName\":\"bench\",\"id\":\"bench\"},\"size\":" + std::to_string(size) +
           ",\"type\":\"file\"}";
}

// The value of one key of an Upload-Metadata header ("key base64,key base64").
std::string metadataValue(const std::string& metadata, std::string_view key) {
    std::size_t at = 0;
    while (at < metadata.size()) {
        auto comma = metadata.find(',', at);
        if (comma == std::string::npos) {
            comma = metadata.size();
        }
        const std::string pair = metadata.substr(at, comma - at);
        const auto space = pair.find(' ');
        if (pair.substr(0, space) == key && space != std::string::npos) {
            const auto decoded = tarnwick::platform::base64Decode(pair.substr(space + 1));
            return decoded.value_or(std::string());
        }
        at = comma + 1;
    }
    return {};
}

const std::vector<std::pair<std::string, std::string>> kJSON{{"Content-Type", "application/json"}};

void serve(State& state, int fd) {
    Connection c(fd);
    while (auto r = c.head()) {
        const std::int64_t length =
            std::strtoll(r->header("Content-Length").value_or("0").c_str(), nullptr, 10);
        const std::string_view path = std::string_view(r->target).substr(0, r->target.find('?'));
        bool ok = true;
        if (r->method == "PATCH" && path.starts_with(kFiles)) {
            const std::string id(path.substr(kFiles.size() + 1));
            const std::int64_t at =
                std::strtoll(r->header("Upload-Offset").value_or("-1").c_str(), nullptr, 10);
            std::int64_t offset = -1;
            {
                std::lock_guard lock(state.mutex);
                auto it = state.uploads.find(id);
                if (it != state.uploads.end() && it->second.offset == at &&
                    at + length <= it->second.length) {
                    offset = at;
                }
            }
            if (!c.body(length, nullptr)) {
                return;
            }
            if (offset < 0) {
                ok = c.answer(409, kJSON, "{\"error\":\"Upload-Offset conflict\"}");
            } else {
                std::lock_guard lock(state.mutex);
                Upload& u = state.uploads[id];
                u.offset = offset + length;
                if (u.offset == u.length) {
                    state.finished[u.filename] = u.length;
                }
                ok = c.answer(
                    204, {{"Tus-Resumable", "1.0.0"}, {"Upload-Offset", std::to_string(u.offset)}});
            }
        } else {
            std::string body;
            if (!c.body(length, &body)) {
                return;
            }
            std::lock_guard lock(state.mutex);
            if (r->method == "POST" && path == "/api/auth/login") {
                if (state.password &&
                    body.find("\"password\":" + jsonText(*state.password)) == std::string::npos) {
                    ok = c.answer(401, kJSON, "{\"error\":\"invalid username or password\"}");
                } else {
                    ok = c.answer(200,
                                  {{"Content-Type", "application/json"},
                                   {"Set-Cookie", "TOKEN=bench-session; Path=/; HttpOnly"},
                                   {"X-Csrf-Token", "bench-token"}},
                                  "{\"username\":\"bench\"}");
                }
            } else if (r->method == "GET" && path == "/proxy/drive/api/v1/drives") {
                ok = c.answer(200, kJSON,
                              "{\"drives\":[{\"id\":\"" + std::string(kDriveID) +
                                  "\",\"name\":" + jsonText(state.drive) +
                                  ",\"quota\":1099511627776,\"role\":\"owner\",\"status\":"
                                  "\"active\",\"type\":\"shared\",\"usage\":0}]}");
            } else if (r->method == "GET" && path.starts_with(kV2Drives) &&
                       path.ends_with("/children")) {
                std::string files;
                for (const auto& [name, size] : state.finished) {
                    files += (files.empty() ? "" : ",") + fileNode(name, size);
                }
                ok = c.answer(200, kJSON, "{\"files\":[" + files + "]}");
            } else if (r->method == "GET" && path.starts_with(kV2Drives)) {
                // Nothing stands where an upload goes: the overwrite has nothing to remove.
                ok = c.answer(404, kJSON, "{\"error\":\"not found\"}");
            } else if (r->method == "POST" && path == kFiles) {
                const std::string id = "bench-upload-" + std::to_string(++state.nextID);
                Upload u;
                u.filename = metadataValue(r->header("Upload-Metadata").value_or(""), "filename");
                u.length =
                    std::strtoll(r->header("Upload-Length").value_or("0").c_str(), nullptr, 10);
                state.finished.erase(u.filename);
                state.uploads[id] = u;
                ok = c.answer(201, {{"Tus-Resumable", "1.0.0"},
                                    {"Location", state.baseURL + std::string(kFiles) + "/" + id},
                                    {"Upload-Offset", "0"}});
            } else if (r->method == "HEAD" && path.starts_with(kFiles)) {
                auto it = state.uploads.find(std::string(path.substr(kFiles.size() + 1)));
                if (it == state.uploads.end()) {
                    ok = c.answer(404, {});
                } else {
                    ok = c.answer(200, {{"Tus-Resumable", "1.0.0"},
                                        {"Cache-Control", "no-store"},
                                        {"Upload-Offset", std::to_string(it->second.offset)},
                                        {"Upload-Length", std::to_string(it->second.length)}});
                }
            } else {
                ok = c.answer(404, kJSON, "{\"error\":\"no such endpoint\"}");
            }
        }
        if (!ok) {
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    State state;
    int port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        if (key == "--port") {
            port = std::atoi(argv[i + 1]);
        } else if (key == "--drive") {
            state.drive = argv[i + 1];
        } else {
            std::fprintf(stderr, "fast-receiver: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (const char* p = std::getenv("TARNWICK_BENCH_PASSWORD"); p != nullptr && *p != '\0') {
        state.password = p;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("fast-receiver: listen");
        return 1;
    }
    state.baseURL = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::printf("fast-receiver listening on %s\n", state.baseURL.c_str());
    std::fflush(stdout);
    for (;;) {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) {
            continue;
        }
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::thread([&state, c] { serve(state, c); }).detach();
    }
}
