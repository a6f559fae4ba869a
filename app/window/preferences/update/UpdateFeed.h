// The update check: one signed feed read over verified HTTPS, its signature checked against the
// key this build carries, and its version compared with ours. It never downloads a release.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/HttpClient.h"

namespace tarnwick::app::window {

// The feed is one small JSON document (at most 64 KiB):
//
//   {"payload": "<base64 of the release record's bytes>",
//    "signature": "<base64 of the 64-byte Ed25519 signature over exactly those bytes>"}
//
// and the release record, once its signature holds, is JSON too:
//
//   {"version": "1.4.2", "build": "57", "url": "https://…/download"}
//
// "version" is dotted decimal numbers (compared number by number, a missing one counting as 0),
// "build" is optional text shown beside it, and "url" is the https page the user may open. The
// signature covers the record's bytes as sent, so nothing is decoded before it is checked.
//
// The check, in order; any failure ends it with a refusal and its message:
//   1. the feed address must be an absolute https URL;
//   2. GET it with the system's certificate checks; redirects are not followed;
//   3. the answer must be 200 and at most 64 KiB;
//   4. the envelope must decode, and the signature must verify with the built-in key;
//   5. the record must decode, with a dotted version and an https download page;
//   6. the record's version is compared with ours: newer, or up to date.
struct UpdateOutcome {
    enum class Kind { newer, upToDate, refused };
    Kind kind = Kind::refused;
    // What the user is told.
    std::string message;
    // The feed's release (newer and upToDate only).
    std::string version;
    std::string build;
    std::string downloadUrl;
};

struct UpdateCheckOptions {
    std::string feedUrl;
    // The raw 32-byte Ed25519 public key.
    std::string publicKey;
    // This build's version, dotted decimal.
    std::string currentVersion;
    platform::HttpClientOptions http;
};

inline constexpr std::size_t maxUpdateFeedBytes = 64 * 1024;

// Runs the check above; never throws (a cancelled check is a refusal too).
UpdateOutcome checkForUpdate(const UpdateCheckOptions& options, std::stop_token stop = {});

// Reads a fetched feed's bytes (steps 4 to 6).
UpdateOutcome readUpdateFeed(std::string_view body, const std::string& publicKey,
                             const std::string& currentVersion);

// The numbers of a dotted decimal version ("1.10.2"), or none when it is not one.
std::optional<std::vector<unsigned long>> versionNumbers(std::string_view version);
// -1, 0 or 1 as a is older than, equal to or newer than b (both dotted decimal).
int compareVersions(const std::vector<unsigned long>& a, const std::vector<unsigned long>& b);

// Whether the text is an absolute https URL with a host.
bool isHttpsUrl(std::string_view text);

}  // namespace tarnwick::app::window
