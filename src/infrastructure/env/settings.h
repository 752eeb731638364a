#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/xerror/error.h"
#include "domain/build_info.h"
#include "domain/settings.h"

namespace tarvelo::env {

// The built-in signing server endpoints.
struct Endpoints {
  std::string Production;
  std::string Test;
  std::string Dev;
};
Endpoints BuiltInEndpoints();

// The built-in download store.
std::string BuiltInStoreURL();

// The command line asked to end the process: after -h (status 0) or a bad argument (status
// 2). The message and the usage text have already been written.
class ExitRequest final : public ErrorValue {
 public:
  explicit ExitRequest(int status) : status(status) {}
  std::string Text() const override { return "exit status " + std::to_string(status); }
  const int status;
};

struct SettingsInput {
  domain::BuildInfo build;
  std::vector<std::string> argv;        // the whole command line, argument 0 included
  std::optional<std::string> dev_mode;  // the value of DEV_MODE, if set
  Endpoints endpoints = BuiltInEndpoints();
  std::string store_url = BuiltInStoreURL();
  std::function<void(std::string_view)> out;  // error line and usage text; standard error if empty
};

// Builds the settings from the command line. Developer options exist only when DEV_MODE is
// exactly "true". Fails with ExitRequest on -h or a bad argument, or with a plain error for
// a contradictory combination.
Result<domain::Settings> LoadSettings(SettingsInput input);

// LoadSettings on the process's own environment, writing to the standard error stream.
Result<domain::Settings> LoadSettings(const domain::BuildInfo& build, std::vector<std::string> argv);

}  // namespace tarvelo::env
