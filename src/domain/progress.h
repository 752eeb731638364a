#pragma once

#include <string>

#include "commons/async.h"

namespace tarvelo::domain {

// One step of the progress display.
class ProgressStep {
 public:
  virtual ~ProgressStep() = default;
  virtual void Log(std::string text) = 0;
  // Ends the step; every step is completed exactly once.
  virtual void Complete() = 0;
};

// The agent's own progress display: start-up and download steps, and errors the user must see.
// Any loop task may call it; none of the calls blocks the loop.
class ProgressIndicator {
 public:
  virtual ~ProgressIndicator() = default;
  virtual ProgressStep& NewStep(std::string name) = 0;
  // Shows the error to the user; completes once the user has dismissed it (at once where
  // nothing waits for the user).
  virtual Task<void> ShowError(std::string text) = 0;
};

}  // namespace tarvelo::domain
