// HTTP over libcurl: a small pool of easy handles per client that keep their connections alive
// between requests, and one share handle per client for its cookies, DNS answers and TLS sessions.
//
// A request runs as:
//   take an idle easy handle (its live connection comes with it) or a new one
//   -> set it up (method, body source, headers, idle limits, TLS rule)
//   -> curl_easy_perform, with callbacks that collect header lines, hand body bytes to memory or a
//      sink, feed the body from a reader and watch the stop token; once the connection is ready
//      (new, reused or resumed) and before any request byte is sent, the device's key is checked
//      against its pin
//   -> a kept connection the device had closed, found before any answer came and before any byte
//      of a streamed body was read: once more on a fresh connection
//   -> map curl's result to a response, Cancelled, a callback's own exception or
//      HttpTransportError -> record a first-use TLS pin -> the handle back to the pool.
// Handles do not share one connection cache: libcurl does not support a shared cache used from
// several threads at once, so each handle keeps its own, and requests in flight together simply
// use separate handles and connections.
#include "platform/http/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/Cancelled.h"
#include "platform/OpenSSLLibrary.h"
#include "platform/PercentEncoding.h"
#include "platform/SharedLibrary.h"
#include "platform/http/HttpTransportError.h"
#include "platform/http/SpkiPin.h"

