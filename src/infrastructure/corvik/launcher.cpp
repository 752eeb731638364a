#include "infrastructure/corvik/launcher.h"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "commons/xchan/select.h"
#include "commons/xctx/spawn.h"
#include "commons/xctx/task_group.h"
#include "commons/xpipe/line_pipe.h"
#include "commons/xproc/child.h"

namespace tarvelo::corvik {
namespace {

std::string TmpDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

constexpr const char* kStdoutFinished = "Stdout pipeline read finished";
constexpr const char* kStderrFinished = "Stderr pipeline read finished";

// What a line of the child's output says about its port. A port line is "port" and one value
// joined by "=" (no other "="); the value must be a port number written as a plain decimal
// (no sign, blank or leading zero), else the line announces a bad port.
struct PortLine {
  bool is_port_line = false;
  std::optional<unsigned> port;  // none for a bad port
};

PortLine ParsePortLine(std::string_view line) {
  constexpr std::string_view kPrefix = "port=";
  if (line.substr(0, kPrefix.size()) != kPrefix) return {};
  std::string_view digits = line.substr(kPrefix.size());
  if (digits.find('=') != std::string_view::npos) return {};
  auto port = ParsePort(digits);
  if (!port) return PortLine{.is_port_line = true};
  return PortLine{.is_port_line = true, .port = *port};
}

// Copies one output stream of the child into its line pipe until the end of the stream.
Task<Err> Pump(std::shared_ptr<xproc::Child> child, bool stdout_stream,
               std::shared_ptr<xpipe::WriterToChannelPipe> pipe) {
  for (;;) {
    // Two statements, not a conditional expression: GCC 12 mishandles co_await inside "?:".
    std::string bytes;
    if (stdout_stream)
      bytes = co_await child->ReadStdout();
    else
      bytes = co_await child->ReadStderr();
    if (bytes.empty()) break;
    co_await pipe->Write(std::move(bytes));
  }
  co_return nullptr;
}

// Runs task and sets done when it ends, however it ends; failed too unless it succeeds.
Task<Err> SetWhenDone(Task<Err> task, xchan::Event done, std::shared_ptr<bool> failed) {
  bool succeeded = false;
  xctx::Defer set([done, failed, &succeeded]() mutable {
    if (!succeeded) *failed = true;
    done.Set();
  });
  Err err = co_await std::move(task);
  succeeded = err == nullptr;
  co_return err;
}

Task<void> WaitFor(xchan::Event event) { co_await event.AsyncWait(asio::as_tuple(asio::use_awaitable)); }

}  // namespace

Launcher::Launcher(xctx::Ctx ctx, Events events, LauncherConfig config, std::shared_ptr<xlog::Logger> log)
    : ctx_(std::move(ctx)), events_(std::move(events)), config_(std::move(config)), log_(std::move(log)) {}

std::vector<std::string> Launcher::Arguments() const {
  return {"-Xms64m",
          "-Xmx512m",
          "-Dfile.encoding=utf-8",
          "-cp",
          "lib/main.jar:" + (std::filesystem::path(config_.home_path) / "*").string(),
          config_.main_class};
}

std::vector<std::string> Launcher::Environment() const {
  return {"ORVAJCEPROV_HOME=" + config_.home_path, "TMPDIR=" + TmpDir()};
}

Task<void> Launcher::Report(std::string line) {
  auto events = events_;
  co_await events->Send(std::move(line));
}

Task<Result<std::shared_ptr<const Client>>> Launcher::startIfNeeded() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  // Starts are made one at a time; whoever waited looks again once the start is over.
  while (starting_) {
    auto done = start_done_;
    co_await done->AsyncWait(asio::as_tuple(asio::use_awaitable));
  }
  if (client_) co_return client_;
  // Once the launcher's context has ended, no child is started any more (a caller that waited
  // for a start that the end cut short included).
  if (ctx_->IsDone()) co_return xerror::New("Can't start Corvik");

  starting_ = true;
  start_done_ = std::make_shared<xchan::Event>(ex);
  xctx::Defer end_start([this] {
    starting_ = false;
    start_done_->Set();
  });

