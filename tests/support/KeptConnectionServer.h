// A loopback HTTP/1.1 server that keeps its connections open between requests and follows a plan
// per request: answer, answer and then close the connection, or close it without an answer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::test {

class KeptConnectionServer {
public:
    enum class Act {
        answer,              // 200 with "<method> <target> <body bytes>", connection kept
        answerThenClose,     // the same, then the connection is closed (no "Connection: close")
        closeWithoutAnswer,  // the head and the first body byte read, then the connection closed
    };
    struct Seen {
        std::string method;
        std::string target;
        std::size_t bodyBytes = 0;
        int connection = 0;  // 1 for the first connection accepted, and so on
    };
    // Decides what to do with the request numbered `index` (0 for the first).
    using Plan = std::function<Act(int index, const Seen& request)>;

    explicit KeptConnectionServer(Plan plan);
    ~KeptConnectionServer();
    KeptConnectionServer(const KeptConnectionServer&) = delete;
    KeptConnectionServer& operator=(const KeptConnectionServer&) = delete;

    std::string baseUrl() const;  // "http://127.0.0.1:<port>"
    int connectionsAccepted() const;
    std::vector<Seen> requests() const;
    // Waits until the server has closed this many connections of its own accord.
    void waitUntilClosed(int connections) const;

private:
    void serve(int fd, int connection);

    int listener_ = -1;
    int port_ = 0;
    Plan plan_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int accepted_ = 0;
    int closed_ = 0;
    std::vector<Seen> requests_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace tarnwick::test
