#include "cmd/agent/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <set>

#include "build_config.h"
#include "cmd/agent/install_folder.h"
#include "cmd/agent/main_body.h"
#include "commons/xctx/spawn.h"
#include "commons/xproc/standard_streams.h"
#include "commons/xthread/blocking.h"
#include "domain/in_mem_log.h"
#include "infrastructure/agent/install.h"
#include "infrastructure/console/progress.h"
#include "infrastructure/embedui/progress.h"
#include "infrastructure/env/settings.h"
#include "infrastructure/immortal/run_detached.h"
#include "infrastructure/util/files.h"
#include "infrastructure/util/semver.h"

namespace tarvelo::cmd {
namespace {

namespace fs = std::filesystem;

// The file the agent was started from: argument 0 when it names a path, else (found on PATH)
// the running executable.
fs::path StartedFrom(const std::string& arg0) {
  if (arg0.find('/') != std::string::npos) return arg0;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(arg0) : exe;
}

// The window unless the console was asked for; the console too when no display can be opened.
std::shared_ptr<domain::ProgressIndicator> NewProgressDisplay(asio::any_io_executor loop,
                                                              const domain::Settings& settings,
                                                              std::shared_ptr<xlog::Logger> log) {
  if (!settings.NoEmbeddedUI) {
    if (auto window = embedui::NewProgressIndicator(loop, log)) return window;
    log->Log("No display for the progress window: progress goes to the console");
  }
  return std::make_shared<console::Progress>();
}

// Logs the text and shows it to the user.
Task<void> Fail(std::shared_ptr<xlog::Logger> log, std::shared_ptr<domain::ProgressIndicator> progress,
                std::string text) {
  log->Log(text);
  auto shown = progress->ShowError(std::move(text));
  co_await std::move(shown);
}

// Where a version whose switch-over failed is recorded, beside "agent.old": the agent that
// falls back must not download it and hand over to it again, round and round.
constexpr const char* kRefusedFile = "agent.refused";

// How a switch-over ended: nothing to do, or the error and the executable to fall back to.
struct SwitchOutcome {
  Err err;
  fs::path fallback;  // started once the lock is free
};

// The switch-over of a downloaded update, run by "agent.new" from the folder it was written to.
// The old executable stays as "agent.old" until the new one has started, so that whatever fails
// the user still has an agent: "agent" is restored from it and is the fallback.
SwitchOutcome SwitchOver(const fs::path& new_agent, const std::vector<std::string>& args, const std::string& version) {
  const fs::path folder = new_agent.parent_path();
  const fs::path agent = folder / "agent";
  const fs::path old_agent = folder / "agent.old";
  // Whatever fails, this version is not offered again.
  auto refuse = [&] { (void)util::WriteFile(folder / kRefusedFile, version, 0644); };
  if (Err err = util::CopyFile(agent, old_agent)) {
    refuse();
    return {err, agent};  // untouched: still the running version
  }
  // Written beside and renamed: "agent" is the old or the new executable whole, never a mix.
  Err err = util::CopyFile(new_agent, agent);
  // Started means exec succeeded; the build answered -h before it was handed over.
  if (!err) err = immortal::RunDetached(agent.string(), args);
  if (!err) return {};
  refuse();
  // Should even the restore fail, the old executable runs from where it was kept.
  return {err, util::CopyFile(old_agent, agent) ? old_agent : agent};
}

// The version recorded as refused in folder, if any.
std::set<std::string> RefusedVersions(const fs::path& folder) {
  auto text = util::ReadFile(folder / kRefusedFile);
  if (!text || text->empty()) return {};
  return {*text};
}

// GCC 12 mishandles temporaries inside a co_await expression, so every call below that takes
// arguments with destructors builds its task on a line of its own and awaits it by name.

Task<int> Startup(std::vector<std::string> argv, StartupTiming timing) {
  auto log = std::make_shared<domain::InMemLog>();
  const domain::BuildInfo build{std::string(build::kVersion), std::string(build::kGitCommit),
                                std::string(build::kBuildTime)};

  auto settings = env::LoadSettings(build, argv);
  if (!settings) {
    if (auto exit = As<env::ExitRequest>(settings.error())) co_return exit->status;
    log->Log("Ошибка при инициализации настроек: " + ErrText(settings.error()));
    co_return 1;
  }

  auto loop = co_await asio::this_coro::executor;
  auto progress = NewProgressDisplay(loop, *settings, log);
  auto& info = progress->NewStep("Info");
  info.Log("Version: " + build.Version);
  info.Log("Build time: " + build.BuildTime);
  info.Complete();

  const std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  const fs::path started_from = StartedFrom(argv.empty() ? std::string() : argv.front());
  // Before any change of the working directory, which a relative argument 0 depends on.
  std::error_code absolute_failed;
  const fs::path started_from_absolute = fs::absolute(started_from, absolute_failed);
  if (!settings->NoInstall) {
    const fs::path install_folder = InstallFolder(std::getenv("OVK_TARVELO_HOME"), std::getenv("HOME"));
    if (SameFolder(install_folder, started_from.parent_path())) {
      std::error_code ignored;
      fs::current_path(install_folder, ignored);
    } else {
      info.Log("Start install and enable autostart...");
      const fs::path target = install_folder / "agent";
      // Copying the executable is file work: off the loop, which keeps the window alive.
      // So is starting it: a fork and a wait for the exec.
      auto install = [started_from, target, args, version = build.Version] {
        Err err = agent::Install(started_from, target, args, version);
        return err ? err : immortal::RunDetached(target.string(), args);
      };
      auto installing = xthread::RunBlocking(std::move(install));
      Err err = co_await std::move(installing);
      if (err) {
        auto failed = Fail(log, progress, "Ошибка установки агента: " + err->Text());
        co_await std::move(failed);
      }
      co_return 0;
    }
  }

  auto& process = progress->NewStep("Process");
  process.Log("Check duplicate...");
  auto locking = immortal::AcquireInstanceLock(std::string(immortal::kInstanceLockName), timing.lock);
  auto lock = co_await std::move(locking);
  if (!lock) {
    process.Log("Duplicate process found");
    auto shown = progress->ShowError("Приложение уже запущено: " + ErrText(lock.error()));
    co_await std::move(shown);
    co_return 0;
  }
  process.Log("OK");
  process.Complete();

  if (started_from.filename() == "agent.new") {
    // The switch-over of a downloaded update: the agent that downloaded it has let go of the
    // lock, so "agent" is free to be replaced. Copying is file work: off the loop.
    auto replace = [new_agent = absolute_failed ? started_from : started_from_absolute, args, version = build.Version] {
      return SwitchOver(new_agent, args, version);
    };
    auto replacing = xthread::RunBlocking(std::move(replace));
    SwitchOutcome outcome = co_await std::move(replacing);
    if (!outcome.err) {
      // The new agent waits for the lock: it must find this process wholly gone (see below).
      (*lock)->KeepUntilExit();
      co_return 0;
    }
    // The fallback is started only once the lock is free, and before the error is shown: it
    // must not give up on a lock held while the user reads the message.
    lock->reset();
    auto start_fallback = [fallback = outcome.fallback, args] {
      return immortal::RunDetached(fallback.string(), args);
    };
    auto falling_back = xthread::RunBlocking(std::move(start_fallback));
    if (Err err = co_await std::move(falling_back)) log->Log("Fallback start failed: " + err->Text());
    auto failed = Fail(log, progress, "Ошибка при запуске новой версии агента: " + outcome.err->Text());
    co_await std::move(failed);
    co_return 0;
  }
  // Held until the process has exited, not just until start-up returns: whoever takes it
  // next (an agent.new waiting to replace "agent") must find this process wholly gone, its
  // loop, threads and static destructors included.
  (*lock)->KeepUntilExit();
  auto updater_options = agent::ProductionUpdaterOptions(settings->StoreURL);
  updater_options.refused_versions = RefusedVersions(updater_options.exe_dir);
  if (timing.adjust_updater) timing.adjust_updater(updater_options);
  // A leftover of an update that was never handed over, where the updater writes it.
  const fs::path stale = updater_options.exe_dir / "agent.new";
  if (struct stat st{}; ::lstat(stale.c_str(), &st) == 0 || errno != ENOENT) {
    std::error_code ignored;
    fs::remove(stale, ignored);
  }

  auto current = util::ParseSemVer(build.Version);
  if (!current) {
    auto failed = Fail(log, progress, "Ошибка инициализации модуля обновления: " + ErrText(current.error()));
    co_await std::move(failed);
    co_return 0;
  }
  auto updater = std::make_shared<agent::Updater>(progress, settings->UpdateMode == domain::UpdateMode::kStable,
                                                  *current, std::move(updater_options));

  MainBodyInputs inputs{
      .log = log,
      .settings = *settings,
      .progress = progress,
      .startup_step = &process,
      .updater = updater,
      .instance = {.BuildInfo = build, .Settings = *settings, .UpdateInfo = updater},
      .args = args,
  };
  auto body = [inputs](xctx::Ctx ctx) { return RunMainBody(inputs, std::move(ctx)); };
  auto supervised = immortal::Main(log, body, timing.restart_pause);
  if (Err err = co_await std::move(supervised)) log->Log("Exit reason: " + err->Text());
  co_return 0;
}

// Start-up, then the end of the loop, however start-up ends: whatever a run left behind goes
// with the process.
Task<void> StartupThenStop(std::vector<std::string> argv, StartupTiming timing, asio::io_context* io,
                           std::shared_ptr<int> status) {
  auto startup = Startup(std::move(argv), timing);
  try {
    *status = co_await std::move(startup);
  } catch (...) {
    // Logged here: a completion posted to a stopped loop would never run.
    xctx::LogEscaped(nullptr, "start-up", std::current_exception());
  }
  io->stop();
}

}  // namespace

int RunAgent(std::vector<std::string> argv, StartupTiming timing) {
  xproc::FillStandardStreams();
  asio::io_context io;
  auto status = std::make_shared<int>(1);
  xctx::Go(io.get_executor(), "start-up", StartupThenStop(std::move(argv), timing, &io, status));
  io.run();
  return *status;
}

}  // namespace tarvelo::cmd
