// An Xvfb for the end-to-end run, and its programs bound to the test process.
#include "tests/window/shell/TestDisplay.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QProcess>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/ChildProcess.h"

namespace tarnwick::test {

XvfbDisplay::XvfbDisplay() {
    constexpr int attempts = 5;
    std::string why;
    for (int i = 0; i < attempts; ++i) {
        why = start();
        if (why.empty()) {
            // Set before the probe, since xdotool gets no display on its command line and finds it
            // through DISPLAY.
            setenv("DISPLAY", name.c_str(), 1);
            const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
            const int probed = waitExit(spawnChild({"xdotool", "getdisplaygeometry"}, devNull));
            close(devNull);
            if (probed == 0) {
                return;
            }
            why = "no client could connect to display " + name;
        }
        // Also runs when start() gave a reason, because pid is set by then; the next start() would
        // overwrite it and leave that server unreaped.
        stop();
    }
    throw std::runtime_error("Xvfb gave no display after " + std::to_string(attempts) +
                             " attempts; the last: " + why);
}

XvfbDisplay::~XvfbDisplay() {
    stop();
}

std::string XvfbDisplay::start() {
    // Xvfb writes the display's number into the pipe once it takes connections; its error output
    // stays the test's.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Both pipe ends begin close-on-exec. Clearing the flag on the write end alone lets Xvfb
    // inherit the descriptor named by its -displayfd argument, but not the read end.
    if (devNull < 0 || fcntl(fds[1], F_SETFD, 0) != 0) {
        close(fds[0]);
        close(fds[1]);
        if (devNull >= 0) {
            close(devNull);
        }
        throw std::runtime_error("cannot prepare Xvfb's descriptors");
    }
    try {
        pid = spawnChild({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset",
                          "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                         devNull);
    } catch (...) {
        close(fds[0]);
        close(fds[1]);
        close(devNull);
        throw;
    }
    // The parent's copy of the write end must go before the loop below: while it is open, read()
    // would block instead of reporting end of file when Xvfb exits early.
    close(fds[1]);
    close(devNull);
    std::string said;
    char buffer[32];
    while (said.find('\n') == std::string::npos) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        said.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (said.empty()) {
        return "Xvfb ended before it named a display";
    }
    if (said.find_first_not_of("0123456789\n") != std::string::npos) {
        return "Xvfb named no display but said: " + said;
    }
    // strtoul stops at the newline, so "99\n" becomes ":99".
    name = ":" + std::to_string(std::strtoul(said.c_str(), nullptr, 10));
    return {};
}

void XvfbDisplay::stop() {
    // Skips a server that was not started or is already stopped; kill() with -1 would signal every
    // process this user may signal.
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitExit(pid);
        pid = -1;
    }
}

void endWithThisProcess(QProcess& process) {
    // Taken here because the modifier runs in the forked child, where getpid() would give the
    // child's own id.
    const pid_t parent = getpid();
    process.setChildProcessModifier([parent] { endWithParent(parent); });
}

}  // namespace tarnwick::test
