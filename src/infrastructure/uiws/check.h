#pragma once

// Who may connect to the agent's loopback port for its UI application. A UI session reads
// access tokens and confirms signatures, and a loopback port is within reach of more than the
// UI application: any web page the user opens can point a WebSocket at it (and, with a name
// rebound to 127.0.0.1, make it look same-site), and any other user of the machine can connect.
// The check runs on the server's loop before the upgrade; a refusal is answered with 403 and
// its text is logged with the connection's name.

#include <string_view>

#include "commons/xerror/error.h"
#include "commons/xwebsocket/websocket.h"

namespace tarvelo::uiws {

// Null when host, the request's Host header, names this machine's loopback as
// "127.0.0.1:<port>", "localhost:<port>" or "[::1]:<port>" (letters in any case). A page
// reaching the port through a name of its own (DNS rebinding) sends that name instead.
Err CheckHost(std::string_view host, int port);

// Null when there is no Origin header or its scheme is not one a web page or a browser
// extension has (file: and an application's own scheme pass). Browsers always send Origin, and
// a page cannot forge it.
Err CheckOrigin(bool has_origin, std::string_view origin);

// The UI server's connection check: CheckHost with the port the connection came in on,
// CheckOrigin, then the client's socket must belong to the agent's own user. Loop thread only
// (the user check asks the kernel and takes well under a millisecond).
xwebsocket::ConnectionCheck UIConnectionCheck();

}  // namespace tarvelo::uiws
