/*
 * Exercises the websocket client and server over real loopback sockets, checking results, error
 * texts and log lines exactly as a caller or peer would see them. Everything runs on one
 * io_context in the test's own thread, so the server makes progress only while a helper such as
 * RunUntil or RunFor turns the loop. A test normally calls Start to get a server, or launches a
 * Peer with a chosen misbehaviour, then calls Open and Write and inspects the sessions collected
 * in served and clients. Raw sockets stand in where the bytes on the wire matter, and then a
 * blocking read may follow only when the server has already done its part. TearDown cancels the
 * root context and waits for the group, which ends whatever the test left running.
 */
#include "commons/xwebsocket/websocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <optional>
#include <set>

#include "commons/xctx/spawn.h"
#include "commons/xwebsocket_fixtures.h"
#include "support/loop.h"
#include "support/recording_logger.h"

namespace tarvelo::xwebsocket {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using tarvelo::testing::TempDir;
using testing::MakeCertificate;
using testing::Peer;
using testing::RecordingSession;
using testing::RunUntil;
using testing::Sessions;
using testing::WithCa;

// Yields -2 when getsockopt fails. Callers start their variables at -1, so a failed expectation
// tells a refused query from one that was never made.
int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof(value);
  if (::getsockopt(fd, level, name, &value, &size) != 0) return -2;
  return value;
}

// Everything a blocking socket receives until the peer closes.
std::string ReadToEnd(tcp::socket& s) {
  // The read has no completion size, so it ends only on an error, normally end of file, and ec is
  // dropped on purpose. It blocks the thread and the loop with it: call it only after waiting for
  // a sign that the server is finished with this connection, or the server never gets to close it.
  std::string out;
  error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

// Compares whole lines, so a line that merely contains the text does not count.
size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold for bytes above 0x7f.
std::string LowerCase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A frame as RFC 6455 lays it out; masked when a mask is given.
std::string Frame(std::uint8_t first_byte, const std::string& payload,
                  std::optional<std::array<std::uint8_t, 4>> mask = std::nullopt) {
  // first_byte carries FIN, the reserved bits and the opcode unchecked, so tests can build illegal
  // frames as easily as legal ones: 0x82 is a final binary frame, 0x09 a ping without FIN.
  std::string out(1, static_cast<char>(first_byte));
  // The top bit of the second byte announces a mask and shares that byte with the 7-bit length:
  // "hello" gives 0x05 unmasked and 0x85 masked.
  const std::uint8_t mask_bit = mask ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  // The shortest length form is chosen by size. 5 fits in the second byte; 300 becomes 126
  // followed by 01 2C; 70000 becomes 127 followed by 00 00 00 00 00 01 11 70. Both extended forms
  // are big-endian, hence the shifts that count down.
  if (n < 126) {
    out += static_cast<char>(mask_bit | n);
  } else if (n < 65536) {
    out += static_cast<char>(mask_bit | 126);
    for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  if (!mask) return out + payload;
  for (auto b : *mask) out += static_cast<char>(b);
  // The mask repeats every four bytes and masking is a plain XOR, so the first byte of "hello"
  // under mask 12 34 56 78 goes out as 0x68 ^ 0x12 = 0x7A.
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ (*mask)[i % 4]);
  return out;
}

// Replaces the target's whole content. Both streams close on return, so the data is written out
// before the caller's next step opens the file.
void CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
}

// Stops after a complete header line but before the blank line that ends a request. Sent alone it
// leaves the server waiting for more; callers that want an answer append the Host header and the
// closing "\r\n".
const std::string kUpgradeHead =
    "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// Owns the loop, the context tree and the two collections of sessions for one test. The members
// are declared in order of dependence: root takes io's executor and group takes root, so
// destruction in reverse order takes io down after them.
class WebSocketTest : public ::testing::Test {
 protected:
  // The order matters: cancelling root tells the tasks to stop, and waiting on the group runs the
  // loop until they have. The last run has a condition that never holds, so it simply turns the
  // loop for 50 ms to let remaining handlers finish while the members they may refer to still
  // exist.
  void TearDown() override {
    root->Cancel();
    tarvelo::testing::RunFor(io, group->Wait());
    RunUntil(
        io, [] { return false; }, 50ms);
  }

  // Listens on port 0, so the system picks a free port and tests do not collide; the real one is
  // read back into port, which Url() and NameFor depend on. It returns void because ASSERT_TRUE
  // needs that. Calling it again, as the write limit test does, points server and port at the new
  // server while the earlier one still belongs to the group.
  void Start(ServerOptions options = {}, bool echo = true, bool reads = true) {
    auto started = StartServer(group->Context(), log, *group, "127.0.0.1:0", served.Factory(echo, reads), options);
    ASSERT_TRUE(started.ok()) << ErrText(started.error());
    server = *started;
    port = std::to_string(server.ListenPort());
  }

  // Appends rest untouched, so an empty one yields a URL with no path at all, a case the request
  // line test relies on.
  std::string Url(int p, const std::string& rest = "/") const { return "ws://127.0.0.1:" + std::to_string(p) + rest; }
  std::string Url() const { return "ws://127.0.0.1:" + port + "/"; }

  // Runs the loop until the client has opened or failed. With no ctx the session hangs on root and
  // so ends in TearDown at the latest. The session is made by clients, with echo off, so tests
  // usually reach it through clients.made rather than through the result.
  Result<std::shared_ptr<WSSession>> Open(const std::string& url, std::vector<ClientOption> opts = {},
                                          xctx::Ctx ctx = nullptr) {
    auto opened =
        tarvelo::testing::RunFor(io, NewClient(ctx ? ctx : root, url, clients.Factory(false), opts, log), 10s);
    // An empty optional means the 10 s ran out. Turning it into an ordinary error lets the
    // caller's assertion print it like any other failure.
    if (!opened) return xerror::New("NewClient did not finish");
    return *opened;
  }

  // A null result means the write succeeded. A write that outlasts 10 s becomes an error of its
  // own, so a hang cannot pass for success.
  Err Write(const std::shared_ptr<Conn>& conn, std::string payload) {
    auto err = tarvelo::testing::RunFor(io, conn->Write(std::move(payload)), 10s);
    return err ? *err : xerror::New("Write did not finish");
  }

