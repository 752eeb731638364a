#include "cmd/agent/startup.h"

#include <exception>

#include "build_config.h"
#include "cmd/agent/main_body.h"
#include "domain/in_mem_log.h"
#include "infrastructure/console/progress.h"
#include "infrastructure/env/settings.h"

namespace tarvelo::cmd {
namespace {

std::shared_ptr<domain::ProgressIndicator> NewProgressDisplay(const domain::Settings&) {
  // The console form until the window form exists.
  return std::make_shared<console::Progress>();
}

Task<int> Startup(std::vector<std::string> argv, StartupTiming timing) {
  auto log = std::make_shared<domain::InMemLog>();
  const domain::BuildInfo build{std::string(kVersion), std::string(build::kGitCommit), std::string(build::kBuildTime)};

  auto settings = env::LoadSettings(build, argv);
  if (!settings) {
    if (auto exit = As<env::ExitRequest>(settings.error())) co_return exit->status;
    log->Log("Ошибка при инициализации настроек: " + ErrText(settings.error()));
    co_return 1;
  }

  auto progress = NewProgressDisplay(*settings);
  auto& info = progress->NewStep("Info");
  info.Log("Version: " + build.Version);
  info.Log("Build time: " + build.BuildTime);
  info.Complete();

  auto& process = progress->NewStep("Process");
  process.Log("Check duplicate...");
  auto lock = co_await immortal::AcquireInstanceLock(std::string(immortal::kInstanceLockName), timing.lock);
  if (!lock) {
    process.Log("Duplicate process found");
    co_await progress->ShowError("Приложение уже запущено: " + ErrText(lock.error()));
    co_return 0;
  }
  process.Log("OK");
  process.Complete();

  MainBodyInputs inputs{
      .log = log,
      .settings = *settings,
      .progress = progress,
      .startup_step = &process,
      .build = build,
      .args = std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()),
  };
  auto body = [inputs](xctx::Ctx ctx) { return RunMainBody(inputs, std::move(ctx)); };
  if (Err err = co_await immortal::Main(log, body, timing.restart_pause)) log->Log("Exit reason: " + err->Text());
  co_return 0;
}

}  // namespace

int RunAgent(std::vector<std::string> argv, StartupTiming timing) {
  asio::io_context io;
  int status = 1;
  asio::co_spawn(io, Startup(std::move(argv), timing), [&](std::exception_ptr ex, int result) {
    if (ex) {
      try {
        std::rethrow_exception(ex);
      } catch (const std::exception& e) {
        xlog::WriteStderrLine(std::string("fatal: ") + e.what());
      }
    } else {
      status = result;
    }
    // Start-up is over: whatever a run left behind goes with the process.
    io.stop();
  });
  io.run();
  return status;
}

}  // namespace tarvelo::cmd
