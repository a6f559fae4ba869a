// The Drive service client: one device, one user. Login with its CSRF token and cookies, the
// listings, the file operations, the Recycle Bin calls, the upload's tus requests and the
// download, over HTTP or HTTPS.
#include "kit/UnifiDriveClient.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <system_error>

#include "kit/DecimalInteger.h"
#include "kit/DriveEnvelopes.h"
#include "kit/JsonStrict.h"
#include "kit/PathEncoding.h"
#include "kit/RangedDownload.h"
#include "kit/TusUpload.h"
#include "kit/UnifiDriveError.h"
#include "platform/FileIO.h"
#include "platform/Files.h"
#include "platform/PathComponent.h"
#include "platform/PercentEncoding.h"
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
      pins_(allowInsecureTLS
                ? (pins ? std::move(pins) : std::make_shared<platform::MemoryTlsPinStore>())
                : nullptr),
      http_(platform::HttpClientOptions{pins_, ""}) {}

UnifiDriveClient::~UnifiDriveClient() = default;

std::optional<std::string> UnifiDriveClient::csrfToken() const {
    std::lock_guard lock(mutex_);
    return csrf_;
}

std::optional<platform::TlsPin> UnifiDriveClient::observedTlsPin() const {
    if (!pins_) {
        return std::nullopt;
    }
    std::string endpoint = platform::HttpClient::endpointOf(baseURLString_);
    auto pin = pins_->pin(endpoint);
    if (!pin) {
        return std::nullopt;
    }
    return platform::TlsPin{std::move(endpoint), std::move(*pin)};
}

std::string UnifiDriveClient::makeURL(const std::string& path) const {
    auto url = platform::HttpClient::absoluteUrl(baseURLString_ + path);
    if (!url) {
        throw UnifiDriveError::badResponse("invalid URL path: " + path);
    }
    return *url;
}

