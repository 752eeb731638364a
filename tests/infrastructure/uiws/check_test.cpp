/*
 * Tests the rules that decide who may open a UI connection, first as plain functions and then
 * through a running server. CheckHost and CheckOrigin return a null Err to accept and an error to
 * refuse, so the first tests compare results from tables. The later tests hand UIConnectionCheck()
 * to a CheckedServer, connect with a RawClient or a Python program, and compare the answer's
 * status, the server's log line and its session count. The server runs on a thread of its own, so
 * its log lines are awaited with WaitFor.
 */
#include "infrastructure/uiws/check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "infrastructure/uiws/checked_server.h"
#include "support/process.h"

namespace tarvelo::uiws {
namespace {

using testing::CheckedServer;
using testing::RawClient;

// The whole value has to match, not just its start or its meaning: a port with a leading zero, a
// trailing dot after localhost and the short form 127.1 are all refused. Only letter case is
// ignored, so LocalHost:4321 passes.
TEST(UIConnectionCheckTest, OnlyTheLoopbackNamesWithTheListeningPortPass) {
  struct Case {
    std::string host;
    bool accepted;
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:4321", true},
           {"localhost:4321", true},
           {"LocalHost:4321", true},
           {"[::1]:4321", true},
           {"", false},
           {"evil.test", false},
           {"evil.test:4321", false},  // a name rebound to 127.0.0.1
           {"127.0.0.1:4322", false},
           {"127.0.0.1", false},
           {"localhost", false},
           {"localhost:04321", false},
           {"localhost.:4321", false},
           {"app.localhost:4321", false},
           {"127.0.0.2:4321", false},
           {"127.1:4321", false},
           {"[::ffff:127.0.0.1]:4321", false},
           {"127.0.0.1:4321.evil.test", false},
           {"127.0.0.1:4321@evil.test", false},
       }) {
    SCOPED_TRACE(c.host);
    // Accepted means a null Err. The second call to the check runs only when the expectation
    // fails, to print the refusal.
    EXPECT_EQ(CheckHost(c.host, 4321) == nullptr, c.accepted) << ErrText(CheckHost(c.host, 4321));
  }
  // An empty host gets a text of its own, the same that a request without the header gets from the
  // server further down.
  EXPECT_EQ(ErrText(CheckHost("", 4321)), "UI connection refused: no Host header");
  EXPECT_EQ(ErrText(CheckHost("evil.test:4321", 4321)),
            "UI connection refused: Host \"evil.test:4321\" is not 127.0.0.1, localhost or [::1] with port 4321");
  // The value comes from whoever connected: nothing of it reaches the log that a terminal would
  // act on, and a long one is cut.
  EXPECT_EQ(
      ErrText(CheckHost("a\x1b[2J\"\\\xff\n\u202e", 4321)),
      "UI connection refused: Host \"a\\x1b[2J\\\"\\\\\\xff\\n\\u202e\" is not 127.0.0.1, localhost or [::1] with "
      "port 4321");
  EXPECT_EQ(ErrText(CheckOrigin(true, std::string(200, 'x'))),
            "UI connection refused: Origin \"" + std::string(128, 'x') + "\" (cut from 200 bytes) is not an origin");
}

TEST(UIConnectionCheckTest, OriginsOfWebPagesAndBrowserExtensionsAreRefused) {
  const std::string web = "UI connection refused: Origin \"%\" belongs to a web page";
  const std::string extension = "UI connection refused: Origin \"%\" belongs to a browser extension";
  const std::string malformed = "UI connection refused: Origin \"%\" is not an origin";
  struct Case {
    bool has_origin;
    std::string origin;
    std::string refusal;  // empty: accepted; % stands for the origin
  };
  for (const auto& c : std::vector<Case>{
           {false, "", ""},
           {true, "file://", ""},
           {true, "file:///opt/agent-ui/index.html", ""},
           {true, "app://agent-ui", ""},
           {true, "tarvelo-ui://main", ""},
           {true, "http://evil.test", web},
           {true, "https://evil.test:8443", web},
           {true, "HTTPS://EVIL.TEST", web},
           {true, "http://127.0.0.1:4321", web},
           {true, "ws://127.0.0.1:4321", web},
           {true, "wss://evil.test", web},
           {true, "null", "UI connection refused: Origin \"null\" belongs to a web page (an opaque origin)"},
           {true, "chrome-extension://nkbihfbeogaeaoehlefnkodbefgpgknn", extension},
           {true, "moz-extension://0a3b5c1e-44d7-4d1f-9c2e-1f4e0f7a9b21", extension},
           {true, "safari-web-extension://ABCDEF", extension},
           {true, "ms-browser-extension://x", extension},
           {true, "safari-extension://com.example.ext-ABCDE12345", extension},
           {true, "isolated-app://amoiebz32b7o24tilu257xne2yf3nkblkploanxzm7ebeglseqpfeaacai", web},
           {true, "Isolated-App://x", web},
           {true, "", malformed},
           {true, "evil.test", malformed},
           {true, "9p://x", malformed},
           {true, "-x://y", malformed},
       }) {
    SCOPED_TRACE(c.origin);
    std::string refusal = c.refusal;
    // The empty refusal and the one for "null" hold no %, so they stay as they are.
    if (auto at = refusal.find('%'); at != std::string::npos) refusal.replace(at, 1, c.origin);
    // An accepted origin gives a null Err, and the comparison relies on ErrText turning that into
    // an empty text.
    EXPECT_EQ(ErrText(CheckOrigin(c.has_origin, c.origin)), refusal);
  }
}

TEST(UIConnectionCheckTest, TheServerRefusesAForeignHostOrAWebOriginWith403BeforeTheUpgrade) {
  CheckedServer server(UIConnectionCheck());
  // The system chooses the port when the server starts, so the tables below can be built only
  // after that.
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string headers;
    std::string refusal;  // empty: upgraded
  };
  int upgraded = 0;
  // The fourth case has both a foreign Host and a web Origin, and its refusal names the Host: the
  // Host is judged first.
  for (const auto& c : std::vector<Case>{
           {"Host: 127.0.0.1:" + port + "\r\n", ""},
           {"Host: LOCALHOST:" + port + "\r\nOrigin: file://\r\n", ""},
           {"Host: evil.test\r\n",
            "UI connection refused: Host \"evil.test\" is not 127.0.0.1, localhost or [::1] with port " + port},
           {"Host: evil.test:" + port + "\r\nOrigin: http://evil.test:" + port + "\r\n",
            "UI connection refused: Host \"evil.test:" + port + "\" is not 127.0.0.1, localhost or [::1] with port " +
                port},
           {"Host: 127.0.0.1:" + port + "\r\nOrigin: https://evil.test\r\n",
            "UI connection refused: Origin \"https://evil.test\" belongs to a web page"},
           {"", "UI connection refused: no Host header"},
       }) {
    SCOPED_TRACE(c.headers);
    RawClient client(server.port());
    const std::string status = client.Upgrade(c.headers);
    if (c.refusal.empty()) {
      EXPECT_EQ(status, "HTTP/1.1 101 Switching Protocols");
      ++upgraded;
    } else {
      EXPECT_EQ(status, "HTTP/1.1 403 Forbidden");
      // Name includes the client's own port, so the awaited line belongs to this connection and
      // not to an earlier case.
      EXPECT_TRUE(server.log().WaitFor(client.Name(server.port()) + ": upgrade error: " + c.refusal))
          << ::testing::PrintToString(server.log().Lines());
    }
  }
  // Two cases are upgraded, so two sessions are expected; a refused request must not create one.
  EXPECT_EQ(server.Sessions(), upgraded);
}

