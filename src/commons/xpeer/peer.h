#pragma once

#include <sys/types.h>

#include "commons/xerror/error.h"

namespace tarvelo::xpeer {

// The user that owns the other end of a connected TCP socket whose peer is on this machine
// (the kernel's socket diagnostics answer this for loopback connections).
Result<uid_t> PeerUid(int socket_fd);

// Fails unless the other end of the connection belongs to this process's own user. what
// names the peer in the error.
Err CheckPeerIsOwnUser(int socket_fd, const std::string& what);

}  // namespace tarvelo::xpeer
