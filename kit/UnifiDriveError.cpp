// Message texts and the printed form of the kit's error.
#include "kit/UnifiDriveError.h"

#include <unicode/ubrk.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace tarnwick::kit {

namespace {

constexpr int kBodyCharacters = 200;

// The first `count` user-perceived characters of UTF-8 text, never cutting inside one.
std::string firstCharacters(const std::string& text, int count) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> ut(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status),
        &utext_close);
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> bi(
        ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), &ubrk_close);
    if (U_FAILURE(status)) {
        return text;
    }
    ubrk_setUText(bi.get(), ut.get(), &status);
    if (U_FAILURE(status)) {
        return text;
    }
    // With a UTF-8 UText, break positions are byte offsets into `text`.
    std::int32_t pos = ubrk_first(bi.get());
    for (int i = 0; i < count; ++i) {
        std::int32_t next = ubrk_next(bi.get());
        if (next == UBRK_DONE) {
            return text;
        }
        pos = next;
    }
    return text.substr(0, static_cast<std::size_t>(pos));
}

// A text value as the printed form writes it: quoted, with quotes, backslashes and control
// characters escaped, so a body cannot break the line it is shown in.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%X}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string messageOf(const UnifiDriveError::Case& c) {
    using E = UnifiDriveError;
    return std::visit(
        Overloaded{
            [](const E::LoginFailed& e) {
                return "login failed (" + std::to_string(e.status) +
                       "): " + firstCharacters(e.body, kBodyCharacters);
            },
            [](const E::Http& e) {
                return "HTTP " + std::to_string(e.status) + " for " + e.path + ": " +
                       firstCharacters(e.body, kBodyCharacters);
            },
            [](const E::BadResponse& e) { return "bad response: " + e.text; },
            [](const E::DriveNotFound& e) { return "drive not found: " + e.name; },
            [](const E::UploadRejected& e) { return "upload rejected: " + e.text; },
            [](const E::MissingCSRF&) {
                return std::string("login succeeded but no CSRF token in response headers");
            },
        },
        c);
}

}  // namespace

UnifiDriveError::UnifiDriveError(Case c) : case_(std::move(c)), message_(messageOf(case_)) {}

UnifiDriveError UnifiDriveError::loginFailed(std::int64_t status, std::string body) {
    return UnifiDriveError(LoginFailed{status, std::move(body)});
}
UnifiDriveError UnifiDriveError::http(std::int64_t status, std::string path, std::string body) {
    return UnifiDriveError(Http{status, std::move(path), std::move(body)});
}
UnifiDriveError UnifiDriveError::badResponse(std::string text) {
    return UnifiDriveError(BadResponse{std::move(text)});
}
UnifiDriveError UnifiDriveError::driveNotFound(std::string name) {
    return UnifiDriveError(DriveNotFound{std::move(name)});
}
UnifiDriveError UnifiDriveError::uploadRejected(std::string text) {
    return UnifiDriveError(UploadRejected{std::move(text)});
}
UnifiDriveError UnifiDriveError::missingCSRF() {
    return UnifiDriveError(MissingCSRF{});
}

std::optional<std::int64_t> UnifiDriveError::status() const {
    if (auto* e = as<LoginFailed>()) {
        return e->status;
    }
    if (auto* e = as<Http>()) {
        return e->status;
    }
    return std::nullopt;
}

std::string UnifiDriveError::describe() const {
    return std::visit(
        Overloaded{
            [](const LoginFailed& e) {
                return "loginFailed(status: " + std::to_string(e.status) +
                       ", body: " + quoted(e.body) + ")";
            },
            [](const Http& e) {
                return "http(status: " + std::to_string(e.status) + ", path: " + quoted(e.path) +
                       ", body: " + quoted(e.body) + ")";
            },
            [](const BadResponse& e) { return "badResponse(" + quoted(e.text) + ")"; },
            [](const DriveNotFound& e) { return "driveNotFound(" + quoted(e.name) + ")"; },
            [](const UploadRejected& e) { return "uploadRejected(" + quoted(e.text) + ")"; },
            [](const MissingCSRF&) { return std::string("missingCSRF"); },
        },
        case_);
}

std::string UnifiDriveError::bodyText(std::string_view bytes) {
    // A preflight conversion validates strictly: overlong forms and surrogates are refused.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
        return {};
    }
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, bytes.data(), static_cast<std::int32_t>(bytes.size()),
                  &status);
    if (U_FAILURE(status) && status != U_BUFFER_OVERFLOW_ERROR) {
        return {};
    }
    return std::string(bytes);
}

}  // namespace tarnwick::kit
