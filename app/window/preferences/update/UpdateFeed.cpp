// The signed update feed: fetch, signature, record and version.
#include "app/window/preferences/update/UpdateFeed.h"

#include <charconv>

#include "kit/JsonStrict.h"
#include "platform/Base64.h"
#include "platform/Cancelled.h"
#include "platform/Ed25519.h"
#include "platform/http/HttpTransportError.h"

namespace tarnwick::app::window {
namespace {

// Fetches the update feed, verifies its signature and turns the release record into an outcome the
// user can be told. checkForUpdate tests the address and key before any request, collects the body
// under a size limit and passes it to readUpdateFeed only after status 200. There the envelope is
// decoded, the signature checked and only then the record parsed, so the order of these steps
// matters. Expected failures become a refused outcome with its own message, and a refusal carries
// no version or download address.
UpdateOutcome refused(std::string message) {
    UpdateOutcome outcome;
    outcome.kind = UpdateOutcome::Kind::refused;
    outcome.message = std::move(message);
    return outcome;
}

// Thrown by the body callback to break off a transfer. It does not derive from std::exception, so
// it needs its own handler.
struct FeedTooLarge {};

}  // namespace

bool isHttpsUrl(std::string_view text) {
    const auto url = platform::HttpClient::absoluteUrl(text);
    return url && url->size() == text.size() && url->rfind("https://", 0) == 0 &&
           platform::HttpClient::urlHost(*url).has_value();
}

std::optional<std::vector<unsigned long>> versionNumbers(std::string_view version) {
    std::vector<unsigned long> numbers;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = version.find('.', start);
        const std::string_view part = version.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty part covers "", "1..2" and "1.". Nine digits reach at most 999999999, which
        // fits even a 32-bit unsigned long, so a longer part is turned away before conversion.
        if (part.empty() || part.size() > 9) {
            return std::nullopt;
        }
        unsigned long value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars stops at the first character that is not a digit and still reports success,
        // so "4b" would pass as 4 without the test of the end position.
        if (error != std::errc() || end != part.data() + part.size()) {
            return std::nullopt;
        }
        numbers.push_back(value);
        if (dot == std::string_view::npos) {
            return numbers;
        }
        start = dot + 1;
    }
}

int compareVersions(const std::vector<unsigned long>& a, const std::vector<unsigned long>& b) {
    // Runs to the longer length with missing numbers as 0: 1.4 equals 1.4.0, while 1.10 is newer
    // than 1.9 because 10 and 9 are compared as numbers, not as text.
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const unsigned long x = i < a.size() ? a[i] : 0;
        const unsigned long y = i < b.size() ? b[i] : 0;
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return 0;
}

