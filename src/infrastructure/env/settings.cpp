#include "infrastructure/env/settings.h"

#include <cstdlib>

#include <fmt/format.h>

#include "build_config.h"
#include "commons/xflag/flags.h"
#include "commons/xlog/logger.h"

namespace tarvelo::env {

Endpoints BuiltInEndpoints() {
  return {std::string(build::kProdServer), std::string(build::kTestServer), std::string(build::kDevServer)};
}

std::string BuiltInStoreURL() { return std::string(build::kStoreUrl); }

Result<domain::Settings> LoadSettings(SettingsInput in) {
  auto out = in.out ? in.out : xlog::WriteStderr;
  const bool dev_mode = in.dev_mode && *in.dev_mode == "true";

  domain::Settings s;
  s.StoreURL = in.store_url;
  std::string server_addr = in.endpoints.Production;
  bool test_server = false;
  bool dev_server = false;
  bool no_update = false;
  bool dev_updates = false;

  xflag::FlagSet flags(out);
  flags.Bool("test-server", &test_server, "connect to test server");
  flags.Bool("dev-server", &dev_server, "connect to dev server");
  if (dev_mode) {
    flags.String("server-addr", &server_addr, "server addr");
    // Like server-addr, a stand-in store for development and tests.
    flags.String("store-url", &s.StoreURL, "download store url");
    flags.String("ws-listen-addr", &s.WSListenAddr, "web-socket listen addr");
    flags.Bool("no-install", &s.NoInstall, "skip installation step");
    flags.Bool("no-update", &no_update, "skip update step");
    flags.Bool("dev-updates", &dev_updates, "update to non-stable dev builds");
    flags.Bool("console", &s.ShowConsole, "show console");
    flags.Bool("no-embedded-ui", &s.NoEmbeddedUI, "disable embedded UI, progress will be written to console");
    flags.Bool("no-ui", &s.NoUI, "disable UI");
  }
  const std::string program = in.argv.empty() ? std::string() : in.argv.front();
  flags.SetUsage([&] {
    out(fmt::format("Version: {}, git commit: {}, build time: {}\n", in.build.Version, in.build.GitCommit,
                    in.build.BuildTime));
    out(fmt::format("Usage of {}:\n", program));
    out(flags.Defaults());
  });

  std::vector<std::string> args;
  if (in.argv.size() > 1) args.assign(in.argv.begin() + 1, in.argv.end());
  switch (flags.Parse(args)) {
    case xflag::FlagSet::Outcome::kHelp: return Err(std::make_shared<ExitRequest>(0));
    case xflag::FlagSet::Outcome::kError: return Err(std::make_shared<ExitRequest>(2));
    case xflag::FlagSet::Outcome::kOk: break;
  }

  s.ServerAddr = server_addr;
  if (test_server) s.ServerAddr = in.endpoints.Test;
  if (dev_server) s.ServerAddr = in.endpoints.Dev;
  if (no_update) {
    if (dev_updates) {
      return xerror::New("illegal configuration: no-update and dev-updates flags are mutually exclusive");
    }
    s.UpdateMode = domain::UpdateMode::kDisabled;
  }
  if (dev_updates) s.UpdateMode = domain::UpdateMode::kDev;
  return s;
}

Result<domain::Settings> LoadSettings(const domain::BuildInfo& build, std::vector<std::string> argv) {
  SettingsInput in;
  in.build = build;
  in.argv = std::move(argv);
  if (const char* v = std::getenv("DEV_MODE")) in.dev_mode = v;
  return LoadSettings(std::move(in));
}

}  // namespace tarvelo::env
