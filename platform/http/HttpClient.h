// HTTP over libcurl for one logical client (one device connection): its own in-memory cookies,
// its TLS rule, and any number of requests in flight together from any threads.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/http/HttpRequest.h"
#include "platform/http/HttpResponse.h"
#include "platform/http/TlsPinStore.h"

namespace tarnwick::platform {

struct HttpClientOptions {
    // Set: accept a self-signed device by its public key, pinned on the first successful TLS
    // connection to each endpoint and required from then on. Unset: normal certificate checks.
    std::shared_ptr<TlsPinStore> pinStore;
    // Extra trust anchors (a PEM file) for normal verification; empty means the system's.
    std::string caFile;
};

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and waits for the whole answer. Redirects are never followed: a 3xx comes
    // back like any other status. Throws HttpTransportError when no HTTP answer came, Cancelled
    // when `stop` was requested, and whatever a body reader or sink threw.
    HttpResponse perform(const HttpRequest& request, std::stop_token stop = {}) const;

    // The endpoint key that pins are stored under for this URL ("host:port", see TlsPinStore).
    static std::string endpointOf(const std::string& url);

    // The host of an absolute URL of any scheme, as the URL spells it (an IPv6 literal keeps its
    // brackets); none when the text is no absolute URL with a host.
    static std::optional<std::string> urlHost(const std::string& text);

    // The text as an absolute http(s) URL: bytes a URL may not hold (space, quotes, non-ASCII,
    // controls, ...) are percent-encoded, everything else is kept. None when the result is no
    // absolute http or https URL with a host.
    static std::optional<std::string> absoluteUrl(std::string_view text);

private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
    HttpClientOptions options_;
};

}  // namespace tarnwick::platform
