// Installation, hand-over and the update switch-over, with real agent processes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/process.h"
#include "support/xvfb.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using ::testing::HasSubstr;
using testing::KillProcessesRunning;
using ::testing::Not;
using testing::ProcessOptions;
using testing::RunProcess;
using testing::TempDir;
using testing::WaitForProcess;

const std::string kFastAgent = FAST_AGENT_BINARY;

// A loopback port nobody listens on at the moment.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Whether something listens on the loopback port.
bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct InstallTest : ::testing::Test {
  TempDir tmp;
  fs::path home = fs::path(tmp.path()) / "home";
  fs::path install = fs::path(tmp.path()) / "inst";
  fs::path downloads = fs::path(tmp.path()) / "Downloads";

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(downloads);
    fs::copy_file(kFastAgent, downloads / "agent-setup");
  }
  void TearDown() override {
    KillProcessesRunning((install / "agent").string());
    KillProcessesRunning((install / "agent.new").string());
  }

  // Developer mode, only so that the agents the tests start ask no store and start no UI
  // application: these options come first and are passed on like any others.
  ProcessOptions Options(const fs::path& program, std::vector<std::string> args, const std::string& install_env) {
    ProcessOptions o;
    o.argv = {program.string()};
    o.argv.insert(o.argv.end(), kQuiet.begin(), kQuiet.end());
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_set = {{"HOME", home.string()}, {"OVK_TARVELO_HOME", install_env}, {"DEV_MODE", "true"}};
    o.env_unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    return o;
  }
  const std::vector<std::string> kQuiet = {"-no-update", "-no-ui"};
  fs::path Entry() { return home / ".config/autostart/tarvelo-agent.desktop"; }
};

TEST_F(InstallTest, StartedElsewhereItInstallsItselfAndHandsOver) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first install" : "installing again replaces both files");
    if (round == 1) {
      std::ofstream(install / "agent") << "stale";
      std::ofstream(Entry()) << "stale";
    }
    auto result = RunProcess(Options(downloads / "agent-setup", {"-test-server"}, install.string()));
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_THAT(result.output, HasSubstr(" Start install and enable autostart...\n"));
    EXPECT_THAT(result.output, Not(HasSubstr("Check duplicate")));
    EXPECT_EQ(Read(install / "agent"), Read(kFastAgent));
    EXPECT_EQ(
        Read(Entry()),
        "[Desktop Entry]\nType=Application\nVersion=0.14.25\nName=Tarvelo Agent\n"
        "Comment=Tarvelo Agent\nExec=\"" +
            (install / "agent").string() +
            "\" -no-update -no-ui -test-server\nEncoding=UTF-8\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    // The installed copy runs, from its own folder, until it is stopped.
    pid_t pid = WaitForProcess((install / "agent").string());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), install);
    struct stat st {};
    ::stat((install / "agent").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    KillProcessesRunning((install / "agent").string());
  }
}

// What installation creates follows a stricter file-creation mask the agent was started with,
// yet a looser one never makes it writable by group or others.
TEST_F(InstallTest, InstalledModesFollowTheUmaskButAreNeverWritableByOthers) {
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  for (mode_t mask : {0000, 0002, 0077}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    fs::remove_all(install);
    fs::remove_all(home / ".config");
    mode_t saved = ::umask(mask);
    auto result = RunProcess(Options(downloads / "agent-setup", {}, install.string()));
    ::umask(saved);
    ASSERT_EQ(result.status, 0) << result.output;
    ASSERT_GT(WaitForProcess((install / "agent").string()), 0) << result.output;
    KillProcessesRunning((install / "agent").string());
    // Each path with the mode it gets under the mask 022.
    for (const auto& [path, base] : std::vector<std::pair<fs::path, unsigned>>{
             {install, 0750},
             {home / ".config", 0755},
             {home / ".config/autostart", 0755},
             {Entry(), 0755},
         }) {
      EXPECT_EQ(mode(path), base & ~mask) << path;
      EXPECT_EQ(mode(path) & 022, 0u) << path;
    }
    // Made executable on purpose before it is started, whatever the mask.
    EXPECT_EQ(mode(install / "agent"), 0755u);
  }
}

TEST_F(InstallTest, AnInstallFolderSpelledDifferentlyIsStillTheInstallFolder) {
  fs::create_directories(install);
  fs::copy_file(kFastAgent, install / "agent");
  fs::permissions(install / "agent", fs::perms::owner_all);
  // A trailing separator, a "." and another letter case all name the folder it runs from.
  for (std::string spelling : {install.string() + "/", install.string() + "/./", tmp.path() + "/INST"}) {
    SCOPED_TRACE(spelling);
    Child agent(Options(install / "agent", {}, spelling));
    ASSERT_TRUE(agent.WaitForOutput(" Start agent UI...\n")) << agent.Output();
    EXPECT_THAT(agent.Output(), Not(HasSubstr("Start install")));
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), std::optional<int>(0));
  }
  EXPECT_FALSE(fs::exists(Entry()));
}

