#pragma once

// The progress display as a small GTK window: step names and their lines appear in a
// read-only text view titled "Agent"; the window opens with the first step, closes by itself
// a while after the last step completes, and is opened again at once when the user closes it
// during a step. Errors are modal dialogs that the caller waits for, without stalling the loop;
// several may be open at once, and each caller waits for its own only.
//
// GTK supports one GUI thread: every GTK call runs on one thread started here, for the life of
// the io_context. The indicator itself is driven from the loop thread only.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "commons/async.h"
#include "commons/xlog/logger.h"
#include "domain/progress.h"

namespace tarvelo::embedui {

struct Options {
  std::chrono::steady_clock::duration close_delay = std::chrono::seconds(5);
};

// What tests see of the windows; answered on the GTK thread (blocking the caller briefly).
class WindowProbe {
 public:
  virtual ~WindowProbe() = default;
  // The text of every window on screen, oldest first.
  virtual std::vector<std::string> WindowTexts() = 0;
  // Closes the newest window as its close button would.
  virtual void CloseAsUser() = 0;
  // The text shown in every error dialog on screen, in no particular order.
  virtual std::vector<std::string> DialogTexts() = 0;
};

class Progress;

// The window form, or null when no display can be opened (the caller then uses the console).
// Lines logged while no window is open go to log.
std::shared_ptr<Progress> NewProgressIndicator(asio::any_io_executor loop, std::shared_ptr<xlog::Logger> log,
                                               Options options = {});

class Progress : public domain::ProgressIndicator, public domain::ProgressStep, public WindowProbe {};

}  // namespace tarvelo::embedui
