// The display an end-to-end run draws on, an Xvfb of its own, and the programs the run starts on
// it: each of them ends with the test process however that ends, so none keeps the test runner
// waiting on its output.
#pragma once

#include <sys/types.h>

#include <string>

class QProcess;

namespace tarnwick::test {

// Xvfb on a display it picks itself, started before the Qt connection to it; DISPLAY names it.
// Servers starting at the same time elsewhere on the machine race for the lowest free display: one
// that loses leaves before it names a display, or names one that another server took over at once.
// Either way that server is ended and another started; a display counts once a client has
// connected to it. The server never resets: by default it does so when its last client leaves,
// and drops a client that connects meanwhile, such as the one that follows that first client.
// Throws, saying why, when no display could be had.
struct XvfbDisplay {
    pid_t pid = -1;
    std::string name;

    XvfbDisplay();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

private:
    // Starts a server; empty when it named a display, else what went wrong.
    std::string start();
    void stop();
};

// The program `process` starts from now on ends with this process.
void endWithThisProcess(QProcess& process);

}  // namespace tarnwick::test
