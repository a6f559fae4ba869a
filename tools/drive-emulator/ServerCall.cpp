// The small readers of raw request parts that the endpoint handlers share, and the cut of a
// connection that the drop faults use.
#include "tools/drive-emulator/ServerCall.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "tools/drive-emulator/PathCodec.h"

using nlohmann::json;

namespace tarnwick::emulator {

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string_view> splitRaw(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        const size_t end = s.find('/', start);
        out.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return out;
        }
        start = end + 1;
    }
}

std::string dumpJSON(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}
void dropConnection(const std::string& remoteAddr, int remotePort, int localPort) {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) {
        return;
    }
    while (dirent* e = ::readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (fd <= 2) {
            continue;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
            continue;
        }
        sockaddr_storage peer{};
        sockaddr_storage self{};
        socklen_t pl = sizeof peer;
        socklen_t sl = sizeof self;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0 ||
            peer.ss_family != AF_INET || self.ss_family != AF_INET) {
            continue;
        }
        const auto* p4 = reinterpret_cast<const sockaddr_in*>(&peer);
        const auto* s4 = reinterpret_cast<const sockaddr_in*>(&self);
        char addr[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &p4->sin_addr, addr, sizeof addr);
        if (ntohs(p4->sin_port) == remotePort && ntohs(s4->sin_port) == localPort &&
            remoteAddr == addr) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    ::closedir(d);
}
std::optional<int64_t> parseDecimal(const std::string& s) {
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), ::isdigit)) {
        return std::nullopt;
    }
    return std::stoll(s);
}
bool isJSONContent(const std::string& type) {
    return type == "application/json" || startsWith(type, "application/json;");
}

bool validComponents(const Components& path) {
    return std::all_of(path.begin(), path.end(),
                       [](const std::string& c) { return isPlainName(c); });
}

std::optional<Components> bodyPath(const std::string& text) {
    if (text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    Components c = splitPath(text);
    if (!validComponents(c)) {
        return std::nullopt;
    }
    return c;
}

}  // namespace tarnwick::emulator