// Finds out by binding to ::1 with port 0, which takes any free port. Creating the socket is not
// proof enough, since a system can offer IPv6 sockets without having the loopback address.
bool HasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 any_port{};
  any_port.sin6_family = AF_INET6;
  any_port.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&any_port), sizeof any_port) == 0;
  ::close(fd);
  return bound;
}

// Listening on the IPv6 loopback, the port the check compares with is read from the IPv6 socket,
// and the UI names the server by its bracketed address.
TEST(UIConnectionCheckTest, OnTheIPv6LoopbackTheBracketedAddressWithThePortPasses) {
  // The skip has to come before the server is made, because CheckedServer reports a failed start
  // as a test failure.
  if (!HasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  CheckedServer server(UIConnectionCheck(), "[::1]:0");
  const std::string port = std::to_string(server.port());
  // A valid port that is surely not the listening one: 40001 for 40000, and 1 for 65535, which has
  // no successor.
  const std::string other = std::to_string(server.port() == 65535 ? 1 : server.port() + 1);
  struct Case {
    std::string headers;
    std::string refusal;  // empty: upgraded
  };
  int upgraded = 0;
  for (const auto& c : std::vector<Case>{
           {"Host: [::1]:" + port + "\r\n", ""},
           {"Host: localhost:" + port + "\r\nOrigin: file://\r\n", ""},
           {"Host: [::1]:" + other + "\r\n", "UI connection refused: Host \"[::1]:" + other +
                                                 "\" is not 127.0.0.1, localhost or [::1] with port " + port},
           {"Host: [::1]\r\n",
            "UI connection refused: Host \"[::1]\" is not 127.0.0.1, localhost or [::1] with port " + port},
           {"Host: [::1]:" + port + "\r\nOrigin: isolated-app://x\r\n",
            "UI connection refused: Origin \"isolated-app://x\" belongs to a web page"},
       }) {
    SCOPED_TRACE(c.headers);
    // With AF_INET6 the client connects to ::1, and Name then writes both ends in brackets, as the
    // awaited log line has them.
    RawClient client(server.port(), AF_INET6);
    const std::string status = client.Upgrade(c.headers);
    if (c.refusal.empty()) {
      EXPECT_EQ(status, "HTTP/1.1 101 Switching Protocols");
      ++upgraded;
    } else {
      EXPECT_EQ(status, "HTTP/1.1 403 Forbidden");
      EXPECT_TRUE(server.log().WaitFor(client.Name(server.port()) + ": upgrade error: " + c.refusal))
          << ::testing::PrintToString(server.log().Lines());
    }
  }
  EXPECT_EQ(server.Sessions(), upgraded);
}

// A real WebSocket client (Debian's python3-websockets) that sends "ping" and prints the echo,
// or the status of a refused handshake.
const char* const kPythonClient = R"(
import asyncio, sys, websockets
async def main():
    try:
        async with websockets.connect(sys.argv[1], open_timeout=10, close_timeout=2) as ws:
            await ws.send(b"ping")
            print("echo", (await asyncio.wait_for(ws.recv(), 10)).decode())
    except websockets.exceptions.InvalidStatusCode as e:
        print("status", e.status_code)
asyncio.run(main())
)";

