// Programs a test starts as its children, which end with the test process however it ends (a
// failed check, an abort, a signal), so that none outlives it holding a display, a port or the
// test runner's output pipe.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarnwick::test {

// For a child between fork and exec (async-signal-safe only): it is killed when `parent`, the
// process that forked it, ends, and ends at once when `parent` has ended already.
void endWithParent(pid_t parent) noexcept;

// Starts args[0] (searched in PATH when it has no slash) with stdout into outFd (or inherited
// when -1) as a child that ends with this process. Throws when it cannot fork; a program that
// cannot run exits 127.
pid_t spawnChild(const std::vector<std::string>& args, int outFd = -1);

// Waits for a child to end: its exit status, or -1 when a signal ended it.
int waitExit(pid_t pid);

}  // namespace tarnwick::test
