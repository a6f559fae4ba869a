// Stream sockets on a path in the file system (AF_UNIX): the listening end, a connection to it.
#pragma once

#include <filesystem>

#include "platform/UniqueFd.h"

namespace tarnwick::platform {

// Listens on `path` for connections, non-blocking, reachable by this user only (the socket file
// is 0600). A file already at `path` is replaced: the caller knows that no one listens there
// any more. Throws std::system_error.
UniqueFd listenOnLocalSocket(const std::filesystem::path& path);

// The next waiting connection of a listening socket, non-blocking; an empty descriptor when none
// waits. Throws std::system_error.
UniqueFd acceptLocalConnection(int listening);

// A blocking connection to whoever listens on `path`. Throws std::system_error (ECONNREFUSED or
// ENOENT while nobody listens).
UniqueFd connectToLocalSocket(const std::filesystem::path& path);

}  // namespace tarnwick::platform
