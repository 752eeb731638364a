// Runs of the main body in the agent binary: what a run starts, what it asks of the store, and
// that nothing of a run outlives it.

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/process.h"
#include "support/store.h"
#include "support/xvfb.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProcessOptions;
using testing::TempDir;
using testing::TestStore;

const std::string kAgent = AGENT_BINARY;
const std::string kFastAgent = FAST_AGENT_BINARY;
const std::string kUIClient = AGENT_UI_CLIENT;

const std::string kNoCryptoPins = "orvajceprov archive has no pinned SHA-256 digest in this build";
const std::string kNoUIPin = "agent-ui archive has no pinned SHA-256 digest in this build";

void Write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// A crypto service that announces a port and then waits.
const std::string kServiceThatExecs = "#!/bin/sh\necho port=1\nexec sleep 300\n";
// The same behind a wrapper that does not exec but waits for it, as a start script may: the
// service, a grandchild of the agent, holds the output open; its pid goes to "service.pid".
const std::string kServiceBehindAWrapper = "#!/bin/sh\necho port=1\nsleep 300 &\necho $! > service.pid\nwait\n";

// The provider and crypto service packages as installed, the service being script: a run gets
// as far as the crypto service starts, and the service is a child of the agent that the run
// must end.
void InstallCryptoService(const fs::path& work, const std::string& script = kServiceThatExecs) {
  Write(work / "orvajceprov/version.properties", "OrvaJCEProv=1.4.3\n");
  Write(work / "corvik-agent/version.txt", "0.9.0");
  Write(work / "corvik-agent/bin/java", script);
  fs::permissions(work / "corvik-agent/bin/java", fs::perms::owner_all);
}

// Whether pid names a process that has not ended (a zombie has).
bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::string state;
  rest >> state;
  return state != "Z" && state != "X";
}

std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// TCP sockets of pid in the listening state.
int ListeningSockets(pid_t pid) {
  const auto own = SocketInodes(pid);
  int listening = 0;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && own.count(inode)) ++listening;
    }
  }
  return listening;
}

// Processes whose parent is pid, zombies included.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  while (dirent* e = ::readdir(proc)) {
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid ...", where comm may hold blanks and parentheses.
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) children.push_back(std::stoi(e->d_name));
  }
  ::closedir(proc);
  return children;
}

int ListenPort(const std::string& output) {
  const std::string marker = "simple websocket is listening on 127.0.0.1:";
  auto at = output.rfind(marker);
  return at == std::string::npos ? -1 : std::stoi(output.substr(at + marker.size()));
}

struct MainBodyTest : ::testing::Test {
  TempDir home;

  // A developer-mode agent on the console that stays in home, its working folder.
  ProcessOptions Agent(std::vector<std::string> args, const std::string& binary = kFastAgent) {
    ProcessOptions o;
    o.argv = {binary, "-no-install", "-no-embedded-ui"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_set = {{"HOME", home.path()}, {"DEV_MODE", "true"}};
    o.env_unset = {"DISPLAY", "WAYLAND_DISPLAY", "FAST_AGENT_STORE_CA"};
    o.cwd = home.path();
    return o;
  }
};

TEST_F(MainBodyTest, WithoutUIApplicationTheUIServerStillListensAndCoordinates) {
  InstallCryptoService(home.path());
  Child agent(Agent({"-no-update", "-no-ui"}));
  ASSERT_TRUE(agent.WaitForOutput(" Corvik launched\n")) << agent.Output();
  const int port = ListenPort(agent.Output());
  ASSERT_GT(port, 0) << agent.Output();
  EXPECT_EQ(ListeningSockets(agent.pid()), 1);
  // The crypto service is the only program the run started.
  EXPECT_EQ(Children(agent.pid()).size(), 1u);

  ProcessOptions client;
  client.argv = {"/usr/bin/python3", kUIClient, "--port=" + std::to_string(port)};
  client.env_set = {{"PYTHONUNBUFFERED", "1"}};
  client.env_unset = {"AGENT_UI_POLICY", "AGENT_UI_LOG"};
  {
    Child ui(client);
    EXPECT_TRUE(ui.WaitForOutput("latest version")) << ui.Output() << agent.Output();
    EXPECT_THAT(ui.Output(), HasSubstr("agent 0.14.25, "));
    EXPECT_THAT(ui.Output(), HasSubstr("update mode DISABLED"));
  }

  const pid_t service = Children(agent.pid()).at(0);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), std::optional<int>(0));
  EXPECT_THAT(agent.Output(), HasSubstr(" Exit reason: context canceled\n"));
  EXPECT_NE(::kill(service, 0), 0) << "the crypto service outlived the agent" << agent.Output();
}