namespace tarnwick::platform {

namespace {

// libcurl and its dependencies are loaded on the first request, not when the process starts.
// Its entry points are looked up once, by name, in the system's copy of the library (the OpenSSL
// build, whose TLS handles the pin check reads).
[[noreturn]] void failToLoadCurl(const std::string& message) {
    throw HttpTransportError(CURLE_FAILED_INIT, HttpTransportError::Kind::Other, message);
}

// Each entry point as a member named after the function without its "curl_" prefix (some of the
// names are also macros in curl's header).
#define TARNWICK_CURL(name) \
    decltype(&::curl_##name) name = library.resolve<decltype(&::curl_##name)>("curl_" #name)
struct CurlLibrary {
    SharedLibrary library{{
        .file = "libcurl.so.4",
        .description = "HTTP library",
        .fail = &failToLoadCurl,
    }};
    TARNWICK_CURL(easy_cleanup);
    TARNWICK_CURL(easy_getinfo);
    TARNWICK_CURL(easy_init);
    TARNWICK_CURL(easy_perform);
    TARNWICK_CURL(easy_reset);
    TARNWICK_CURL(easy_setopt);
    TARNWICK_CURL(easy_strerror);
    TARNWICK_CURL(free);
    TARNWICK_CURL(global_init);
    TARNWICK_CURL(share_cleanup);
    TARNWICK_CURL(share_init);
    TARNWICK_CURL(share_setopt);
    TARNWICK_CURL(slist_append);
    TARNWICK_CURL(slist_free_all);
    TARNWICK_CURL(url);
    TARNWICK_CURL(url_get);
    TARNWICK_CURL(url_set);
    TARNWICK_CURL(url_cleanup);
#undef TARNWICK_CURL
};

// Loaded by the first caller; a failed load is tried again by the next. The library stays loaded
// for the life of the process.
const CurlLibrary& curlLibrary() {
    static const CurlLibrary loaded;
    return loaded;
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curlLibrary().global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
    void operator()(char* p) const { curlLibrary().free(p); }
};
using CurlString = std::unique_ptr<char, CurlFree>;

std::string lowerAscii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

struct UrlParts {
    std::string scheme;
    std::string endpoint;
};

std::optional<UrlParts> parseUrl(const std::string& url) {
    CURLU* h = curlLibrary().url();
    if (h == nullptr) {
        return std::nullopt;
    }
    std::unique_ptr<CURLU, void (*)(CURLU*)> owned(h, curlLibrary().url_cleanup);
    if (curlLibrary().url_set(h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curlLibrary().url_get(h, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
        return std::nullopt;
    }
    CurlString s(scheme);
    if (curlLibrary().url_get(h, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        return std::nullopt;
    }
    CurlString hs(host);
    if (curlLibrary().url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
        return std::nullopt;
    }
    CurlString ps(port);
    return UrlParts{lowerAscii(scheme), lowerAscii(host) + ":" + port};
}

// curl reads a pinned-key option without the "sha256//" prefix as a file name, so a stored value
// that is not a well-formed pin must never reach it.
bool isWellFormedPin(const std::string& pin) {
    constexpr std::string_view prefix = "sha256//";
    if (pin.size() != prefix.size() + 44 || pin.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return std::all_of(pin.begin() + prefix.size(), pin.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '/' || c == '=';
    });
}

bool isTlsCode(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

std::string certificateChangedMessage(const std::string& pinned, const std::string& presented) {
    return "the device's certificate changed: its public key was pinned as " + pinned +
           " but the device now presents " + (presented.empty() ? "an unreadable key" : presented);
}

std::string tooLargeMessage(std::size_t limit) {
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    return "the device's answer is larger than " + (limit % mebibyte == 0 && limit > 0
                                                        ? std::to_string(limit / mebibyte) + " MiB"
                                                        : std::to_string(limit) + " bytes");
}

// An easy handle of the pool and what its TLS handshakes saw. It outlives every transfer made
// with it, and so every connection in its cache, whose OpenSSL context points here.
struct PooledEasy {
    CURL* easy = nullptr;
    // The key the last full handshake on this handle was shown (empty for a resumed session).
    std::string handshakeKey;
    // The last answer left bytes libcurl does not read (a body announced on a 204 or 304), so
    // the kept connection is not in step with the device and the next request needs a new one.
    bool connectionOutOfStep = false;
};

// Everything one transfer's callbacks share; lives on perform()'s stack.
struct Transfer {
    const HttpRequest* request = nullptr;
    std::stop_token stop;
    CURL* easy = nullptr;
    HttpResponse response;
    bool headDelivered = false;
    bool cancelled = false;
    std::exception_ptr error;
    std::int64_t lastSent = -1;
    // The key of the connection the request went out on, read once the connection was ready.
    std::string presentedPin;
    // Pinning: the pin in force when the request started (none on first use).
    bool pinning = false;
    std::optional<std::string> pinned;
    bool pinRefused = false;
    // Connection attempts of this transfer (libcurl retries a kept connection that died itself)
    // and whether one was stopped because the streamed body had already been read from.
    int attempts = 0;
    std::int64_t bodyRead = 0;
    bool resendRefused = false;
    bool anyAnswerByte = false;
    bool leavesUnreadBody = false;

    bool fail(std::exception_ptr e) {
        if (!error) {
            error = std::move(e);
        }
        return false;
    }
};

void deliverHead(Transfer& t) {
    t.headDelivered = true;
    if (t.request->onResponseHead) {
        t.request->onResponseHead(t.response);
    }
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    t.anyAnswerByte = true;
    try {
        if (t.response.headers.readLine(line) == HttpHeaders::LineKind::end) {
            long status = 0;
            curlLibrary().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
            t.response.status = status;
            if (status == 204 || status == 304) {
                const auto length = t.response.headers.value("Content-Length");
                t.leavesUnreadBody =
                    t.response.headers.contains("Transfer-Encoding") || (length && *length != "0");
            }
            if (status >= 200 && !t.headDelivered) {
                deliverHead(t);
            }
        }
        return n;
    } catch (...) {
        t.fail(std::current_exception());
        return 0;
    }
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    try {
        if (!t.headDelivered) {
            deliverHead(t);
        }
        if (t.request->onBodyBytes) {
            t.request->onBodyBytes(std::string_view(data, n));
        } else if (n > t.request->maxBodyBytes - t.response.body.size()) {
            // Freed now, not when the caller unwinds: the answer may be endless.
            std::string().swap(t.response.body);
            t.fail(std::make_exception_ptr(
                HttpTransportError(CURLE_WRITE_ERROR, HttpTransportError::Kind::TooLarge,
                                   tooLargeMessage(t.request->maxBodyBytes))));
            return 0;
        } else {
            t.response.body.append(data, n);
        }
        return n;
    } catch (...) {
        t.fail(std::current_exception());
        return 0;
    }
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.stop.stop_requested()) {
        t.cancelled = true;
        return CURL_READFUNC_ABORT;
    }
    try {
        const size_t got = std::min(t.request->bodyReader(buffer, size * count), size * count);
        t.bodyRead += static_cast<std::int64_t>(got);
        return got;
    } catch (...) {
        t.fail(std::current_exception());
        return CURL_READFUNC_ABORT;
    }
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.stop.stop_requested()) {
        t.cancelled = true;
        return 1;
    }
    if (t.request->onUploadProgress && ulnow != t.lastSent) {
        t.lastSent = ulnow;
        try {
            const std::int64_t total =
                t.request->bodyReader
                    ? t.request->bodyLength
                    : static_cast<std::int64_t>(t.request->body ? t.request->body->size() : 0);
            t.request->onUploadProgress(ulnow, total);
        } catch (...) {
            t.fail(std::current_exception());
            return 1;
        }
    }
    return 0;
}

// Runs inside OpenSSL's handshake on a new connection: records the key the server shows, for the
// message when curl's pinned-key check refuses it. The key itself is judged by that check and by
// onConnectionReady; no chain of trust applies to a self-signed device.
int recordServerKey(X509_STORE_CTX* store, void* user) {
    auto& pooled = *static_cast<PooledEasy*>(user);
    try {
        X509* leaf = libcrypto().X509_STORE_CTX_get0_cert(store);
        if (leaf == nullptr) {
            return 0;
        }
        pooled.handshakeKey = spkiPin(leaf);
    } catch (...) {
        return 0;
    }
    return 1;
}

CURLcode onSslContext(CURL*, void* sslContext, void* user) {
    try {
        libssl().SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext),
                                                  &recordServerKey, user);
    } catch (...) {
        // Without the check's hook no pinned connection is made.
        return CURLE_FAILED_INIT;
    }
    return CURLE_OK;
}

// The public key of the peer on the connection the transfer now uses, new, kept or resumed (a
// resumed session carries the certificate of its first handshake); empty when unreadable.
std::string connectionKey(CURL* easy) {
    curl_tlssessioninfo* info = nullptr;
    if (curlLibrary().easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK ||
        info == nullptr || info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
        return {};
    }
    try {
        X509* leaf = libssl().SSL_get0_peer_certificate(static_cast<SSL*>(info->internals));
        if (leaf == nullptr) {
            return {};
        }
        return spkiPin(leaf);
    } catch (...) {
        return {};
    }
}

// Called once per connection attempt, after connecting (or taking a kept connection) and before
// the request goes out.
int onConnectionReady(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    ++t.attempts;
    if (t.attempts > 1 && t.bodyRead > 0) {
        // A streamed body cannot be read again: sending it once more would send other bytes.
        t.resendRefused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    if (t.pinning) {
        t.presentedPin = connectionKey(t.easy);
        if (t.presentedPin.empty() || (t.pinned && *t.pinned != t.presentedPin)) {
            t.pinRefused = true;
            return CURL_PREREQFUNC_ABORT;
        }
    }
    return CURL_PREREQFUNC_OK;
}

// Failures that mean a kept connection was found closed when the request used it.
bool isClosedConnectionCode(CURLcode code) {
    return code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING;
}

long wholeSecondsAtLeastOne(std::chrono::milliseconds ms) {
    const auto s = (ms.count() + 999) / 1000;
    return static_cast<long>(std::max<std::int64_t>(1, s));
}

constexpr long uploadPieceBytes = 2L * 1024 * 1024;

struct SlistFree {
    void operator()(curl_slist* l) const { curlLibrary().slist_free_all(l); }
};

struct Attempt {
    // Not the kept connection: a new one, after the kept one was found closed.
    bool freshConnection = false;
};

// One go of the request on the pooled handle. Returns none with resend set when a kept connection
// turned out closed before anything of the request was answered or read.
std::optional<HttpResponse> performOn(const HttpClientOptions& options, CURLSH* share,
                                      PooledEasy& pooled, const HttpRequest& request,
                                      std::stop_token stop, Attempt attempt, bool& resend) {
    resend = false;
    CURL* h = pooled.easy;
    pooled.handshakeKey.clear();
    Transfer t;
    t.request = &request;
    t.stop = stop;
    t.easy = h;
    char errorBuffer[CURL_ERROR_SIZE] = {0};

    curlLibrary().easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curlLibrary().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curlLibrary().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curlLibrary().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curlLibrary().easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curlLibrary().easy_setopt(h, CURLOPT_SHARE, share);
    // The cookie engine on, in memory only: no file is read and no jar is ever written.
    curlLibrary().easy_setopt(h, CURLOPT_COOKIEFILE, "");

    curlLibrary().easy_setopt(
        h, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(request.connectTimeout.value_or(request.idleTimeout).count()));
    curlLibrary().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curlLibrary().easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                              wholeSecondsAtLeastOne(request.idleTimeout));

    curlLibrary().easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeaderLine);
    curlLibrary().easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curlLibrary().easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curlLibrary().easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curlLibrary().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curlLibrary().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curlLibrary().easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curlLibrary().easy_setopt(h, CURLOPT_PREREQFUNCTION, &onConnectionReady);
    curlLibrary().easy_setopt(h, CURLOPT_PREREQDATA, &t);
    // One connection per handle: a handle serves one device at a time.
    curlLibrary().easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
    if (attempt.freshConnection || pooled.connectionOutOfStep) {
        curlLibrary().easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    }

    // Method and body source.
    const std::string& method = request.method;
    const bool hasBody = request.bodyReader || request.body.has_value();
    bool formBody = false;
    if (method == "HEAD") {
        curlLibrary().easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.bodyReader) {
        curlLibrary().easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curlLibrary().easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
        curlLibrary().easy_setopt(h, CURLOPT_READDATA, &t);
        curlLibrary().easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                                  static_cast<curl_off_t>(request.bodyLength));
        // Large bodies go out in libcurl's largest pieces instead of its default 64 KiB.
        curlLibrary().easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, uploadPieceBytes);
        if (method != "PUT") {
            curlLibrary().easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    } else if (request.body || method == "POST" || method == "PUT" || method == "PATCH") {
        // Body-less POST, PUT and PATCH still send "Content-Length: 0", as servers expect.
        static const char empty[] = "";
        const char* data = request.body ? request.body->data() : empty;
        const curl_off_t size = request.body ? static_cast<curl_off_t>(request.body->size()) : 0;
        curlLibrary().easy_setopt(h, CURLOPT_POST, 1L);
        curlLibrary().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
        curlLibrary().easy_setopt(h, CURLOPT_POSTFIELDS, data);
        if (method != "POST") {
            curlLibrary().easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        formBody = true;
    } else if (method == "GET") {
        curlLibrary().easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curlLibrary().easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // Headers: the caller's in order; curl's own form content type and 100-continue removed.
    std::unique_ptr<curl_slist, SlistFree> headers;
    auto addHeader = [&headers](const std::string& line) {
        curl_slist* l = curlLibrary().slist_append(headers.get(), line.c_str());
        if (l == nullptr) {
            throw std::bad_alloc();
        }
        (void)headers.release();
        headers.reset(l);
    };
    bool callerContentType = false;
    for (const auto& [name, value] : request.headers) {
        callerContentType = callerContentType || headerNameEquals(name, "Content-Type");
        addHeader(value.empty() ? name + ";" : name + ": " + value);
    }
    if (formBody && !callerContentType) {
        addHeader("Content-Type:");
    }
    if (hasBody) {
        addHeader("Expect:");
    }
    curlLibrary().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    // TLS rule.
    std::optional<std::string> pinned;
    std::string endpoint;
    bool pinning = false;
    if (options.pinStore) {
        auto parts = parseUrl(request.url);
        if (parts && parts->scheme == "https") {
            pinning = true;
            endpoint = parts->endpoint;
            pinned = options.pinStore->pin(endpoint);
            if (pinned && !isWellFormedPin(*pinned)) {
                throw HttpTransportError(
                    CURLE_SSL_PINNEDPUBKEYNOTMATCH, HttpTransportError::Kind::Tls,
                    "the stored certificate pin for " + endpoint + " is not readable");
            }
        }
    }
    if (pinning) {
        // Chain and name checks are off only because the pinned key is checked instead.
        curlLibrary().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curlLibrary().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        curlLibrary().easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
        curlLibrary().easy_setopt(h, CURLOPT_SSL_CTX_DATA, &pooled);
        t.pinning = true;
        t.pinned = pinned;
        if (pinned) {
            curlLibrary().easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, pinned->c_str());
        }
    } else {
        curlLibrary().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curlLibrary().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options.caFile.empty()) {
            curlLibrary().easy_setopt(h, CURLOPT_CAINFO, options.caFile.c_str());
        }
    }

