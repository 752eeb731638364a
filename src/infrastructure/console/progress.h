#pragma once

#include "domain/progress.h"

namespace tarvelo::console {

// The progress display on the console: every line goes to the standard error stream with the
// local time in front. Errors are written as "ERROR: …" and nothing waits for the user.
class Progress final : public domain::ProgressIndicator, public domain::ProgressStep {
 public:
  domain::ProgressStep& NewStep(std::string name) override;
  Task<void> ShowError(std::string text) override;
  void Log(std::string text) override;
  void Complete() override {}
};

}  // namespace tarvelo::console
