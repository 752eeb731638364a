#pragma once

// The UI link: each WebSocket connection from the UI application becomes a session that the
// coordinator drives (ui::Session) and the transport reads (xwebsocket::WSSession). Protocol
// Buffers stay inside this unit.

#include <functional>
#include <memory>
#include <string>

#include "commons/async.h"
#include "commons/xctx/context.h"
#include "commons/xctx/task_group.h"
#include "commons/xerror/error.h"
#include "commons/xlog/logger.h"
#include "commons/xwebsocket/websocket.h"
#include "domain/ui/session.h"

namespace tarvelo::uiws {

// The transport's session factory for the UI server. Each accepted connection becomes a session
// that is handed to ui_session_factory (the coordinator's OnNewSession) before its first message
// is read; when that fails (the coordinator has stopped) the connection is closed with its error.
// log receives the sessions' write and close lines.
xwebsocket::WSSessionFactoryFunc NewSessionFactory(
    std::shared_ptr<xlog::Logger> log, std::function<Task<Err>(std::shared_ptr<ui::Session>)> ui_session_factory);

// The agent's UI server: xwebsocket::StartServer on listen_addr with UIConnectionCheck (check.h)
// deciding on every connection before its upgrade, and NewSessionFactory(log, ui_session_factory)
// making its sessions. The UI link is started only through this, so the check cannot be left out.
Result<xwebsocket::Server> StartUIServer(xctx::Ctx ctx, std::shared_ptr<xlog::Logger> log, xctx::TaskGroup& group,
                                         std::string listen_addr,
                                         std::function<Task<Err>(std::shared_ptr<ui::Session>)> ui_session_factory);

}  // namespace tarvelo::uiws