  // Matches a complete line, so expected texts must include the connection's name in front.
  bool Logged(const std::string& line) {
    auto lines = log->Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Reads from a raw socket on io while the loop runs: n bytes, or up to and including delim.
  std::string ReadRaw(tcp::socket& raw, std::size_t n) {
    // Both out and done are captured by reference, so the function has to keep the loop running
    // until the handler has been called. On failure the error text replaces the content, which
    // makes the caller's comparison fail with the reason in view.
    std::string out(n, '\0');
    bool done = false;
    asio::async_read(raw, asio::buffer(out), [&](error_code ec, std::size_t) {
      if (ec) out = "read failed: " + ec.message();
      done = true;
    });
    EXPECT_TRUE(RunUntil(io, [&] { return done; }));
    return out;
  }
  std::string ReadRawUntil(tcp::socket& raw, const std::string& delim) {
    std::string out;
    bool done = false;
    // Completion means delim is somewhere in the buffer, and bytes that arrived in the same read
    // stay behind it in the result. The callers use it for the 101 answer, after which the echoing
    // server is silent until it gets a frame.
    asio::async_read_until(raw, asio::dynamic_buffer(out), delim, [&](error_code ec, std::size_t) {
      if (ec) out = "read failed: " + ec.message();
      done = true;
    });
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(RunUntil(io, [&] { return done; }));
    return out;
  }

  tcp::endpoint ServerEndpoint() const { return server.ListenAddr; }
  // Builds the name the server logs for this connection: its own address first, then the peer's.
  // The raw socket must still be open, as its local port is asked for here; tests that need the
  // name after closing have to take it before.
  std::string NameFor(const tcp::socket& raw) const {
    return "127.0.0.1:" + port + " > 127.0.0.1:" + std::to_string(raw.local_endpoint().port());
  }

  asio::io_context io;
  xctx::Ctx root = xctx::Context::Background(io.get_executor());
  std::unique_ptr<xctx::TaskGroup> group = std::make_unique<xctx::TaskGroup>(root);
  std::shared_ptr<tarvelo::testing::RecordingLogger> log = std::make_shared<tarvelo::testing::RecordingLogger>();
  // Collects the sessions the server side makes, in the order they are made; clients does the same
  // for those from Open. Tests index into made by that order.
  Sessions served;
  Sessions clients;
  Server server;
  std::string port;
};

TEST_F(WebSocketTest, MessagesMakeTheRoundTripThroughTheOwnServer) {
  Start();
  // Start has returned without the loop running in between, so the listening line must already be
  // the first one logged.
  EXPECT_EQ(log->Lines().at(0), "simple websocket is listening on 127.0.0.1:" + port);
  auto session = Open(Url());
  ASSERT_TRUE(session.ok()) << ErrText(session.error());
  ASSERT_EQ(clients.made.size(), 1u);
  // The client can finish its handshake before the server's coroutine has made its session, so the
  // server side is waited for before it is indexed.
  ASSERT_TRUE(RunUntil(io, [&] { return served.made.size() == 1; }));
  auto client = clients.made[0];
  auto peer = served.made[0];
  // The two ends name the connection in mirror image, each with its own address first.
  EXPECT_EQ(client->conn()->Name(), client->conn()->LocalAddr() + " > 127.0.0.1:" + port);
  EXPECT_EQ(peer->conn()->Name(), "127.0.0.1:" + port + " > " + client->conn()->LocalAddr());

  // Large enough to need a 64-bit frame length, and with a NUL inside to show that payloads go by
  // length, not as C strings. The empty message must arrive as a message too and not vanish.
  std::string big(300000, 'x');
  big[7] = '\0';
  const std::vector<std::string> payloads = {"", "hello", big};
  for (const auto& payload : payloads) ASSERT_EQ(Write(client->conn(), payload), nullptr);
  // Each echo can only follow the server's receipt, so once the client has all three the server's
  // list is complete as well.
  ASSERT_TRUE(RunUntil(io, [&] { return client->received.size() == payloads.size(); }));
  EXPECT_EQ(peer->received, payloads);
  EXPECT_EQ(client->received, payloads);
}

TEST_F(WebSocketTest, TheRequestCarriesThePathAndQueryOfTheUrl) {
  Peer peer("echo");
  struct Case {
    std::string rest;
    std::string request;  // the request line as the peer received it
  };
  // A URL without a path must still ask for "/", and a bare query gets the slash put in front:
  // "?only=query" becomes "/?only=query". Escapes such as %20 pass through undecoded.
  const std::vector<Case> cases = {
      {"/a/b?x=1&y=%20", "request GET /a/b?x=1&y=%20 HTTP/1.1"},
      {"", "request GET / HTTP/1.1"},
      {"?only=query", "request GET /?only=query HTTP/1.1"},
      {"/", "request GET / HTTP/1.1"},
  };
  // One peer serves all the cases and its output accumulates, so case i waits for i + 1 lines and
  // then looks at line i.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].rest);
    auto session = Open(Url(peer.port(), cases[i].rest));
    ASSERT_TRUE(session.ok()) << ErrText(session.error());
    // The peer prints both lines before it answers, so they are this connection's.
    ASSERT_TRUE(peer.WaitForLines("host ", i + 1)) << peer.Output();
    EXPECT_EQ(peer.Lines("request ").at(i), cases[i].request);
    EXPECT_EQ(peer.Lines("host ").at(i), "host 127.0.0.1:" + std::to_string(peer.port()));
    (*session)->Close(nullptr);
  }
}

TEST_F(WebSocketTest, EachClientMessageIsOneFinalFrameWithAFreshMask) {
  Peer peer("frames");
  ASSERT_TRUE(Open(Url(peer.port())).ok());
  auto client = clients.made.at(0);
  // The sizes 0, 5 and 300000 check that even a large payload goes out as one frame instead of
  // being split.
  const std::vector<std::string> payloads = {"", "hello", std::string(300000, 'x')};
  for (const auto& payload : payloads) ASSERT_EQ(Write(client->conn(), payload), nullptr);
  ASSERT_TRUE(RunUntil(io, [&] { return client->received.size() == payloads.size(); }));
  EXPECT_EQ(client->received, payloads);
  ASSERT_TRUE(peer.WaitForLines("frame ", payloads.size()));
  const auto frames = peer.Lines("frame ");
  ASSERT_EQ(frames.size(), payloads.size()) << peer.Output();
  std::set<std::string> masks;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The search includes the equals sign so that it skips " masked=1" and stops at the mask
    // itself. What precedes it is compared exactly, for instance "frame fin=1 opcode=2 masked=1
    // length=5".
    const auto at = frames[i].find(" mask=");
    EXPECT_EQ(frames[i].substr(0, at), "frame fin=1 opcode=2 masked=1 length=" + std::to_string(payloads[i].size()));
    masks.insert(frames[i].substr(at));
  }
  // A set drops duplicates, so its size equals the frame count only if no mask was used twice.
  EXPECT_EQ(masks.size(), frames.size()) << peer.Output();
}

