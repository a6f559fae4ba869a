// What the emulator's endpoint handlers share: the Drive service's path prefixes, the call under
// way (request, answer, the fault rules that fired, the session) and small readers of raw parts.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/drive-emulator/EmulatorServer.h"
#include "tools/drive-emulator/RequestKind.h"

namespace tarnwick::emulator {

inline constexpr std::string_view kV1Drives = "/proxy/drive/api/v1/drives";
inline constexpr std::string_view kV2Drives = "/proxy/drive/api/v2/drives/";
inline constexpr std::string_view kResources = "/proxy/drive/api/v1/resources/shared/";
inline constexpr std::string_view kBatchRename = "/proxy/drive/api/v1/resources/batch-operation";
inline constexpr std::string_view kBatchCopy = "/proxy/drive/api/v2/file-batch-operation";
inline constexpr std::string_view kRecycle = "/proxy/drive/api/v1/trash-resources/trash/shared/";
inline constexpr std::string_view kFiles = "/proxy/drive/api/v1/files";
inline constexpr std::string_view kControl = "/__emulator/";
inline constexpr size_t kSmallBody = 1 << 20;
inline constexpr size_t kLoggedBody = 64 << 10;

bool startsWith(std::string_view s, std::string_view prefix);
// The pieces of a raw path between its slashes, empty ones included.
std::vector<std::string_view> splitRaw(std::string_view s);
// JSON text of an answer; text that is not UTF-8 is replaced, never thrown over.
std::string dumpJSON(const nlohmann::json& j);
// Finds the accepted socket of this request by its two ends and shuts it down, so that the
// client sees the connection break wherever it is (inside a request body or a response body).
// httplib closes the descriptor itself afterwards.
void dropConnection(const std::string& remoteAddr, int remotePort, int localPort);
// Decimal digits only, at most 18 of them.
std::optional<int64_t> parseDecimal(const std::string& s);
bool isJSONContent(const std::string& type);
// A component list that a request names: plain names only.
bool validComponents(const Components& path);
// Components of a plain path text from a JSON body ("/a/b"); nothing for "." or ".." or NUL.
std::optional<Components> bodyPath(const std::string& text);

struct EmulatorServer::Call {
    const httplib::Request& req;
    httplib::Response& res;
    const httplib::ContentReader* reader;
    std::string rawPath;
    std::map<std::string, std::string> query;
    bool queryOK = true;
    RequestKind kind = RequestKind::unknown;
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

}  // namespace tarnwick::emulator
