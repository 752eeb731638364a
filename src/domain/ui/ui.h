#pragma once

// The UI coordinator: the one place where the agent's state meets the user. One task keeps what
// the UI must show (the connected keys and the sign requests waiting for an outcome), serves at
// most one connected UI at a time, turns the UI's commands into bus events and confirms plain
// sign requests of keys the user chose to sign automatically.

#include <chrono>
#include <memory>

#include "commons/async.h"
#include "commons/msgbus/bus.h"
#include "commons/xctx/context.h"
#include "commons/xlog/logger.h"
#include "domain/ui/session.h"

namespace tarvelo::ui {

struct UIOptions {
  // The pause before a plain request is confirmed automatically; the whole coordinator waits.
  std::chrono::steady_clock::duration auto_sign_delay = std::chrono::milliseconds(10);
  std::shared_ptr<xlog::Logger> log;  // receives what escapes the task (a bug); null: standard error
};

class UI;

// Starts the coordinator's task for as long as ctx lasts. Its bus subscription exists when this
// returns, so no event published afterwards is missed.
std::shared_ptr<UI> NewUI(xctx::Ctx ctx, std::shared_ptr<msgbus::Bus> bus, InstanceInfo info, UIOptions options = {});

// Hands a newly connected UI to the coordinator and returns once the coordinator has taken it:
// null then (a duplicate is closed by the coordinator itself), or an error when the coordinator
// has stopped and never will take it.
Task<Err> OnNewSession(std::shared_ptr<UI> ui, std::shared_ptr<Session> session);

}  // namespace tarvelo::ui
