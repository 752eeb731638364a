#pragma once

#include <memory>
#include <string>

#include "support/process.h"

namespace tarvelo::testing {

// A private X server for one test; DISPLAY points at it while the object lives.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<Child> server_;
  std::string display_;
  std::string old_display_;
};

// Runs a command (through /bin/sh) against the current DISPLAY; its output and status.
ProcessResult Shell(const std::string& command);

}  // namespace tarvelo::testing
