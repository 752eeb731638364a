#pragma once

// The key session: one small actor per connected key that owns that key's connection to the
// signing server. It opens and closes the connection on the UI's requests, sends the agent's
// version first, relays sign requests and answers, forwards the key-management commands and
// turns every server reply into a bus event for its key. It never reconnects by itself.
//
// One task per key session owns all of its state. Opening runs in a task of its own under a
// child of the run context, so the key session keeps taking events meanwhile: a close request
// or the key's disconnect gives the open up, and a session that still arrives is closed at once.
// Every sign request it passes on ends with one outcome event on the bus (counting those of the
// key actor, which ends the unanswered ones when the connection goes), and the server gets at
// most one answer per request, on the request's connection. At the end of the run context it
// leaves the bus and ends the requests it answered with SESSION_CLOSED; the transport closes the
// connection. Should its loop fail, it reports the connection gone the same way as a close.

#include <chrono>
#include <memory>
#include <string>

#include "commons/msgbus/bus.h"
#include "commons/xctx/context.h"
#include "commons/xlog/logger.h"
#include "domain/records.h"
#include "domain/server/session.h"

namespace tarvelo::server {

// "CLOSED", "OPENING" or "OPENED".
using SessionState = std::string;
inline constexpr std::string_view kClosed = "CLOSED";
inline constexpr std::string_view kOpening = "OPENING";
inline constexpr std::string_view kOpened = "OPENED";

struct KeySessionOptions {
  std::string version;                // the agent's own version, sent first on every connection
  std::shared_ptr<xlog::Logger> log;  // receives what escapes a task (a bug); null: standard error
};

// Starts one key session per EventKeyConnected, for as long as ctx lasts. Its bus subscription
// exists when this returns, so no EventKeyConnected published afterwards is missed.
void StartKeySessionFactory(xctx::Ctx ctx, std::shared_ptr<msgbus::Bus> bus, std::shared_ptr<Client> client,
                            KeySessionOptions options);

// Starts the key session of key in state CLOSED; it subscribes before this returns.
void NewKeySession(xctx::Ctx ctx, domain::KeyContainerID key, std::shared_ptr<msgbus::Bus> bus,
                   std::shared_ptr<Client> client, KeySessionOptions options);

}  // namespace tarvelo::server
