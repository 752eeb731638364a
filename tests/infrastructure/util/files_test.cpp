#include "infrastructure/util/files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "infrastructure/agent/install.h"
#include "support/process.h"
#include "support/zip_builder.h"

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
           // Escaped for the command line (\" \` \$ \\ and %%), then each backslash doubled for
           // the key file.
           {"/home/u/$a\"`%\\/agent", {}, "Exec=\"/home/u/\\\\$a\\\\\"\\\\`%%\\\\\\\\/agent\" "},
           {"/home/u/t\tn\nr\r/agent", {"50%"}, "Exec=\"/home/u/t\\tn\\nr\\r/agent\" 50%%"},
       }) {
    auto entry = agent::DesktopEntry(c.exe, c.args, "0.14.25");
    ASSERT_TRUE(entry.ok()) << ErrText(entry.error());
    EXPECT_EQ(*entry,
              "[Desktop Entry]\nType=Application\nVersion=0.14.25\nName=Tarvelo Agent\nComment=Tarvelo Agent\n" +
                  c.exec_line + "\nEncoding=UTF-8\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  }
  // Other control characters have no form in a desktop entry.
  EXPECT_FALSE(agent::DesktopEntry("/home/u/a\x01/agent", {}, "0.14.25").ok());
  EXPECT_FALSE(agent::DesktopEntry("/home/u/agent", {"a\x7f"}, "0.14.25").ok());
}

std::string Home() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

struct HomeGuard {
  std::string saved = Home();
  explicit HomeGuard(const fs::path& home) { ::setenv("HOME", home.c_str(), 1); }
  ~HomeGuard() { ::setenv("HOME", saved.c_str(), 1); }
};

// A real consumer of desktop entries starts the program the entry names, with the arguments it
// names, whatever characters the install folder holds.
TEST_F(FilesTest, TheDesktopStartsTheEntryWithExactlyItsPathAndArguments) {
  ASSERT_TRUE(fs::exists("/usr/bin/gio")) << "gio (Debian's libglib2.0-bin) is missing: run scripts/setup.sh";
  // A space, quotes, "$", backslashes (one, two, one before a quote), a backtick, a tab and a
  // non-ASCII letter. ("%" is left out of the path: GLib looks the program up before it
  // expands "%%".)
  const fs::path folder = root / "in st\"a$b\\c\\\\d\\\"e`f'g\thЖ";
  const fs::path program = folder / "agent";
  const fs::path out = root / "argv";
  fs::create_directories(folder);
  std::ofstream(program) << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done > " << out.string()
                         << ".tmp && mv " << out.string() << ".tmp " << out.string() << "\n";
  ::chmod(program.c_str(), 0755);
  {
    HomeGuard home(root);
    ASSERT_EQ(agent::enableAutoStart(program, {"-test-server", "50%", "two words"}, "0.14.25"), nullptr);
  }
  testing::ProcessOptions o;
  o.argv = {"/usr/bin/gio", "launch", (root / ".config/autostart/tarvelo-agent.desktop").string()};
  o.env_set = {{"HOME", root.string()}};
  o.env_unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
  auto launched = testing::RunProcess(o);
  ASSERT_EQ(launched.status, 0) << launched.output;
  for (int i = 0; i < 500 && !fs::exists(out); ++i) ::usleep(10000);
  std::ifstream in(out, std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  std::vector<std::string> argv;
  for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    argv.push_back(text.substr(start, end - start));
  }
  EXPECT_THAT(argv, ::testing::ElementsAre(program.string(), "-test-server", "50%", "two", "words"));
}

TEST_F(FilesTest, EnableAutoStartWritesTheEntryUnderHome) {
  Err err;
  {
    HomeGuard home(root);
    err = agent::enableAutoStart("/x/agent", {"-dev-server"}, "0.14.25");
  }
  ASSERT_EQ(err, nullptr) << ErrText(err);
  auto file = root / ".config/autostart/tarvelo-agent.desktop";
  std::ifstream in(file);
  EXPECT_THAT(std::string(std::istreambuf_iterator<char>(in), {}), HasSubstr("\nExec=\"/x/agent\" -dev-server\n"));
  EXPECT_EQ(Mode(file), 0755u);
  EXPECT_EQ(Mode(root / ".config/autostart"), 0755u);
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What the agent creates follows a stricter file-creation mask, yet a looser one never makes
// it writable by group or others. An existing file that is replaced keeps its mode.
TEST_F(FilesTest, ModesFollowTheUmaskButAreNeverWritableByOthers) {
  std::ofstream(root / "src") << "content";
  // Each path with the mode it gets under the mask 022.
  const std::vector<std::pair<std::string, unsigned>> made{
      {"inst", 0750},
      {"inst/sub", 0750},
      {"inst/sub/agent", 0600},
      {"home/.config", 0755},
      {"home/.config/autostart", 0755},
      {"home/.config/autostart/tarvelo-agent.desktop", 0755},
      {"made", 0755},
      {"made/deeper", 0755},
      {"written", 0755},
  };
  for (mode_t mask : {0000, 0002, 0022, 0027, 0077}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    TempDir each;
    const fs::path base = each.path();
    std::ofstream(base / "kept") << "old";
    ::chmod((base / "kept").c_str(), 0775);
    ::umask(mask);
    EXPECT_EQ(FileCreationMask(), mask);
    EXPECT_EQ(::umask(mask), mask) << "reading the mask leaves it as it was";
    ASSERT_EQ(CopyFile(root / "src", base / "inst/sub/agent"), nullptr);
    ASSERT_EQ(CopyFile(root / "src", base / "kept"), nullptr);
    {
      HomeGuard home(base / "home");
      ASSERT_EQ(agent::enableAutoStart("/x/agent", {}, "0.14.25"), nullptr);
    }
    ASSERT_EQ(MakeDirs(base / "made/deeper", 0777), nullptr);
    ASSERT_EQ(WriteFile(base / "written", "x", 0777), nullptr);
    ::umask(022);
    for (const auto& [path, mode] : made) {
      EXPECT_EQ(Mode(base / path), mode & ~mask) << path;
      EXPECT_EQ(Mode(base / path) & 022, 0u) << path;
    }
    EXPECT_EQ(Mode(base / "kept"), 0755u) << "the old mode, less group and other write";
  }
}

// A writer killed before its rename leaves its temporary beside the target; the next write
// clears such leftovers of this user, and nothing else.
TEST_F(FilesTest, WriteFileClearsTemporariesThatAKilledWriterLeft) {
  fs::create_directory(root / "elsewhere");
  std::ofstream(root / "elsewhere/kept") << "x";
  struct Case {
    std::string name;
    enum { kFile, kLink, kFolder, kForeign, kLocked } kind;
    bool removed;
  };
  const std::vector<Case> cases{
      {".entry.Ab3dE9", Case::kFile, true},
      {".entry.zzzzzz", Case::kFile, true},
      {".entry.Ab3dE", Case::kFile, false},    // one character short
      {".entry.Ab3dE9x", Case::kFile, false},  // one too many
      {".entry.Ab-dE9", Case::kFile, false},   // not a name mkstemp makes
      {".other.Ab3dE9", Case::kFile, false},   // another file's
      {"entry.Ab3dE9", Case::kFile, false},    // not hidden
      {".entry.LinkAb", Case::kLink, false},
      {".entry.Folder", Case::kFolder, false},
      {".entry.Foreig", Case::kForeign, false},
      {".entry.Locked", Case::kLocked, false},  // a writer that is still at work
  };
  int live_writer = -1;
  for (const auto& c : cases) {
    const fs::path p = root / c.name;
    switch (c.kind) {
      case Case::kFile: std::ofstream(p) << "x"; break;
      case Case::kLink: fs::create_symlink(root / "elsewhere/kept", p); break;
      case Case::kFolder: fs::create_directory(p); break;
      case Case::kForeign:
        std::ofstream(p) << "x";
        if (::geteuid() == 0) {
          ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
        }
        break;
      case Case::kLocked:
        std::ofstream(p) << "x";
        live_writer = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(live_writer, LOCK_EX), 0);
        break;
    }
  }
  ASSERT_EQ(WriteFile(root / "entry", "new", 0644), nullptr);
  ::close(live_writer);
  EXPECT_EQ(ReadFile(root / "entry").value(), "new");
  for (const auto& c : cases) {
    if (c.kind == Case::kForeign && ::geteuid() != 0) continue;  // it is ours after all
    EXPECT_EQ(fs::exists(fs::symlink_status(root / c.name)), !c.removed) << c.name;
  }
  EXPECT_EQ(ReadFile(root / "elsewhere/kept").value(), "x");
}

// Once the new file or package is in place, a folder that cannot be flushed afterwards (one that
// may be written but not read cannot even be opened) fails nothing.
TEST_F(FilesTest, AFolderThatCannotBeFlushedFailsNothing) {
  ::chmod(root.c_str(), 0755);
  const fs::path folder = root / "write-only";
  fs::create_directory(folder);
  std::vector<std::string> as_user;
  if (::geteuid() == 0) {
    // Root may read any folder: the work is done as "nobody", in a folder of its own.
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  ::chmod(folder.c_str(), 0300);
  TempDir tools;
  ::chmod(tools.path().c_str(), 0755);
  const fs::path probe = fs::path(tools.path()) / "probe";
  fs::copy_file(FILE_WORK_PROBE, probe);
  ::chmod(probe.c_str(), 0755);
  const fs::path archive = fs::path(tools.path()) / "archive.zip";
  {
    std::ofstream out(archive, std::ios::binary);
    out << testing::BuildZip({{"version.txt", "1", S_IFREG | 0644}});
  }
  ::chmod(archive.c_str(), 0644);
  const std::vector<std::vector<std::string>> works{
      {"write-file", (folder / "entry").string(), "first"},
      {"write-file", (folder / "entry").string(), "second"},
      // No package yet, then one to exchange with.
      {"unzip", archive.string(), (folder / "pkg").string(), "version.txt", "1000000"},
      {"unzip", archive.string(), (folder / "pkg").string(), "version.txt", "1000000"},
  };
  for (const auto& work : works) {
    SCOPED_TRACE(work[0]);
    testing::ProcessOptions o;
    o.argv = as_user;
    o.argv.push_back(probe.string());
    o.argv.insert(o.argv.end(), work.begin(), work.end());
    auto result = testing::RunProcess(o);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "ok\n");
  }
  ::chmod(folder.c_str(), 0700);
  EXPECT_EQ(ReadFile(folder / "entry").value(), "second");
  EXPECT_EQ(ReadFile(folder / "pkg/version.txt").value(), "1");
  EXPECT_THAT(Names(folder), ::testing::ElementsAre("entry", "pkg"));
}

// The copy is written beside the target and renamed over it: whoever has the old file open
// keeps reading it whole, and a running program can be replaced.
TEST_F(FilesTest, CopyFileReplacesTheTargetWhole) {
  std::ofstream(root / "new") << "new content";
  const std::string old_content(100000, 'o');
  std::ofstream(root / "target") << old_content;
  int reader = ::open((root / "target").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(CopyFile(root / "new", root / "target"), nullptr);
  std::string seen(old_content.size() + 1, '\0');
  EXPECT_EQ(::pread(reader, seen.data(), seen.size(), 0), static_cast<ssize_t>(old_content.size()));
  seen.resize(old_content.size());
  EXPECT_EQ(seen, old_content);
  ::close(reader);
  EXPECT_EQ(ReadFile(root / "target").value(), "new content");

  // Truncating a file that a process runs from fails (ETXTBSY); renaming over it does not.
  fs::copy_file("/bin/sleep", root / "running");
  ::chmod((root / "running").c_str(), 0755);
  testing::Child sleeper({.argv = {(root / "running").string(), "30"}});
  ASSERT_GT(testing::WaitForProcess((root / "running").string()), 0);
  EXPECT_EQ(CopyFile(root / "new", root / "running"), nullptr);
  EXPECT_EQ(ReadFile(root / "running").value(), "new content");
  EXPECT_EQ(Mode(root / "running"), 0755u) << "the replaced file keeps its mode";
  sleeper.Signal(SIGKILL);
  sleeper.Wait();
  EXPECT_THAT(Names(root), ::testing::ElementsAre("new", "running", "target"));
}

// A write that fails half-way (here: the file-size limit) leaves the old file and no
// temporary behind.
TEST_F(FilesTest, AFailedCopyLeavesTheOldFile) {
  std::ofstream(root / "big") << std::string(64 * 1024, 'b');
  std::ofstream(root / "target") << "old";
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  Err err = CopyFile(root / "big", root / "target");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_THAT(ErrText(err), HasSubstr("File too large"));
  EXPECT_EQ(ReadFile(root / "target").value(), "old");
  EXPECT_THAT(Names(root), ::testing::ElementsAre("big", "target"));
}

}  // namespace
}  // namespace tarvelo::util
