#pragma once

#include <string>
#include <vector>

#include "domain/progress.h"

namespace tarvelo::testing {

// Records what is shown: "step:<name>", every line, "complete", "error:<text>".
class FakeProgress final : public domain::ProgressIndicator, public domain::ProgressStep {
 public:
  domain::ProgressStep& NewStep(std::string name) override {
    events.push_back("step:" + name);
    return *this;
  }
  Task<void> ShowError(std::string text) override {
    events.push_back("error:" + text);
    co_return;
  }
  void Log(std::string text) override { events.push_back(std::move(text)); }
  void Complete() override { events.push_back("complete"); }

  std::vector<std::string> events;
};

}  // namespace tarvelo::testing
