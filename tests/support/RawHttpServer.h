// A loopback HTTP/1.1 server that answers each request with bytes the test writes itself, so that
// header order, duplicates and odd statuses are exactly as a test needs; it records every request.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::test {

struct RawRequest {
    std::string method;
    std::string target;  // as sent: encoded path and query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The last header of that name (ASCII case ignored).
    std::optional<std::string> header(const std::string& name) const;
};

// A socket listening on a free loopback port, and that port; throws naming `who` when none.
int listenOnLoopback(int& port, const std::string& who);
// Sends all of `bytes`; false when the connection failed first.
bool sendAll(int connection, const std::string& bytes);

class RawHttpServer {
public:
    // Returns the whole answer, status line to body.
    using Reply = std::function<std::string(const RawRequest&)>;

    explicit RawHttpServer(Reply reply);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    std::string baseUrl() const;  // "http://127.0.0.1:<port>"
    std::vector<RawRequest> requests() const;
    void setReply(Reply reply);

    // An answer with the given header lines in order, Content-Length and Connection: close.
    static std::string answer(int status,
                              const std::vector<std::pair<std::string, std::string>>& headers = {},
                              const std::string& body = "");

private:
    void serve(int connection);

    int fd_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    Reply reply_;
    std::vector<RawRequest> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace tarnwick::test