TEST_F(WebSocketTest, TextMessagesAreSkippedAndFragmentsPutTogether) {
  struct Case {
    std::string mode;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"text-then-binary", "the payload"},
           // A text message in two fragments, then "frag" "men" "ted" with a ping among them.
           {"fragmented", "fragmented"},
       }) {
    SCOPED_TRACE(c.mode);
    Peer peer(c.mode);
    auto session = Open(Url(peer.port()));
    ASSERT_TRUE(session.ok()) << ErrText(session.error());
    // clients.made grows with every case in the loop, so the newest session is this one's.
    auto client = clients.made.back();
    // The peer holds its scripted frames back until it hears from the client, which keeps them out
    // of the handshake.
    ASSERT_EQ(Write(client->conn(), "go"), nullptr);
    ASSERT_TRUE(RunUntil(io, [&] { return !client->received.empty(); }));
    // Comparing the whole list shows both that the text message was not delivered and that the
    // fragments came as one message, not three.
    EXPECT_EQ(client->received, std::vector<std::string>{c.message});
    // Skipping a text message must not count as a fault that ends the session.
    EXPECT_TRUE(client->closes.empty());
    (*session)->Close(nullptr);
  }
}

TEST_F(WebSocketTest, APingIsAnsweredWhileAReadWaits) {
  Peer peer("ping");
  ASSERT_TRUE(Open(Url(peer.port())).ok());
  auto client = clients.made.at(0);
  // After this the test writes nothing more, so the pong the peer waits for can only come from the
  // client's pending read.
  ASSERT_EQ(Write(client->conn(), "go"), nullptr);
  // The peer sends its message only once the pong came back.
  ASSERT_TRUE(RunUntil(io, [&] { return !client->received.empty(); })) << peer.Output();
  EXPECT_EQ(client->received, std::vector<std::string>{"pong:are you there"});
  EXPECT_TRUE(peer.WaitFor("pong are you there"));
}

// What the server ends with, and what a hostile or broken server sends after the handshake, fails
// the client's read with the protocol's own complaint; the client answers with a close frame and
// ends the connection.
TEST_F(WebSocketTest, ACloseOrABadFrameFromTheServerFailsTheRead) {
  struct Case {
    std::string mode;
    std::string error;         // the read's error, which the session is closed with
    std::string client_close;  // what the client's own close frame carried
  };
  for (const auto& c : std::vector<Case>{
           {"close", "websocket: close 4000: bye now", "client close 4000"},
           // Beast answers a close without a code with a normal closure.
           {"close-empty", "websocket: close 1005 (no status)", "client close 1000"},
           {"bad-utf8", "The WebSocket frame payload was not valid utf8", "client close 1007"},
           {"bad-opcode", "The WebSocket frame contained an illegal opcode", "client close 1002"},
           {"reserved-bits", "The WebSocket frame contained illegal reserved bits", "client close 1002"},
           {"masked", "The WebSocket frame was masked", "client close 1002"},
           {"fragmented-ping", "The WebSocket control frame was fragmented", "client close 1002"},
           // Refused on its head alone: the 5 MiB never have to arrive.
           {"oversized", "The WebSocket message exceeded the locally configured limit", "client close 1009"},
       }) {
    SCOPED_TRACE(c.mode);
    Peer peer(c.mode);
    ASSERT_TRUE(Open(Url(peer.port())).ok());
    auto client = clients.made.back();
    ASSERT_EQ(Write(client->conn(), "go"), nullptr);
    // A failed read shows up here as the session being closed with that read's error, so closes is
    // both the signal and the place to check it.
    ASSERT_TRUE(RunUntil(io, [&] { return !client->closes.empty(); }));
    EXPECT_EQ(client->closes.at(0), c.error);
    EXPECT_TRUE(client->received.empty());
    // The newline pins the end of the line, so a close frame reported with anything after its code
    // would not match.
    EXPECT_TRUE(peer.WaitFor(c.client_close + "\n")) << peer.Output();
    EXPECT_TRUE(peer.WaitFor("closed")) << peer.Output();
  }
}

TEST_F(WebSocketTest, AFrameRightBehindThe101FailsTheOpen) {
  Peer peer("frame-after-101");
  // Bytes that arrive together with the 101 answer would sit in the handshake's buffer, where the
  // later frame reads would miss them; the open is refused instead of losing them.
  auto session = Open(Url(peer.port()));
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(ErrText(session.error()), "some frame data got in handshake buffer");
  // The refusal comes before the session factory is used, so there is no session that anyone would
  // have to close.
  EXPECT_TRUE(clients.made.empty());
  EXPECT_TRUE(peer.WaitFor("closed")) << peer.Output();
}

TEST_F(WebSocketTest, WssIsVerifiedAgainstTheTrustedCertificates) {
  TempDir dir;
  auto cert = MakeCertificate(dir, "peer", "IP:127.0.0.1,DNS:signing.example");
  // Valid for the same address as the peer's certificate, so when it is the trusted one the
  // verification can fail only over trust, not over the name.
  auto stranger = MakeCertificate(dir, "stranger", "IP:127.0.0.1");
  Peer peer("echo", cert.cert, cert.key);
  const std::string p = std::to_string(peer.port());
  struct Case {
    std::string url;
    std::string ca;
    std::string error;  // empty: opens
  };
  // The peer's certificate is self-signed, so trusting that very file is what makes it verify. The
  // last case trusts it but dials localhost, which the certificate does not list, and so fails on
  // the name alone.
  for (const auto& c : std::vector<Case>{
           {"wss://127.0.0.1:" + p + "/", cert.cert, ""},
           {"wss://127.0.0.1:" + p + "/", "",
            "tls handshake: certificate verify failed (SSL routines): self-signed certificate"},
           {"wss://127.0.0.1:" + p + "/", stranger.cert,
            "tls handshake: certificate verify failed (SSL routines): self-signed certificate"},
           {"wss://localhost:" + p + "/", cert.cert,
            "tls handshake: certificate verify failed (SSL routines): hostname mismatch"},
       }) {
    auto session = Open(c.url, {WithCa(c.ca)});
    if (!c.error.empty()) {
      ASSERT_FALSE(session.ok()) << c.url << " " << c.ca;
      EXPECT_EQ(ErrText(session.error()), c.error) << c.url << " " << c.ca;
      continue;
    }
    ASSERT_TRUE(session.ok()) << ErrText(session.error());
    auto client = clients.made.back();
    ASSERT_EQ(Write(client->conn(), "over tls"), nullptr);
    ASSERT_TRUE(RunUntil(io, [&] { return !client->received.empty(); }));
    EXPECT_EQ(client->received, std::vector<std::string>{"over tls"});
    (*session)->Close(nullptr);
  }
}