TEST_F(MainBodyTest, AFailedRunIsRetriedAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool crypto_service;
    std::vector<std::string> args;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"the crypto facade fails", false, {"-no-update", "-no-ui"}, kNoCryptoPins},
      {"the UI application fails after the crypto service started", true, {"-no-update"}, kNoUIPin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    if (c.crypto_service) InstallCryptoService(work.path());
    auto options = Agent(c.args);
    options.cwd = work.path();
    Child agent(options);
    ASSERT_TRUE(agent.WaitForOutput(" " + c.failure + "\n", 3)) << agent.Output();
    // Each run has its own listener and, in the second case, its own crypto service; a run
    // that left them behind would show more than one here.
    int most_listeners = 0;
    std::size_t most_children = 0;
    const std::string run = " Start agent UI...\n";
    const std::size_t runs = agent.Count(run) + 3;
    for (int i = 0; i < 1000 && !agent.WaitForOutput(run, runs, 5ms); ++i) {
      most_listeners = std::max(most_listeners, ListeningSockets(agent.pid()));
      most_children = std::max(most_children, Children(agent.pid()).size());
    }
    ASSERT_GE(agent.Count(run), runs) << agent.Output();
    EXPECT_LE(most_listeners, 1);
    EXPECT_LE(most_children, c.crypto_service ? 1u : 0u);
    EXPECT_THAT(agent.Output(), Not(HasSubstr("agent-ui --port")));
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), std::optional<int>(0));
    EXPECT_THAT(agent.Output(), HasSubstr(" Exit reason: context canceled\n"));
  }
}

TEST_F(MainBodyTest, TheUpdateModeDecidesWhatTheStoreIsAsked) {
  struct Case {
    std::vector<std::string> args;
    std::set<std::string> asked;
  };
  const std::vector<Case> cases = {
      {{"-no-update"}, {}},
      {{}, {"/tarvelo/agent/stable-version"}},
      {{"-dev-updates"}, {"/tarvelo/agent/latest-version"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TestStore store(true);
    store.Put("/tarvelo/agent/stable-version", "0.14.25");
    store.Put("/tarvelo/agent/latest-version", "0.14.25");
    auto args = c.args;
    args.insert(args.end(), {"-no-ui", "-store-url", store.base_url()});
    auto options = Agent(args);
    options.env_set["FAST_AGENT_STORE_CA"] = store.ca_file();
    Child agent(options);
    // Two runs: each run's update stage comes before its UI server.
    ASSERT_TRUE(agent.WaitForOutput(" Start agent UI...\n", 2)) << agent.Output();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), std::optional<int>(0));
    const auto requests = store.Requests();
    EXPECT_EQ(std::set<std::string>(requests.begin(), requests.end()), c.asked);
    if (!c.asked.empty()) {
      EXPECT_GE(requests.size(), 2u) << "every run asks";
      EXPECT_THAT(agent.Output(), HasSubstr(" no update found for agent\n"));
    }
    EXPECT_THAT(agent.Output(), Not(HasSubstr("check agent update error")));
  }
}

// A newer version in the store: the run downloads it beside the running agent, starts it with
// the agent's arguments and ends, successfully and before its UI server would have started.
TEST_F(MainBodyTest, ARunThatDownloadsAnUpdateHandsOverToIt) {
  TempDir install;
  const fs::path agent = fs::path(install.path()) / "agent";
  fs::copy_file(kFastAgent, agent);
  const fs::path ran = fs::path(home.path()) / "ran";
  TestStore store(true);
  store.Put("/tarvelo/agent/stable-version", "0.14.26");
  // Answers the updater's trial with its version; started for real, notes how.
  store.Put("/tarvelo/agent/agent-0.14.26-linux-x64",
            "#!/bin/sh\n"
            "if [ \"$1\" = -h ]; then echo 'Version: 0.14.26, git commit: , build time: ' >&2; exit 0; fi\n"
            "echo \"$0 $*\" >> " +
                ran.string() + "\n");
  auto options = Agent({"-no-ui", "-store-url", store.base_url()}, agent.string());
  options.env_set["FAST_AGENT_STORE_CA"] = store.ca_file();
  auto result = testing::RunProcess(options);
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.output, HasSubstr(" download new agent with version 0.14.26 done\n"));
  EXPECT_THAT(result.output, Not(HasSubstr("Start agent UI...")));
  EXPECT_THAT(result.output, Not(HasSubstr("Exit reason")));
  for (int i = 0; i < 250 && !fs::exists(ran); ++i) ::usleep(20000);
  std::ifstream in(ran);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, (fs::path(install.path()) / "agent.new").string() +
                      " -no-install -no-embedded-ui -no-ui -store-url " + store.base_url());
}

