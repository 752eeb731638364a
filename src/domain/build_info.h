#pragma once

#include <string>

namespace tarvelo::domain {

// What this build is; set once at start and handed to whoever shows it.
struct BuildInfo {
  std::string Version;
  std::string GitCommit;  // empty when the build supplied none
  std::string BuildTime;  // empty when the build supplied none
};

}  // namespace tarvelo::domain
