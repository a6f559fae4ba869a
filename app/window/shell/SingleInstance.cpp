// The single-instance lock and its socket.
//
//   launch:  try the lock ──taken──> remove a stale socket, listen ──> primary
//                 │held
//                 └──> connect, send "new-window\n", wait for "ok\n" ──> forwarded
//                      (a primary still starting up is tried again for a few seconds) ──> failed
// The folder is the user's own (0700), so no other user can reach the lock or the socket.
#include "app/window/shell/SingleInstance.h"

#include <poll.h>
#include <sys/socket.h>

#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QThread>
#include <cerrno>
#include <cstring>

#include "platform/LocalSocket.h"

namespace tarnwick::app::window {
namespace {

// The longest line either side reads; anything longer is not the request.
constexpr std::size_t longestLine = 63;

}  // namespace

// One connection to the primary: its line is read as it arrives, answered once, and the
// connection closed.
class SingleInstance::Peer : public QObject {
public:
    Peer(platform::UniqueFd fd, SingleInstance& owner)
        : QObject(&owner),
          fd_(std::move(fd)),
          owner_(owner),
          notifier_(fd_.get(), QSocketNotifier::Read, this) {
        connect(&notifier_, &QSocketNotifier::activated, this, &Peer::readSome);
    }

private:
    void readSome() {
        char chunk[64];
        const ssize_t n = ::recv(fd_.get(), chunk, sizeof(chunk), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        if (n > 0) {
            line_.append(chunk, static_cast<std::size_t>(n));
            const auto end = line_.find('\n');
            if (end == std::string::npos && line_.size() <= longestLine) {
                return;
            }
            if (end != std::string::npos && line_.compare(0, end + 1, request) == 0) {
                static constexpr char ok[] = "ok\n";
                (void)::send(fd_.get(), ok, sizeof(ok) - 1, MSG_NOSIGNAL);
                notifier_.setEnabled(false);
                emit owner_.newWindowRequested();
            }
        }
        // Answered, refused, ended or failed: the connection is done.
        notifier_.setEnabled(false);
        deleteLater();
    }

    platform::UniqueFd fd_;
    SingleInstance& owner_;
    QSocketNotifier notifier_;
    std::string line_;
};

SingleInstance::SingleInstance(const std::filesystem::path& folder, QObject* parent)
    : QObject(parent), socketPath_(folder / "tarnwick.socket") {
    // The lock of a process that is gone is free again; a live holder keeps it.
    try {
        lock_ = platform::FileLock::tryAcquire(folder / "tarnwick.lock");
    } catch (const std::system_error&) {
        return;
    }
    if (lock_) {
        role_ = listen() ? Role::primary : Role::failed;
        return;
    }
    role_ = forward() ? Role::forwarded : Role::failed;
}

SingleInstance::~SingleInstance() {
    if (listening_) {
        // Stop taking connections, then take the socket's name away with it.
        delete server_;
        listening_.reset();
        std::error_code ignored;
        std::filesystem::remove(socketPath_, ignored);
    }
}

bool SingleInstance::listen() {
    try {
        listening_ = platform::listenOnLocalSocket(socketPath_);
    } catch (const std::system_error&) {
        return false;
    }
    server_ = new QSocketNotifier(listening_.get(), QSocketNotifier::Read, this);
    connect(server_, &QSocketNotifier::activated, this, [this] {
        try {
            while (auto peer = platform::acceptLocalConnection(listening_.get())) {
                new Peer(std::move(peer), *this);
            }
        } catch (const std::system_error&) {
            // A connection that could not be taken is the later launch's failure to report.
        }
    });
    return true;
}

namespace {

// Waits up to `timeout` for `fd` to be readable; false when the time ran out or polling failed.
bool waitReadable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    for (;;) {
        const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n > 0;
    }
}

// Sends the request and reads the answer's line (at most a few seconds between its pieces).
bool askForWindow(const platform::UniqueFd& fd) {
    const std::size_t length = std::strlen(SingleInstance::request);
    if (::send(fd.get(), SingleInstance::request, length, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(length)) {
        return false;
    }
    std::string answer;
    while (answer.find('\n') == std::string::npos && answer.size() <= longestLine) {
        if (!waitReadable(fd.get(), std::chrono::milliseconds(2000))) {
            return false;
        }
        char chunk[16];
        const ssize_t n = ::recv(fd.get(), chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    return answer.rfind("ok\n", 0) == 0;
}

}  // namespace

bool SingleInstance::forward() {
    const QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired()) {
        platform::UniqueFd fd;
        try {
            fd = platform::connectToLocalSocket(socketPath_);
        } catch (const std::system_error&) {
            // Nobody listens yet: a primary that holds the lock may still be starting.
            QThread::msleep(100);
            continue;
        }
        return askForWindow(fd);
    }
    return false;
}

}  // namespace tarnwick::app::window