    const CURLcode code = curlLibrary().easy_perform(h);
    pooled.connectionOutOfStep = t.leavesUnreadBody;

    if (t.error) {
        std::rethrow_exception(t.error);
    }
    if (t.cancelled || (code == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested())) {
        throw Cancelled();
    }
    if (t.pinRefused) {
        if (!pinned || t.presentedPin.empty()) {
            throw HttpTransportError(CURLE_PEER_FAILED_VERIFICATION, HttpTransportError::Kind::Tls,
                                     "the device's certificate could not be read");
        }
        throw HttpTransportError(CURLE_SSL_PINNEDPUBKEYNOTMATCH,
                                 HttpTransportError::Kind::CertificateChanged,
                                 certificateChangedMessage(*pinned, t.presentedPin));
    }
    if (t.resendRefused) {
        throw HttpTransportError(CURLE_SEND_ERROR, HttpTransportError::Kind::Other,
                                 "the connection closed while the request body was being sent");
    }
    if (code != CURLE_OK) {
        long newConnections = 0;
        curlLibrary().easy_getinfo(h, CURLINFO_NUM_CONNECTS, &newConnections);
        if (!attempt.freshConnection && isClosedConnectionCode(code) && newConnections == 0 &&
            !t.anyAnswerByte && t.bodyRead == 0) {
            resend = true;
            return std::nullopt;
        }
        if (code == CURLE_SSL_PINNEDPUBKEYNOTMATCH && pinned) {
            throw HttpTransportError(code, HttpTransportError::Kind::CertificateChanged,
                                     certificateChangedMessage(*pinned, pooled.handshakeKey));
        }
        std::string message = curlLibrary().easy_strerror(code);
        if (errorBuffer[0] != '\0') {
            message += std::string(": ") + errorBuffer;
        }
        auto kind = HttpTransportError::Kind::Other;
        if (code == CURLE_OPERATION_TIMEDOUT) {
            kind = HttpTransportError::Kind::TimedOut;
        } else if (isTlsCode(code)) {
            kind = HttpTransportError::Kind::Tls;
        }
        throw HttpTransportError(code, kind, message);
    }

