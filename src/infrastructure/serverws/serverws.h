#pragma once

// The signing-server link of a key session: one WebSocket client connection per session, whose
// gateway messages become the records of the server unit. Protocol Buffers stay inside this unit.

#include <memory>
#include <string>
#include <vector>

#include "commons/xlog/logger.h"
#include "commons/xwebsocket/websocket.h"
#include "domain/server/session.h"

namespace tarvelo::serverws {

// A Client that connects to addr (a ws or wss URL) with the transport options opts. log receives
// the sessions' write and close lines and what escapes a task (null: the standard error stream).
std::shared_ptr<server::Client> NewClient(std::shared_ptr<xlog::Logger> log, std::string addr,
                                          std::vector<xwebsocket::ClientOption> opts = {});

}  // namespace tarvelo::serverws