TEST_F(MainBodyTest, SigtermEndsTheAgentDuringARunAndDuringThePause) {
  struct Case {
    const char* name;
    std::string service;  // none: the run fails for want of the crypto packages
    std::string reached;
    std::size_t times;
  };
  const std::vector<Case> cases = {
      {"during a run", kServiceThatExecs, " Corvik launched\n", 1},
      // The end of the run waits for the wrapper to be reaped, not for the output to end, and
      // what the wrapper started goes with it.
      {"during a run, the service behind a wrapper", kServiceBehindAWrapper, " Corvik launched\n", 1},
      // The run logs its failure, then the supervisor does before its pause.
      {"during the pause", "", " " + kNoCryptoPins + "\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    if (!c.service.empty()) InstallCryptoService(work.path(), c.service);
    // The agent itself, with its 10 s pause after a failed run.
    auto options = Agent({"-no-update", "-no-ui"}, kAgent);
    options.cwd = work.path();
    Child agent(options);
    ASSERT_TRUE(agent.WaitForOutput(c.reached, c.times)) << agent.Output();
    const fs::path service_pid = fs::path(work.path()) / "corvik-agent/service.pid";
    if (c.service == kServiceBehindAWrapper) {
      std::error_code ec;
      for (int i = 0; i < 250 && (fs::file_size(service_pid, ec) == 0 || ec); ++i) ::usleep(20000);
    }
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(5s), std::optional<int>(0)) << agent.Output();
    EXPECT_THAT(agent.Output(), HasSubstr(" Exit reason: context canceled\n"));
    EXPECT_EQ(agent.Count(" Start agent UI...\n"), 1u);
    if (c.service == kServiceBehindAWrapper) {
      std::ifstream in(service_pid);
      pid_t pid = 0;
      ASSERT_TRUE(in >> pid) << "the wrapper never started the service";
      for (int i = 0; i < 250 && Alive(pid); ++i) ::usleep(20000);
      EXPECT_FALSE(Alive(pid)) << "the service behind the wrapper outlived the agent";
    }
  }
}

// A UI server that cannot listen: the run shows why and ends before anything else is started,
// and the next run tries again, one listener at most at any time.
TEST_F(MainBodyTest, AUIServerThatCannotListenIsShownAndRetried) {
  InstallCryptoService(home.path());
  // An address of a documentation network: no interface of the machine has it.
  Child agent(Agent({"-no-update", "-no-ui", "-ws-listen-addr", "203.0.113.1:0"}));
  const std::string failed = "Start agent UI failed: ";
  int most_listeners = 0;
  std::size_t most_children = 0;
  for (int i = 0; i < 1000 && !agent.WaitForOutput(failed, 3, 5ms); ++i) {
    most_listeners = std::max(most_listeners, ListeningSockets(agent.pid()));
    most_children = std::max(most_children, Children(agent.pid()).size());
  }
  ASSERT_GE(agent.Count(failed), 3u) << agent.Output();
  EXPECT_LE(most_listeners, 1);
  EXPECT_EQ(most_children, 0u) << "a crypto service was started";
  EXPECT_THAT(agent.Output(), Not(HasSubstr("Corvik launched")));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), std::optional<int>(0));
}

// In the window form the error waits for the user; a SIGTERM meanwhile still ends the agent.
TEST_F(MainBodyTest, SigtermWhileTheUIServerErrorIsShownEndsTheAgent) {
  testing::Xvfb xvfb;
  InstallCryptoService(home.path());
  auto options = Agent({"-no-update", "-no-ui", "-ws-listen-addr", "203.0.113.1:0"});
  std::erase(options.argv, "-no-embedded-ui");
  options.env_set["DISPLAY"] = xvfb.display();
  Child agent(options);
  ASSERT_TRUE(agent.WaitForOutput(" Start agent UI failed: ")) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(5s), std::optional<int>(0)) << agent.Output();
  EXPECT_EQ(agent.Count(" Start agent UI failed: "), 1u) << "the dialog did not hold the run";
}

// A store that takes the connection and never answers holds the run in its update check; a
// SIGTERM then ends the agent at once, and nothing after the check is started.
TEST_F(MainBodyTest, SigtermDuringAStalledStoreCheckEndsTheAgent) {
  ProcessOptions silent;
  silent.argv = {"/usr/bin/python3", "-c",
                 "import socket, sys\n"
                 "s = socket.socket()\n"
                 "s.bind(('127.0.0.1', 0))\n"
                 "s.listen()\n"
                 "print('listening', s.getsockname()[1], file=sys.stderr, flush=True)\n"
                 "held = []\n"
                 "while True:\n"
                 "    held.append(s.accept()[0])\n"
                 "    print('accepted', file=sys.stderr, flush=True)\n"};
  Child store(silent);
  ASSERT_TRUE(store.WaitForOutput("\n")) << store.Output();
  const int port = std::stoi(store.Output().substr(store.Output().find(' ') + 1));

  auto options = Agent({"-no-ui", "-store-url", "https://127.0.0.1:" + std::to_string(port)});
  Child agent(options);
  ASSERT_TRUE(store.WaitForOutput("accepted")) << store.Output() << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(5s), std::optional<int>(0)) << agent.Output();
  EXPECT_THAT(agent.Output(), Not(HasSubstr("Start agent UI...")));
  EXPECT_THAT(agent.Output(), Not(HasSubstr("Corvik")));
}

}  // namespace
}  // namespace tarvelo