TEST_F(WebSocketTest, ACaFilesTlsSettingsAreReadOnceAndAFailureIsNotKept) {
  TempDir dir;
  auto cert = MakeCertificate(dir, "peer", "IP:127.0.0.1");
  auto stranger = MakeCertificate(dir, "stranger", "IP:127.0.0.1");
  Peer peer("echo", cert.cert, cert.key);
  const std::string url = "wss://127.0.0.1:" + std::to_string(peer.port()) + "/";
  // The same path is used for three opens while its content changes from absent to right to wrong,
  // which is what shows when the file is actually read.
  const std::string ca = dir.path() + "/roots.pem";
  const std::string verify_failed = "tls handshake: certificate verify failed (SSL routines): self-signed certificate";

  auto missing = Open(url, {WithCa(ca)});
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 is a starts-with test. The rest of the message comes from the failed
  // load and is left unchecked.
  EXPECT_EQ(ErrText(missing.error()).rfind("tls: can't load the trusted certificates: ", 0), 0u)
      << ErrText(missing.error());
  CopyFile(cert.cert, ca);
  auto first = Open(url, {WithCa(ca)});
  ASSERT_TRUE(first.ok()) << ErrText(first.error());
  (*first)->Close(nullptr);

  // The file is not read again: what it says now does not matter to later opens.
  CopyFile(stranger.cert, ca);
  // Reading the file afresh would trust only the stranger and fail the handshake, so success here
  // proves the settings from the first good load were used.
  auto second = Open(url, {WithCa(ca)});
  ASSERT_TRUE(second.ok()) << ErrText(second.error());
  (*second)->Close(nullptr);
  // Another file is read for itself.
  auto other = Open(url, {WithCa(stranger.cert)});
  ASSERT_FALSE(other.ok());
  // This path had not been loaded before, and the failure shows that the kept settings belong to
  // one path and are not shared with others.
  EXPECT_EQ(ErrText(other.error()), verify_failed);
}

TEST_F(WebSocketTest, AMessageOverTheReadLimitFailsTheRead) {
  ServerOptions options;
  // The limit is inclusive: 1024 bytes pass and are echoed, 1025 end the session.
  options.read_limit = 1024;
  Start(options);
  ASSERT_TRUE(Open(Url()).ok());
  auto client = clients.made.at(0);
  ASSERT_TRUE(RunUntil(io, [&] { return served.made.size() == 1; }));
  auto peer = served.made[0];
  ASSERT_EQ(Write(client->conn(), std::string(1024, 'a')), nullptr);
  // Waiting for the echo makes sure the first message is finished with, so the failure below can
  // only be due to the second.
  ASSERT_TRUE(RunUntil(io, [&] { return client->received.size() == 1; }));
  ASSERT_EQ(Write(client->conn(), std::string(1025, 'b')), nullptr);
  ASSERT_TRUE(RunUntil(io, [&] { return !peer->closes.empty(); }));
  EXPECT_EQ(peer->closes.at(0), "The WebSocket message exceeded the locally configured limit");
  // The message over the limit must not be handed to the session, not even in part.
  EXPECT_EQ(peer->received.size(), 1u);
}

// Either end's write limit, short here: a message the peer takes goes through, one it does not
// take fails with the limit's error (never before the limit), and the connection is gone after it.
// What is checked is the outcome and its order, not how soon the limit fired, which a loaded
// machine cannot promise.
TEST_F(WebSocketTest, AWriteThePeerDoesNotTakeFailsWithinTheWriteLimit) {
  // The same sequence runs once per direction. The writer reads and its peer does not, so the
  // peer's socket buffers fill up and the write stalls.
  const auto limit = 500ms;
  for (const bool server_writes : {false, true}) {
    SCOPED_TRACE(server_writes ? "the server writes to a client that does not read"
                               : "the client writes to a server that does not read");
    // Both lists still hold the previous round's sessions, and the code below takes index 0 and
    // waits for a size of 1.
    clients.made.clear();
    served.made.clear();
    ServerOptions options;
    if (server_writes) options.write_timeout = limit;
    // Echo is off so that the only data written is the test's own. The server reads only in the
    // round in which it is the writer.
    Start(options, /*echo=*/false, /*reads=*/server_writes);
    // Only the writing end gets the short limit, so the time-out seen below cannot have come from
    // the other side.
    ClientOption client_limit = [&](ClientSettings& s) {
      if (!server_writes) s.write_timeout = limit;
    };
    // Open always makes clients that read, so this test calls NewClient itself to get one that may
    // not.
    auto opened = tarvelo::testing::RunFor(
        io, NewClient(root, Url(), clients.Factory(/*echo=*/false, /*reads=*/!server_writes), {client_limit}, log),
        10s);
    ASSERT_TRUE(opened && opened->ok());
    ASSERT_TRUE(RunUntil(io, [&] { return served.made.size() == 1; }));
    auto writer = server_writes ? served.made[0] : clients.made.at(0);

    // Within what the socket buffers hold: taken at once.
    EXPECT_EQ(Write(writer->conn(), "hello"), nullptr);
    EXPECT_TRUE(writer->closes.empty());
    // More than the socket buffers on both sides hold.
    const auto started = std::chrono::steady_clock::now();
    // 64 << 20 is 67,108,864 bytes. The clock is started before the write, so the time measured
    // can only be longer than the limit's own wait, never shorter.
    Err err = Write(writer->conn(), std::string(64 << 20, 'x'));
    EXPECT_EQ(ErrText(err), "websocket write: i/o timeout after 500ms");
    EXPECT_GE(std::chrono::steady_clock::now() - started, limit) << "the limit fired early";
    // The limit closed the connection: the writer's own read ends naming the time-out, and nothing
    // more is written.
    ASSERT_TRUE(RunUntil(io, [&] { return !writer->closes.empty(); }));
    EXPECT_EQ(writer->closes.at(0), "websocket write: i/o timeout after 500ms");
    // The first error is not repeated: a later write reports the closed connection, and does so
    // without waiting for another limit.
    EXPECT_EQ(ErrText(Write(writer->conn(), "more")), "use of closed network connection");
  }
}

