// What came back for one request: its status, header lines and (unless streamed away) its body.
#pragma once

#include <string>

#include "platform/http/HttpHeaders.h"

namespace tarnwick::platform {

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;
    // The body bytes; empty when the request streamed them to its own sink.
    std::string body;
};

}  // namespace tarnwick::platform
