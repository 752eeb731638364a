#include "cmd/agent/main_body.h"

#include "commons/msgbus/bus.h"
#include "commons/xctx/spawn.h"
#include "commons/xctx/task_group.h"
#include "domain/key/key.h"
#include "domain/server/key_session.h"
#include "domain/ui/ui.h"
#include "infrastructure/agentui/launcher.h"
#include "infrastructure/corvik/corvik.h"
#include "infrastructure/immortal/run_detached.h"
#include "infrastructure/serverws/serverws.h"
#include "infrastructure/uiws/uiws.h"
#include "infrastructure/util/package.h"

namespace tarvelo::cmd {
namespace {

// How the wiring of a run ended.
enum class Wired {
  kRunning,     // everything started: the run lasts as long as its group
  kHandedOver,  // "agent.new" was started: the run ends at once, successfully
};

// GCC 12 mishandles temporaries inside a co_await expression, so every call below that takes
// arguments with destructors builds its task on a line of its own and awaits it by name.

Task<void> Show(std::shared_ptr<domain::ProgressIndicator> progress, std::string text) {
  auto shown = progress->ShowError(std::move(text));
  co_await std::move(shown);
}

Task<Err> OnNewUISession(std::shared_ptr<ui::UI> coordinator, std::shared_ptr<ui::Session> session) {
  auto taken = ui::OnNewSession(std::move(coordinator), std::move(session));
  co_return co_await std::move(taken);
}

// What the end of a run waits for besides its group.
struct Started {
  std::shared_ptr<corvik::Corvik> crypto;
};

// Starts the components of one run in their order. Every task they start is bound to the
// group's context, so cancelling the group ends them all. group and started belong to the run,
// which awaits this.
Task<Result<Wired>> Wire(MainBodyInputs in, xctx::TaskGroup& group, Started& started) {
  const xctx::Ctx ctx = group.Context();
  auto log = in.log;
  auto bus = msgbus::NewBus(ctx->executor(), log);

  if (in.settings.UpdateMode != domain::UpdateMode::kDisabled) {
    auto locating = in.updater->StartLatestVersionLocator(ctx, log, group, bus);
    co_await std::move(locating);
    // Bound to the run: a stalled download must not outlive a SIGTERM.
    auto downloading = in.updater->DownloadUpdateIfExists(ctx, log);
    if (co_await std::move(downloading)) {
      Err err = immortal::RunDetached(in.updater->NewAgentPath().string(), in.args);
      if (!err) co_return Wired::kHandedOver;
      std::string text = "Ошибка обновления: " + err->Text();
      log->Log(text);
      auto shown = Show(in.progress, std::move(text));
      co_await std::move(shown);
    }
  }

  in.startup_step->Log("Start agent UI...");
  auto coordinator = ui::NewUI(ctx, bus, in.instance, ui::UIOptions{.log = log});
  auto on_session = [coordinator](std::shared_ptr<ui::Session> session) {
    return OnNewUISession(coordinator, std::move(session));
  };
  auto server = uiws::StartUIServer(ctx, log, group, in.settings.WSListenAddr, std::move(on_session));
  if (!server) {
    auto shown = Show(in.progress, "Start agent UI failed: " + ErrText(server.error()));
    co_await std::move(shown);
    co_return server.error();
  }

  auto client = serverws::NewClient(log, in.settings.ServerAddr, {});
  server::StartKeySessionFactory(ctx, bus, client, {.version = in.instance.BuildInfo.Version, .log = log});

  auto creating = corvik::Corvik::New(ctx, log, *in.progress, true, corvik::ProductionOptions(in.settings.StoreURL));
  auto crypto = co_await std::move(creating);
  if (!crypto) co_return crypto.error();
  started.crypto = *crypto;

  key::StartWatcher(ctx, log, *crypto, bus);

  if (!in.settings.NoUI) {
    agentui::LaunchOptions launch;
    launch.packages = util::ProductionPackageEnv(in.settings.StoreURL);
    auto starting = agentui::Start(ctx, *in.progress, server->ListenPort(), std::move(launch));
    if (Err err = co_await std::move(starting)) co_return err;
  }
  co_return Wired::kRunning;
}

}  // namespace

Task<Err> RunMainBody(MainBodyInputs inputs, xctx::Ctx ctx) {
  xctx::TaskGroup group(ctx);
  // Whatever way the run ends (a thrown bug included), what it started is told to stop.
  xctx::Defer stop([group_ctx = group.Context()] { group_ctx->Cancel(); });

  Started started;
  auto wiring = Wire(std::move(inputs), group, started);
  Result<Wired> wired = co_await std::move(wiring);
  Err err = wired ? nullptr : wired.error();
  if (wired && *wired == Wired::kRunning) {
    auto running = group.Wait();
    err = co_await std::move(running);
  }
  // However the run ends, what it started is gone before it returns: the group's tasks (the UI
  // server's accept loop holds the listener) and the crypto service, so that a retry finds the
  // port free and no child of an earlier run is left.
  group.Cancel();
  auto ending = group.Wait();
  co_await std::move(ending);
  if (started.crypto) {
    auto stopped = started.crypto->Stopped();
    co_await std::move(stopped);
  }
  co_return err;
}

}  // namespace tarvelo::cmd
