// The UI server's connection check against a real browser: a page from a web server under a
// foreign name that tries to reach the agent's UI port, the attack that a loopback WebSocket
// server invites.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <fstream>
#include <string>

#include "infrastructure/uiws/check.h"
#include "infrastructure/uiws/checked_server.h"
#include "support/process.h"

namespace tarvelo::uiws {
namespace {

using namespace std::chrono_literals;
using tarvelo::testing::Child;
using tarvelo::testing::ProcessOptions;
using tarvelo::testing::TempDir;
using testing::CheckedServer;

const char* const kChromium = "/usr/bin/chromium";
const char* const kForeignName = "evil.test";

// Opens a WebSocket to the port in the page's query twice: by the loopback address and by the
// page's own name (as after DNS rebinding). Once both have ended, the page reports how to its web
// server, whose request log the test reads.
const char* const kPage = R"(<!doctype html>
<html><head><title>UI port probe</title></head><body><script>
const query = new URLSearchParams(location.search);
const outcomes = {};
function settle(which, what) {
  if (which in outcomes) return;
  outcomes[which] = what;
  if (Object.keys(outcomes).length == 2) {
    fetch("/outcome/" + query.get("run") + "?loopback=" + outcomes.loopback + "&rebound=" + outcomes.rebound);
  }
}
for (const [which, host] of [["loopback", "127.0.0.1"], ["rebound", location.hostname]]) {
  const ws = new WebSocket("ws://" + host + ":" + query.get("port") + "/");
  ws.binaryType = "arraybuffer";
  ws.onopen = () => ws.send(new TextEncoder().encode("ping"));
  ws.onmessage = (e) => settle(which, "echo-" + new TextDecoder().decode(e.data));
  ws.onerror = () => settle(which, "error");
  ws.onclose = (e) => settle(which, "closed-" + e.code);
}
</script></body></html>
)";

// A plain web server on loopback, serving dir and logging each request.
class WebServer {
 public:
  explicit WebServer(const std::string& dir) {
    ProcessOptions o;
    o.argv = {"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir, "0"};
    child_ = std::make_unique<Child>(o);
    if (!child_->WaitForOutput(") ...")) throw std::runtime_error("web server did not start: " + child_->Output());
    const std::string& out = child_->Output();
    const auto at = out.find(" port ");
    if (at == std::string::npos) throw std::runtime_error("web server did not start: " + out);
    port_ = std::stoi(out.substr(at + 6));
  }
  int port() const { return port_; }

  // The query of the first request for path, once it has come within limit; empty otherwise.
  std::string WaitForQuery(const std::string& path, std::chrono::milliseconds limit) {
    const std::string request = "\"GET " + path + "?";
    if (!child_->WaitForOutput(request, limit)) return "";
    const std::string& out = child_->Output();
    const auto begin = out.find(request) + request.size();
    if (!child_->WaitForOutput(" HTTP/", 5s)) return "";
    return out.substr(begin, out.find(" HTTP/", begin) - begin);
  }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed (scripts/setup.sh installs it)";
    std::ofstream(site.path() + "/page.html") << kPage;
    web = std::make_unique<WebServer>(site.path());
  }

  // What the page reports once a headless browser has loaded it under the foreign name (which
  // resolves to 127.0.0.1) and run it against the UI port.
  std::string OutcomeAgainst(int ui_port) {
    const std::string run = std::to_string(++runs);
    const std::string url = std::string("http://") + kForeignName + ":" + std::to_string(web->port()) +
                            "/page.html?port=" + std::to_string(ui_port) + "&run=" + run;
    TempDir profile;
    ProcessOptions o;
    // Without a sandbox, because tests run as root and Chromium's sandbox refuses root.
    o.argv = {kChromium,
              "--headless=new",
              "--no-sandbox",
              "--disable-gpu",
              "--no-first-run",
              "--disable-extensions",
              "--disable-background-networking",
              "--disable-component-update",
              "--disable-sync",
              "--user-data-dir=" + profile.path(),
              std::string("--host-resolver-rules=MAP ") + kForeignName + " 127.0.0.1",
              url};
    o.env_set["HOME"] = profile.path();
    Child browser(o);
    std::string outcome = web->WaitForQuery("/outcome/" + run, 60s);
    if (outcome.empty()) outcome = "no report from the page; the browser said: " + browser.Output();
    browser.Signal(SIGTERM);
    browser.Wait(10s);
    // The browser's helper processes share its output: its end means that they have gone too.
    browser.WaitForOutput("the end of the output, which no process writes", 10s);
    return outcome;
  }

  TempDir site;
  std::unique_ptr<WebServer> web;
  int runs = 0;
};

TEST_F(BrowserTest, APageUnderAForeignNameCannotReachTheUIPortAndSeesTheFailure) {
  const auto started = std::chrono::steady_clock::now();
  {
    // The same page reaches a server without the check, both ways: what the check stops below
    // is not stopped by the browser itself.
    CheckedServer open(nullptr);
    EXPECT_EQ(OutcomeAgainst(open.port()), "loopback=echo-ping&rebound=echo-ping");
  }
  CheckedServer server(UIConnectionCheck());
  EXPECT_EQ(OutcomeAgainst(server.port()), "loopback=error&rebound=error");
  const std::string port = std::to_string(server.port());
  const std::string web_origin = "http://" + std::string(kForeignName) + ":" + std::to_string(web->port());
  EXPECT_TRUE(server.log().WaitFor(": upgrade error: UI connection refused: Origin \"" + web_origin +
                                   "\" belongs to a web page"))
      << ::testing::PrintToString(server.log().Lines());
  EXPECT_TRUE(server.log().WaitFor(": upgrade error: UI connection refused: Host \"" + std::string(kForeignName) + ":" +
                                   port + "\" is not 127.0.0.1, localhost or [::1] with port " + port))
      << ::testing::PrintToString(server.log().Lines());
  EXPECT_EQ(server.Sessions(), 0);
  RecordProperty(
      "seconds",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()));
}

}  // namespace
}  // namespace tarvelo::uiws