    if (pinning) {
        if (t.presentedPin.empty()) {
            throw HttpTransportError(CURLE_PEER_FAILED_VERIFICATION, HttpTransportError::Kind::Tls,
                                     "the device's certificate could not be read");
        }
        const std::string inForce =
            pinned ? *pinned : options.pinStore->pinIfAbsent(endpoint, t.presentedPin);
        if (inForce != t.presentedPin) {
            throw HttpTransportError(CURLE_SSL_PINNEDPUBKEYNOTMATCH,
                                     HttpTransportError::Kind::CertificateChanged,
                                     certificateChangedMessage(inForce, t.presentedPin));
        }
    }

    long status = 0;
    curlLibrary().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = status;
    if (!t.headDelivered) {
        deliverHead(t);
    }
    return std::move(t.response);
}

}  // namespace

struct HttpClient::Shared {
    // Idle handles kept with their connections; more than this many in flight together are
    // cleaned up when they finish.
    static constexpr std::size_t keptHandles = 4;

    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex idleMutex;
    std::vector<std::unique_ptr<PooledEasy>> idle;  // the most recently used last

    Shared() {
        share = curlLibrary().share_init();
        if (share == nullptr) {
            throw std::runtime_error("curl_share_init failed");
        }
        curlLibrary().share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curlLibrary().share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curlLibrary().share_setopt(share, CURLSHOPT_USERDATA, this);
        curlLibrary().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        curlLibrary().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curlLibrary().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Shared() {
        // The handles first: a share still in use by one cannot be cleaned up.
        for (auto& p : idle) {
            curlLibrary().easy_cleanup(p->easy);
        }
        idle.clear();
        curlLibrary().share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].unlock();
    }

