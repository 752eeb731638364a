// The signing-server simulator driven through its C++ test helper, with the simulator's small
// client program standing in for the agent on the other end of a real loopback connection.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/process.h"
#include "support/signing_server.h"

namespace tarvelo::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kClient = std::string(TARVELO_SOURCE_DIR) + "/tools/signing-server/sim_client.py";

// An EC P-256 key (PEM) and its self-signed certificate (PEM), as the key containers hold.
void MakeKey(const std::string& key, const std::string& cert) { MakeSelfSignedCertificate(key, cert, "/CN=key", ""); }

// Reads the server's URL right away, so the simulator must already be constructed. The caller's
// args go after the common ones, and the environment setting keeps Python from writing bytecode
// caches into the source tree.
ProcessOptions ClientFor(const SigningServer& server, std::vector<std::string> args) {
  ProcessOptions o;
  o.argv = {"/usr/bin/python3", kClient, server.url(), "--timeout", "30"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env_set["PYTHONDONTWRITEBYTECODE"] = "1";
  return o;
}

// Runs one session from authentication to a normal close. With auth on, the session's own
// authentication counts as a request too, so two plain requests give totals of 3.
TEST(SigningServerHelper, AuthenticatedSessionVerifiesPlainAnswers) {
  TempDir dir;
  const std::string key = dir.path() + "/key.pem", cert = dir.path() + "/cert.pem";
  MakeKey(key, cert);
  SigningServerOptions options;
  options.auth = true;
  options.certs = {cert};
  // Declared after dir, so it is destroyed before the directory that holds its certificate is
  // removed.
  SigningServer server(options);
  EXPECT_THAT(server.url(), StartsWith("ws://127.0.0.1:"));
  EXPECT_GT(server.port(), 0);

  Child client(ClientFor(server, {"--key", key, "--answers", "2"}));
  // With nullopt no particular session is named. The result is the id of the one that reached the
  // state, here 1, which the later calls use.
  ASSERT_EQ(server.WaitState(std::nullopt, "open"), 1) << server.Log();
  SimSignRequest request;
  request.count = 2;
  request.description = "Pay";
  request.client_id = "client-1";
  auto ids = server.SendSignRequests(1, request);
  // Fatal on a mismatch, because ids[0] and ids[1] are indexed below.
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_EQ(server.WaitCounter(1, "verified", 3), 1) << server.Log();
  EXPECT_EQ(client.Wait(30s), 0) << client.Output();
  // The client's exit and the simulator's record of the close are separate events, so this wait
  // comes before the session's final values are read.
  ASSERT_EQ(server.WaitState(1, "closed"), 1);

  SimSession s = server.Session(1);
  EXPECT_EQ(s.version, "0.0.0-sim-client");
  EXPECT_FALSE(s.key_cert_serial.empty());
  EXPECT_TRUE(s.pending.empty());
  EXPECT_EQ(s.close_code, 1000);
  EXPECT_EQ(s.Counter("requests"), 3);
  EXPECT_EQ(s.Counter("answers"), 3);
  EXPECT_EQ(s.Counter("invalid"), 0);
  EXPECT_THAT(server.Messages(1, "SignAnswer"), HasSubstr("\"req_id\":\"" + ids[1] + "\""));
  EXPECT_THAT(server.Log(), HasSubstr("session 1 send SignRequest{req_id=\"" + ids[0] + "\""));
  EXPECT_EQ(server.Stop(), 0);
}

// Takes a session over TLS from held to open to closed, with the test driving each step, then
// checks how commands fail.
TEST(SigningServerHelper, TlsHeldSessionClosedByTheServer) {
  SigningServerOptions options;
  options.tls = true;
  options.extra_args = {"--hold-open"};
  SigningServer server(options);
  EXPECT_THAT(server.url(), StartsWith("wss://127.0.0.1:"));

  // Without a key the client refuses every request; it waits for one answer's result, so it stays.
  Child client(ClientFor(server, {"--ca", server.ca_file(), "--answers", "1"}));
  ASSERT_EQ(server.WaitState(std::nullopt, "held"), 1) << server.Log();
  // Expected to time out after 200 ms: a held session must not open until Open is called.
  EXPECT_EQ(server.WaitState(1, "open", 200ms), std::nullopt);
  server.Open(1);
  ASSERT_EQ(server.WaitState(1, "open"), 1);
  server.AccessConfirmed(1, "c7", "Seven");
  ASSERT_TRUE(client.WaitForOutput("AccessConfirmed{client=Client{id=\"c7\" name=\"Seven\"}}")) << client.Output();

  // 4001 lies in the WebSocket range for private use (4000-4999), so it can't be confused with a
  // standard code such as 1000.
  server.Close(1, 4001, "bye");
  EXPECT_EQ(client.Wait(30s), 0);
  EXPECT_THAT(client.Output(), HasSubstr("closed by the server (code 4001)"));
  ASSERT_EQ(server.WaitState(1, "closed"), 1);
  EXPECT_EQ(server.Session(1).close_code, 4001);

  // Session 1 is closed by now and session 7 never existed. The typed helpers throw for both,
  // while Command hands back the raw reply with its "ok" flag.
  EXPECT_THROW(server.SendSignRequests(1, SimSignRequest{}), std::runtime_error);
  EXPECT_THROW(server.Open(7), std::runtime_error);
  EXPECT_THAT(server.Command("{\"cmd\": \"bogus\"}"), HasSubstr("\"ok\": false"));
}

}  // namespace
}  // namespace tarvelo::testing
