// The server link over a real WebSocket connection on loopback: OpenSession against a small
// gateway peer started with the transport's own server.

#include <gtest/gtest.h>

#include <algorithm>

#include "agentgw/agentgw.pb.h"
#include "commons/xctx/task_group.h"
#include "infrastructure/serverws/codec.h"
#include "infrastructure/serverws/serverws.h"
#include "support/loop.h"
#include "support/recording_logger.h"

namespace tarvelo::serverws {
namespace {

using namespace std::chrono_literals;
using testing::RecordingLogger;
using testing::RunFor;

// What the peer saw: one line per message, "<type> <text>".
struct PeerLog {
  std::vector<std::string> received;
  int closes = 0;
};

// Answers Version with SessionOpened and SignAnswer with SignResult; closes the connection on
// GenerateAccessTokenCommand, as a server that drops the agent.
class PeerSession final : public xwebsocket::WSSession, public std::enable_shared_from_this<PeerSession> {
 public:
  PeerSession(std::shared_ptr<xwebsocket::Conn> conn, std::shared_ptr<PeerLog> log)
      : conn_(std::move(conn)), log_(std::move(log)) {}

  // Handles one message per call: read, decode, log, then at most one reply. A null result means
  // the peer is ready for more; an error ends the session.
  Task<Err> Consume() override {
    // Keeps the session alive while the coroutine is suspended in a read or a write, even if the
    // other owners let go of it meanwhile.
    auto self = shared_from_this();
    auto payload = co_await conn_->Read();
    if (!payload.ok()) co_return payload.error();
    auto m = UnmarshalProtoMessage(*payload);
    if (!m.ok()) co_return m.error();
    // Decoding can succeed without giving a message, when the envelope has no payload, so the
    // pointer is checked before it is dereferenced below.
    if (!*m) co_return xerror::New("empty envelope");
    // Logged before the reply is written: once a test has received the reply, the matching line is
    // already in the list.
    log_->received.push_back(TypeName(m->get()) + " " + WriteLogText(**m));
    std::string reply;
    if (dynamic_cast<agentgw::Version*>(m->get())) {
      agentgw::SessionOpened opened;
      opened.mutable_state()->set_cert_serial("77");
      opened.mutable_state()->add_clients()->set_id("c1");
      reply = *MarshalProtoMessage(opened);
    } else if (auto* answer = dynamic_cast<agentgw::SignAnswer*>(m->get())) {
      agentgw::SignResult result;
      result.set_req_id(answer->req_id());
      reply = *MarshalProtoMessage(result);
    } else if (dynamic_cast<agentgw::GenerateAccessTokenCommand*>(m->get())) {
      co_return xerror::New("peer drops the connection");
    }
    // An empty reply marks a message type that gets no answer; a marshalled envelope has at least
    // its type URL and so is not empty.
    if (!reply.empty()) {
      Err err = co_await conn_->Write(std::move(reply));
      if (err) co_return err;
    }
    co_return nullptr;
  }

  void Close(Err) override {
    ++log_->closes;
    conn_->Close();
  }

 private:
  std::shared_ptr<xwebsocket::Conn> conn_;
  std::shared_ptr<PeerLog> log_;
};

// The receiver is taken by value, so the coroutine owns it while suspended. With RunFor around it
// the result has two layers: the outer optional is empty when time ran out, the inner one when the
// channel has ended.
Task<std::optional<server::Record>> Receive(xchan::Receiver<server::Record> rx) { co_return co_await rx.Receive(); }

struct Loopback {
  // Declared first and so destroyed last: the contexts, the group and the connections below all
  // work on this loop.
  asio::io_context io;
  xctx::Ctx root = xctx::Context::Background(io.get_executor());
  std::unique_ptr<xctx::TaskGroup> group = std::make_unique<xctx::TaskGroup>(root);
  std::shared_ptr<RecordingLogger> server_log = std::make_shared<RecordingLogger>();
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<PeerLog> peer = std::make_shared<PeerLog>();
  std::string url;

  void Start() {
    // The handler captures its own shared pointer and not this, so sessions keep the log alive by
    // themselves.
    auto peer_log = peer;
    auto started = xwebsocket::StartServer(
        group->Context(), server_log, *group, "127.0.0.1:0",
        [peer_log](xctx::Ctx, std::shared_ptr<xwebsocket::Conn> conn) -> std::shared_ptr<xwebsocket::WSSession> {
          return std::make_shared<PeerSession>(std::move(conn), peer_log);
        });
    ASSERT_TRUE(started.ok()) << ErrText(started.error());
    // The server was asked for port 0, which lets the system pick a free one, so the address is
    // known only after the start.
    url = "ws://127.0.0.1:" + std::to_string(started->ListenPort()) + "/";
  }

  ~Loopback() {
    // Cancel comes first, since it is what tells the server's tasks to end; Wait then needs the
    // loop turned, which RunFor does for up to 10 s.
    root->Cancel();
    RunFor(io, group->Wait(), 10s);
  }

