/*
 * Starts a program under unshare once a short shell script has brought up loopback and given it
 * the extra address, and probes beforehand whether that can work. Both runners share one helper
 * and differ only in the unshare flags. The helper also sets an environment mark that
 * InNetNamespace reads back, so a test binary can run itself again and tell which side it is on.
 */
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
  // Bringing lo up needs rights inside the new namespace, so the probe covers configuring it as
  // well as making it.
  probe.argv = {kUnshare, "--net", "--", kIp, "link", "set", "lo", "up"};
  auto result = RunProcess(probe);
  if (result.status != 0) {
    *why = "cannot make a network namespace here: " + result.output;
    return false;
  }
  return true;
}

namespace {

// Runs options.argv under unshare with flags, in a network namespace set up as the header says.
ProcessResult RunInNamespaces(std::vector<std::string> flags, ProcessOptions options, std::chrono::milliseconds limit) {
  // With sh -c, the word after the script (netns) becomes $0, so "$@" is exactly the program's
  // argv, spaces included. The && chain keeps the program from starting when an ip step fails, and
  // exec lets it take over the shell's pid.
  const std::string setup =
      std::string(kIp) + " link set lo up && " + kIp + " addr add " + kNamespaceAddress + "/32 dev lo && exec \"$@\"";
  std::vector<std::string> argv = {kUnshare};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), {"--", "/bin/sh", "-c", setup, "netns"});
  argv.insert(argv.end(), options.argv.begin(), options.argv.end());
  options.argv = std::move(argv);
  options.env_set["TARVELO_IN_NETNS"] = "1";
  return RunProcess(options, limit);
}

}  // namespace

ProcessResult RunInNetNamespace(ProcessOptions options, std::chrono::milliseconds limit) {
  return RunInNamespaces({"--net"}, std::move(options), limit);
}

bool CanUseMountNamespace(std::string* why) {
  for (const char* tool : {kUnshare, kIp}) {
    if (::access(tool, X_OK) != 0) {
      *why = std::string(tool) + " is not installed";
      return false;
    }
  }
  ProcessOptions probe;
  // Mapping to root inside the new user namespace gives the rights to make the mount and network
  // namespaces without real root.
  probe.argv = {kUnshare, "--user", "--map-root-user", "--mount", "--net", "--", kIp, "link", "set", "lo", "up"};
  auto result = RunProcess(probe);
  if (result.status != 0) {
    *why = "cannot make a user, mount and network namespace here: " + result.output;
    return false;
  }
  return true;
}

ProcessResult RunInMountNamespace(ProcessOptions options, std::chrono::milliseconds limit) {
  return RunInNamespaces({"--user", "--map-root-user", "--mount", "--net"}, std::move(options), limit);
}

bool InNetNamespace() {
  const char* v = std::getenv("TARVELO_IN_NETNS");
  return v && std::string(v) == "1";
}

std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace tarvelo::testing
