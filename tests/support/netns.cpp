#include "support/netns.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tarvelo::testing {
namespace {

const char* const kUnshare = "/usr/bin/unshare";
const char* const kIp = "/bin/ip";

}  // namespace

bool CanUseNetNamespace(std::string* why) {
  for (const char* tool : {kUnshare, kIp}) {
    if (::access(tool, X_OK) != 0) {
      *why = std::string(tool) + " is not installed";
      return false;
    }
  }
  ProcessOptions probe;
  probe.argv = {kUnshare, "--net", "--", kIp, "link", "set", "lo", "up"};
  auto result = RunProcess(probe);
  if (result.status != 0) {
    *why = "cannot make a network namespace here: " + result.output;
    return false;
  }
  return true;
}

ProcessResult RunInNetNamespace(ProcessOptions options, std::chrono::milliseconds limit) {
  const std::string setup =
      std::string(kIp) + " link set lo up && " + kIp + " addr add " + kNamespaceAddress + "/32 dev lo && exec \"$@\"";
  std::vector<std::string> argv = {kUnshare, "--net", "--", "/bin/sh", "-c", setup, "netns"};
  argv.insert(argv.end(), options.argv.begin(), options.argv.end());
  options.argv = std::move(argv);
  options.env_set["TARVELO_IN_NETNS"] = "1";
  return RunProcess(options, limit);
}

bool InNetNamespace() {
  const char* v = std::getenv("TARVELO_IN_NETNS");
  return v && std::string(v) == "1";
}

std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace tarvelo::testing
