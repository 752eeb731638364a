#pragma once

#include <string>

namespace tarvelo::domain {

// The signing server's WebSocket URL.
using ServerAddr = std::string;

// Self-update channel.
enum class UpdateMode : int { kDisabled = 0, kStable = 1, kDev = 2 };

// Run-time settings, made once at start and read-only afterwards.
struct Settings {
  domain::ServerAddr ServerAddr;
  std::string WSListenAddr = "127.0.0.1:0";
  bool NoInstall = false;
  domain::UpdateMode UpdateMode = UpdateMode::kStable;
  bool ShowConsole = false;  // accepted for compatibility; nothing acts on it
  bool NoEmbeddedUI = false;
  bool NoUI = false;
  // Base URL of the download store: components and the agent's own updates.
  std::string StoreURL;
};

}  // namespace tarvelo::domain