std::string UnifiDriveClient::driveSegment(const std::string& nameOrID, std::string_view what) {
    if (!platform::isSingleComponent(nameOrID)) {
        throw UnifiDriveError::badResponse("invalid " + std::string(what) + " " +
                                           inQuotes(nameOrID));
    }
    return platform::percentEncode(nameOrID);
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

HttpResponse UnifiDriveClient::transfer(const Request& request, std::stop_token stop) {
    HttpRequest r;
    r.method = request.method;
    r.url = makeURL(request.path);
    r.idleTimeout = request.timeout;
    r.connectTimeout = request.timeout;
    r.headers = {{"Origin", baseURLString_}, {"X-Connection-Type", connectionType_}};
    if (auto token = csrfToken()) {
        r.headers.emplace_back(tokenHeader, *token);
    }
    // A caller header of a standard name replaces the standard one.
    for (const auto& [name, value] : request.headers) {
        auto same = [&n = name](const auto& h) { return platform::headerNameEquals(h.first, n); };
        r.headers.erase(std::remove_if(r.headers.begin(), r.headers.end(), same), r.headers.end());
    }
    r.headers.insert(r.headers.end(), request.headers.begin(), request.headers.end());
    r.body = request.body;
    if (request.prepare) {
        request.prepare(r);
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
HttpResponse UnifiDriveClient::request(const Request& request, std::stop_token stop) {
    HttpResponse response = transfer(request, stop);
    adoptToken(response);
    if (response.status == 401 && request.retryOn401) {
        login(stop);
        Request again = request;
        again.retryOn401 = false;
        return this->request(again, stop);
    }
    return response;
}

std::vector<Drive> UnifiDriveClient::listDrives(std::stop_token stop) {
    const std::string path = "/proxy/drive/api/v1/drives";
    auto response = request({.method = "GET", .path = path}, stop);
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
    auto response = request({.method = "GET", .path = requestPath}, stop);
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
    auto response = request({.method = "GET", .path = requestPath}, stop);
    return decodeChecked<ChildrenEnvelope>(response, requestPath).files;
}

void UnifiDriveClient::mkdir(const std::string& driveName, const std::string& path,
                             std::stop_token stop) {
    checkDevicePath(path);
    const std::string requestPath = std::string(v1Shared) + driveSegment(driveName, "drive name") +
                                    percentEncodeResourcePath(path) + "?override=true";
    auto response = request({.method = "POST", .path = requestPath}, stop);
    requireStatus(response, requestPath, {200});
}

std::optional<std::string> UnifiDriveClient::deleteItem(const std::string& driveName,
                                                        const std::string& path,
                                                        std::stop_token stop) {
    checkDevicePath(path);
    const std::string requestPath = std::string(v1Shared) + driveSegment(driveName, "drive name") +
                                    percentEncodeResourcePath(path);
    auto response = request({.method = "DELETE", .path = requestPath}, stop);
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
    auto response = request({.method = "POST",
                             .path = requestPath,
                             .headers = {{"Content-Type", "application/json"}},
                             .body = body},
                            stop);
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
    auto response = request({.method = "POST",
                             .path = requestPath,
                             .headers = {{"Content-Type", "application/json"}},
                             .body = body},
                            stop);
    requireStatus(response, requestPath, {200, 202});
}

std::vector<DriveNode> UnifiDriveClient::trashList(const std::string& driveID,
                                                   std::stop_token stop) {
    const std::string requestPath = std::string(v2Drives) + driveSegment(driveID, "drive id") +
                                    "/files/" + percentEncodePathTwice("//") +
                                    "/children?limit=1000&orderBy=isDir%20desc&rootType=trash";
    auto response = request({.method = "GET", .path = requestPath}, stop);
    return decodeChecked<ChildrenEnvelope>(response, requestPath).files;
}

std::optional<std::string> UnifiDriveClient::restore(const std::string& driveName,
                                                     const std::string& path,
                                                     std::stop_token stop) {
    checkDevicePath(path);
    const std::string requestPath = std::string(v1Trash) + driveSegment(driveName, "drive name") +
                                    percentEncodeResourcePath(path);
    auto response = request({.method = "PUT", .path = requestPath}, stop);
    requireStatus(response, requestPath, {200});
    return pathFromResponseData(response.body);
}

void UnifiDriveClient::deletePermanent(const std::string& driveName, const std::string& path,
                                       std::stop_token stop) {
    checkDevicePath(path);
    const std::string requestPath = std::string(v1Trash) + driveSegment(driveName, "drive name") +
                                    percentEncodeResourcePath(path);
    auto response = request({.method = "DELETE", .path = requestPath}, stop);
    requireStatus(response, requestPath, {200});
}

void UnifiDriveClient::emptyTrash(const std::string& driveName, std::stop_token stop) {
    const std::string requestPath = std::string(v1Trash) + driveSegment(driveName, "drive name");
    auto response = request({.method = "DELETE", .path = requestPath}, stop);
    requireStatus(response, requestPath, {200});
}

// ---- the upload and its three tus requests ----

namespace {

const std::string kFilesPath = "/proxy/drive/api/v1/files";
constexpr auto kShortTimeout = std::chrono::seconds(30);
constexpr auto kPatchTimeout = std::chrono::seconds(600);

// The upload id comes from the device's Location header and goes back into request paths as it
// stands (an escape in it is the device's own), so it may only name one path segment there: no
// "/", and no "?" or "#", which would end the path.
std::string uploadPath(const std::string& id) {
    if (!platform::isSingleComponent(id) || id.find_first_of("?#") != std::string::npos) {
        throw UnifiDriveError::badResponse("unusable tus upload id: " + id);
    }
    return kFilesPath + "/" + id;
}

// The client as the device of its own uploads.
class ClientUploadDevice final : public UploadDevice {
public:
    explicit ClientUploadDevice(UnifiDriveClient& client) : client_(client) {}

    Drive resolveDrive(const std::string& name, std::stop_token stop) override {
        return client_.resolveDrive(name, stop);
    }
    std::optional<DriveNode> stat(const std::string& driveID, const std::string& path,
                                  std::stop_token stop) override {
        return client_.stat(driveID, path, stop);
    }
    void deleteItem(const std::string& driveName, const std::string& path,
                    std::stop_token stop) override {
        client_.deleteItem(driveName, path, stop);
    }
    std::string tusCreate(std::int64_t length, const std::string& metadata,
                          std::stop_token stop) override {
        return client_.tusCreate(length, metadata, stop);
    }
    std::int64_t tusOffset(const std::string& id, std::stop_token stop) override {
        return client_.tusOffset(id, stop);
    }
    std::int64_t tusPatchFromFile(const std::string& id, std::int64_t offset, int fd,
                                  std::int64_t length, std::stop_token stop) override {
        return client_.tusPatchFromFile(id, offset, fd, length, stop);
    }
    std::vector<DriveNode> list(const std::string& driveID, const std::string& path,
                                std::stop_token stop) override {
        return client_.list(driveID, path, stop);
    }

private:
    UnifiDriveClient& client_;
};

}  // namespace

UploadResult UnifiDriveClient::upload(const std::filesystem::path& fileURL,
                                      const std::string& driveName, const std::string& directory,
                                      const std::optional<std::string>& filename, bool overwrite,
                                      std::int64_t chunkSize,
                                      const std::optional<std::string>& precomputedChecksum,
                                      TransferProgress progress, std::stop_token stop) {
    UploadRequest request{fileURL,   driveName, directory,           filename,
                          overwrite, chunkSize, precomputedChecksum, std::move(progress)};
    RetrySleeper sleeper;
    {
        std::lock_guard lock(mutex_);
        sleeper = retrySleeper_;
    }
    ClientUploadDevice device(*this);
    return TusUpload(device, std::move(request), std::move(sleeper)).run(stop);
}

std::string UnifiDriveClient::tusCreate(std::int64_t length, const std::string& metadata,
                                        std::stop_token stop) {
    const auto response = request({.method = "POST",
                                   .path = kFilesPath,
                                   .headers = {{"Tus-Resumable", "1.0.0"},
                                               {"Upload-Length", std::to_string(length)},
                                               {"Upload-Metadata", metadata},
                                               {"Content-Length", "0"}},
                                   .timeout = kShortTimeout},
                                  stop);
    const auto location = response.headers.value("Location");
    if (response.status != 201 || !location) {
        throw UnifiDriveError::http(response.status, kFilesPath,
                                    UnifiDriveError::bodyText(response.body));
    }
    std::string_view rest = *location;
    while (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    const auto slash = rest.rfind('/');
    const std::string id(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
    if (id.empty())
        throw UnifiDriveError::badResponse("no file id in Location: " + *location);
    uploadPath(id);  // an id that could not name one path segment is refused here already
    return id;
}

std::int64_t UnifiDriveClient::tusOffset(const std::string& id, std::stop_token stop) {
    const auto response = request({.method = "HEAD",
                                   .path = uploadPath(id),
                                   .headers = {{"Tus-Resumable", "1.0.0"}},
                                   .timeout = kShortTimeout},
                                  stop);
    if (response.status != 200 && response.status != 204)
        return 0;
    const auto offset = parseDecimalInt64(response.headers.value("Upload-Offset").value_or(""));
    if (!offset || *offset < 0) {
        throw UnifiDriveError::badResponse("invalid Upload-Offset header on tus HEAD");
    }
    return *offset;
}

std::int64_t UnifiDriveClient::tusPatch(const std::string& id, std::int64_t offset,
                                        std::string_view data, std::stop_token stop) {
    // The chunk is streamed from the caller's buffer rather than copied into the request; a
    // resend after a login starts it again from its first byte.
    const Prepare body = [data](platform::HttpRequest& r) {
        auto rest = std::make_shared<std::string_view>(data);
        r.bodyLength = static_cast<std::int64_t>(data.size());
        r.bodyReader = [rest](char* buffer, std::size_t max) {
            const std::size_t n = std::min(max, rest->size());
            std::memcpy(buffer, rest->data(), n);
            rest->remove_prefix(n);
            return n;
        };
    };
    return sendTusPatch(id, offset, static_cast<std::int64_t>(data.size()), body, stop);
}

std::int64_t UnifiDriveClient::tusPatchFromFile(const std::string& id, std::int64_t offset, int fd,
                                                std::int64_t length, std::stop_token stop) {
    // Read straight into the transport's own buffer as it sends, as a file upload by curl does;
    // a resend after a login reads the chunk again from its start.
    const Prepare body = [fd, offset, length](platform::HttpRequest& r) {
        auto sent = std::make_shared<std::int64_t>(0);
        r.bodyLength = length;
        r.bodyReader = [fd, offset, length, sent](char* buffer, std::size_t max) {
            const auto want = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(max), length - *sent));
            if (want == 0)
                return std::size_t{0};
            const std::size_t got = platform::readAt(fd, std::span(buffer, want), offset + *sent);
            if (got == 0) {
                throw std::system_error(std::make_error_code(std::errc::io_error),
                                        "the file ended while it was being uploaded");
            }
            *sent += static_cast<std::int64_t>(got);
            return got;
        };
    };
    return sendTusPatch(id, offset, length, body, stop);
}

std::int64_t UnifiDriveClient::sendTusPatch(const std::string& id, std::int64_t offset,
                                            std::int64_t length, const Prepare& body,
                                            std::stop_token stop) {
    const std::string path = uploadPath(id);
    const auto response = request({.method = "PATCH",
                                   .path = path,
                                   .headers = {{"Tus-Resumable", "1.0.0"},
                                               {"Upload-Offset", std::to_string(offset)},
                                               {"Content-Type", "application/offset+octet-stream"}},
                                   .prepare = body,
                                   .timeout = kPatchTimeout},
                                  stop);
    if (response.status != 204) {
        throw UnifiDriveError::http(response.status, path,
                                    UnifiDriveError::bodyText(response.body));
    }
    const auto reported = parseDecimalInt64(response.headers.value("Upload-Offset").value_or(""));
    return reported ? *reported : offset + length;
}

void UnifiDriveClient::setRetrySleeper(RetrySleeper sleeper) {
    std::lock_guard lock(mutex_);
    retrySleeper_ = std::move(sleeper);
}

// ---- the download ----

void UnifiDriveClient::download(const std::string& driveID, const std::string& path,
                                const std::filesystem::path& to, TransferProgress progress,
                                std::stop_token stop) {
    checkDevicePath(path);
    const std::string requestPath = "/proxy/drive/api/v2/drives/" +
                                    driveSegment(driveID, "drive id") + "/files/" +
                                    percentEncodePathTwice(path) + "/content";
    RangedDownload destination(to, requestPath, std::move(progress));
    Headers headers;
    if (auto range = destination.rangeHeader())
        headers.emplace_back("Range", std::move(*range));
    const Prepare hooks = [&destination](platform::HttpRequest& r) {
        r.onResponseHead = [&destination](const platform::HttpResponse& head) {
            destination.onHead(head);
        };
        r.onBodyBytes = [&destination](std::string_view bytes) { destination.onBytes(bytes); };
    };
    destination.finish(transfer({.method = "GET",
                                 .path = requestPath,
                                 .headers = std::move(headers),
                                 .prepare = hooks,
                                 .timeout = std::chrono::seconds(60)},
                                stop));
}

}  // namespace tarnwick::kit
