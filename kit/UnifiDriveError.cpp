// Message texts and the printed form of the kit's error.
#include "kit/UnifiDriveError.h"

#include <cstdint>
#include <cstdio>

#include "platform/Text.h"

namespace tarnwick::kit {

namespace {

constexpr std::size_t kBodyCharacters = 200;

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
                       "): " + platform::graphemePrefix(e.body, kBodyCharacters);
            },
            [](const E::Http& e) {
                return "HTTP " + std::to_string(e.status) + " for " + e.path + ": " +
                       platform::graphemePrefix(e.body, kBodyCharacters);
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
    return platform::isValidUTF8(bytes) ? std::string(bytes) : std::string();
}

}  // namespace tarnwick::kit
