#pragma once

// Starts the crypto service on demand and watches it: one child process at a time, its port
// learnt from the first line "port=N" on its output (N a decimal port number, nothing else;
// any other value fails the start at once), its error output sent to the log. When it ends,
// the next operation starts it again; once the launcher's context has ended, nothing is
// started any more. Each run reports its lines in order: the output's end, then the error
// output's end, then how the child ended.
// Loop thread only.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "commons/xchan/event.h"
#include "commons/xchan/safe.h"
#include "commons/xctx/context.h"
#include "commons/xlog/logger.h"
#include "infrastructure/corvik/client.h"

namespace tarvelo::xproc {
class Child;
}

namespace tarvelo::corvik {

struct LauncherConfig {
  std::filesystem::path work_dir;  // holds "corvik-agent"
  std::string home_path;           // the provider home
  std::string main_class;
  // How long a start may wait for the port line before the child is killed.
  std::chrono::steady_clock::duration start_limit = std::chrono::seconds(30);
  // How long a child whose service refused a connection may take to end before the refusal
  // counts as the service's own.
  std::chrono::steady_clock::duration refused_grace = std::chrono::seconds(2);
  bool check_peer_user = true;
};

// What the launcher reports goes to the facade's event queue, one log line each.
using Events = std::shared_ptr<xchan::Safe<std::string>>;

class Launcher : public std::enable_shared_from_this<Launcher> {
 public:
  // ctx bounds every child: when it ends, a running child is killed. log receives what escapes
  // a task of the launcher (the standard error stream when null).
  Launcher(xctx::Ctx ctx, Events events, LauncherConfig config, std::shared_ptr<xlog::Logger> log = nullptr);

  // The client of the running service, starting it first when none runs; "Can't start Corvik"
  // when it ends, announces a bad port, or does not announce its port in time, before it is
  // ready.
  Task<Result<std::shared_ptr<const Client>>> startIfNeeded();

  // The client of the running service, else null (also while a start is in progress): what
  // startIfNeeded would give at once, for the operations that find the service running
  // without a task of their own.
  std::shared_ptr<const Client> Running() const { return client_; }

  // The service behind client refused a connection. When its child has ended, or ends within
  // the refused grace (a killed child's sockets close a moment before it counts as ended), the
  // client is dropped so that the next startIfNeeded starts a new service, and true is
  // returned; true too when client is no longer the current one. False when the child still
  // runs: the refusal is the service's own.
  Task<bool> Discard(std::shared_ptr<const Client> client);

  // Completes once ctx has ended and every child started here has been killed and reaped (with
  // its process group), so that whoever ends the run can be sure no crypto service of it is
  // left. It does not wait for the children's output to end.
  Task<void> Stopped();

  // The child's command line and environment.
  std::vector<std::string> Arguments() const;
  std::vector<std::string> Environment() const;

 private:
  using Address = std::shared_ptr<xchan::Safe<std::string>>;
  Task<void> Monitor(Address address, xctx::Ctx run);
  Task<Err> startAndMonitor(Address address, xctx::Ctx run, bool& counted);
  // Counts a run's child as gone (reaped, or never started), once: counted is the run's mark.
  void ChildGone(bool& counted);
  Task<void> Report(std::string line);
  // The run's helpers: they read the child's line queues.
  static Task<Err> ReadErrors(std::shared_ptr<Launcher> self, xchan::Receiver<std::string> lines);
  static Task<Err> ReadOutput(std::shared_ptr<Launcher> self, xchan::Receiver<std::string> lines, Address address);

  xctx::Ctx ctx_;
  Events events_;
  LauncherConfig config_;
  std::shared_ptr<xlog::Logger> log_;
  std::shared_ptr<const Client> client_;
  xctx::Ctx client_run_;  // the run whose child client_ talks to
  std::weak_ptr<const xproc::Child> client_child_;
  std::weak_ptr<const xproc::Child> newest_child_;  // of the start in progress
  bool starting_ = false;
  int live_children_ = 0;                        // runs whose child is not yet reaped
  std::shared_ptr<xchan::Event> children_gone_;  // set when live_children_ drops to zero
  std::shared_ptr<xchan::Event> start_done_;
};

}  // namespace tarvelo::corvik