TEST_F(InstallTest, StartedFromTheInstallFolderItStaysThere) {
  struct Case {
    std::string folder;  // where the agent is, inside the temporary folder
    std::string value;   // of OVK_TARVELO_HOME, after the temporary folder's path and "/"
    bool from_folder;    // started with the working folder at the agent's folder
  };
  const std::vector<Case> cases = {
      {"Агент", "АГЕНТ", false},
      {"Ёлка-Ω", "ёлка-ω/", false},
      // Set but empty: the working folder is the install folder.
      {"here", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " as \"" + c.value + "\"");
    const fs::path folder = fs::path(tmp.path()) / c.folder;
    fs::create_directories(folder);
    fs::copy_file(kFastAgent, folder / "agent", fs::copy_options::overwrite_existing);
    auto options = Options(folder / "agent", {}, c.value.empty() ? "" : tmp.path() + "/" + c.value);
    // Otherwise a folder of the test's own, so that nothing the agent does lands elsewhere.
    options.cwd = c.from_folder ? folder.string() : tmp.path();
    // Should it install itself after all, its copy must not outlive the test.
    struct Cleanup {
      std::string stray;
      ~Cleanup() { KillProcessesRunning(stray); }
    } cleanup{((c.value.empty() ? folder : fs::path(tmp.path()) / c.value) / "agent").string()};
    Child agent(options);
    ASSERT_TRUE(agent.WaitForOutput(" Start agent UI...\n")) << agent.Output();
    EXPECT_THAT(agent.Output(), Not(HasSubstr("Start install")));
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), std::optional<int>(0));
  }
  EXPECT_FALSE(fs::exists(Entry()));
}

TEST_F(InstallTest, AFailedInstallationIsShown) {
  std::ofstream(fs::path(tmp.path()) / "blocker") << "a file where a folder should be";
  auto result = RunProcess(Options(downloads / "agent-setup", {}, tmp.path() + "/blocker/inst"));
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.output, HasSubstr(" Ошибка установки агента: mkdir "));
  EXPECT_THAT(result.output, HasSubstr(" ERROR: Ошибка установки агента: mkdir "));
}

TEST_F(InstallTest, AgentNewReplacesAgentAndStartsIt) {
  fs::create_directories(install);
  std::ofstream(install / "agent") << "old version";
  fs::copy_file(kFastAgent, install / "agent.new");
  fs::permissions(install / "agent.new", fs::perms::owner_all);
  auto options = Options(install / "agent.new", {"-test-server"}, install.string());
  auto result = RunProcess(options);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(Read(install / "agent.old"), "old version");
  EXPECT_EQ(Read(install / "agent"), Read(kFastAgent));
  // The new "agent" runs and, started normally, removes the leftover "agent.new".
  ASSERT_GT(WaitForProcess((install / "agent").string()), 0);
  for (int i = 0; i < 250 && fs::exists(install / "agent.new"); ++i) ::usleep(20000);
  EXPECT_FALSE(fs::exists(install / "agent.new"));
}

TEST_F(InstallTest, AFailedSwitchOverIsShown) {
  fs::create_directories(install);
  fs::copy_file(kFastAgent, install / "agent.new");
  fs::permissions(install / "agent.new", fs::perms::owner_all);
  auto result = RunProcess(Options(install / "agent.new", {}, install.string()));
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.output, HasSubstr(" ERROR: Ошибка при запуске новой версии агента: open " +
                                       (install / "agent").string() + ": No such file or directory\n"));
  EXPECT_TRUE(testing::ProcessesRunning((install / "agent").string()).empty());
}

