// A loopback HTTP/1.1 server that keeps connections open and follows a plan per request.
#include "tests/support/KeptConnectionServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "tests/support/RawHttpServer.h"

namespace tarnwick::test {

namespace {

std::size_t contentLength(const std::string& head) {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        constexpr std::string_view name = "content-length:";
        if (head.size() - pos > name.size() &&
            strncasecmp(head.c_str() + pos, name.data(), name.size()) == 0) {
            return std::stoul(head.substr(pos + name.size()));
        }
    }
    return 0;
}

}  // namespace

KeptConnectionServer::KeptConnectionServer(Plan plan) : plan_(std::move(plan)) {
    listener_ = listenOnLoopback(port_, "kept-connection server");
    acceptor_ = std::thread([this] {
        for (;;) {
            const int c = ::accept(listener_, nullptr, nullptr);
            if (c < 0) {
                return;
            }
            std::lock_guard lock(mutex_);
            open_.push_back(c);
            const int number = ++accepted_;
            workers_.emplace_back([this, c, number] { serve(c, number); });
        }
    });
}

KeptConnectionServer::~KeptConnectionServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // Connections the client still keeps end here, so that their workers return.
        for (int fd : open_) {
            ::shutdown(fd, SHUT_RDWR);
        }
        workers.swap(workers_);
    }
    for (auto& w : workers) {
        w.join();
    }
}

std::string KeptConnectionServer::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

int KeptConnectionServer::connectionsAccepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::vector<KeptConnectionServer::Seen> KeptConnectionServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void KeptConnectionServer::waitUntilClosed(int connections) const {
    std::unique_lock lock(mutex_);
    // Bounded only so that a broken server fails the test instead of hanging it.
    if (!changed_.wait_for(lock, std::chrono::seconds(30),
                           [&] { return closed_ >= connections; })) {
        throw std::runtime_error("kept-connection server: the connection was never closed");
    }
}

void KeptConnectionServer::serve(int fd, int connection) {
    std::string in;
    char buf[65536];
    bool closedByPlan = false;
    for (;;) {
        std::size_t headEnd;
        while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                goto done;
            }
            in.append(buf, static_cast<std::size_t>(n));
        }
        const std::string head = in.substr(0, headEnd + 2);
        in.erase(0, headEnd + 4);
        Seen seen;
        seen.connection = connection;
        const auto s1 = head.find(' ');
        const auto s2 = head.find(' ', s1 + 1);
        seen.method = head.substr(0, s1);
        seen.target = head.substr(s1 + 1, s2 - s1 - 1);
        const std::size_t length = contentLength(head);
        int index = 0;
        {
            std::lock_guard lock(mutex_);
            index = static_cast<int>(requests_.size());
        }
        const Act act = plan_(index, seen);
        if (act == Act::closeWithoutAnswer) {
            while (length > 0 && in.empty()) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    break;
                }
                in.append(buf, static_cast<std::size_t>(n));
            }
            seen.bodyBytes = std::min(in.size(), length);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(seen);
            }
            closedByPlan = true;
            goto done;
        }
        while (in.size() < length) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                goto done;
            }
            in.append(buf, static_cast<std::size_t>(n));
        }
        seen.bodyBytes = length;
        in.erase(0, length);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(seen);
        }
        const std::string body =
            seen.method + " " + seen.target + " " + std::to_string(seen.bodyBytes);
        if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body)) {
            goto done;
        }
        if (act == Act::answerThenClose) {
            closedByPlan = true;
            goto done;
        }
    }
done:
    std::lock_guard lock(mutex_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ::close(fd);
    if (closedByPlan) {
        ++closed_;
        changed_.notify_all();
    }
}

}  // namespace tarnwick::test
