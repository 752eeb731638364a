#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include "commons/xerror/error.h"

namespace tarvelo::xpeer {

// Fails unless the other end of a connection this process dialled to a listener on this machine
// (the kernel's socket diagnostics answer this for loopback connections) belongs to user (the
// caller's own, taken once). While the listener has not accepted the connection yet, the
// listener's owner is the answer. dialled is the address as given to connect, which spares
// asking the kernel for it again; what names the peer in the error.
Err CheckDialledPeerIsUser(int socket_fd, const sockaddr* dialled, socklen_t dialled_len, uid_t user,
                           const std::string& what);

// The user that owns the client at the other end of a connection a listener of this process
// accepted. The client's socket must still be open in the client: a socket its process has
// closed has no owner any more, and a listener that took its port since then is no answer.
Result<uid_t> AcceptedPeerUid(int socket_fd);

}  // namespace tarvelo::xpeer
