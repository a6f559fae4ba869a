// Fault rules and the request log.
#include "tools/drive-emulator/FaultPlan.h"

#include <algorithm>
#include <chrono>
#include <regex>
#include <stdexcept>

#include "tools/drive-emulator/RequestKind.h"

using nlohmann::json;

namespace tarnwick::emulator {

namespace {

// Old entries go first, so that a long benchmark cannot grow the log without bound.
constexpr size_t kLogLimit = 20000;

const std::vector<std::string> kActions = {"status",        "drop-request", "drop-response",
                                           "hold-response", "stall-offset", "expire-session",
                                           "delay",         "rotate-token", "token-headers"};

const std::vector<std::string> kMethods = {"GET",   "HEAD",   "POST",   "PUT",
                                           "PATCH", "DELETE", "OPTIONS"};

template <typename T>
T member(const json& j, const char* key, T fallback) {
    if (!j.contains(key)) {
        return fallback;
    }
    try {
        return j.at(key).get<T>();
    } catch (const json::exception&) {
        throw std::invalid_argument(std::string("fault member of the wrong type: ") + key);
    }
}

bool matches(const FaultRule& r, const std::string& kind, const std::string& method,
             const std::string& target) {
    if (r.kind == "any" || r.kind == kind) {
        return true;
    }
    const size_t space = r.kind.find(' ');
    if (space == std::string::npos || r.kind.compare(0, space, method) != 0) {
        return false;
    }
    return std::regex_search(target, std::regex(r.kind.substr(space + 1)));
}

}  // namespace

FaultRule FaultRule::fromJSON(const json& j) {
    if (!j.is_object()) {
        throw std::invalid_argument("a fault is a JSON object");
    }
    FaultRule r;
    r.kind = member<std::string>(j, "kind", "any");
    r.action = member<std::string>(j, "action", "");
    if (std::find(kActions.begin(), kActions.end(), r.action) == kActions.end()) {
        throw std::invalid_argument("unknown fault action: " + r.action);
    }
    r.count = member<int>(j, "count", 1);
    r.skip = member<int>(j, "skip", 0);
    r.status = member<int>(j, "status", 0);
    r.body = member<std::string>(j, "body", "");
    r.afterBytes = member<int64_t>(j, "afterBytes", 0);
    r.delayMs = member<int>(j, "delayMs", 0);
    r.mode = member<std::string>(j, "mode", "");
    r.decoy = member<bool>(j, "decoy", false);
    if (j.contains("headers")) {
        if (!j["headers"].is_object()) {
            throw std::invalid_argument("fault headers are an object of texts");
        }
        for (const auto& [k, v] : j["headers"].items()) {
            if (!v.is_string()) {
                throw std::invalid_argument("fault headers are an object of texts");
            }
            r.headers.emplace_back(k, v.get<std::string>());
        }
    }
    if (r.action == "status" && (r.status < 100 || r.status > 599)) {
        throw std::invalid_argument("a status fault needs a status from 100 to 599");
    }
    if (r.action == "token-headers" && r.mode != "csrf" && r.mode != "updated" &&
        r.mode != "both" && r.mode != "none") {
        throw std::invalid_argument("token-headers mode is csrf, updated, both or none");
    }
    if (r.skip < 0 || r.afterBytes < 0 || r.delayMs < 0) {
        throw std::invalid_argument("skip, afterBytes and delayMs are not negative");
    }
    // A kind that names nothing would match no request, and the test that asked for the fault
    // would pass without it ever firing.
    if (const size_t space = r.kind.find(' '); space != std::string::npos) {
        const std::string method = r.kind.substr(0, space);
        if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) {
            throw std::invalid_argument("unknown method in fault kind: " + r.kind);
        }
        try {
            std::regex check(r.kind.substr(space + 1));
        } catch (const std::regex_error&) {
            throw std::invalid_argument("bad regular expression in fault kind");
        }
    } else if (r.kind != "any" && !kindNamed(r.kind)) {
        throw std::invalid_argument("unknown fault kind: " + r.kind);
    }
    return r;
}

