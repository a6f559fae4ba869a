// The kit's error: each failure the Drive client or the connection store detects itself.
// Failures from below (transport, JSON, files) pass up as their own types.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick::kit {

class UnifiDriveError : public std::exception {
public:
    struct LoginFailed {
        std::int64_t status;
        std::string body;
        friend bool operator==(const LoginFailed&, const LoginFailed&) = default;
    };
    struct Http {
        std::int64_t status;
        std::string path;  // as sent, after the base URL, encoded, query included
        std::string body;
        friend bool operator==(const Http&, const Http&) = default;
    };
    struct BadResponse {
        std::string text;
        friend bool operator==(const BadResponse&, const BadResponse&) = default;
    };
    struct DriveNotFound {
        std::string name;
        friend bool operator==(const DriveNotFound&, const DriveNotFound&) = default;
    };
    struct UploadRejected {
        std::string text;
        friend bool operator==(const UploadRejected&, const UploadRejected&) = default;
    };
    struct MissingCSRF {
        friend bool operator==(const MissingCSRF&, const MissingCSRF&) = default;
    };
    using Case =
        std::variant<LoginFailed, Http, BadResponse, DriveNotFound, UploadRejected, MissingCSRF>;

    explicit UnifiDriveError(Case c);

    static UnifiDriveError loginFailed(std::int64_t status, std::string body);
    static UnifiDriveError http(std::int64_t status, std::string path, std::string body);
    static UnifiDriveError badResponse(std::string text);
    static UnifiDriveError driveNotFound(std::string name);
    static UnifiDriveError uploadRejected(std::string text);
    static UnifiDriveError missingCSRF();

    const Case& value() const { return case_; }
    template <class C>
    bool is() const {
        return std::holds_alternative<C>(case_);
    }
    template <class C>
    const C* as() const {
        return std::get_if<C>(&case_);
    }
    // The status of the loginFailed and http cases; none for the others.
    std::optional<std::int64_t> status() const;

    // The message the user reads ("HTTP 404 for /path: body"); bodies cut to 200 characters.
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& errorDescription() const { return message_; }

    // The printed form with case name and values, bodies whole and quoted:
    // http(status: 404, path: "/x", body: "") or badResponse("text") or missingCSRF.
    std::string describe() const;

    // A response body as error text: the bytes when they are valid UTF-8, else empty text.
    static std::string bodyText(std::string_view bytes);

    friend bool operator==(const UnifiDriveError& a, const UnifiDriveError& b) {
        return a.case_ == b.case_;
    }

private:
    Case case_;
    std::string message_;
};

}  // namespace tarnwick::kit
