// The agent with short start-up delays, so that tests of the lock and the supervisor need not
// wait for the real ones. Everything else is the agent itself.
//
// FAST_AGENT_STORE_CA names the file of a test store's authority, which the updater then trusts.
//
// With FAST_AGENT_TEARDOWN_GATE naming a file, the very end of the process (a static
// destructor, after the loop and everything else are gone) writes "teardown gate" to the
// standard error stream and waits until that file exists: tests look at an agent that is
// ending.
#include <unistd.h>

#include <cstdlib>

#include "cmd/agent/startup.h"

namespace {

struct TeardownGate {
  ~TeardownGate() {
    const char* gate = std::getenv("FAST_AGENT_TEARDOWN_GATE");
    if (!gate) return;
    static constexpr char kLine[] = "teardown gate\n";
    (void)!::write(2, kLine, sizeof kLine - 1);
    for (int i = 0; i < 3000 && ::access(gate, F_OK) != 0; ++i) ::usleep(10000);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Destroyed after the loop and everything made in main has gone.
  static TeardownGate gate;
  using namespace std::chrono_literals;
  tarvelo::cmd::StartupTiming timing;
  timing.lock.retry = 50ms;
  timing.lock.timeout = 500ms;
  timing.restart_pause = 100ms;
  timing.adjust_updater = [](tarvelo::agent::UpdaterOptions& options) {
    options.retry_pause = 50ms;
    if (const char* ca = std::getenv("FAST_AGENT_STORE_CA")) options.http.ca_file = ca;
  };
  return tarvelo::cmd::RunAgent(std::vector<std::string>(argv, argv + argc), timing);
}
