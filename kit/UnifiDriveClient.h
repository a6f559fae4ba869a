// The Drive service client: one device, one user. Login with its CSRF token and cookies, the
// listings, the file operations and the Recycle Bin calls, over HTTP or HTTPS.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/Drive.h"
#include "kit/DriveNode.h"
#include "kit/TransferCallbacks.h"
#include "kit/UploadResult.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpRequest.h"
#include "platform/http/HttpResponse.h"
#include "platform/http/TlsPinStore.h"

namespace tarnwick::kit {

// Safe to call from any number of threads at once, with several requests in flight together:
// only the CSRF token and the drive cache are shared, under a mutex never held across the
// network. Each operation takes a stop token; a stop ends it with platform::Cancelled.
// Failures the client detects are UnifiDriveError; transport failures (HttpTransportError),
// JSON failures (DecodingError) and cancellation pass up as their own types.
//
// The device operations (login, listings, file operations, Recycle Bin, upload, download) are
// virtual so that a test can stand a scripted client in its place; the request plumbing and the
// tus requests are not: the upload runs over the narrow UploadDevice of kit/TusUpload.h, which a
// test scripts instead.
class UnifiDriveClient {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // Fills in what a request carries beyond method, URL and headers (a streamed body, progress,
    // a body sink). Called afresh for every send, the resend after a login included.
    using Prepare = std::function<void(platform::HttpRequest&)>;

    static constexpr std::chrono::seconds defaultTimeout{30};

    // One request of `request` or `transfer`, filled by name:
    //   request({.method = "GET", .path = p}, stop)
    struct Request {
        std::string method;
        std::string path;  // after the base URL, encoded, query included
        Headers headers;   // a header of a standard name replaces the standard one
        std::optional<std::string> body;
        Prepare prepare;  // runs after the body is set; may replace it with a streamed one
        std::chrono::milliseconds timeout = defaultTimeout;
        bool retryOn401 = true;  // `request` only: on 401 one login and one resend
    };

    // Does no network work. With allowInsecureTLS the device's own certificate is accepted by the
    // public key pinned on first use in `pins` (a fresh in-memory store when none is given);
    // without it, normal certificate checks apply.
    UnifiDriveClient(std::string host, std::string username, std::string password,
                     std::string connectionType, bool allowInsecureTLS,
                     std::shared_ptr<platform::TlsPinStore> pins = nullptr);
    virtual ~UnifiDriveClient();
    UnifiDriveClient(const UnifiDriveClient&) = delete;
    UnifiDriveClient& operator=(const UnifiDriveClient&) = delete;

    // The host text less one trailing "/"; every request URL starts with it; sent as Origin.
    const std::string& baseURLString() const { return baseURLString_; }
    const std::string& connectionType() const { return connectionType_; }
    // The token held now, if any.
    std::optional<std::string> csrfToken() const;

    // baseURLString + path as an absolute URL; badResponse("invalid URL path: " + path) if none.
    std::string makeURL(const std::string& path) const;

    // POST /api/auth/login with the user name and password; adopts the answer's token.
    virtual void login(std::stop_token stop = {});

    // The common request procedure: standard headers and token, the caller's headers, token
    // adoption from every answer, and on 401 (with retryOn401) one login and one resend. Returns
    // the answer whatever its status; judging it is the caller's.
    platform::HttpResponse request(const Request& request, std::stop_token stop = {});
    // One send with the standard headers and the token held, and nothing else: no token
    // adoption, no 401 rule (the download's own request; retryOn401 is not read). Throws
    // badResponse("no HTTP response") when no HTTP status came back.
    platform::HttpResponse transfer(const Request& request, std::stop_token stop = {});

    // With allowInsecureTLS, the pin in force for the device's endpoint, which every connection's
    // certificate matched. On a client made with no pin store (a login test of settings not yet
    // saved) that is the certificate its first connection saw, and none before it connected.
    // None without allowInsecureTLS. What ConnectionStore::upsertServer takes to pin the
    // certificate a login test saw.
    std::optional<platform::TlsPin> observedTlsPin() const;

    // Listings.
    virtual std::vector<Drive> listDrives(std::stop_token stop = {});
    // The drive of that name (compared in Unicode normal form C), from the cache or a listing.
    virtual Drive resolveDrive(const std::string& name, std::stop_token stop = {});
    // None when the device has no such item (404).
    virtual std::optional<DriveNode> stat(const std::string& driveID, const std::string& path,
                                          std::stop_token stop = {});
    virtual std::vector<DriveNode> list(const std::string& driveID, const std::string& path,
                                        std::stop_token stop = {});

