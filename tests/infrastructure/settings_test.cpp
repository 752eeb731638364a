/*
 * Runs LoadSettings on made-up command lines and developer-mode values, and checks the settings,
 * exit request or error that comes back. Every test goes through Load, which supplies fixed build
 * data, endpoints and a store URL and captures whatever is printed. The tests pin down which flag
 * wins when several are given, where parsing stops, and which developer-mode values are refused.
 * No state is shared between calls apart from the constants.
 */
#include "infrastructure/env/settings.h"

#include <gtest/gtest.h>

namespace tarvelo::env {
namespace {

using domain::UpdateMode;

// Positional: production, test, development. The tables below rely on this order.
const Endpoints kEndpoints{"wss://prod.example", "wss://test.example", "wss://dev.example"};
const std::string kStore = "https://store.example/base";

struct Loaded {
  Result<domain::Settings> result;
  std::string output;
};

// The argv starts with a program name, so the flags under test begin at index 1. The callback
// writes into a local by reference, which is why output is moved out after LoadSettings has
// returned.
Loaded Load(std::vector<std::string> args, std::optional<std::string> dev_mode) {
  std::string output;
  SettingsInput in;
  in.build = {"0.14.25", "abc", "now"};
  in.argv = {"agent"};
  in.argv.insert(in.argv.end(), args.begin(), args.end());
  in.dev_mode = std::move(dev_mode);
  in.endpoints = kEndpoints;
  in.store_url = kStore;
  in.out = [&](std::string_view s) { output.append(s); };
  auto result = LoadSettings(in);
  return {std::move(result), std::move(output)};
}

TEST(LoadSettingsTest, ResolvesServerStoreAndUpdateMode) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> dev_mode;
    std::string server;
    UpdateMode mode;
    std::string store = kStore;
  };
  // An empty optional stands for a developer mode that isn't set at all, which is different from
  // one set to some other text.
  const std::optional<std::string> kDev = "true";
  const std::optional<std::string> kNoDev;
  // With both switches given, the development server beats the test server, and the test switch
  // beats -server-addr. One or two dashes work alike, and a switch may carry an explicit value:
  // "-dev-server=false" leaves the choice to "-test-server=1".
  for (const auto& c : std::vector<Case>{
           {{}, kNoDev, "wss://prod.example", UpdateMode::kStable},
           {{"-test-server"}, kNoDev, "wss://test.example", UpdateMode::kStable},
           {{"--dev-server"}, kNoDev, "wss://dev.example", UpdateMode::kStable},
           {{"-test-server", "-dev-server"}, kNoDev, "wss://dev.example", UpdateMode::kStable},
           {{"-dev-server=false", "-test-server=1"}, kNoDev, "wss://test.example", UpdateMode::kStable},
           {{"-server-addr", "wss://mine.example"}, kDev, "wss://mine.example", UpdateMode::kStable},
           {{"-server-addr=wss://mine.example", "-test-server"}, kDev, "wss://test.example", UpdateMode::kStable},
           {{"-no-update"}, kDev, "wss://prod.example", UpdateMode::kDisabled},
           {{"-dev-updates"}, kDev, "wss://prod.example", UpdateMode::kDev},
           {{"-no-update=false", "-dev-updates"}, kDev, "wss://prod.example", UpdateMode::kDev},
           // Parsing stops at the first non-option and after a lone "--".
           {{"extra", "-test-server"}, kNoDev, "wss://prod.example", UpdateMode::kStable},
           {{"--", "-test-server"}, kNoDev, "wss://prod.example", UpdateMode::kStable},
           {{"-", "-test-server"}, kNoDev, "wss://prod.example", UpdateMode::kStable},
           {{"-store-url", "https://127.0.0.1:8443"},
            kDev,
            "wss://prod.example",
            UpdateMode::kStable,
            "https://127.0.0.1:8443"},
           {{"-store-url=http://127.0.0.1:1", "-no-update"},
            kDev,
            "wss://prod.example",
            UpdateMode::kDisabled,
            "http://127.0.0.1:1"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto loaded = Load(c.args, c.dev_mode);
    ASSERT_TRUE(loaded.result.ok()) << ErrText(loaded.result.error());
    EXPECT_EQ(loaded.result->ServerAddr, c.server);
    EXPECT_EQ(loaded.result->UpdateMode, c.mode);
    EXPECT_EQ(loaded.result->StoreURL, c.store);
    // A successful load prints nothing.
    EXPECT_EQ(loaded.output, "");
  }
}

TEST(LoadSettingsTest, DeveloperFlagsFillTheirFields) {
  auto loaded =
      Load({"-ws-listen-addr", "127.0.0.1:7000", "-no-install", "-console", "-no-embedded-ui=true", "--no-ui"}, "true");
  ASSERT_TRUE(loaded.result.ok());
  const auto& s = *loaded.result;
  EXPECT_EQ(s.WSListenAddr, "127.0.0.1:7000");
  EXPECT_TRUE(s.NoInstall);
  EXPECT_TRUE(s.ShowConsole);
  EXPECT_TRUE(s.NoEmbeddedUI);
  EXPECT_TRUE(s.NoUI);

  // Without flags the listen address has port 0, which on binding asks the system for a free port.
  auto defaults = Load({}, std::nullopt);
  ASSERT_TRUE(defaults.result.ok());
  EXPECT_EQ(defaults.result->WSListenAddr, "127.0.0.1:0");
  EXPECT_FALSE(defaults.result->NoInstall || defaults.result->NoUI || defaults.result->NoEmbeddedUI ||
               defaults.result->ShowConsole);
}

// The value is compared as it stands: other letter case, "1" or a leading space does not count. A
// developer flag then ends in an exit request with status 2, whether it is a bare switch or
// carries a value.
TEST(LoadSettingsTest, DeveloperModeOnlyForExactlyTrue) {
  for (const char* value : {"TRUE", "1", "True", " true", ""}) {
    SCOPED_TRACE(value);
    for (const char* option : {"-no-install", "-store-url=https://127.0.0.1:1"}) {
      SCOPED_TRACE(option);
      auto loaded = Load({option}, std::string(value));
      ASSERT_FALSE(loaded.result.ok());
      ASSERT_NE(As<ExitRequest>(loaded.result.error()), nullptr);
      EXPECT_EQ(As<ExitRequest>(loaded.result.error())->status, 2);
    }
  }
}

TEST(LoadSettingsTest, ContradictoryUpdateFlagsFail) {
  auto loaded = Load({"-no-update", "-dev-updates"}, "true");
  ASSERT_FALSE(loaded.result.ok());
  // The conflict comes back as an ordinary error, not an exit request, and prints nothing. It
  // depends on the values and not on the flags being present: "-no-update=false" with
  // "-dev-updates" is accepted in the table above.
  EXPECT_EQ(As<ExitRequest>(loaded.result.error()), nullptr);
  EXPECT_EQ(ErrText(loaded.result.error()),
            "illegal configuration: no-update and dev-updates flags are mutually exclusive");
  EXPECT_EQ(loaded.output, "");
}

}  // namespace
}  // namespace tarvelo::env
