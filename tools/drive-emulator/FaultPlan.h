// The faults a test asks for: rules that fire on the next requests of a kind, and the log of
// requests as they came over the wire.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::emulator {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One rule. kind is the name of a RequestKind ("login", "trash-list", "tus-patch", ...), "any",
// or an HTTP method, a space and a regular expression that the raw request target (path and
// query as sent) must contain a match of; any other kind is refused. The first skip matching
// requests pass; the next count (or every one when count < 0) get the action.
struct FaultRule {
    int id = 0;
    std::string kind = "any";
    std::string action;  // status | drop-request | drop-response | hold-response |
                         // stall-offset | expire-session | delay | rotate-token |
                         // token-headers
    int count = 1;
    int skip = 0;
    int status = 0;
    std::string body;
    HeaderList headers;
    int64_t afterBytes = 0;
    int delayMs = 0;
    std::string mode;    // token-headers: csrf | updated | both | none
    bool decoy = false;  // rotate-token: also send the old token as X-Csrf-Token

    static FaultRule fromJSON(const nlohmann::json& j);  // throws std::invalid_argument
    nlohmann::json toJSON() const;
};

class FaultPlan {
public:
    int add(FaultRule rule);
    void clear();
    nlohmann::json toJSON() const;
    // The rules that fire for this request, in the order they were added; spent rules go.
    std::vector<FaultRule> take(const std::string& kind, const std::string& method,
                                const std::string& target);

private:
    mutable std::mutex mu_;
    std::vector<FaultRule> rules_;
    int nextID_ = 1;
};

// The answers a hold-response rule holds after afterBytes bytes of their body, by the rule's id,
// until a test releases them: to go on, or to have their connection cut.
class ResponseHolds {
public:
    enum class End { resume, drop };
    // A hold for the rule, made when the rule is added (so a release may come first).
    void add(int id);
    // Waits until the rule's hold is released (or a bound of two minutes passes: dropped then);
    // an unknown id passes at once.
    End wait(int id);
    // False when no hold has that id.
    bool release(int id, End end);
    // Every hold goes on (the rules are cleared).
    void releaseAll();

private:
    std::mutex mu_;
    std::condition_variable released_;
    std::map<int, std::optional<End>> holds_;
};

struct LoggedRequest {
    uint64_t seq = 0;
    std::string kind;
    std::string method;
    std::string target;  // raw, still encoded
    HeaderList headers;
    std::string body;  // small bodies only; the login password is masked
    int64_t bodyLength = 0;
    int status = 0;
    bool dropped = false;
    int clientPort = 0;  // tells the client's connections apart
};

class RequestLog {
public:
    uint64_t add(LoggedRequest entry);
    void setBody(uint64_t seq, std::string body, int64_t length);
    void finish(uint64_t seq, int status, bool dropped);
    void clear();
    nlohmann::json toJSON() const;

private:
    mutable std::mutex mu_;
    std::deque<LoggedRequest> entries_;
    uint64_t nextSeq_ = 1;
};

}  // namespace tarnwick::emulator