UpdateOutcome readUpdateFeed(std::string_view body, const std::string& publicKey,
                             const std::string& currentVersion) {
    namespace json = kit::json;
    std::string payload;
    std::string signature;
    try {
        const auto envelope = json::parse(body);
        json::object(envelope);
        const auto payloadText = json::required<std::string>(envelope, "payload");
        const auto signatureText = json::required<std::string>(envelope, "signature");
        auto decodedPayload = platform::base64Decode(payloadText);
        auto decodedSignature = platform::base64Decode(signatureText);
        // Strings that are present but not base64 come back without a value instead of throwing,
        // so they are refused here and not in the handler below.
        if (!decodedPayload || !decodedSignature) {
            return refused("The update feed is not in the expected format.");
        }
        payload = std::move(*decodedPayload);
        signature = std::move(*decodedSignature);
    } catch (const kit::DecodingError&) {
        return refused("The update feed is not in the expected format.");
    }
    // The signature covers the decoded payload bytes exactly, so the record must not be parsed and
    // written out again before this call: a changed space would break the match.
    if (!platform::ed25519Verify(publicKey, payload, signature)) {
        return refused(
            "The update feed is not signed by this application's publisher; it was ignored.");
    }
    // The kind stays refused until the comparison at the end sets it. The early returns build a
    // fresh outcome, so fields already read from a rejected record are not passed on.
    UpdateOutcome outcome;
    try {
        const auto record = json::parse(payload);
        json::object(record);
        outcome.version = json::required<std::string>(record, "version");
        outcome.build = json::optional<std::string>(record, "build").value_or("");
        outcome.downloadUrl = json::required<std::string>(record, "url");
    } catch (const kit::DecodingError&) {
        return refused("The update feed's release record is not in the expected format.");
    }
    const auto theirs = versionNumbers(outcome.version);
    const auto ours = versionNumbers(currentVersion);
    if (!theirs || !ours) {
        return refused("The update feed names a version this application cannot compare.");
    }
    if (!isHttpsUrl(outcome.downloadUrl)) {
        return refused("The update feed names a download page that is not https; it was ignored.");
    }
    // Only a strictly greater version is offered. With 1.4.10 installed, a feed naming 1.4.2 gives
    // 2 against 10 in the third place and counts as up to date, as an equal version does.
    if (compareVersions(*theirs, *ours) > 0) {
        outcome.kind = UpdateOutcome::Kind::newer;
        outcome.message =
            "Tarnwick " + outcome.version + " is available. You have " + currentVersion + ".";
    } else {
        outcome.kind = UpdateOutcome::Kind::upToDate;
        outcome.message = "Tarnwick " + currentVersion + " is the newest version.";
    }
    return outcome;
}

UpdateOutcome checkForUpdate(const UpdateCheckOptions& options, std::stop_token stop) {
    if (!isHttpsUrl(options.feedUrl)) {
        return refused("The update feed's address is not https; nothing was checked.");
    }
    if (options.publicKey.size() != platform::ed25519PublicKeySize) {
        return refused("This build carries no valid key for its update feed.");
    }
    // Certificates are checked as for any site: no pins, never an insecure mode.
    platform::HttpClientOptions http = options.http;
    // Works on the copy made above; the caller's options keep their pin store.
    http.pinStore.reset();
    const platform::HttpClient client(http);
    platform::HttpRequest request;
    request.url = options.feedUrl;
    request.headers = {{"Accept", "application/json"}};
    std::string body;
    request.onBodyBytes = [&body](std::string_view bytes) {
        // Tested before appending, so body never exceeds the limit of 65536 bytes, and exactly
        // that many are accepted. With 65000 held, a chunk of 600 would make 65600 and ends the
        // transfer.
        if (body.size() + bytes.size() > maxUpdateFeedBytes) {
            throw FeedTooLarge{};
        }
        body.append(bytes);
    };
    platform::HttpResponse response;
    try {
        // The first matching handler wins, so the one for std::exception must stay last or it
        // could take over the more specific messages.
        response = client.perform(request, stop);
    } catch (const FeedTooLarge&) {
        return refused("The update feed is larger than an update feed can be; it was ignored.");
    } catch (const platform::HttpTransportError& e) {
        if (e.tlsFailure()) {
            return refused("The update server's certificate could not be verified.");
        }
        return refused(std::string("Couldn't reach the update server: ") + e.what());
    } catch (const platform::Cancelled&) {
        return refused("The update check was cancelled.");
    } catch (const std::exception& e) {
        return refused(std::string("The update check failed: ") + e.what());
    }
    if (response.status >= 300 && response.status < 400) {
        return refused("The update server answered with a redirect (status " +
                       std::to_string(response.status) + "); redirects are not followed.");
    }
    // The body of an answer with another status is dropped unread, so an error page is reported by
    // its status and not as a malformed feed.
    if (response.status != 200) {
        return refused("The update server answered with status " + std::to_string(response.status) +
                       ".");
    }
    return readUpdateFeed(body, options.publicKey, options.currentVersion);
}

}  // namespace tarnwick::app::window
