#include "cmd/agent/main_body.h"

#include <filesystem>

#include "commons/msgbus/bus.h"
#include "commons/xchan/select.h"
#include "commons/xctx/spawn.h"
#include "commons/xctx/task_group.h"
#include "commons/xthread/blocking.h"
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

Task<void> ShowThenSet(std::shared_ptr<domain::ProgressIndicator> progress, std::string text, xchan::Event shown) {
  xctx::Defer set([shown]() mutable { shown.Set(); });
  auto showing = progress->ShowError(std::move(text));
  co_await std::move(showing);
}

// Shows the error and waits until the user has dismissed it or the run has ended, whichever
// comes first: a SIGTERM must not wait for a click. A dialog left open goes with the process.
Task<void> Show(xctx::Ctx ctx, std::shared_ptr<domain::ProgressIndicator> progress, std::string text) {
  auto ex = co_await asio::this_coro::executor;
  xchan::Event dismissed(ex);
  xctx::Go(ex, "error dialog", ShowThenSet(std::move(progress), std::move(text), dismissed));
  auto closed = dismissed.AsyncWait(asio::deferred);
  auto ended = ctx->AsyncWait(asio::deferred);
  auto [order, closed_ec, ended_ec] = co_await xchan::Select(std::move(closed), std::move(ended));
  (void)order;
  (void)closed_ec;
  (void)ended_ec;
}

Task<Err> OnNewUISession(std::shared_ptr<ui::UI> coordinator, std::shared_ptr<ui::Session> session) {
  auto taken = ui::OnNewSession(std::move(coordinator), std::move(session));
  co_return co_await std::move(taken);
}

// What the end of a run waits for besides its group.
struct Started {
  // Set as soon as the crypto service may have been started, whether its facade was made or not.
  std::shared_ptr<corvik::Launcher> crypto;
};

Task<Err> StartDetached(std::filesystem::path program, std::vector<std::string> args) {
  // Makes the file executable, forks and waits for the exec: off the loop.
  auto start = [program = std::move(program), args = std::move(args)] {
    return immortal::RunDetached(program.string(), args);
  };
  auto starting = xthread::RunBlocking(std::move(start));
  co_return co_await std::move(starting);
}

// Starts the components of one run in their order. Every task they start is bound to the
// group's context, so cancelling the group ends them all, and once it is cancelled nothing more
// is started. group and started belong to the run, which awaits this.
Task<Result<Wired>> Wire(MainBodyInputs in, xctx::TaskGroup& group, Started& started) {
  const xctx::Ctx ctx = group.Context();
  auto log = in.log;
  auto bus = msgbus::NewBus(ctx->executor(), log);

  if (in.settings.UpdateMode != domain::UpdateMode::kDisabled) {
    auto locating = in.updater->StartLatestVersionLocator(ctx, log, group, bus);
    co_await std::move(locating);
    if (ctx->IsDone()) co_return ctx->Error();
    // Bound to the run: a stalled download must not outlive a SIGTERM.
    auto downloading = in.updater->DownloadUpdateIfExists(ctx, log);
    const bool downloaded = co_await std::move(downloading);
    // A stop asked for during the download must not start a new agent.
    if (ctx->IsDone()) co_return ctx->Error();
    if (downloaded) {
      // Started means exec succeeded, nothing more: the new build already answered -h before
      // it was kept, and it takes over the switch-over, and its failures, from here.
      auto handing_over = StartDetached(in.updater->NewAgentPath(), in.args);
      Err err = co_await std::move(handing_over);
      if (!err) co_return Wired::kHandedOver;
      std::string text = "Ошибка обновления: " + err->Text();
      log->Log(text);
      auto shown = Show(ctx, in.progress, std::move(text));
      co_await std::move(shown);
      if (ctx->IsDone()) co_return ctx->Error();
    }
  }

  in.startup_step->Log("Start agent UI...");
  auto coordinator = ui::NewUI(ctx, bus, in.instance, ui::UIOptions{.log = log});
  auto on_session = [coordinator](std::shared_ptr<ui::Session> session) {
    return OnNewUISession(coordinator, std::move(session));
  };
  auto server = uiws::StartUIServer(ctx, log, group, in.settings.WSListenAddr, std::move(on_session));
  if (!server) {
    std::string text = "Start agent UI failed: " + ErrText(server.error());
    log->Log(text);
    auto shown = Show(ctx, in.progress, std::move(text));
    co_await std::move(shown);
    co_return server.error();
  }

  auto client = serverws::NewClient(log, in.settings.ServerAddr, {});
  server::StartKeySessionFactory(ctx, bus, client, {.version = in.instance.BuildInfo.Version, .log = log});

  auto creating = corvik::Corvik::New(ctx, log, *in.progress, true, corvik::ProductionOptions(in.settings.StoreURL),
                                      &started.crypto);
  auto crypto = co_await std::move(creating);
  if (!crypto) co_return crypto.error();
  if (ctx->IsDone()) co_return ctx->Error();

  key::StartWatcher(ctx, log, *crypto, bus);

  if (!in.settings.NoUI) {
    agentui::LaunchOptions launch;
    launch.packages = util::ProductionPackageEnv(in.settings.StoreURL);
    auto starting = agentui::Start(ctx, *in.progress, server->ListenPort(), std::move(launch));
    if (Err err = co_await std::move(starting)) co_return err;
    if (ctx->IsDone()) co_return ctx->Error();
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
  // A group task that failed during the wiring (the locator asking for a restart for an update)
  // cancelled the group and cut the step being wired short: its error, not the step's, is why
  // the run ended.
  const bool cut_short = !wired && group.Context()->IsDone();
  if (wired && *wired == Wired::kRunning) {
    auto running = group.Wait();
    err = co_await std::move(running);
  }
  // However the run ends, what it started is gone before it returns: the group's tasks (the UI
  // server's accept loop holds the listener) and the crypto service, so that a retry finds the
  // port free and no child of an earlier run is left.
  group.Cancel();
  auto ending = group.Wait();
  Err group_err = co_await std::move(ending);
  if (cut_short && group_err) err = group_err;
  if (started.crypto) {
    auto stopped = started.crypto->Stopped();
    co_await std::move(stopped);
  }
  co_return err;
}

}  // namespace tarvelo::cmd