TEST_F(WebSocketTest, KeepAliveAndNoDelayAreOnForDialledAndAcceptedConnections) {
  // Stays at -1 if the check never runs, which tells that apart from an option that is off (0) and
  // a failed query (-2).
  int accepted_keepalive = -1;
  int accepted_idle = -1;
  int accepted_nodelay = -1;
  ServerOptions options;
  // The check is handed the accepted socket's descriptor, which gives the test its view of options
  // set on the server's side.
  options.check = [&](const UpgradeRequest& r) -> Err {
    accepted_keepalive = IntOption(r.socket_fd, SOL_SOCKET, SO_KEEPALIVE);
    accepted_idle = IntOption(r.socket_fd, IPPROTO_TCP, TCP_KEEPIDLE);
    accepted_nodelay = IntOption(r.socket_fd, IPPROTO_TCP, TCP_NODELAY);
    return nullptr;
  };
  Start(options);
  auto dial = TcpDialer();
  // Dials without a websocket handshake so that the bare socket can be inspected. No request is
  // sent on it, so the accepted values come from the Open further down.
  auto dialed = tarvelo::testing::RunFor(io, dial(root, "tcp", "127.0.0.1:" + port));
  ASSERT_TRUE(dialed && dialed->ok());
  EXPECT_EQ(IntOption((*dialed)->native_handle(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption((*dialed)->native_handle(), IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(IntOption((*dialed)->native_handle(), IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(IntOption((*dialed)->native_handle(), IPPROTO_TCP, TCP_NODELAY), 1);

  ASSERT_TRUE(Open(Url()).ok());
  // No wait is needed: the check runs before the upgrade is answered, and Open returned only after
  // that answer.
  EXPECT_EQ(accepted_keepalive, 1);
  EXPECT_EQ(accepted_idle, 15);
  EXPECT_EQ(accepted_nodelay, 1);
}

TEST_F(WebSocketTest, OpenFailuresNameTheirCauseAndNeverTheUrlsUserInformation) {
  // The kernel completes connections to a listening socket even if nobody accepts them, so
  // dialling succeeds and it is the websocket handshake that hangs.
  tcp::acceptor mute(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));  // never accepts
  const std::string mute_url = Url(mute.local_endpoint().port());
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int closed_port = closed.local_endpoint().port();
  // Binding and then closing yields a port with no listener, which is how the test gets a refused
  // connection without guessing a port number.
  closed.close();
  ClientOption short_open = [](ClientSettings& s) { s.open_timeout = 200ms; };

  auto bad_scheme = Open("http://127.0.0.1:1/");
  EXPECT_EQ(ErrText(bad_scheme.error()), "unexpected websocket scheme: \"http\"");

  // The expected text is compared in full, so a user name or password appearing anywhere in the
  // error would fail the test.
  auto refused = Open("ws://alice:s3cret@127.0.0.1:" + std::to_string(closed_port) + "/");
  EXPECT_EQ(ErrText(refused.error()), "dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused");

  const auto started = std::chrono::steady_clock::now();
  auto timed_out = Open(mute_url, {short_open});
  const auto took = std::chrono::steady_clock::now() - started;
  // The step that was cut short is named; a time-out is not the caller's cancellation.
  EXPECT_EQ(ErrText(timed_out.error()),
            "websocket open did not finish within 200ms: websocket handshake: context canceled");
  // The text mentions a canceled context because the limit works by cutting the step short, yet
  // the error must not test as Canceled, or callers would take a slow server for their own
  // decision to stop.
  EXPECT_FALSE(Is(timed_out.error(), xctx::Canceled()));
  EXPECT_GE(took, 200ms);
  // Well below Open's own 10 s, so it was the client's option that ended the attempt.
  EXPECT_LT(took, 1500ms);

  // A child context keeps the cancellation to this one open; root stays usable until TearDown.
  auto ctx = root->Child();
  asio::steady_timer cancel_soon(io, 100ms);
  cancel_soon.async_wait([ctx](error_code) { ctx->Cancel(); });
  auto canceled = Open(mute_url, {}, ctx);
  EXPECT_EQ(ErrText(canceled.error()), "websocket open: context canceled");
  EXPECT_TRUE(Is(canceled.error(), xctx::Canceled()));
  EXPECT_TRUE(clients.made.empty());
}

TEST_F(WebSocketTest, SessionsAreNumberedAsTheirHandshakesCompleteAndNumbersAreNotReused) {
  Start();
  // The first to connect is the last to finish its handshake.
  tcp::socket slow(io);
  slow.connect(ServerEndpoint());
  // The request lacks its final blank line, so this connection is accepted first but its handshake
  // stays open.
  asio::write(slow, asio::buffer(kUpgradeHead));
  for (size_t i = 1; i <= 2; ++i) {
    ASSERT_TRUE(Open(Url()).ok());
    // Waiting after each open fixes which client holds which number: clients.made[0] is session 1
    // and clients.made[1] is session 2.
    ASSERT_TRUE(RunUntil(io, [&] { return served.made.size() == i; }));
  }
  // Completes the request. Numbers given out on accept would have made this connection 1; it gets
  // 3 because it finishes third.
  asio::write(slow, asio::buffer("Host: 127.0.0.1:" + port + "\r\n\r\n"));
  ASSERT_TRUE(RunUntil(io, [&] { return served.made.size() == 3; }));
  EXPECT_EQ(server.SessionIds(), (std::vector<std::uint64_t>{1, 2, 3}));
  // Number 3 is the slow connection's.
  slow.close();
  ASSERT_TRUE(RunUntil(io, [&] { return server.SessionIds() == std::vector<std::uint64_t>{1, 2}; }));
  clients.made[0]->Close(nullptr);
  ASSERT_TRUE(RunUntil(io, [&] { return server.SessionIds() == std::vector<std::uint64_t>{2}; }));
  ASSERT_TRUE(Open(Url()).ok());
  // Numbers 1 and 3 are free by now, but the new session gets 4: the counter only moves forward.
  ASSERT_TRUE(RunUntil(io, [&] { return server.SessionIds() == std::vector<std::uint64_t>{2, 4}; }));
}

TEST_F(WebSocketTest, EachServerMessageIsOneFinalUnmaskedFrame) {
  Start();
  tcp::socket raw(io);
  raw.connect(ServerEndpoint());
  asio::write(raw, asio::buffer(kUpgradeHead + "Host: 127.0.0.1:" + port + "\r\n\r\n"));
  ASSERT_EQ(ReadRawUntil(raw, "\r\n\r\n").substr(0, 12), "HTTP/1.1 101");
  ASSERT_TRUE(RunUntil(io, [&] { return served.made.size() == 1; }));
  // Lengths in 7, 16 and 64 bits; the echoing session writes each back as one message.
  const std::vector<std::string> payloads = {"hello", std::string(300, 'm'), std::string(70000, 'y')};
  const std::array<std::uint8_t, 4> mask = {0x12, 0x34, 0x56, 0x78};
  for (const auto& payload : payloads) {
    // Named rather than passed as a temporary, because the asynchronous write refers to its bytes
    // until the handler has run.
    const std::string frame = Frame(0x82, payload, mask);
    bool sent = false;
    // Asynchronous on purpose. The server reads on this same thread, so a blocking write of 70000
    // bytes could fill the socket buffers and wait forever for a reader that never gets its turn.
    asio::async_write(raw, asio::buffer(frame), [&](error_code ec, std::size_t) { sent = !ec; });
    ASSERT_TRUE(RunUntil(io, [&] { return sent; }));
    // The same payload without a mask: 7 bytes for "hello", 304 for 300 and 70010 for 70000, as
    // the header grows from 2 to 4 to 10 bytes. A masked or split answer would differ from this.
    const std::string expected = Frame(0x82, payload);
    EXPECT_EQ(ReadRaw(raw, expected.size()), expected);
  }
  EXPECT_EQ(served.made[0]->received, payloads);
}

TEST_F(WebSocketTest, TheHandshakeAnswersNameNoServer) {
  Start();
  // Cuts off the request line, leaving the headers alone; the request below supplies its own
  // request line and puts Host before them.
  const std::string upgrade = kUpgradeHead.substr(kUpgradeHead.find("\r\n") + 2);
  struct Case {
    std::string headers;  // after Host
    std::vector<std::string> status_lines;
  };
  // Only the cases that end in 101 add a session, so the loop index would not do as the expected
  // count.
  std::size_t sessions = 0;
  for (const auto& c : std::vector<Case>{
           {upgrade, {"HTTP/1.1 101 Switching Protocols"}},
           {upgrade + "Expect: 100-continue\r\n", {"HTTP/1.1 100 Continue", "HTTP/1.1 101 Switching Protocols"}},
           {"", {"HTTP/1.1 400 Bad Request"}},
       }) {
    SCOPED_TRACE(c.headers);
    tcp::socket raw(io);
    raw.connect(ServerEndpoint());
    asio::write(raw, asio::buffer("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + c.headers + "\r\n"));
    std::string answer;
    if (c.status_lines.back().find(" 101 ") != std::string::npos) {
      // The answer was written before the session was made, and nothing follows it.
      ASSERT_TRUE(RunUntil(io, [&] { return served.made.size() == sessions + 1; }));
      ++sessions;
      // An upgraded connection stays open, so reading to the end would block for good. Only the
      // bytes already waiting in the socket are taken.
      answer.resize(raw.available());
      asio::read(raw, asio::buffer(answer));
    } else {
      // The logged upgrade error is the sign that the server has dealt with the request; the
      // blocking read below stops the loop, so it must not start earlier.
      ASSERT_TRUE(RunUntil(
          io, [&] { return !log->Lines().empty() && log->Lines().back().find("upgrade error") != std::string::npos; }));
      answer = ReadToEnd(raw);
    }
    std::vector<std::string> status_lines;
    // Starting again at at + 1 finds further answers in the same bytes, as when 100 Continue comes
    // before the 101.
    for (std::size_t at = answer.find("HTTP/1.1 "); at != std::string::npos; at = answer.find("HTTP/1.1 ", at + 1)) {
      status_lines.push_back(answer.substr(at, answer.find("\r\n", at) - at));
    }
    EXPECT_EQ(status_lines, c.status_lines) << answer;
    // Header names are case-insensitive, hence the lower-casing; the leading line break restricts
    // the match to the start of a header line.
    EXPECT_EQ(LowerCase(answer).find("\r\nserver:"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Beast"), std::string::npos) << answer;
  }
}

TEST_F(WebSocketTest, APeerThatFailsItsHandshakeIsLoggedAndTheNextIsAccepted) {
  Start();
  tcp::socket raw(io);
  raw.connect(ServerEndpoint());
  // A complete but plain HTTP request: it has no Connection header, and that is the lack the
  // handshake reports.
  asio::write(raw, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  const std::string line = NameFor(raw) + ": upgrade error: The WebSocket handshake Connection field is missing";
  ASSERT_TRUE(RunUntil(io, [&] { return Logged(line); })) << ::testing::PrintToString(log->Lines());
  const std::string answer = ReadToEnd(raw);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400");
  // The blank line before the text shows that the reason is the body of the 400 answer, not one of
  // its headers.
  EXPECT_NE(answer.find("\r\n\r\nThe WebSocket handshake Connection field is missing"), std::string::npos) << answer;

  ASSERT_TRUE(Open(Url()).ok());
  ASSERT_TRUE(RunUntil(io, [&] { return served.made.size() == 1; }));
  // The failed handshake has used up no number.
  EXPECT_EQ(server.SessionIds(), std::vector<std::uint64_t>{1});
}

TEST_F(WebSocketTest, ASilentPeerHoldsUpNobody) {
  ServerOptions options;
  // Long enough for another client to be served in the meantime, short enough to wait out below.
  options.handshake_timeout = 1s;
  Start(options);
  tcp::socket silent(io);
  silent.connect(ServerEndpoint());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(Open(Url()).ok());
  ASSERT_TRUE(RunUntil(io, [&] { return served.made.size() == 1; }));
  // The silent peer's handshake is still waiting while the second connection got its session.
  ASSERT_LT(std::chrono::steady_clock::now() - started, 900ms);
  const std::string line = NameFor(silent) + ": upgrade error: handshake did not finish within 1s";
  EXPECT_FALSE(Logged(line));
  ASSERT_TRUE(RunUntil(io, [&] { return Logged(line); }));
  // A peer that never sent a request gets no HTTP answer, just the end of the connection.
  EXPECT_EQ(ReadToEnd(silent), "");
  EXPECT_EQ(server.SessionIds(), std::vector<std::uint64_t>{1});
}

// What a hostile client sends after its handshake ends its session with the protocol's own
// complaint, and the server goes on serving the next client.
TEST_F(WebSocketTest, AClientsMalformedFramesEndItsSessionAndTheNextIsServed) {
  ServerOptions options;
  options.read_limit = 1024;
  Start(options);
  const std::array<std::uint8_t, 4> mask = {1, 2, 3, 4};
  // Writes the two header bytes by hand, for frames whose stated length does not match what
  // follows; Frame always derives the length from the payload.
  auto head = [](std::uint8_t first, std::uint8_t second, const std::string& rest) {
    return std::string{static_cast<char>(first), static_cast<char>(second)} + rest;
  };
  struct Case {
    std::string what;
    std::string bytes;
    std::string error;
    int close_code = 1002;  // protocol error
  };
  // The first bytes combine FIN (0x80), the reserved bits and the opcode: 0x83 has an unassigned
  // opcode, 0xC2 a reserved bit, 0x80 a continuation with no message begun. In the last two, 0xFF
  // means masked with a 64-bit length. The explicit 8 keeps the NUL bytes of the literal; read
  // big-endian they announce 2^32 bytes, far above the limit of 1024.
  const std::vector<Case> cases = {
      {"an unmasked frame", Frame(0x82, "hello"), "The WebSocket frame was unmasked"},
      {"a reserved opcode", Frame(0x83, "x", mask), "The WebSocket frame contained an illegal opcode"},
      {"reserved bits", Frame(0xC2, "x", mask), "The WebSocket frame contained illegal reserved bits"},
      {"a ping without FIN", Frame(0x09, "x", mask), "The WebSocket control frame was fragmented"},
      {"a continuation of nothing", Frame(0x80, "x", mask), "The WebSocket continuation frame was unexpected"},
      {"a close frame with a one-byte body", Frame(0x88, "x", mask),
       "The WebSocket close frame payload size was invalid"},
      {"a length with its top bit set", head(0x82, 0xFF, std::string(8, '\xff') + "\x01\x02\x03\x04"),
       "The WebSocket message exceeded the locally configured limit", 1009},
      // Refused on its head alone, long before the bytes it announces.
      {"a message over the read limit", head(0x82, 0xFF, std::string("\0\0\0\x01\0\0\0\0", 8) + "\x01\x02\x03\x04"),
       "The WebSocket message exceeded the locally configured limit", 1009},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    tcp::socket raw(io);
    raw.connect(ServerEndpoint());
    asio::write(raw, asio::buffer(kUpgradeHead + "Host: 127.0.0.1:" + port + "\r\n\r\n"));
    ASSERT_EQ(ReadRawUntil(raw, "\r\n\r\n").substr(0, 12), "HTTP/1.1 101");
    // Every case completes its handshake and adds one session, and the newest is the one under
    // test.
    ASSERT_TRUE(RunUntil(io, [&] { return served.made.size() == i + 1; }));
    auto session = served.made.back();
    // The answer expected next is four bytes: 0x88, the length 2, and the code in big-endian
    // order, so 1002 arrives as 03 EA and 1009 as 03 F1.
    asio::write(raw, asio::buffer(c.bytes));
    // The server starts the closing handshake with the code that names the fault; the client ends
    // the connection as a real one would.
    EXPECT_EQ(ReadRaw(raw, 4),
              Frame(0x88, std::string{static_cast<char>(c.close_code >> 8), static_cast<char>(c.close_code & 0xff)}));
    raw.close();
    ASSERT_TRUE(RunUntil(io, [&] { return !session->closes.empty(); }));
    EXPECT_EQ(session->closes.at(0), c.error);
    EXPECT_TRUE(session->received.empty());
    // The ended session must also leave the server's list, so that no case begins with a leftover
    // from the one before.
    ASSERT_TRUE(RunUntil(io, [&] { return server.SessionIds().empty(); }));
  }
  // The server still serves.
  ASSERT_TRUE(Open(Url()).ok());
  // Raw sockets never enter clients.made, so this first entry is the real client.
  auto client = clients.made.at(0);
  ASSERT_EQ(Write(client->conn(), "still here"), nullptr);
  ASSERT_TRUE(RunUntil(io, [&] { return !client->received.empty(); }));
  EXPECT_EQ(client->received, std::vector<std::string>{"still here"});
}

// Peers that connect and never finish their handshake (some say nothing, some start a request
// and stop): at most the cap of them wait at once, each newer connection cuts the oldest one
// short, and a real client that connects in the midst of the flood is served at once, with the
// handshake limit far away.
TEST_F(WebSocketTest, AFloodOfUnfinishedHandshakesHoldsAtMostTheCapAndARealClientIsServed) {
  constexpr std::size_t kCap = 8;
  constexpr std::size_t kFlood = 100;
  ServerOptions options;
  options.handshake_timeout = 60s;  // only the cap frees places within this test
  options.max_unfinished_handshakes = kCap;
  Start(options);
  // The 8 in the text is kCap; change both together.
  const std::string cut = ": upgrade error: handshake cut short: 8 newer connections are waiting for theirs";
  // Matches the end of the line because each one starts with a different connection name.
  auto cut_lines = [&] {
    auto lines = log->Lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(cut); }));
  };
  // Holding the sockets open matters: if a peer closed its own end it would give up its place, and
  // the cap would have nothing to do.
  std::vector<std::unique_ptr<tcp::socket>> flood;
  for (std::size_t i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<tcp::socket>(io));
    // The loop does not run during this phase. The kernel queues the connections, and the server
    // accepts them once RunUntil starts below.
    flood.back()->connect(ServerEndpoint());
    // Every second peer sends an unfinished request, so both kinds count against the cap alike.
    if (i % 2) asio::write(*flood.back(), asio::buffer(kUpgradeHead));
  }
  // 100 connections less the 8 that may wait leaves 92 cut short, flood[0] to flood[91].
  ASSERT_TRUE(RunUntil(io, [&] { return cut_lines() == kFlood - kCap; })) << cut_lines();
  // The oldest went first, each closed by the server.
  for (std::size_t i = 0; i < kFlood - kCap; ++i) ASSERT_TRUE(Logged(NameFor(*flood[i]) + cut)) << i;
  EXPECT_EQ(ReadToEnd(*flood[0]), "");
  // The last of those cut, flood[91]. Like the first it gets no HTTP answer, and the read
  // returning at all shows the server closed it.
  EXPECT_EQ(ReadToEnd(*flood[kFlood - kCap - 1]), "");

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(Open(Url()).ok());
  ASSERT_TRUE(RunUntil(io, [&] { return served.made.size() == 1; }));
  // Far below the 60 s handshake limit, so the place was freed by the cap and not by time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The client's connection took the place of the oldest that was left.
  EXPECT_EQ(cut_lines(), kFlood - kCap + 1);
  // This is flood[92], the oldest still waiting, which brings the count to 93.
  EXPECT_TRUE(Logged(NameFor(*flood[kFlood - kCap]) + cut));
  EXPECT_EQ(server.SessionIds(), std::vector<std::uint64_t>{1});
  auto client = clients.made.at(0);
  ASSERT_EQ(Write(client->conn(), "served"), nullptr);
  ASSERT_TRUE(RunUntil(io, [&] { return !client->received.empty(); }));
  EXPECT_EQ(client->received, std::vector<std::string>{"served"});
}

TEST_F(WebSocketTest, CancellationClosesTheListenerAndEverySessionOnce) {
  Start();
  // The clients get a context outside root, so cancelling root reaches the server alone and the
  // clients close only because the server's end went away.
  auto clients_ctx = xctx::Context::Background(io.get_executor());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Open(Url(), {}, clients_ctx).ok());
  ASSERT_TRUE(RunUntil(io, [&] { return served.made.size() == 2; }));

  root->Cancel();
  // The group ends with the accept loop's error, which names the closed listener rather than the
  // cancellation that caused it.
  auto err = tarvelo::testing::RunFor(io, group->Wait());
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrText(*err), "accept tcp 127.0.0.1:" + port + ": use of closed network connection");
  ASSERT_TRUE(RunUntil(io, [&] {
    return std::all_of(clients.made.begin(), clients.made.end(), [](auto& c) { return !c->closes.empty(); });
  }));
  for (const auto& s : served.made) {
    ASSERT_FALSE(s->closes.empty());
    // The cancellation must come first and only once. Other entries may follow, such as the error
    // of a read that the closing interrupted.
    EXPECT_EQ(s->closes[0], "context canceled");
    EXPECT_EQ(CountLines(s->closes, "context canceled"), 1u);
  }
  EXPECT_TRUE(server.SessionIds().empty());
  // A refused connection proves the listening socket itself is closed, not merely that accepting
  // has stopped.
  tcp::socket late(io);
  error_code ec;
  late.connect(ServerEndpoint(), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
  // TearDown cancels only root, so this separate context has to be ended here.
  clients_ctx->Cancel();
}

TEST_F(WebSocketTest, TheWatcherClosesAClientSessionWhenItsContextEndsAndNotAfterItsConsumer) {
  Start();
  auto ctx = root->Child();
  ASSERT_TRUE(Open(Url(), {}, ctx).ok());
  ASSERT_TRUE(RunUntil(io, [&] { return served.made.size() == 1; }));
  ctx->Cancel();
  auto client = clients.made.at(0);
  ASSERT_TRUE(RunUntil(io, [&] { return client->closes.size() == 2; }));
  // The cancellation's reason arrives first; the read it interrupts then fails on the closed
  // connection and adds the second entry.
  EXPECT_EQ(client->closes[0], "context canceled");
  EXPECT_EQ(client->closes[1], "use of closed network connection");
  ASSERT_TRUE(RunUntil(io, [&] { return server.SessionIds().empty(); }));

  // A session whose consumer ended first is not closed again when its context ends.
  auto second_ctx = root->Child();
  ASSERT_TRUE(Open(Url(), {}, second_ctx).ok());
  ASSERT_TRUE(RunUntil(io, [&] { return served.made.size() == 2; }));
  // Closing the server's end makes the client's read fail, which ends the consumer while
  // second_ctx is still live.
  served.made[1]->Close(nullptr);
  auto second = clients.made.at(1);
  ASSERT_TRUE(RunUntil(io, [&] { return !second->closes.empty(); }));
  second_ctx->Cancel();
  // Something that must not happen can only be checked after giving it time, so the loop runs on
  // for 100 ms after the cancellation.
  testing::RunFor(io, 100ms);
  EXPECT_EQ(CountLines(second->closes, "context canceled"), 0u) << ::testing::PrintToString(second->closes);
}

TEST_F(WebSocketTest, TheConnectionCheckRunsBeforeTheUpgradeAndARefusalGets403) {
  // Keeps copies, as the request is passed by reference. In a copy socket_fd is just a number and
  // says nothing about whether the socket is still open.
  std::vector<UpgradeRequest> seen;
  ServerOptions options;
  options.check = [&](const UpgradeRequest& r) -> Err {
    seen.push_back(r);
    // The error returned here serves as the log text, while the client gets a 403.
    if (r.has_origin && r.origin == "http://evil.example") return xerror::New("origin http://evil.example refused");
    return nullptr;
  };
  Start(options);
  tcp::socket raw(io);
  raw.connect(ServerEndpoint());
  asio::write(raw, asio::buffer(kUpgradeHead + "Host: 127.0.0.1:" + port + "\r\nOrigin: http://evil.example\r\n\r\n"));
  const std::string line = NameFor(raw) + ": upgrade error: origin http://evil.example refused";
  ASSERT_TRUE(RunUntil(io, [&] { return Logged(line); })) << ::testing::PrintToString(log->Lines());
  EXPECT_EQ(ReadToEnd(raw).substr(0, 22), "HTTP/1.1 403 Forbidden");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, NameFor(raw));
  EXPECT_EQ(seen[0].host, "127.0.0.1:" + port);
  EXPECT_TRUE(seen[0].has_origin);
  EXPECT_GE(seen[0].socket_fd, 0);
  // A refused connection never reaches the session factory.
  EXPECT_TRUE(served.made.empty());

  ASSERT_TRUE(Open(Url()).ok());
  ASSERT_TRUE(RunUntil(io, [&] { return served.made.size() == 1; }));
  ASSERT_EQ(seen.size(), 2u);
  // The library's own client sends no Origin header, and has_origin is what tells that apart from
  // an empty one.
  EXPECT_FALSE(seen[1].has_origin);
  EXPECT_EQ(seen[1].host, "127.0.0.1:" + port);
  EXPECT_EQ(server.SessionIds(), std::vector<std::uint64_t>{1});
}

TEST_F(WebSocketTest, TemporaryAcceptErrorsAreLoggedWithABackOff) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own checks open descriptors (a pipe to probe memory), which the limit below
  // takes away: they report false faults.
  GTEST_SKIP() << "no spare descriptors for the sanitizers' checks";
#endif
  ServerOptions options;
  // Short pauses, so that the doubling and its ceiling both show within the 400 ms observed below.
  options.accept_backoff_min = 10ms;
  options.accept_backoff_max = 40ms;
  Start(options);
  tcp::socket raw(io);
  // Opened now because creating a socket takes a descriptor; connecting it later, under the tight
  // limit, takes none.
  raw.open(tcp::v4());
  // The lowest free descriptor becomes the limit: the accept has no descriptor to take.
  int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Only the soft limit changes. The hard limit stays, and that is what permits putting the old
  // value back.
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  {
    // Restores the limit when the block ends, before the rest of the test needs descriptors again.
    xctx::Defer restore([&] { ::setrlimit(RLIMIT_NOFILE, &saved); });
    // The kernel completes the connection without the server's accept, so it stays in the queue
    // and every retry runs into the same error.
    raw.connect(ServerEndpoint());
    testing::RunFor(io, 400ms);
  }
  // 10 + 20 + 40 + 40 ... ms: about ten in 400 ms; without the pauses there would be thousands,
  // without the doubling about forty.
  size_t logged = CountLines(log->Lines(), "accept tmp error: Too many open files");
  // With exact timing the failures fall at 0, 10, 30, 70, 110 and so on to 390 ms, which makes 12
  // lines. The bounds leave room for a slow machine below and for some jitter above.
  EXPECT_GE(logged, 3u);
  EXPECT_LE(logged, 16u);

  // The queued connection was never lost: with descriptors available again it is accepted,
  // completes its handshake and becomes session 1.
  asio::write(raw, asio::buffer(kUpgradeHead + "Host: 127.0.0.1:" + port + "\r\n\r\n"));
  ASSERT_TRUE(RunUntil(io, [&] { return served.made.size() == 1; }));
  EXPECT_EQ(server.SessionIds(), std::vector<std::uint64_t>{1});
}

TEST_F(WebSocketTest, AListenErrorIsReturnedAndNothingStarts) {
  Start();
  // Reuses the port the first server is listening on, so the bind fails.
  auto again = StartServer(group->Context(), log, *group, "127.0.0.1:" + port, served.Factory(true));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(ErrText(again.error()), "listen tcp 127.0.0.1:" + port + ": bind: Address already in use");
  // An address without a port is turned down while it is parsed, which is why this text names no
  // bind step.
  auto bad = StartServer(group->Context(), log, *group, "127.0.0.1", served.Factory(true));
  EXPECT_EQ(ErrText(bad.error()), "listen tcp: address 127.0.0.1: missing port in address");
  // Exactly one listening line, the first server's: neither failed start announced itself.
  EXPECT_EQ(CountLines(log->Lines(), "simple websocket is listening on 127.0.0.1:" + port), 1u);
}

}  // namespace
}  // namespace tarvelo::xwebsocket