  auto address = xchan::Safe<std::string>::Make(ex);
  auto run = ctx_->Child();
  ++live_children_;
  xctx::Go(ex, "Corvik monitor", Monitor(address, run), log_);

  asio::steady_timer limit(ex, config_.start_limit);
  auto announced = address->AsyncReceive(asio::deferred);
  auto too_late = limit.async_wait(asio::deferred);
  auto [order, recv_ec, host, timer_ec] = co_await xchan::Select(std::move(announced), std::move(too_late));
  (void)order;
  (void)timer_ec;
  if (recv_ec) {
    // Ended before it announced its port, or took too long: a child that never says where it
    // listens must not hold every operation for ever.
    run->Cancel();
    address->Close();
    co_return xerror::New("Can't start Corvik");
  }
  if (run->IsDone()) {
    // The run ended before this start resumed, and its monitor may have finished already: a
    // client kept now would outlive its child, and no later operation would start the service.
    address->Close();
    co_return xerror::New("Can't start Corvik");
  }
  client_ = std::make_shared<const Client>(host, config_.check_peer_user);
  client_run_ = run;
  // Starts are made one at a time: the newest child is this run's.
  client_child_ = newest_child_;
  co_return client_;
}

Task<bool> Launcher::Discard(std::shared_ptr<const Client> client) {
  if (!client) co_return false;
  if (client != client_) co_return true;
  auto child = client_child_.lock();
  if (child && !child->HasEnded()) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer grace(ex, config_.refused_grace);
    auto exited = child->Exited().AsyncWait(asio::deferred);
    auto waited = grace.async_wait(asio::deferred);
    auto ended = ctx_->AsyncWait(asio::deferred);
    co_await xchan::Select(std::move(exited), std::move(waited), std::move(ended));
    if (!child->HasEnded() || ctx_->IsDone()) co_return false;
    // Its run may have seen the end meanwhile and dropped the client itself.
    if (client != client_) co_return true;
  }
  client_.reset();
  client_child_.reset();
  auto run = std::move(client_run_);
  run->Cancel();
  co_return true;
}

Task<void> Launcher::Stopped() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  co_await ctx_->Wait();
  // No child starts once ctx has ended; the ones running are being killed. Only their reaping
  // is waited for, not the rest of their monitors: a process that escaped the child's group
  // may hold its output open for ever, and must not hold the end of the run with it.
  while (live_children_ > 0) {
    if (!children_gone_ || children_gone_->IsSet()) children_gone_ = std::make_shared<xchan::Event>(ex);
    auto gone = children_gone_;
    co_await gone->AsyncWait(asio::as_tuple(asio::use_awaitable));
  }
}

void Launcher::ChildGone(bool& counted) {
  if (counted) return;
  counted = true;
  if (--live_children_ == 0 && children_gone_) children_gone_->Set();
}

Task<void> Launcher::Monitor(Address address, xctx::Ctx run) {
  auto self = shared_from_this();
  // Counted as gone once reaped, or at the latest when the monitor ends (no child started).
  bool counted = false;
  xctx::Defer count_end([this, &counted] { ChildGone(counted); });
  Err err = co_await startAndMonitor(address, run, counted);
  ChildGone(counted);  // when none was started
  std::string how = err ? "Corvik stopped with error: " + err->Text() : "Corvik stopped";
  co_await Report(std::move(how));
  // Only this run's client goes; a later run may already have a new one.
  run->Cancel();
  if (client_run_ == run) {
    client_.reset();
    client_run_.reset();
    client_child_.reset();
  }
}

Task<Err> Launcher::ReadErrors(std::shared_ptr<Launcher> self, xchan::Receiver<std::string> lines) {
  while (auto line = co_await lines.Receive()) co_await self->Report(std::move(*line));
  std::string finished = kStderrFinished;
  co_await self->Report(std::move(finished));
  co_return nullptr;
}

