// One HTTP request for HttpClient::perform: target, headers, body source and the hooks that let a
// caller stream large bodies in both directions without holding them in memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/HttpResponse.h"

namespace tarnwick::platform {

struct HttpRequest {
    std::string method = "GET";
    // Absolute http:// or https:// URL, already percent-encoded.
    std::string url;
    // Sent in this order after the transport's own; a later line of the same name is sent too.
    std::vector<std::pair<std::string, std::string>> headers;

    // The body from memory. Absent with no bodyReader means no body at all.
    std::optional<std::string> body;
    // The body from a reader, for bodies too large for memory: fills up to `max` bytes into
    // `buffer` and returns how many it wrote, 0 at the end. May throw (the request then fails
    // with that exception). Needs bodyLength, so that the length is announced up front.
    std::function<std::size_t(char* buffer, std::size_t max)> bodyReader;
    std::int64_t bodyLength = 0;

    // How long the transfer may stay without a byte in either direction; also the connect limit
    // unless connectTimeout says otherwise. Never a limit on the total time.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
    std::optional<std::chrono::milliseconds> connectTimeout;

    // Bytes of the body sent so far and the body's length, called whenever the count moves.
    std::function<void(std::int64_t sent, std::int64_t total)> onUploadProgress;
    // Called once the final response's status and headers are in, before any body byte; may throw
    // to stop the transfer before the body is read.
    std::function<void(const HttpResponse& head)> onResponseHead;
    // When set, body bytes go here as they arrive instead of into HttpResponse::body; may throw.
    std::function<void(std::string_view bytes)> onBodyBytes;
    // The most bytes of the answer's body kept in HttpResponse::body (a body that goes to
    // onBodyBytes is not counted): past it the request fails with HttpTransportError of kind
    // TooLarge and the bytes kept so far are freed at once. A device's listings and JSON answers
    // stay far below the default.
    std::size_t maxBodyBytes = std::size_t{64} << 20;
};

}  // namespace tarnwick::platform
