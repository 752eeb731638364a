#include "infrastructure/util/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "infrastructure/agent/install.h"
#include "support/process.h"

namespace tarvelo::util {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

unsigned Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

struct FilesTest : ::testing::Test {
  TempDir dir;
  fs::path root = dir.path();
  mode_t old_mask = ::umask(022);
  void TearDown() override { ::umask(old_mask); }
};

TEST_F(FilesTest, CopyFileCreatesPrivateFilesAndKeepsExistingModes) {
  std::ofstream(root / "src") << "content";
  ASSERT_EQ(CopyFile(root / "src", root / "a/b/dst"), nullptr);
  std::ifstream in(root / "a/b/dst");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content");
  EXPECT_EQ(Mode(root / "a/b/dst"), 0600u);
  EXPECT_EQ(Mode(root / "a"), 0750u);
  EXPECT_EQ(Mode(root / "a/b"), 0750u);

  std::ofstream(root / "existing") << "much longer old content";
  ::chmod((root / "existing").c_str(), 0755);
  ASSERT_EQ(CopyFile(root / "src", root / "existing"), nullptr);
  std::ifstream again(root / "existing");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "content");
  EXPECT_EQ(Mode(root / "existing"), 0755u);

  EXPECT_EQ(ErrText(CopyFile(root / "missing", root / "x")),
            "open " + (root / "missing").string() + ": No such file or directory");
}

TEST_F(FilesTest, CheckPermissionsLeavesNothingBehind) {
  ASSERT_EQ(CheckPermissions(root, "update ui error"), nullptr);
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(FilesTest, CheckPermissionsOnAFolderWithoutWriteAccess) {
  // The folder belongs to root and is closed to others; the test runs as "nobody".
  if (::geteuid() != 0) {
    ::chmod(root.c_str(), 0555);
    Err err = CheckPermissions(root, "update corvik error");
    ::chmod(root.c_str(), 0755);
    EXPECT_THAT(ErrText(err), StartsWith("update corvik error, нет прав на запись в текущую директорию: open "));
    EXPECT_TRUE(fs::is_empty(root));
    return;
  }
  // The probe is copied next to the folder, where "nobody" may run it whatever the build
  // folder's permissions.
  TempDir tools;
  ::chmod(tools.path().c_str(), 0755);
  const fs::path probe = fs::path(tools.path()) / "probe";
  fs::copy_file(CHECK_PERMISSIONS_PROBE, probe);
  ::chmod(probe.c_str(), 0755);
  ::chmod(root.c_str(), 0755);
  testing::ProcessOptions o;
  o.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",      "--clear-groups",
            probe.string(),     root.string(),   "update corvik error"};
  auto result = testing::RunProcess(o);
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_THAT(result.output, StartsWith("update corvik error, нет прав на запись в текущую директорию: open "));
  EXPECT_THAT(result.output, HasSubstr("Permission denied"));
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(FilesTest, DesktopEntry) {
  struct Case {
    std::string exe;
    std::vector<std::string> args;
    std::string exec_line;
  };
  for (const auto& c : std::vector<Case>{
           {"/home/u/.tarvelo-agent/agent", {"-test-server"}, "Exec=\"/home/u/.tarvelo-agent/agent\" -test-server"},
           {"/home/u/.tarvelo-agent/agent", {}, "Exec=\"/home/u/.tarvelo-agent/agent\" "},
           {"/home/u/a/agent", {"-server-addr", "wss://x y"}, "Exec=\"/home/u/a/agent\" -server-addr wss://x y"},
           {"/home/u/$a\"`%/agent", {}, "Exec=\"/home/u/\\$a\\\"\\`%%/agent\" "},
       }) {
    std::string entry = agent::DesktopEntry(c.exe, c.args, "0.14.25");
    EXPECT_EQ(entry, "[Desktop Entry]\nType=Application\nVersion=0.14.25\nName=Tarvelo Agent\nComment=Tarvelo Agent\n" +
                         c.exec_line + "\nEncoding=UTF-8\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  }
}

TEST_F(FilesTest, EnableAutoStartWritesTheEntryUnderHome) {
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", root.c_str(), 1);
  Err err = agent::enableAutoStart("/x/agent", {"-dev-server"}, "0.14.25");
  ::setenv("HOME", saved.c_str(), 1);
  ASSERT_EQ(err, nullptr) << ErrText(err);
  auto file = root / ".config/autostart/tarvelo-agent.desktop";
  std::ifstream in(file);
  EXPECT_THAT(std::string(std::istreambuf_iterator<char>(in), {}), HasSubstr("\nExec=\"/x/agent\" -dev-server\n"));
  EXPECT_EQ(Mode(file), 0755u);
  EXPECT_EQ(Mode(root / ".config/autostart"), 0755u);
}

}  // namespace
}  // namespace tarvelo::util