    std::unique_ptr<PooledEasy> take() {
        {
            std::lock_guard lock(idleMutex);
            if (!idle.empty()) {
                auto p = std::move(idle.back());
                idle.pop_back();
                return p;
            }
        }
        auto p = std::make_unique<PooledEasy>();
        p->easy = curlLibrary().easy_init();
        if (p->easy == nullptr) {
            throw HttpTransportError(CURLE_FAILED_INIT, HttpTransportError::Kind::Other,
                                     "curl_easy_init failed");
        }
        return p;
    }

    // Options and callbacks go; the handle's live connections and its share stay.
    void give(std::unique_ptr<PooledEasy> p) {
        // The list of cookie files to read goes first: a reset would drop it without freeing it.
        // The cookies stay in the share, and the next request turns the engine on again.
        curlLibrary().easy_setopt(p->easy, CURLOPT_COOKIEFILE, nullptr);
        curlLibrary().easy_reset(p->easy);
        p->handshakeKey.clear();
        {
            std::lock_guard lock(idleMutex);
            if (idle.size() < keptHandles) {
                idle.push_back(std::move(p));
                return;
            }
        }
        curlLibrary().easy_cleanup(p->easy);
    }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
    globalInit();
    shared_ = std::make_unique<Shared>();
}

HttpClient::~HttpClient() = default;

