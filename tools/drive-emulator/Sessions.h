// Logged-in sessions: a cookie value that names the session and the CSRF token it must carry.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tarnwick::emulator {

class Sessions {
public:
    struct Opened {
        std::string cookie;
        std::string csrf;
    };
    Opened open(const std::string& user);
    // The session's user when the cookie names a live session and csrf is its current token.
    std::optional<std::string> check(const std::string& cookie, const std::string& csrf) const;
    // Gives the session a new token and returns it; the old one is refused from then on.
    std::string rotate(const std::string& cookie);
    void expireAll();

private:
    struct Session {
        std::string user;
        std::string csrf;
    };
    mutable std::mutex mu_;
    std::map<std::string, Session> sessions_;
};

// The value of one cookie in a Cookie request header, or empty text.
std::string cookieValue(const std::string& header, const std::string& name);
// Equality whose time does not depend on where the texts differ.
bool sameSecret(const std::string& a, const std::string& b);

}  // namespace tarnwick::emulator