// The switch-over works in the folder of "agent.new" whatever the working folder, and keeps the
// old executable until the new one has started. Here "agent.new" is a script that runs the agent
// under its own name and, started as "agent", only notes that it ran; the old "agent" notes the
// same. A new build that cannot be started (its interpreter does not exist) is replaced by the
// old one again, which is started instead.
TEST_F(InstallTest, TheSwitchOverStartsTheNewAgentOrFallsBackToTheOldOne) {
  struct Case {
    const char* name;
    std::string interpreter;  // of the new build's first line
    bool new_runs;
  };
  const std::vector<Case> cases = {
      {"the new build starts", "/bin/bash", true},
      {"the new build cannot be started", "/nonexistent/bash", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install);
    fs::create_directories(install);
    const fs::path ran = fs::path(tmp.path()) / "ran";
    fs::remove(ran);
    const std::string old_agent = "#!/bin/sh\necho \"old $*\" >> " + ran.string() + "\n";
    const std::string new_agent = "#!" + c.interpreter + "\ncase \"$0\" in */agent.new) exec -a \"$0\" " + kFastAgent +
                                  " \"$@\" ;; esac\necho \"new $*\" >> " + ran.string() + "\n";
    std::ofstream(install / "agent") << old_agent;
    std::ofstream(install / "agent.new") << new_agent;
    // bash reads the script whatever its first line says, as the store's trial run would.
    auto options = Options("/bin/bash", {"-no-install"}, install.string());
    options.argv.insert(options.argv.begin() + 1, (install / "agent.new").string());
    options.cwd = tmp.path();
    auto result = RunProcess(options);
    EXPECT_EQ(result.status, 0) << result.output;

    EXPECT_EQ(Read(install / "agent.old"), old_agent);
    EXPECT_EQ(Read(install / "agent"), c.new_runs ? new_agent : old_agent);
    for (int i = 0; i < 250 && Read(ran).empty(); ++i) ::usleep(20000);
    EXPECT_EQ(Read(ran), std::string(c.new_runs ? "new" : "old") + " -no-update -no-ui -no-install\n");
    if (c.new_runs) {
      EXPECT_THAT(result.output, Not(HasSubstr("Ошибка при запуске новой версии агента")));
    } else {
      EXPECT_THAT(result.output, HasSubstr(" ERROR: Ошибка при запуске новой версии агента: "));
    }
  }
}

// In the window form the error of a failed switch-over waits for the user; the old agent that
// takes over meanwhile must get the lock and run, not give up on it while the message is read.
// The version that failed is recorded, so that the old agent does not fetch it again.
TEST_F(InstallTest, AfterAFailedSwitchOverTheOldAgentRunsWhileTheErrorIsShown) {
  testing::Xvfb xvfb;
  fs::create_directories(install);
  // The old agent, on the console so that it is quick to start.
  const std::string old_agent = "#!/bin/bash\nexec -a \"$0\" " + kFastAgent + " \"$@\" -no-embedded-ui\n";
  std::ofstream(install / "agent") << old_agent;
  fs::permissions(install / "agent", fs::perms::owner_all);
  // Cannot be started as "agent": its interpreter does not exist.
  const std::string new_agent =
      "#!/nonexistent/bash\ncase \"$0\" in */agent.new) exec -a \"$0\" " + kFastAgent + " \"$@\" ;; esac\n";
  std::ofstream(install / "agent.new") << new_agent;
  const int port = FreePort();
  ASSERT_GT(port, 0);
  auto options =
      Options("/bin/bash", {"-no-install", "-ws-listen-addr", "127.0.0.1:" + std::to_string(port)}, install.string());
  options.argv.insert(options.argv.begin() + 1, (install / "agent.new").string());
  options.env_set["DISPLAY"] = xvfb.display();
  options.env_unset = {"WAYLAND_DISPLAY"};
  Child switching(options);
  // The window takes its time to open on a busy machine.
  ASSERT_TRUE(switching.WaitForOutput(" Ошибка при запуске новой версии агента: ", 30s)) << switching.Output();
  // The old agent's UI server listens once it holds the lock and runs: a start that, like the
  // window, takes its time when Java tests share the machine.
  bool listening = false;
  for (int i = 0; i < 1500 && !(listening = Listening(port)); ++i) ::usleep(20000);
  EXPECT_TRUE(listening) << "the old agent does not run";
  EXPECT_FALSE(switching.Wait(0ms)) << "the error was not waiting for the user" << switching.Output();
  EXPECT_EQ(Read(install / "agent"), old_agent);
  EXPECT_EQ(Read(install / "agent.refused"), "0.14.25");
  // The old agent, started detached, is the fast agent that is not the one showing the error.
  for (pid_t pid : testing::ProcessesRunning(kFastAgent)) {
    if (pid != switching.pid()) ::kill(pid, SIGKILL);
  }
}

// The executable's folder comes resolved from the system, the install folder as the
// environment names it: through a symbolic link they differ in spelling only, and the update
// is switched over, not installed once more.
TEST_F(InstallTest, ASymlinkedInstallFolderSwitchesOver) {
  const fs::path real = fs::path(tmp.path()) / "inst-real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, install);
  std::ofstream(real / "agent") << "old version";
  fs::copy_file(kFastAgent, real / "agent.new");
  fs::permissions(real / "agent.new", fs::perms::owner_all);
  auto result = RunProcess(Options(real / "agent.new", {}, install.string()));
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, Not(HasSubstr("Start install")));
  EXPECT_EQ(Read(real / "agent.old"), "old version");
  EXPECT_EQ(Read(real / "agent"), Read(kFastAgent));
  EXPECT_GT(WaitForProcess((real / "agent").string()), 0);
  KillProcessesRunning((real / "agent").string());
}

}  // namespace
}  // namespace tarvelo
