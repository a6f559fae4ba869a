// Session cookies and CSRF tokens.
#include "tools/drive-emulator/Sessions.h"

#include "tools/drive-emulator/Random.h"

namespace tarnwick::emulator {

Sessions::Opened Sessions::open(const std::string& user) {
    Opened o{randomHex(32), randomUUID()};
    std::lock_guard lock(mu_);
    sessions_[o.cookie] = {user, o.csrf};
    return o;
}

std::optional<std::string> Sessions::check(const std::string& cookie,
                                           const std::string& csrf) const {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(cookie);
    if (cookie.empty() || it == sessions_.end() || csrf.empty() ||
        !sameSecret(it->second.csrf, csrf)) {
        return std::nullopt;
    }
    return it->second.user;
}

std::string Sessions::rotate(const std::string& cookie) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(cookie);
    if (it == sessions_.end()) {
        return {};
    }
    it->second.csrf = randomUUID();
    return it->second.csrf;
}

void Sessions::expireAll() {
    std::lock_guard lock(mu_);
    sessions_.clear();
}

std::string cookieValue(const std::string& header, const std::string& name) {
    size_t pos = 0;
    while (pos < header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string::npos) {
            end = header.size();
        }
        std::string pair = header.substr(pos, end - pos);
        const size_t first = pair.find_first_not_of(' ');
        pair = first == std::string::npos ? std::string() : pair.substr(first);
        if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 &&
            pair[name.size()] == '=') {
            return pair.substr(name.size() + 1);
        }
        pos = end + 1;
    }
    return {};
}

bool sameSecret(const std::string& a, const std::string& b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::string& longer = a.size() >= b.size() ? a : b;
    for (size_t i = 0; i < longer.size(); ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

}  // namespace tarnwick::emulator
