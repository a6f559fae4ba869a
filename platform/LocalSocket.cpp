// AF_UNIX sockets with the POSIX calls.
#include "platform/LocalSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

namespace tarnwick::platform {
namespace {

sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof(address.sun_path)) {
        throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path " + text);
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

UniqueFd newSocket(int flags) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
    if (!fd) {
        throwErrno("socket");
    }
    return fd;
}

}  // namespace

UniqueFd listenOnLocalSocket(const std::filesystem::path& path) {
    const sockaddr_un address = addressOf(path);
    UniqueFd fd = newSocket(SOCK_NONBLOCK);
    if (::unlink(address.sun_path) != 0 && errno != ENOENT) {
        throwErrno("unlink socket");
    }
    // The file is made with the umask's mode and narrowed before anyone is accepted.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        throwErrno("bind");
    }
    if (::chmod(address.sun_path, 0600) != 0) {
        throwErrno("chmod socket");
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
        throwErrno("listen");
    }
    return fd;
}

UniqueFd acceptLocalConnection(int listening) {
    for (;;) {
        const int peer = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (peer >= 0) {
            return UniqueFd(peer);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return {};
        }
        throwErrno("accept");
    }
}

UniqueFd connectToLocalSocket(const std::filesystem::path& path) {
    const sockaddr_un address = addressOf(path);
    UniqueFd fd = newSocket(0);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        throwErrno("connect");
    }
    return fd;
}

}  // namespace tarnwick::platform