json FaultRule::toJSON() const {
    json h = json::object();
    for (const auto& [k, v] : headers) {
        h[k] = v;
    }
    return {{"id", id},           {"kind", kind}, {"action", action},
            {"count", count},     {"skip", skip}, {"status", status},
            {"body", body},       {"headers", h}, {"afterBytes", afterBytes},
            {"delayMs", delayMs}, {"mode", mode}, {"decoy", decoy}};
}

int FaultPlan::add(FaultRule rule) {
    std::lock_guard lock(mu_);
    rule.id = nextID_++;
    rules_.push_back(std::move(rule));
    return rules_.back().id;
}

void FaultPlan::clear() {
    std::lock_guard lock(mu_);
    rules_.clear();
}

json FaultPlan::toJSON() const {
    std::lock_guard lock(mu_);
    json out = json::array();
    for (const auto& r : rules_) {
        out.push_back(r.toJSON());
    }
    return out;
}

std::vector<FaultRule> FaultPlan::take(const std::string& kind, const std::string& method,
                                       const std::string& target) {
    std::lock_guard lock(mu_);
    std::vector<FaultRule> fired;
    for (auto it = rules_.begin(); it != rules_.end();) {
        if (!matches(*it, kind, method, target)) {
            ++it;
            continue;
        }
        if (it->skip > 0) {
            --it->skip;
            ++it;
            continue;
        }
        fired.push_back(*it);
        if (it->count > 0 && --it->count == 0) {
            it = rules_.erase(it);
        } else {
            ++it;
        }
    }
    return fired;
}

uint64_t RequestLog::add(LoggedRequest entry) {
    std::lock_guard lock(mu_);
    entry.seq = nextSeq_++;
    entries_.push_back(std::move(entry));
    while (entries_.size() > kLogLimit) {
        entries_.pop_front();
    }
    return entries_.back().seq;
}

void RequestLog::setBody(uint64_t seq, std::string body, int64_t length) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->seq == seq) {
            it->body = std::move(body);
            it->bodyLength = length;
            return;
        }
    }
}

void RequestLog::finish(uint64_t seq, int status, bool dropped) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->seq == seq) {
            it->status = status;
            it->dropped = dropped;
            return;
        }
    }
}

void RequestLog::clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
}

json RequestLog::toJSON() const {
    std::lock_guard lock(mu_);
    json out = json::array();
    for (const auto& e : entries_) {
        json headers = json::array();
        for (const auto& [k, v] : e.headers) {
            headers.push_back(json::array({k, v}));
        }
        out.push_back({{"seq", e.seq},
                       {"kind", e.kind},
                       {"method", e.method},
                       {"target", e.target},
                       {"headers", headers},
                       {"body", e.body},
                       {"bodyLength", e.bodyLength},
                       {"status", e.status},
                       {"dropped", e.dropped},
                       {"clientPort", e.clientPort}});
    }
    return out;
}

void ResponseHolds::add(int id) {
    std::lock_guard lock(mu_);
    holds_.emplace(id, std::nullopt);
}

ResponseHolds::End ResponseHolds::wait(int id) {
    std::unique_lock lock(mu_);
    const auto it = holds_.find(id);
    if (it == holds_.end()) {
        return End::resume;
    }
    if (!released_.wait_for(lock, std::chrono::minutes(2),
                            [&] { return it->second.has_value(); })) {
        return End::drop;
    }
    return *it->second;
}

bool ResponseHolds::release(int id, End end) {
    std::lock_guard lock(mu_);
    const auto it = holds_.find(id);
    if (it == holds_.end()) {
        return false;
    }
    it->second = end;
    released_.notify_all();
    return true;
}

void ResponseHolds::releaseAll() {
    std::lock_guard lock(mu_);
    for (auto& [id, end] : holds_) {
        if (!end) {
            end = End::resume;
        }
    }
    released_.notify_all();
}

}  // namespace tarnwick::emulator
