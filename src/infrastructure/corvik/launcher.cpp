#include "infrastructure/corvik/launcher.h"

#include <signal.h>

#include <cstdlib>

#include "commons/xchan/select.h"
#include "commons/xpipe/line_pipe.h"
#include "commons/xproc/child.h"

namespace tarvelo::corvik {
namespace {

std::string TmpDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// Copies one output stream of the child into its line pipe until the end of the stream.
Task<void> Pump(std::shared_ptr<xproc::Child> child, bool stdout_stream,
                std::shared_ptr<xpipe::WriterToChannelPipe> pipe, std::shared_ptr<xchan::Event> finished) {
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
  finished->Set();
}

}  // namespace

Launcher::Launcher(xctx::Ctx ctx, Events events, LauncherConfig config)
    : ctx_(std::move(ctx)), events_(std::move(events)), config_(std::move(config)) {}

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

  starting_ = true;
  start_done_ = std::make_shared<xchan::Event>(ex);
  struct EndStart {
    Launcher* launcher;
    ~EndStart() {
      launcher->starting_ = false;
      launcher->start_done_->Set();
    }
  } end_start{this};

  auto address = xchan::Safe<std::string>::Make(ex);
  auto run = ctx_->Child();
  asio::co_spawn(ex, Monitor(address, run), asio::detached);

  asio::steady_timer limit(ex, config_.start_limit);
  auto [order, recv_ec, host, timer_ec] =
      co_await xchan::Select(address->AsyncReceive(asio::deferred), limit.async_wait(asio::deferred));
  (void)order;
  (void)timer_ec;
  if (recv_ec) {
    // Ended before it announced its port, or took too long: a child that never says where it
    // listens must not hold every operation for ever.
    run->Cancel();
    address->Close();
    co_return xerror::New("Can't start Corvik");
  }
  client_ = std::make_shared<const Client>(host, config_.check_peer_user);
  client_run_ = run.get();
  co_return client_;
}

Task<void> Launcher::Monitor(Address address, xctx::Ctx run) {
  auto self = shared_from_this();
  Err err = co_await startAndMonitor(address, run);
  std::string how = err ? "Corvik stopped with error: " + err->Text() : "Corvik stopped";
  co_await Report(std::move(how));
  // Only this run's client goes; a later run may already have a new one.
  run->Cancel();
  if (client_run_ == run.get()) {
    client_.reset();
    client_run_ = nullptr;
  }
}

Task<Err> Launcher::startAndMonitor(Address address, xctx::Ctx run) {
  auto ex = co_await asio::this_coro::executor;
  xproc::ChildOptions options{.program = "bin/java",
                              .args = Arguments(),
                              .env = Environment(),
                              .dir = (config_.work_dir / "corvik-agent").string(),
                              .parent_death_signal = SIGTERM};
  auto started = xproc::Child::Start(ex, options);
  if (!started) {
    address->Close();
    co_return started.error();
  }
  std::shared_ptr<xproc::Child> child = std::move(*started);

  auto err_pipe = std::make_shared<xpipe::WriterToChannelPipe>(ex);
  auto err_lines = err_pipe->Ch();
  auto err_reader = [](std::shared_ptr<Launcher> l, xchan::Receiver<std::string> lines) -> Task<void> {
    while (auto line = co_await lines.Receive()) co_await l->Report(std::move(*line));
    co_await l->Report("Stderr pipeline read finished");
  };
  asio::co_spawn(ex, err_reader(shared_from_this(), err_lines), asio::detached);

  auto out_pipe = std::make_shared<xpipe::WriterToChannelPipe>(ex);
  auto out_lines = out_pipe->Ch();
  auto out_reader = [](std::shared_ptr<Launcher> l, xchan::Receiver<std::string> lines, Address address) -> Task<void> {
    bool announced = false;
    while (auto line = co_await lines.Receive()) {
      auto eq = line->find('=');
      if (announced || eq == std::string::npos || line->find('=', eq + 1) != std::string::npos ||
          line->substr(0, eq) != "port") {
        continue;
      }
      announced = true;
      co_await l->Report("Corvik launched");
      std::string host = "127.0.0.1:" + line->substr(eq + 1);
      co_await address->Send(std::move(host));
    }
    address->Close();
    co_await l->Report("Stdout pipeline read finished");
  };
  asio::co_spawn(ex, out_reader(shared_from_this(), out_lines, address), asio::detached);

  auto out_done = std::make_shared<xchan::Event>(ex);
  auto err_done = std::make_shared<xchan::Event>(ex);
  asio::co_spawn(ex, Pump(child, true, out_pipe, out_done), asio::detached);
  asio::co_spawn(ex, Pump(child, false, err_pipe, err_done), asio::detached);

  // The child ends by itself, or is killed when the run (or the whole facade) ends.
  auto [order, exit_ec, run_ec] =
      co_await xchan::Select(child->Exited().AsyncWait(asio::deferred), run->AsyncWait(asio::deferred));
  (void)order;
  (void)exit_ec;
  (void)run_ec;
  if (!child->Exited().IsSet()) child->Kill();
  Err err = co_await child->Wait();
  // Its last output is passed on before the pipes close.
  co_await out_done->AsyncWait(asio::as_tuple(asio::use_awaitable));
  co_await err_done->AsyncWait(asio::as_tuple(asio::use_awaitable));
  out_pipe->Close();
  err_pipe->Close();
  co_return err;
}

}  // namespace tarvelo::corvik
