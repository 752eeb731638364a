#include "cmd/agent/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "build_config.h"
#include "cmd/agent/main_body.h"
#include "commons/xthread/blocking.h"
#include "domain/in_mem_log.h"
#include "infrastructure/agent/install.h"
#include "infrastructure/console/progress.h"
#include "infrastructure/embedui/progress.h"
#include "infrastructure/env/settings.h"
#include "infrastructure/immortal/run_detached.h"
#include "infrastructure/util/files.h"

namespace tarvelo::cmd {
namespace {

namespace fs = std::filesystem;

// Absolute, with "." and ".." resolved and no trailing separator, so that spellings of one
// folder compare equal.
fs::path Normalized(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec).lexically_normal();
  if (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
  return abs;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

fs::path InstallFolder() {
  if (const char* home = std::getenv("OVK_TARVELO_HOME")) return home;
  const char* user_home = std::getenv("HOME");
  return fs::path(user_home ? user_home : "") / ".tarvelo-agent";
}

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

// Logs the text and shows it to the user. (Callers name the text first: GCC 12 mishandles
// temporaries inside a co_await expression.)
Task<void> Fail(xlog::Logger& log, domain::ProgressIndicator& progress, std::string text) {
  log.Log(text);
  co_await progress.ShowError(std::move(text));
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

  auto progress = NewProgressDisplay(co_await asio::this_coro::executor, *settings, log);
  auto& info = progress->NewStep("Info");
  info.Log("Version: " + build.Version);
  info.Log("Build time: " + build.BuildTime);
  info.Complete();

  const std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  const fs::path started_from = StartedFrom(argv.empty() ? std::string() : argv.front());
  if (!settings->NoInstall) {
    const fs::path install_folder = InstallFolder();
    if (Lower(Normalized(install_folder).string()) == Lower(Normalized(started_from.parent_path()).string())) {
      std::error_code ignored;
      fs::current_path(install_folder, ignored);
    } else {
      info.Log("Start install and enable autostart...");
      const fs::path target = install_folder / "agent";
      // Copying the executable is file work: off the loop, which keeps the window alive.
      auto install = [started_from, target, args, version = build.Version] {
        return agent::Install(started_from, target, args, version);
      };
      Err err = co_await xthread::RunBlocking(std::move(install));
      if (!err) err = immortal::RunDetached(target.string(), args);
      if (err) {
        std::string text = "Ошибка установки агента: " + err->Text();
        co_await Fail(*log, *progress, std::move(text));
      }
      co_return 0;
    }
  }

  auto& process = progress->NewStep("Process");
  process.Log("Check duplicate...");
  auto lock = co_await immortal::AcquireInstanceLock(std::string(immortal::kInstanceLockName), timing.lock);
  if (!lock) {
    process.Log("Duplicate process found");
    std::string text = "Приложение уже запущено: " + ErrText(lock.error());
    co_await progress->ShowError(std::move(text));
    co_return 0;
  }
  process.Log("OK");
  process.Complete();

  if (started_from.filename() == "agent.new") {
    // The switch-over of a downloaded update: the agent that downloaded it has let go of the
    // lock, so "agent" is free to be replaced.
    auto replace = [started_from]() -> Err {
      if (Err err = util::CopyFile("agent", "agent.old")) return err;
      return util::CopyFile(started_from, "agent");
    };
    Err err = co_await xthread::RunBlocking(std::move(replace));
    if (!err) err = immortal::RunDetached("agent", args);
    if (err) {
      std::string text = "Ошибка при запуске новой версии агента: " + err->Text();
      co_await Fail(*log, *progress, std::move(text));
    }
    co_return 0;
  }
  if (struct stat st{}; ::lstat("agent.new", &st) == 0 || errno != ENOENT) {
    std::error_code ignored;
    fs::remove("agent.new", ignored);
  }

  MainBodyInputs inputs{
      .log = log,
      .settings = *settings,
      .progress = progress,
      .startup_step = &process,
      .build = build,
      .args = args,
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