  std::shared_ptr<server::Session> Open(xctx::Ctx ctx) {
    auto client = NewClient(log, url);
    auto opened = RunFor(io, client->OpenSession(std::move(ctx)), 10s);
    // Two failures are told apart: an empty optional means the open did not finish in time, a
    // Result that is not ok carries its error.
    if (!opened || !opened->ok()) {
      ADD_FAILURE() << "no session: " << (opened ? ErrText(opened->error()) : "open did not finish");
      return nullptr;
    }
    return **opened;
  }

  // Waits (turning the loop) until the client's log has a close line.
  std::vector<std::string> CloseLines() {
    auto lines = [&] {
      std::vector<std::string> out;
      for (const auto& l : log->Lines()) {
        if (l.starts_with("Closed server session by:")) out.push_back(l);
      }
      return out;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (lines().empty() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that ran out of work stays stopped, and run_one_for would return at once
      // without this.
      io.restart();
      io.run_one_for(100ms);
    }
    // Anything a second close would do has had its turn.
    testing::Drain(io);
    return lines();
  }
};

TEST(ServerLink, OpensASessionThatExchangesMessagesAndClosesWithTheRunContext) {
  Loopback w;
  w.Start();
  // A child context, so that cancelling it below ends this session while the server, which runs
  // under root, stays up.
  auto ctx = w.root->Child();
  auto session = w.Open(ctx);
  ASSERT_TRUE(session);

  RunFor(w.io, session->Version("1.2.3"), 10s);
  auto opened = RunFor(w.io, Receive(session->ConsumerCh()), 10s);
  ASSERT_TRUE(opened && *opened);
  ASSERT_TRUE(std::holds_alternative<server::SessionOpened>(**opened));
  EXPECT_EQ(std::get<server::SessionOpened>(**opened).CertSerial, "77");
  EXPECT_EQ(std::get<server::SessionOpened>(**opened).Clients, (std::vector<domain::Client>{{"c1", ""}}));

  const std::vector<domain::Bytes> sigs = {{1, 2, 3}};
  RunFor(w.io, session->SignAnswer("r1", true, sigs), 10s);
  auto result = RunFor(w.io, Receive(session->ConsumerCh()), 10s);
  ASSERT_TRUE(result && *result);
  ASSERT_TRUE(std::holds_alternative<server::SignResult>(**result));
  EXPECT_EQ(std::get<server::SignResult>(**result).ReqID, "r1");
  // Both messages in the order sent. The signature {1, 2, 3} shows as its length, not its bytes.
  EXPECT_EQ(w.peer->received, (std::vector<std::string>{"agentgw.Version version: \"1.2.3\"",
                                                        "agentgw.SignAnswer req_id: \"r1\" sign: true signatures: "
                                                        "[3 bytes]"}));

  // The end of the session's context closes it once, through the transport's watcher.
  ctx->Cancel();
  EXPECT_EQ(w.CloseLines(), std::vector<std::string>{"Closed server session by:context canceled"});
  auto end = RunFor(w.io, Receive(session->ConsumerCh()), 10s);
  // The first check says that the receive finished, the second that it gave no record, which is
  // how the consumer learns of the end.
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(ServerLink, TheServersCloseEndsTheSessionOnce) {
  Loopback w;
  w.Start();
  auto session = w.Open(w.root->Child());
  ASSERT_TRUE(session);
  // The peer answers this command with an error from Consume, so the connection ends from the far
  // side while the client's context is still live.
  RunFor(w.io, session->GenerateAccessTokenCommand(), 10s);
  const auto lines = w.CloseLines();
  ASSERT_EQ(lines.size(), 1u);
  // The read's own error (the transport's text for a dropped connection), not a close of ours.
  EXPECT_NE(lines[0], "Closed server session by:<nil>");
  EXPECT_NE(lines[0], "Closed server session by:consumer channel closed");
  auto end = RunFor(w.io, Receive(session->ConsumerCh()), 10s);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  // A Close after the end must add no second line; CloseLines drains the loop before it reads the
  // log, so a late one would be counted.
  session->Close(nullptr);
  EXPECT_EQ(w.CloseLines().size(), 1u);
}

TEST(ServerLink, AnOpenThatFailsReturnsTheTransportsError) {
  Loopback w;
  // A port that was just free: bound, then released.
  asio::ip::tcp::acceptor probe(w.io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = probe.local_endpoint().port();
  // Left open, the acceptor would still be listening and the connection would not be refused.
  probe.close();
  w.url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  auto client = NewClient(w.log, w.url);
  auto opened = RunFor(w.io, client->OpenSession(w.root->Child()), 10s);
  ASSERT_TRUE(opened);
  ASSERT_FALSE(opened->ok());
  EXPECT_EQ(ErrText(opened->error()), "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  // No session came to be, so there is no close line either.
  EXPECT_TRUE(w.log->Lines().empty());
}

}  // namespace
}  // namespace tarvelo::serverws
