// What a started program finds open: its three standard streams and nothing else of the
// agent's, whatever the agent holds, however it was itself started, and on systems where
// close_range is missing or refused.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/process.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

// Descriptor number to what it refers to, as the started program reported it.
std::map<int, std::string> ReadListing(const fs::path& path) {
  for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::map<int, std::string> fds;
  std::ifstream in(path);
  int fd;
  std::string target;
  while (in >> fd >> target) fds[fd] = target;
  return fds;
}

TEST(DescriptorsTest, AStartedProgramGetsItsStandardStreamsAndNothingElse) {
  struct Case {
    std::string how;
    std::string deny;             // system calls that fail in the starting process
    std::vector<int> closed_fds;  // standard streams the starting process was started without
  };
  const std::vector<Case> cases = {
      {"detached", "", {}},
      {"watched", "", {}},
      // close_range missing (before Linux 5.9), refused by a policy, or without its
      // close-on-exec flag (Linux 5.9 and 5.10).
      {"detached", "close_range:ENOSYS", {}},
      {"watched", "close_range:EPERM", {}},
      {"watched", "close_range:EINVAL", {}},
      // Nor can /proc/self/fd be listed: every possible number is tried.
      {"detached", "close_range:ENOSYS,getdents64:EPERM", {}},
      {"watched", "close_range:ENOSYS,getdents64:ENOSYS", {}},
      // The null device or the output pipe lands on the very number it is meant for.
      {"detached", "", {1}},
      {"watched", "", {0}},
      {"detached", "", {0, 1}},
      {"watched", "", {1, 2}},
      {"detached", "close_range:ENOSYS", {0, 1, 2}},
      {"watched", "", {0, 1, 2}},
      {"quiet", "", {}},
      {"quiet", "close_range:ENOSYS", {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how + " deny=" + c.deny + " closed=" + ::testing::PrintToString(c.closed_fds));
    testing::TempDir dir;
    const fs::path out = fs::path(dir.path()) / "fds";
    testing::ProcessOptions options;
    options.argv = {FD_PROBE, "spawn", c.how, out.string()};
    if (!c.deny.empty()) options.argv.push_back("deny=" + c.deny);
    options.closed_fds = c.closed_fds;
    auto result = testing::RunProcess(options);
    ASSERT_EQ(result.status, 0) << result.output;
    auto fds = ReadListing(out);
    if (c.how != "watched") {
      EXPECT_THAT(fds, ElementsAre(Pair(0, "/dev/null"), Pair(1, "/dev/null"), Pair(2, "/dev/null")));
    } else {
      EXPECT_THAT(fds, ElementsAre(Pair(0, "/dev/null"), Pair(1, StartsWith("pipe:")), Pair(2, StartsWith("pipe:"))));
    }
  }
}

TEST(DescriptorsTest, AFailedStartIsReportedWhateverTheStandardStreams) {
  // Started without any standard stream, the pipe that reports a failed exec would sit where
  // the child's streams go.
  for (const std::vector<int>& closed : {std::vector<int>{}, std::vector<int>{0, 1, 2}}) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    testing::TempDir dir;
    const fs::path out = fs::path(dir.path()) / "error";
    testing::ProcessOptions options;
    options.argv = {FD_PROBE, "spawn", "missing", out.string()};
    options.closed_fds = closed;
    auto result = testing::RunProcess(options);
    ASSERT_EQ(result.status, 0) << result.output;
    std::ifstream in(out);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "fork/exec /nonexistent/program: No such file or directory");
  }
}

}  // namespace
}  // namespace tarvelo
