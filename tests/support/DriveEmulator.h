// The test fixture around the drive-emulator program: starts it on a free loopback port with a
// fresh tree (and, for HTTPS, a certificate it makes), drives its fault hooks and reads its
// request log. Plain C++: usable from GoogleTest and Qt Test alike.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/TestEnv.h"
#include "tools/drive-emulator/RequestKind.h"

namespace tarnwick::test {

// The emulator's kinds of request, as the fault hooks and the request log name them.
using RequestKind = emulator::RequestKind;

struct EmulatorUser {
    std::string name;
    std::string password;
};

struct EmulatorDrive {
    std::string name;
    std::string id;  // empty: the emulator makes one
};

struct DriveEmulatorOptions {
    bool https = false;
    std::vector<EmulatorUser> users{{"alice", "alice-password"}};
    std::vector<EmulatorDrive> drives{{"Media", ""}};
};

// One request as it came over the wire.
struct EmulatorRequest {
    uint64_t seq = 0;
    RequestKind kind = RequestKind::unknown;
    std::string method;
    std::string target;                                        // path and query, still encoded
    std::vector<std::pair<std::string, std::string>> headers;  // sorted by name, not as sent
    std::string body;  // small JSON bodies; the login password shows as ***
    int64_t bodyLength = 0;
    int status = 0;
    bool dropped = false;
    // The first header of that name (names compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
};

struct EmulatorUpload {
    std::string id;
    std::string drive;
    std::string folder;
    std::string filename;
    std::string checksum;  // as the metadata announced it
    std::string crc;       // of the bytes stored so far
    int64_t length = 0;
    int64_t offset = 0;
    bool finished = false;
    bool accepted = false;  // finished with a matching checksum and placed in its folder
};

// A fault rule of the emulator's control API; the helpers below fill the common ones.
struct EmulatorFault {
    std::optional<RequestKind> kind;  // none: any request (or those the pattern matches)
    std::string pattern;              // instead of a kind: "METHOD regex" on the raw target
    std::string action;               // status, drop-request, drop-response, hold-response,
                                      // stall-offset,
                                      // expire-session, delay, rotate-token, token-headers
    int count = 1;                    // below 0: every matching request
    int skip = 0;
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers;
    int64_t afterBytes = 0;
    int delayMs = 0;
    std::string mode;
    bool decoy = false;
};

class DriveEmulator {
public:
    explicit DriveEmulator(DriveEmulatorOptions options = {});
    ~DriveEmulator();
    DriveEmulator(const DriveEmulator&) = delete;
    DriveEmulator& operator=(const DriveEmulator&) = delete;

    // Stops and starts again on the same port with the same tree (sessions and uploads are
    // gone). With newCertificate, an HTTPS emulator presents a new certificate with a new key.
    void restart(bool newCertificate = false);

    std::string baseURL() const;  // "http://127.0.0.1:PORT" or "https://..."
    int port() const { return port_; }
    bool https() const { return options_.https; }
    const std::string& username() const { return options_.users.front().name; }
    const std::string& password() const { return options_.users.front().password; }

    const std::filesystem::path& root() const { return tree_; }  // the emulator's --root
    std::filesystem::path drivePath(const std::string& driveName) const;
    std::filesystem::path recycleBinPath(const std::string& driveName) const;
    std::string driveID(const std::string& driveName) const;

    // HTTPS only: the PEM files in use, and the lower-case hex SHA-256 of the certificate's
    // public key (DER SubjectPublicKeyInfo), the value a pin records.
    std::filesystem::path certificatePath() const;
    std::filesystem::path keyPath() const;
    std::string publicKeySHA256() const;

    // Fault hooks. The emulator refuses a rule it cannot match (the call then throws).
    int addFault(const EmulatorFault& fault);
    void clearFaults();
    // The next count requests of kind are answered with status (and body and headers) and
    // change nothing.
    void failNext(RequestKind kind, int status, int count = 1, const std::string& body = {},
                  const std::map<std::string, std::string>& headers = {});
    // After skip requests of kind pass, the next one's connection is cut after afterBytes bytes
    // of its body; a PATCH stores those bytes first.
    void dropRequestAfter(RequestKind kind, int64_t afterBytes, int skip = 0);
    // The same for the answer: the connection is cut after afterBytes bytes of the response body.
    void dropResponseAfter(RequestKind kind, int64_t afterBytes, int skip = 0);
    // The next download's answer waits after afterBytes bytes of its body until the hold is
    // released; answers the hold's id. A release may come before the hold is reached. The answer
    // of any other kind waits whole, its request's change done (a PATCH's bytes stored).
    int holdResponseAfter(RequestKind kind, int64_t afterBytes);
    enum class HoldEnd { resume, drop };
    // The held answer goes on, or has its connection cut there.
    void releaseHold(int id, HoldEnd end);
    // The next count PATCHes are answered 204 while their bytes are not kept (the offset stays).
    void stallUploadOffset(int count = 1, int skip = 0);
    // Every session ends now: the next call gets 401.
    void expireSessions();
    // Every session ends just before the request of kind after skip others passed, so that
    // request gets 401 (e.g. between two PATCHes of one upload).
    void expireSessionsBefore(RequestKind kind, int skip = 0);
    void delay(RequestKind kind, int milliseconds, int count = 1);
    // The answers to the next count authenticated requests of kind (none: any) carry a new token in
    // x-updated-csrf-token; the old one is refused from then on. With decoy they also carry
    // the old token as X-Csrf-Token.
    void rotateToken(std::optional<RequestKind> kind = std::nullopt, int count = 1,
                     bool decoy = false);
    // The next count successful logins put their token in: "csrf" (X-Csrf-Token, the default),
    // "updated" (x-updated-csrf-token), "both" (X-Csrf-Token, and a wrong value in
    // x-updated-csrf-token) or "none".
    void loginTokenHeaders(const std::string& mode, int count = 1);

    std::vector<EmulatorRequest> requests() const;
    std::vector<EmulatorRequest> requests(RequestKind kind) const;
    void clearRequests();
    std::vector<EmulatorUpload> uploads() const;

private:
    void makeCertificate();
    void start(int port);
    void stop();
    std::string control(const std::string& method, const std::string& path,
                        const std::string& body = {}) const;

    DriveEmulatorOptions options_;
    TempDir dir_;
    std::filesystem::path tree_;
    std::string controlToken_;
    int certificateGeneration_ = 0;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace tarnwick::test