std::string HttpClient::endpointOf(const std::string& url) {
    auto parts = parseUrl(url);
    return parts ? parts->endpoint : std::string();
}

std::optional<std::string> HttpClient::urlHost(const std::string& text) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> url(curlLibrary().url(), curlLibrary().url_cleanup);
    if (!url || curlLibrary().url_set(url.get(), CURLUPART_URL, text.c_str(),
                                      CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    char* host = nullptr;
    if (curlLibrary().url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK ||
        host == nullptr) {
        return std::nullopt;
    }
    CurlString owned(host);
    return std::string(host);
}

std::optional<std::string> HttpClient::absoluteUrl(std::string_view text) {
    // Every character a URL may hold stays, "%" too, so that escapes already made pass through;
    // spaces, controls and non-ASCII bytes are escaped.
    const std::string url = percentEncode(text, ":/?#[]@!$&'()*+,;=%");
    auto parts = parseUrl(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") ||
        parts->endpoint.front() == ':') {
        return std::nullopt;
    }
    return url;
}

HttpResponse HttpClient::perform(const HttpRequest& request, std::stop_token stop) const {
    if (stop.stop_requested()) {
        throw Cancelled();
    }
    struct Lease {
        Shared& shared;
        std::unique_ptr<PooledEasy> pooled;
        ~Lease() { shared.give(std::move(pooled)); }
    };
    Lease lease{*shared_, shared_->take()};
    bool resend = false;
    if (auto response = performOn(options_, shared_->share, *lease.pooled, request, stop,
                                  {.freshConnection = false}, resend);
        !resend) {
        return std::move(*response);
    }
    // The kept connection had been closed by the device; nothing of this request was answered
    // and nothing of a streamed body was read, so it goes out once more on a new connection.
    return std::move(*performOn(options_, shared_->share, *lease.pooled, request, stop,
                                {.freshConnection = true}, resend));
}

}  // namespace tarnwick::platform