Task<Err> Launcher::ReadOutput(std::shared_ptr<Launcher> self, xchan::Receiver<std::string> lines, Address address) {
  bool announced = false;
  while (auto line = co_await lines.Receive()) {
    // Only the first port line of a run counts; the rest of the output is drained unread.
    if (announced) continue;
    auto port_line = ParsePortLine(*line);
    if (!port_line.is_port_line) continue;
    announced = true;
    if (!port_line.port) {
      // A port that cannot be dialled: the start fails now instead of at its limit.
      address->Close();
      continue;
    }
    std::string launched = "Corvik launched";
    co_await self->Report(std::move(launched));
    std::string host = "127.0.0.1:" + std::to_string(*port_line.port);
    co_await address->Send(std::move(host));
  }
  address->Close();
  std::string finished = kStdoutFinished;
  co_await self->Report(std::move(finished));
  co_return nullptr;
}

Task<Err> Launcher::startAndMonitor(Address address, xctx::Ctx run, bool& counted) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  if (run->IsDone()) {
    // Ended before the child was started: none is.
    address->Close();
    co_return run->Error();
  }
  xproc::ChildOptions options{.program = "bin/java",
                              .args = Arguments(),
                              .env = Environment(),
                              .dir = (config_.work_dir / "corvik-agent").string(),
                              .parent_death_signal = SIGTERM,
                              // "bin/java" may be a script that starts the service without
                              // exec: killing the child must end the service too.
                              .own_process_group = true};
  auto started = xproc::Child::Start(ex, options);
  if (!started) {
    // No output to read: both streams end at once, reported as any run reports them.
    address->Close();
    std::string out_finished = kStdoutFinished;
    co_await Report(std::move(out_finished));
    std::string err_finished = kStderrFinished;
    co_await Report(std::move(err_finished));
    co_return started.error();
  }
  std::shared_ptr<xproc::Child> child = std::move(*started);
  newest_child_ = child;

  // The run's helpers: a copier and a line reader per stream. The run waits for every one of
  // them before it returns, and a helper that fails ends the child.
  auto out_pipe = std::make_shared<xpipe::WriterToChannelPipe>(ex);
  auto err_pipe = std::make_shared<xpipe::WriterToChannelPipe>(ex);
  xchan::Event out_copied(ex), err_copied(ex), out_read(ex), err_read(ex);
  auto helper_failed = std::make_shared<bool>(false);
  xctx::TaskGroup helpers(run);
  helpers.Go(SetWhenDone(ReadErrors(self, err_pipe->Ch()), err_read, helper_failed));
  helpers.Go(SetWhenDone(ReadOutput(self, out_pipe->Ch(), address), out_read, helper_failed));
  helpers.Go(SetWhenDone(Pump(child, true, out_pipe), out_copied, helper_failed));
  helpers.Go(SetWhenDone(Pump(child, false, err_pipe), err_copied, helper_failed));

  // The child ends by itself, or is killed when the run (or the whole facade) ends.
  auto exited = child->Exited().AsyncWait(asio::deferred);
  auto ended = helpers.Context()->AsyncWait(asio::deferred);
  auto [order, exit_ec, end_ec] = co_await xchan::Select(std::move(exited), std::move(ended));
  (void)order;
  (void)exit_ec;
  (void)end_ec;
  if (!child->Exited().IsSet()) child->Kill();
  Err err = co_await child->Wait();
  ChildGone(counted);
  if (*helper_failed) {
    // A helper failed (the run may have been cancelled as well): no reader may be left for
    // the copiers to wait on.
    out_pipe->Close();
    err_pipe->Close();
  }
  // Its last output is passed on before the pipes close; then the output's end is reported
  // before the error output's, and both before the monitor reports the run's end.
  co_await WaitFor(out_copied);
  co_await WaitFor(err_copied);
  out_pipe->Close();
  co_await WaitFor(out_read);
  address->Close();  // in case its reader failed before the end of the output
  err_pipe->Close();
  co_await WaitFor(err_read);
  Err helper_err = co_await helpers.Wait();
  co_return err ? err : helper_err;
}

}  // namespace tarvelo::corvik
