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

// The provider and crypto service packages as installed, the service being a script that
// announces a port and then waits: a run gets as far as the crypto service starts, and the
// service is a child of the agent that the run must end.
void InstallCryptoService(const fs::path& work) {
  Write(work / "orvajceprov/version.properties", "OrvaJCEProv=1.4.3\n");
  Write(work / "corvik-agent/version.txt", "0.9.0");
  Write(work / "corvik-agent/bin/java", "#!/bin/sh\necho port=1\nexec sleep 300\n");
  fs::permissions(work / "corvik-agent/bin/java", fs::perms::owner_all);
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
    bool crypto_service;
    std::string reached;
  };
  const std::vector<Case> cases = {
      {"during a run", true, " Corvik launched\n"},
      {"during the pause", false, " " + kNoCryptoPins + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    if (c.crypto_service) InstallCryptoService(work.path());
    // The agent itself, with its 10 s pause after a failed run.
    auto options = Agent({"-no-update", "-no-ui"}, kAgent);
    options.cwd = work.path();
    Child agent(options);
    ASSERT_TRUE(agent.WaitForOutput(c.reached)) << agent.Output();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(5s), std::optional<int>(0));
    EXPECT_THAT(agent.Output(), HasSubstr(" Exit reason: context canceled\n"));
    EXPECT_EQ(agent.Count(" Start agent UI...\n"), 1u);
  }
}

}  // namespace
}  // namespace tarvelo