    // File operations.
    virtual void mkdir(const std::string& driveName, const std::string& path,
                       std::stop_token stop = {});
    // Moves the item into the drive's Recycle Bin; returns the path the device reports for it.
    virtual std::optional<std::string> deleteItem(const std::string& driveName,
                                                  const std::string& path,
                                                  std::stop_token stop = {});
    virtual void move(const std::string& driveName, const std::string& source,
                      const std::string& destination, std::stop_token stop = {});
    virtual void copy(const std::string& driveID, const std::string& source,
                      const std::string& destination, bool overwrite, std::stop_token stop = {});

    // Recycle Bin; items are addressed as "/" + their listed name.
    virtual std::vector<DriveNode> trashList(const std::string& driveID, std::stop_token stop = {});
    virtual std::optional<std::string> restore(const std::string& driveName,
                                               const std::string& path, std::stop_token stop = {});
    virtual void deletePermanent(const std::string& driveName, const std::string& path,
                                 std::stop_token stop = {});
    virtual void emptyTrash(const std::string& driveName, std::stop_token stop = {});

    // Resumable upload of one local file into `directory` of the drive (kit/TusUpload.h). With
    // `overwrite` an item of the same name, file or folder, goes to the Recycle Bin first. Without
    // a precomputed checksum the file's CRC-32 is computed first and fills the first half of the
    // progress. Chunks of `chunkSize` bytes; a failed one is tried again up to five times in a row
    // after pauses of 1, 2, 4, 8 and 16 s; the result is checked by listing the folder.
    virtual UploadResult upload(const std::filesystem::path& fileURL, const std::string& driveName,
                                const std::string& directory,
                                const std::optional<std::string>& filename, bool overwrite,
                                std::int64_t chunkSize,
                                const std::optional<std::string>& precomputedChecksum,
                                TransferProgress progress, std::stop_token stop = {});
    // The three tus 1.0.0 requests of the upload: the creation (returns the upload id from
    // Location), the device's offset (HEAD), and one chunk at an offset (returns the new offset).
    std::string tusCreate(std::int64_t length, const std::string& metadata,
                          std::stop_token stop = {});
    std::int64_t tusOffset(const std::string& id, std::stop_token stop = {});
    std::int64_t tusPatch(const std::string& id, std::int64_t offset, std::string_view data,
                          std::stop_token stop = {});
    // The same PATCH with its `length` bytes read from `fd` at `offset` while they are sent, so
    // that no chunk is held in memory; the upload sends every chunk this way. A file that ends
    // before `length` bytes fails the request with a std::system_error.
    std::int64_t tusPatchFromFile(const std::string& id, std::int64_t offset, int fd,
                                  std::int64_t length, std::stop_token stop = {});
    // The pause between chunk retries, for every later upload; the default really waits.
    void setRetrySleeper(RetrySleeper sleeper);

    // Streams the file's content into `to`, resuming from the bytes already there with a range
    // request (kit/RangedDownload.h). `to` must be a file of the caller's own (or absent): a folder
    // or a symbolic link is refused, and starting over removes only that file.
    virtual void download(const std::string& driveID, const std::string& path,
                          const std::filesystem::path& to, TransferProgress progress,
                          std::stop_token stop = {});

    // Request-target checks shared by every call (and by the upload and download): a drive name
    // or id must be one path segment, a device path free of "." and ".." segments and NUL.
    // Each throws badResponse naming what it refused; the segment form is percent-encoded with
    // the unreserved set.
    static std::string driveSegment(const std::string& nameOrID, std::string_view what);
    static void checkDevicePath(const std::string& path);

    // The common response check's status test: 200 to 299, else http(status, path, body).
    static void requireSuccess(const platform::HttpResponse& response, const std::string& path);
    // An exact-status test: http(status, path, body) unless the status is one of `accepted`.
    static void requireStatus(const platform::HttpResponse& response, const std::string& path,
                              std::initializer_list<long> accepted);

private:
    // Adopts the token of an answer (x-updated-csrf-token, else X-Csrf-Token) when it differs.
    void adoptToken(const platform::HttpResponse& response);
    // The PATCH both tusPatch forms send; `body` sets its length and reader on each try.
    std::int64_t sendTusPatch(const std::string& id, std::int64_t offset, std::int64_t length,
                              const Prepare& body, std::stop_token stop);

    std::string baseURLString_;
    std::string username_;
    std::string password_;
    std::string connectionType_;
    std::shared_ptr<platform::TlsPinStore> pins_;  // none without allowInsecureTLS
    platform::HttpClient http_;

    mutable std::mutex mutex_;  // guards csrf_ and driveCache_; never held across the network
    std::optional<std::string> csrf_;
    std::map<std::string, Drive> driveCache_;  // keyed by the NFC form of the name
    RetrySleeper retrySleeper_;
};

}  // namespace tarnwick::kit
