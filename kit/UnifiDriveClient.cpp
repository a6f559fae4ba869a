// The Drive service client: one device, one user. Login with its CSRF token and cookies, the
// listings, the file operations and the Recycle Bin calls, over HTTP or HTTPS.
#include "kit/UnifiDriveClient.h"

#include <algorithm>

#include "kit/DriveEnvelopes.h"
#include "kit/JsonStrict.h"
#include "kit/PathEncoding.h"
#include "kit/UnifiDriveError.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/http/HttpHeaders.h"
#include "platform/http/MemoryTlsPinStore.h"

namespace tarnwick::kit {

namespace {

using platform::HttpRequest;
using platform::HttpResponse;

constexpr std::string_view tokenHeader = "X-CSRF-Token";
constexpr std::string_view updatedTokenHeader = "x-updated-csrf-token";
constexpr std::string_view loginTokenHeader = "X-Csrf-Token";

std::string withoutOneTrailingSlash(std::string host) {
    if (!host.empty() && host.back() == '/') {
        host.pop_back();
    }
    return host;
}

// The text in quotes with NUL made visible, for messages that name a refused value.
std::string inQuotes(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\0') {
            out += "\\0";
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

std::string trimSlashes(std::string_view s) {
    const auto first = s.find_first_not_of('/');
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of('/');
    return std::string(s.substr(first, last - first + 1));
}

// {"data": {"path": text}} gives the text; anything else gives none, never an error.
std::optional<std::string> pathFromResponseData(const std::string& body) {
    const auto doc = json::Json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return std::nullopt;
    }
    const auto data = doc.find("data");
    if (data == doc.end() || !data->is_object()) {
        return std::nullopt;
    }
    const auto path = data->find("path");
    if (path == data->end() || !path->is_string()) {
        return std::nullopt;
    }
    return path->get<std::string>();
}

template <class T>
T decodeChecked(const HttpResponse& response, const std::string& path) {
    UnifiDriveClient::requireSuccess(response, path);
    return json::decodeText<T>(response.body);
}

const UnifiDriveClient::Prepare noBody = [](HttpRequest&) {};

constexpr std::string_view v1Shared = "/proxy/drive/api/v1/resources/shared/";
constexpr std::string_view v1Trash = "/proxy/drive/api/v1/trash-resources/trash/shared/";
constexpr std::string_view v2Drives = "/proxy/drive/api/v2/drives/";

}  // namespace

UnifiDriveClient::UnifiDriveClient(std::string host, std::string username, std::string password,
                                   std::string connectionType, bool allowInsecureTLS,
                                   std::shared_ptr<platform::TlsPinStore> pins)
    : baseURLString_(withoutOneTrailingSlash(std::move(host))),
      username_(std::move(username)),
      password_(std::move(password)),
      connectionType_(std::move(connectionType)),
      http_(platform::HttpClientOptions{
          allowInsecureTLS
              ? (pins ? std::move(pins) : std::make_shared<platform::MemoryTlsPinStore>())
              : nullptr,
          ""}) {}

UnifiDriveClient::~UnifiDriveClient() = default;

std::optional<std::string> UnifiDriveClient::csrfToken() const {
    std::lock_guard lock(mutex_);
    return csrf_;
}

std::string UnifiDriveClient::makeURL(const std::string& path) const {
    auto url = platform::HttpClient::absoluteUrl(baseURLString_ + path);
    if (!url) {
        throw UnifiDriveError::badResponse("invalid URL path: " + path);
    }
    return *url;
}

std::string UnifiDriveClient::driveSegment(const std::string& nameOrID, std::string_view what) {
    if (nameOrID.empty() || nameOrID == "." || nameOrID == ".." ||
        nameOrID.find('/') != std::string::npos || nameOrID.find('\0') != std::string::npos) {
        throw UnifiDriveError::badResponse("invalid " + std::string(what) + " " +
                                           inQuotes(nameOrID));
    }
    return percentEncode(nameOrID);
}

void UnifiDriveClient::checkDevicePath(const std::string& path) {
    bool bad = path.find('\0') != std::string::npos;
    std::size_t start = 0;
    while (!bad && start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        const std::string_view segment(path.data() + start, end - start);
        bad = segment == "." || segment == "..";
        start = end + 1;
    }
    if (bad) {
        throw UnifiDriveError::badResponse("invalid device path " + inQuotes(path));
    }
}

void UnifiDriveClient::requireSuccess(const HttpResponse& response, const std::string& path) {
    if (response.status < 200 || response.status > 299) {
        throw UnifiDriveError::http(response.status, path,
                                    UnifiDriveError::bodyText(response.body));
    }
}

void UnifiDriveClient::requireStatus(const HttpResponse& response, const std::string& path,
                                     std::initializer_list<long> accepted) {
    if (std::find(accepted.begin(), accepted.end(), response.status) == accepted.end()) {
        throw UnifiDriveError::http(response.status, path,
                                    UnifiDriveError::bodyText(response.body));
    }
}

void UnifiDriveClient::adoptToken(const HttpResponse& response) {
    auto token = response.headers.value(updatedTokenHeader);
    if (!token) {
        token = response.headers.value(loginTokenHeader);
    }
    if (!token) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (csrf_ != token) {
        csrf_ = std::move(token);
    }
}

// Login:
//   POST /api/auth/login {"username","password"}, no token header
//   -> exactly 200, else loginFailed(status, body)
//   -> token from X-Csrf-Token, else x-updated-csrf-token; none is missingCSRF (old token kept)
void UnifiDriveClient::login(std::stop_token stop) {
    HttpRequest r;
    r.method = "POST";
    r.url = makeURL("/api/auth/login");
    r.idleTimeout = defaultTimeout;
    r.connectTimeout = defaultTimeout;
    r.headers = {{"Content-Type", "application/json"},
                 {"Origin", baseURLString_},
                 {"X-Connection-Type", connectionType_}};
    r.body = json::Json{{"username", username_}, {"password", password_}}.dump();
    const HttpResponse response = http_.perform(r, stop);
    if (response.status == 0) {
        throw UnifiDriveError::badResponse("no HTTP response");
    }
    if (response.status != 200) {
        throw UnifiDriveError::loginFailed(response.status,
                                           UnifiDriveError::bodyText(response.body));
    }
    auto token = response.headers.value(loginTokenHeader);
    if (!token) {
        token = response.headers.value(updatedTokenHeader);
    }
    if (!token) {
        throw UnifiDriveError::missingCSRF();
    }
    std::lock_guard lock(mutex_);
    csrf_ = std::move(token);
}

HttpResponse UnifiDriveClient::transfer(const std::string& method, const std::string& path,
                                        const Headers& headers, const Prepare& prepare,
                                        std::chrono::milliseconds timeout, std::stop_token stop) {
    HttpRequest r;
    r.method = method;
    r.url = makeURL(path);
    r.idleTimeout = timeout;
    r.connectTimeout = timeout;
    r.headers = {{"Origin", baseURLString_}, {"X-Connection-Type", connectionType_}};
    if (auto token = csrfToken()) {
        r.headers.emplace_back(tokenHeader, *token);
    }
    // A caller header of a standard name replaces the standard one.
    for (const auto& [name, value] : headers) {
        auto same = [&n = name](const auto& h) { return platform::headerNameEquals(h.first, n); };
        r.headers.erase(std::remove_if(r.headers.begin(), r.headers.end(), same), r.headers.end());
    }
    r.headers.insert(r.headers.end(), headers.begin(), headers.end());
    if (prepare) {
        prepare(r);
    }
    HttpResponse response = http_.perform(r, stop);
    if (response.status == 0) {
        throw UnifiDriveError::badResponse("no HTTP response");
    }
    return response;
}

// The common request procedure:
//   send with the standard headers and the token held
//   -> adopt the answer's token, whatever its status
//   -> 401 with retryOn401: login (its failure is the call's), then one resend without the rule
//   -> the answer, whatever its status
HttpResponse UnifiDriveClient::request(const std::string& method, const std::string& path,
                                       const Headers& headers, const Prepare& prepare,
                                       std::chrono::milliseconds timeout, bool retryOn401,
                                       std::stop_token stop) {
    HttpResponse response = transfer(method, path, headers, prepare, timeout, stop);
    adoptToken(response);
    if (response.status == 401 && retryOn401) {
        login(stop);
        return request(method, path, headers, prepare, timeout, false, stop);
    }
    return response;
}

HttpResponse UnifiDriveClient::request(const std::string& method, const std::string& path,
                                       const Headers& headers,
                                       const std::optional<std::string>& body,
                                       std::chrono::milliseconds timeout, bool retryOn401,
                                       std::stop_token stop) {
    const Prepare withBody = [&body](HttpRequest& r) { r.body = body; };
    return request(method, path, headers, body ? withBody : noBody, timeout, retryOn401, stop);
}

std::vector<Drive> UnifiDriveClient::listDrives(std::stop_token stop) {
    const std::string path = "/proxy/drive/api/v1/drives";
    auto response = request("GET", path, {}, std::nullopt, defaultTimeout, true, stop);
    return decodeChecked<DrivesEnvelope>(response, path).drives;
}

Drive UnifiDriveClient::resolveDrive(const std::string& name, std::stop_token stop) {
    const std::string key = platform::nfc(name);
    {
        std::lock_guard lock(mutex_);
        if (auto it = driveCache_.find(key); it != driveCache_.end()) {
            return it->second;
        }
    }
    const std::vector<Drive> drives = listDrives(stop);
    std::lock_guard lock(mutex_);
    for (const Drive& d : drives) {
        driveCache_.insert_or_assign(platform::nfc(d.name), d);
    }
    if (auto it = driveCache_.find(key); it != driveCache_.end()) {
        return it->second;
    }
    throw UnifiDriveError::driveNotFound(name);
}

std::optional<DriveNode> UnifiDriveClient::stat(const std::string& driveID, const std::string& path,
                                                std::stop_token stop) {
    checkDevicePath(path);
    const std::string requestPath = std::string(v2Drives) + driveSegment(driveID, "drive id") +
                                    "/files/" + percentEncodePathTwice(path);
    auto response = request("GET", requestPath, {}, std::nullopt, defaultTimeout, true, stop);
    if (response.status == 404) {
        return std::nullopt;
    }
    requireSuccess(response, requestPath);
    return DriveNode::fromJson(json::parse(response.body));
}

std::vector<DriveNode> UnifiDriveClient::list(const std::string& driveID, const std::string& path,
                                              std::stop_token stop) {
    checkDevicePath(path);
    const std::string requestPath = std::string(v2Drives) + driveSegment(driveID, "drive id") +
                                    "/files/" + percentEncodePathTwice(path) + "/children";
    auto response = request("GET", requestPath, {}, std::nullopt, defaultTimeout, true, stop);
    return decodeChecked<ChildrenEnvelope>(response, requestPath).files;
}

void UnifiDriveClient::mkdir(const std::string& driveName, const std::string& path,
                             std::stop_token stop) {
    checkDevicePath(path);
    const std::string requestPath = std::string(v1Shared) + driveSegment(driveName, "drive name") +
                                    percentEncodeResourcePath(path) + "?override=true";
    auto response = request("POST", requestPath, {}, std::nullopt, defaultTimeout, true, stop);
    requireStatus(response, requestPath, {200});
}

std::optional<std::string> UnifiDriveClient::deleteItem(const std::string& driveName,
                                                        const std::string& path,
                                                        std::stop_token stop) {
    checkDevicePath(path);
    const std::string requestPath = std::string(v1Shared) + driveSegment(driveName, "drive name") +
                                    percentEncodeResourcePath(path);
    auto response = request("DELETE", requestPath, {}, std::nullopt, defaultTimeout, true, stop);
    requireStatus(response, requestPath, {200});
    return pathFromResponseData(response.body);
}

void UnifiDriveClient::move(const std::string& driveName, const std::string& source,
                            const std::string& destination, std::stop_token stop) {
    checkDevicePath(source);
    checkDevicePath(destination);
    driveSegment(driveName, "drive name");
    const std::string prefix = "/shared/" + driveName + "/";
    const std::string body =
        json::Json{{"srcDsts", json::Json::array({{{"src", prefix + trimSlashes(source)},
                                                   {"dst", prefix + trimSlashes(destination)}}})}}
            .dump();
    const std::string requestPath =
        "/proxy/drive/api/v1/resources/batch-operation?action=rename&override=false";
    auto response = request("POST", requestPath, {{"Content-Type", "application/json"}}, body,
                            defaultTimeout, true, stop);
    requireStatus(response, requestPath, {200});
}

void UnifiDriveClient::copy(const std::string& driveID, const std::string& source,
                            const std::string& destination, bool overwrite, std::stop_token stop) {
    checkDevicePath(source);
    checkDevicePath(destination);
    driveSegment(driveID, "drive id");
    const std::string body =
        json::Json{
            {"paths", json::Json::array({{{"from", {{"driveId", driveID}, {"path", source}}},
                                          {"to", {{"driveId", driveID}, {"path", destination}}}}})}}
            .dump();
    const std::string requestPath = std::string("/proxy/drive/api/v2/file-batch-operation") +
                                    "?action=copy&override=" + (overwrite ? "true" : "false") +
                                    "&rename=true&asyncId=" + platform::randomUUIDString();
    auto response = request("POST", requestPath, {{"Content-Type", "application/json"}}, body,
                            defaultTimeout, true, stop);
    requireStatus(response, requestPath, {200, 202});
}

std::vector<DriveNode> UnifiDriveClient::trashList(const std::string& driveID,
                                                   std::stop_token stop) {
    const std::string requestPath = std::string(v2Drives) + driveSegment(driveID, "drive id") +
                                    "/files/" + percentEncodePathTwice("//") +
                                    "/children?limit=1000&orderBy=isDir%20desc&rootType=trash";
    auto response = request("GET", requestPath, {}, std::nullopt, defaultTimeout, true, stop);
    return decodeChecked<ChildrenEnvelope>(response, requestPath).files;
}

std::optional<std::string> UnifiDriveClient::restore(const std::string& driveName,
                                                     const std::string& path,
                                                     std::stop_token stop) {
    checkDevicePath(path);
    const std::string requestPath = std::string(v1Trash) + driveSegment(driveName, "drive name") +
                                    percentEncodeResourcePath(path);
    auto response = request("PUT", requestPath, {}, std::nullopt, defaultTimeout, true, stop);
    requireStatus(response, requestPath, {200});
    return pathFromResponseData(response.body);
}

void UnifiDriveClient::deletePermanent(const std::string& driveName, const std::string& path,
                                       std::stop_token stop) {
    checkDevicePath(path);
    const std::string requestPath = std::string(v1Trash) + driveSegment(driveName, "drive name") +
                                    percentEncodeResourcePath(path);
    auto response = request("DELETE", requestPath, {}, std::nullopt, defaultTimeout, true, stop);
    requireStatus(response, requestPath, {200});
}

void UnifiDriveClient::emptyTrash(const std::string& driveName, std::stop_token stop) {
    const std::string requestPath = std::string(v1Trash) + driveSegment(driveName, "drive name");
    auto response = request("DELETE", requestPath, {}, std::nullopt, defaultTimeout, true, stop);
    requireStatus(response, requestPath, {200});
}

}  // namespace tarnwick::kit
