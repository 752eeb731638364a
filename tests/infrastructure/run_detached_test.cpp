/*
 * Checks with real child processes that RunDetached turns a plain file into a running program, and
 * that a failure comes back as a text naming the step that failed. The fixture holds a directory
 * for the test's files and remembers the working directory, which one test changes. A detached
 * child hands nothing back to its starter, so its result is read from a file it leaves behind, for
 * which the test polls.
 */
#include "infrastructure/immortal/run_detached.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/process.h"

namespace tarvelo::immortal {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string ReadWhenPresent(const fs::path& path) {
  // At most 500 naps of 10 ms, about 5 s. A file that never appears reads as an empty string, so
  // the caller's comparison fails instead of hanging.
  for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct RunDetachedTest : ::testing::Test {
  testing::TempDir dir;
  fs::path old_cwd = fs::current_path();
  // The working directory belongs to the whole process. TearDown runs before the members are
  // destroyed, so the process has left dir by then.
  void TearDown() override { fs::current_path(old_cwd); }

  void WriteFile(const std::string& name, const std::string& text) {
    std::ofstream(fs::path(dir.path()) / name) << text;
    ::chmod((fs::path(dir.path()) / name).c_str(), 0644);
  }
};

TEST_F(RunDetachedTest, MakesTheFileExecutableAndStartsItFromTheWorkingDirectory) {
  // The rename makes out appear complete: the poller checks only that it exists and could
  // otherwise read it half written.
  WriteFile("child", "#!/bin/sh\necho \"$@\" > out.tmp; mv out.tmp out\n");
  fs::current_path(dir.path());
  // A bare name is never looked up on PATH.
  Err err = RunDetached("child", {"one", "two words"});
  ASSERT_EQ(err, nullptr) << ErrText(err);
  EXPECT_EQ(ReadWhenPresent(fs::path(dir.path()) / "out"), "one two words\n");
  struct stat st {};
  ASSERT_EQ(::stat((fs::path(dir.path()) / "child").c_str(), &st), 0);
  // WriteFile left the mode at 0644, so the execute bits come from RunDetached.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(RunDetachedTest, ReportsWhatWentWrong) {
  Err missing = RunDetached((fs::path(dir.path()) / "absent").string(), {});
  EXPECT_THAT(ErrText(missing), StartsWith("не удалось сделать файл исполняемым: chmod "));
  EXPECT_THAT(ErrText(missing), HasSubstr("No such file or directory"));

  // The chmod step succeeds on this file, so the error has to come from the exec step.
  WriteFile("garbage", "\x01\x02 not a program");
  Err bad = RunDetached((fs::path(dir.path()) / "garbage").string(), {});
  EXPECT_THAT(ErrText(bad), StartsWith("fork/exec "));
  EXPECT_THAT(ErrText(bad), HasSubstr("Exec format error"));
}

}  // namespace
}  // namespace tarvelo::immortal