// Both halves run the same program against the same server, so the user is the only difference
// between being served and being refused.
TEST(UIConnectionCheckTest, AClientOfAnotherUserIsRefusedAndOneOfOurOwnIsServed) {
  CheckedServer server(UIConnectionCheck());
  const std::string url = "ws://" + server.Address() + "/";
  tarvelo::testing::ProcessOptions own;
  own.argv = {"/usr/bin/python3", "-c", kPythonClient, url};
  auto served = tarvelo::testing::RunProcess(own, std::chrono::seconds(30));
  EXPECT_EQ(served.status, 0) << served.output;
  EXPECT_EQ(served.output, "echo ping\n");
  EXPECT_EQ(server.Sessions(), 1);

  // The first half has already been checked here, and a failure in it still counts in spite of the
  // skip.
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as nobody needs root";
  tarvelo::testing::ProcessOptions nobody;
  // setpriv changes the user and group, drops the supplementary groups and then becomes the Python
  // program, so the connection belongs to uid 65534.
  nobody.argv = {"/usr/bin/setpriv", "--reuid=65534",
                 "--regid=65534",    "--clear-groups",
                 "/usr/bin/python3", "-c",
                 kPythonClient,      url};
  auto refused = tarvelo::testing::RunProcess(nobody, std::chrono::seconds(30));
  // A refusal also ends with status 0, because the program catches the exception and prints the
  // code. Only the output tells the two results apart.
  EXPECT_EQ(refused.status, 0) << refused.output;
  EXPECT_EQ(refused.output, "status 403\n");
  EXPECT_TRUE(
      server.log().WaitFor(": upgrade error: UI connection refused: the client belongs to another user (uid 65534)"))
      << ::testing::PrintToString(server.log().Lines());
  // Still the one session of our own client.
  EXPECT_EQ(server.Sessions(), 1);
}

}  // namespace
}  // namespace tarvelo::uiws
