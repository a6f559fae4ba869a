// A loopback HTTP/1.1 server that answers each request with bytes the test writes itself.
#include "tests/support/RawHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tarnwick::test {

int listenOnLoopback(int& port, const std::string& who) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error(who + ": cannot listen on loopback");
    }
    port = ntohs(a.sin_port);
    return fd;
}

bool sendAll(int connection, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> RawRequest::header(const std::string& name) const {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
        if (strcasecmp(it->first.c_str(), name.c_str()) == 0) {
            return it->second;
        }
    }
    return std::nullopt;
}

RawHttpServer::RawHttpServer(Reply reply) : reply_(std::move(reply)) {
    fd_ = listenOnLoopback(port_, "raw HTTP server");
    acceptor_ = std::thread([this] {
        for (;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) {
                return;
            }
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, c] { serve(c); });
        }
    });
}

RawHttpServer::~RawHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    // Joined without the lock: a worker still serving takes it to record its request.
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& w : workers) {
        w.join();
    }
}

std::string RawHttpServer::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<RawRequest> RawHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void RawHttpServer::setReply(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
}

std::string RawHttpServer::answer(int status,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    for (const auto& [name, value] : headers) {
        out += name + ": " + value + "\r\n";
    }
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return out + body;
}

void RawHttpServer::serve(int c) {
    std::string in;
    char buf[65536];
    std::size_t headerEnd = std::string::npos;
    while ((headerEnd = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(c);
            return;
        }
        in.append(buf, static_cast<std::size_t>(n));
    }
    RawRequest req;
    std::size_t lineStart = 0;
    bool first = true;
    while (lineStart < headerEnd) {
        const std::size_t lineEnd = in.find("\r\n", lineStart);
        const std::string line = in.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        if (first) {
            first = false;
            const auto s1 = line.find(' ');
            const auto s2 = line.rfind(' ');
            req.method = line.substr(0, s1);
            req.target = line.substr(s1 + 1, s2 - s1 - 1);
            continue;
        }
        const auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        req.headers.emplace_back(line.substr(0, colon), value);
    }
    std::size_t length = 0;
    if (auto cl = req.header("Content-Length")) {
        length = std::stoul(*cl);
    }
    req.body = in.substr(headerEnd + 4);
    while (req.body.size() < length) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        req.body.append(buf, static_cast<std::size_t>(n));
    }
    Reply reply;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
        reply = reply_;
    }
    sendAll(c, reply(req));
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
}

}  // namespace tarnwick::test
