// Children of a test that end with it: the kernel's parent-death signal, set before exec.
#include "tests/support/ChildProcess.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tarnwick::test {

void endWithParent(pid_t parent) noexcept {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended between the fork and the line above: no signal comes for that.
    if (getppid() != parent) {
        _exit(127);
    }
}

pid_t spawnChild(const std::vector<std::string>& args, int outFd) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        endWithParent(parent);
        if (outFd >= 0) {
            dup2(outFd, STDOUT_FILENO);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int waitExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tarnwick::test
