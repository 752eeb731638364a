/*
 * Start awaits the package check and, if it passes, hands the rest to a task of its own and
 * returns. That task, Launch, calls RunOnce for one child process after another, logs the error of
 * a run that has one, and sleeps between runs. The shared context ties them together: its end
 * wakes the wait on the child and cuts the sleep short, which leads out of the loop.
 */
#include "infrastructure/agentui/launcher.h"

#include <signal.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "commons/xchan/select.h"
#include "commons/xctx/spawn.h"
#include "commons/xproc/child.h"

extern char** environ;

namespace tarvelo::agentui {
namespace {

namespace fs = std::filesystem;

// The agent's own environment with PWD naming the application's folder: the application sees
// the folder it runs in, not the agent's.
std::vector<std::string> Environment(const std::string& folder) {
  std::vector<std::string> env;
  // environ itself can be null, for instance after clearenv(), so it is tested before it is
  // dereferenced.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // The prefix includes the equals sign: "PWD=/opt" is dropped, while "OLDPWD=/opt" passes
    // through.
    if (entry.starts_with("PWD=")) continue;
    env.emplace_back(entry);
  }
  env.push_back("PWD=" + folder);
  return env;
}

// One run of the application, to its end; the error says how it ended unless with status 0.
Task<Err> RunOnce(xctx::Ctx ctx, int port, fs::path folder) {
  std::error_code ec;
  // Resolved against the current folder without requiring that the result exists: from /opt/agent,
  // "agent-ui" becomes /opt/agent/agent-ui.
  const fs::path absolute = fs::absolute(folder, ec);
  if (ec) co_return xerror::New("agent-ui folder " + folder.string() + ": " + ec.message());
  const xproc::ChildOptions options{.program = "./agent-ui",
                                    .args = {"--port=" + std::to_string(port), "--no-sandbox"},
                                    .env = Environment(absolute.string()),
                                    .dir = absolute.string(),
                                    .parent_death_signal = SIGTERM,
                                    .discard_output = true};
  auto ex = co_await asio::this_coro::executor;
  auto started = xproc::Child::Start(ex, options);
  if (!started) co_return started.error();
  std::unique_ptr<xproc::Child> child = std::move(*started);

  auto exited = child->Exited().AsyncWait(asio::deferred);
  auto ended = ctx->AsyncWait(asio::deferred);
  auto [order, exit_ec, end_ec] = co_await xchan::Select(std::move(exited), std::move(ended));
  (void)order;
  (void)exit_ec;
  (void)end_ec;
  // The exit state decides here, not which wait finished first, so a child that ended together
  // with the context is not killed. Wait follows in both cases and supplies the result of the run.
  if (!child->Exited().IsSet()) child->Kill();
  auto waiting = child->Wait();
  co_return co_await std::move(waiting);
}

Task<void> Launch(xctx::Ctx ctx, int port, fs::path folder, std::chrono::steady_clock::duration pause,
                  std::shared_ptr<xlog::Logger> log) {
  // A run that ended before the task got going starts nothing.
  if (ctx->IsDone()) co_return;
  for (;;) {
    log->Log("starting agentUI...");
    log->Log("agentUI server port:  " + std::to_string(port));
    auto run = RunOnce(ctx, port, folder);
    Err err = co_await std::move(run);
    if (err) log->Log(err->Text());
    auto sleep = xctx::SleepFor(ctx, pause);
    // False means the context has ended, so a run killed for that reason is not followed by
    // another.
    if (!co_await std::move(sleep)) co_return;
    log->Log("restart UI...");
  }
}

}  // namespace

Task<Err> Start(xctx::Ctx ctx, domain::ProgressIndicator& progress, int serverPort, LaunchOptions options) {
  auto check = util::CheckPackage(ctx, progress, options.package, options.packages);
  if (Err err = co_await std::move(check)) co_return err;
  auto log = options.log ? options.log : std::make_shared<xlog::StderrLogger>();
  const fs::path folder = options.packages.work_dir / options.package.folder;
  auto ex = co_await asio::this_coro::executor;
  // Launch takes its arguments by value because it outlives this call; progress, a reference, is
  // not passed on.
  xctx::Go(ex, "agentUI launcher", Launch(ctx, serverPort, folder, options.pause, log), log);
  co_return nullptr;
}

}  // namespace tarvelo::agentui
