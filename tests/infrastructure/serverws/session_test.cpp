// The server session over an in-memory connection: records handed over in order, every way of
// closing logged once, writes serialised and logged without the password.

#include "infrastructure/serverws/session.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agentgw/agentgw.pb.h"
#include "commons/xctx/spawn.h"
#include "infrastructure/serverws/codec.h"
#include "support/canaries.h"
#include "support/fake_conn.h"
#include "support/loop.h"
#include "support/recording_logger.h"

namespace tarvelo::serverws {
namespace {

using testing::Drain;
using testing::FakeConn;
using testing::RecordingLogger;
using testing::RunFor;

// The session, the connection and the consumer run all work on the one io_context, so nothing
// moves until a test drives it. Member order matters: io comes first because conn and session take
// its executor while they are being built, and it is destroyed after them.
struct Fixture {
  asio::io_context io;
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>(io.get_executor());
  std::shared_ptr<ServerSession> session = std::make_shared<ServerSession>(log, io.get_executor(), conn);
  testing::ConsumerRun consumer;

  void StartConsumer() { consumer.Start(io.get_executor(), session); }

  std::vector<std::string> CloseLines() const {
    return testing::LinesStartingWith(log->Lines(), "Closed server session by:");
  }
};

// A failed marshal marks the test as failed but still returns an empty string, so the caller
// carries on without dereferencing an error result.
template <class M>
std::string Encode(const M& m) {
  auto bytes = MarshalProtoMessage(m);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::string();
}

// Builds the envelope by hand with a type URL and no value, because Encode needs a real message
// type and could not name one that the codec doesn't know.
std::string UnknownType(const std::string& type_url = "type.googleapis.com/x.Version") {
  agentgw::Envelope env;
  env.mutable_payload()->set_type_url(type_url);
  return env.SerializeAsString();
}

// Taking the receiver by value keeps it in the coroutine frame while the wait is suspended. Tests
// unwrap the outcome twice: the outer optional comes from RunFor, the inner one is the record,
// empty once the channel has ended.
Task<std::optional<server::Record>> Receive(xchan::Receiver<server::Record> rx) { co_return co_await rx.Receive(); }

TEST(ServerSession, HandsRecordsOverInTheServersOrderOneAtATime) {
  Fixture f;
  agentgw::SignRequest request;
  request.set_req_id("q1");
  request.set_sign_type(agentgw::SIGN_SESSION_AUTH);
  agentgw::SignResult result;
  result.set_req_id("q1");
  // All three frames are queued before the consumer starts, so a read count below three shows that
  // it is being held back and not that input ran out.
  f.conn->Push(Encode(agentgw::SessionOpened()));
  f.conn->Push(Encode(request));
  f.conn->Push(Encode(result));
  f.StartConsumer();
  Drain(f.io);
  // No queue of its own: nothing more is read while a record waits to be taken.
  EXPECT_EQ(f.conn->reads(), 1);
  auto rx = f.session->ConsumerCh();
  auto first = RunFor(f.io, Receive(rx));
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(std::holds_alternative<server::SessionOpened>(**first));
  // Taking the first record frees the consumer for exactly one more read; it then blocks again
  // handing over the second, hence a count of 2.
  Drain(f.io);
  EXPECT_EQ(f.conn->reads(), 2);
  auto second = RunFor(f.io, Receive(rx));
  ASSERT_TRUE(second && *second);
  ASSERT_TRUE(std::holds_alternative<server::SignRequest>(**second));
  // The enum value arrives as text without its SIGN_ prefix: SIGN_SESSION_AUTH becomes
  // SESSION_AUTH.
  EXPECT_EQ(std::get<server::SignRequest>(**second).Type, "SESSION_AUTH");
  auto third = RunFor(f.io, Receive(rx));
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(std::get<server::SignResult>(**third).ReqID, "q1");
  EXPECT_FALSE(f.conn->closed());
  EXPECT_TRUE(f.CloseLines().empty());
}

// Whatever ends the consumer: the session closes once, with that error, and the channel ends.
TEST(ServerSession, IncomingFailuresCloseTheSessionOnce) {
  // The default for shown copies cause, which works because cause is declared, and so initialised,
  // before it. Rows give a fourth value just where the log text differs from the error text.
  struct Case {
    std::string name;
    std::string bytes;
    std::string cause;
    std::string shown = cause;  // in the close line
  };
  // What the server put in a type URL reaches the error as it is, and the log as one line.
  const std::string forged = "x/a\n2024/01/01 00:00:00 Opened\x1b[2K\r\u202e";
  // The prefix "unknown message type: " is 22 bytes, so the whole error is 22 + 65536 = 65558
  // bytes. The close line keeps the first 1024 bytes of it, that is the prefix and 1002 letters,
  // and then states the full size.
  const std::string long_url(64 * 1024, 'u');
  // "Unexpected" covers types the codec can decode but the session doesn't accept from the server;
  // "unknown" covers type URLs it can't resolve. Empty input is a valid envelope with no payload,
  // so it ends up as <nil> and not as a parse error, while two 0xff bytes are an unfinished tag
  // and fail to parse.
  const std::vector<Case> cases = {
      {"version", Encode(agentgw::Version()), "unexpected message type: agentgw.Version"},
      {"key state", Encode(agentgw::KeyState()), "unexpected message type: agentgw.KeyState"},
      {"sign answer", Encode(agentgw::SignAnswer()), "unexpected message type: agentgw.SignAnswer"},
      {"no payload", "", "unexpected message type: <nil>"},
      {"undecodable", "\xff\xff", "proto: cannot parse invalid wire-format data"},
      {"unknown type", UnknownType(), "unknown message type: type.googleapis.com/x.Version"},
      {"control bytes in the type", UnknownType(forged), "unknown message type: " + forged,
       "unknown message type: x/a\\n2024/01/01 00:00:00 Opened\\x1b[2K\\r\\u202e"},
      {"a long type", UnknownType(long_url), "unknown message type: " + long_url,
       "unknown message type: " + long_url.substr(0, 1024 - 22) + " (cut from 65558 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.conn->Push(c.bytes);
    f.StartConsumer();
    Drain(f.io);
    EXPECT_TRUE(f.consumer.done);
    EXPECT_EQ(ErrText(f.consumer.end), c.cause);
    // A second logged close would add a line ending in <nil>, which the comparison with a
    // one-element vector below would catch.
    f.session->Close(nullptr);  // the owner's close afterwards changes nothing
    EXPECT_EQ(f.CloseLines(), std::vector<std::string>{"Closed server session by:" + c.shown});
    EXPECT_TRUE(f.conn->closed());
    EXPECT_TRUE(f.session->ConsumerCh().IsClosed());
    // Receiving from the ended channel must finish at once with no record; a receiver left waiting
    // would fail the outer check.
    auto end = RunFor(f.io, Receive(f.session->ConsumerCh()));
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
}

// A null cause is logged as <nil>. The consumer's own close arrives later with the read error, and
// must neither replace that cause nor reach the connection a second time.
TEST(ServerSession, OwnersCloseWithoutCauseIsLoggedOnceThoughTheConsumerClosesAgain) {
  Fixture f;
  f.StartConsumer();
  Drain(f.io);
  EXPECT_FALSE(f.consumer.done);  // waiting in the read
  f.session->Close(nullptr);
  Drain(f.io);
  EXPECT_TRUE(f.consumer.done);  // the read failed on the closed connection, and Close came again
  EXPECT_EQ(ErrText(f.consumer.end), ErrText(FakeConn::ClosedError()));
  EXPECT_EQ(f.CloseLines(), std::vector<std::string>{"Closed server session by:<nil>"});
  EXPECT_EQ(f.conn->close_calls(), 1);

  // After the close a send still encodes and logs, and its failed write closes nothing again.
  RunFor(f.io, f.session->Version("2.0.0"));
  EXPECT_TRUE(f.conn->written().empty());
  EXPECT_EQ(f.CloseLines().size(), 1u);
  EXPECT_EQ(f.log->Lines().back(), "Server session write agentgw.Version: version: \"2.0.0\"");
}

// The consumer is stuck handing over a record, not reading, so it is the closed channel that wakes
// it. Its own error is the same on both paths; what differs is the cause that reached the session
// first.
TEST(ServerSession, ClosedChannelWhileHandingOverEndsTheConsumer) {
  for (bool from_receiver : {false, true}) {
    SCOPED_TRACE(from_receiver ? "closed from the receiving side" : "closed by the owner's Close");
    Fixture f;
    f.conn->Push(Encode(agentgw::AccessTokenReleased()));
    f.StartConsumer();
    Drain(f.io);
    EXPECT_FALSE(f.consumer.done);  // nobody takes the record
    if (from_receiver) {
      // This touches the channel alone. The session and connection close afterwards, when the
      // consumer fails its handover and passes that error on.
      f.session->ConsumerCh().Close();
    } else {
      f.session->Close(xerror::New("KEY_DISCONNECTED"));
    }
    Drain(f.io);
    EXPECT_TRUE(f.consumer.done);
    EXPECT_EQ(ErrText(f.consumer.end), "consumer channel closed");
    // Either way the connection is closed and the first cause logged once.
    EXPECT_TRUE(f.conn->closed());
    EXPECT_EQ(f.CloseLines(),
              std::vector<std::string>{from_receiver ? "Closed server session by:consumer channel closed"
                                                     : "Closed server session by:KEY_DISCONNECTED"});
  }
}

// In the log, byte fields are reduced to their length and the password field is left out
// altogether, name included, while the email stays readable.
TEST(ServerSession, SendingOperationsWriteOneFrameEachAndLogWithoutThePassword) {
  Fixture f;
  RunFor(f.io, f.session->Version("1.4.2"));
  // The account password is the suite's canary, with letters beyond ASCII after it.
  const std::string password = testing::canary::kAccountPassword + "-Пароль";
  RunFor(f.io, f.session->BindKeyByCredentialsCommand("ivan@example.org", domain::Secret(password)));
  RunFor(f.io, f.session->GenerateAccessTokenCommand());
  const domain::Bytes cert = {0x30, 0x82, 0x01};
  RunFor(f.io, f.session->UploadAttrCertCommand(cert));
  const std::vector<domain::Bytes> sigs = {{1, 2, 3}, {4}};
  RunFor(f.io, f.session->SignAnswer("r1", true, sigs));

  EXPECT_EQ(f.log->Lines(), (std::vector<std::string>{
                                "Server session write agentgw.Version: version: \"1.4.2\"",
                                "Server session write agentgw.BindKeyByCredentialsCommand: email: \"ivan@example.org\"",
                                "Server session write agentgw.GenerateAccessTokenCommand: ",
                                "Server session write agentgw.UploadAttrCertCommand: attr_cert_bytes: [3 bytes]",
                                "Server session write agentgw.SignAnswer: req_id: \"r1\" sign: true signatures: [3 "
                                "bytes] signatures: [1 bytes]",
                            }));
  for (const auto& line : f.log->Lines()) EXPECT_EQ(line.find(testing::canary::kAccountPassword), std::string::npos);

  // The frames carry every field, the password included.
  ASSERT_EQ(f.conn->written().size(), 5u);
  auto version = UnmarshalProtoMessage(f.conn->written()[0]);
  ASSERT_TRUE(version.ok() && *version);
  // The reference form of dynamic_cast throws on a wrong type, which fails the test. The token
  // command below has no field to compare, so there the pointer form checks the type itself.
  EXPECT_EQ(dynamic_cast<agentgw::Version&>(**version).version(), "1.4.2");
  auto bind = UnmarshalProtoMessage(f.conn->written()[1]);
  ASSERT_TRUE(bind.ok() && *bind);
  EXPECT_EQ(dynamic_cast<agentgw::BindKeyByCredentialsCommand&>(**bind).email(), "ivan@example.org");
  EXPECT_EQ(dynamic_cast<agentgw::BindKeyByCredentialsCommand&>(**bind).password(), password);
  auto token = UnmarshalProtoMessage(f.conn->written()[2]);
  ASSERT_TRUE(token.ok() && *token);
  EXPECT_NE(dynamic_cast<agentgw::GenerateAccessTokenCommand*>(token->get()), nullptr);
  auto upload = UnmarshalProtoMessage(f.conn->written()[3]);
  ASSERT_TRUE(upload.ok() && *upload);
  // Comparing with a plain literal works because these bytes contain no zero; a zero byte would
  // cut the expected string short.
  EXPECT_EQ(dynamic_cast<agentgw::UploadAttrCertCommand&>(**upload).attr_cert_bytes(), "\x30\x82\x01");
  auto answer = UnmarshalProtoMessage(f.conn->written()[4]);
  ASSERT_TRUE(answer.ok() && *answer);
  const auto& a = dynamic_cast<agentgw::SignAnswer&>(**answer);
  EXPECT_EQ(a.req_id(), "r1");
  EXPECT_TRUE(a.sign());
  ASSERT_EQ(a.signatures_size(), 2);
  EXPECT_EQ(a.signatures(0), "\x01\x02\x03");
  EXPECT_EQ(a.signatures(1), "\x04");
  EXPECT_FALSE(f.conn->closed());
}

// Both parameters are taken by value because the coroutine outlives the statement that spawns it:
// the frame keeps the session alive and owns the text, where a reference to a loop variable would
// dangle.
Task<void> SendVersion(std::shared_ptr<ServerSession> s, std::string v) { co_await s->Version(std::move(v)); }

TEST(ServerSession, ConcurrentWritersNeverInterleave) {
  Fixture f;
  // Stretches each write over several turns of the loop so that the writers really overlap. If
  // writes finished at once, one in flight would prove nothing about the lock.
  f.conn->SetWriteTurns(5);
  std::string expected_wire;
  for (int i = 0; i < 4; ++i) {
    // The texts are 2, 12, 22 and 32 characters long and carry their index, so a swapped or split
    // frame changes the joined wire bytes.
    const std::string v = "v" + std::to_string(i) + std::string(static_cast<size_t>(i) * 10, 'x');
    agentgw::Version m;
    m.set_version(v);
    expected_wire += Encode(m);
    xctx::Go(f.io.get_executor(), "writer", SendVersion(f.session, v));
  }
  Drain(f.io);
  EXPECT_EQ(f.conn->max_in_flight(), 1);
  ASSERT_EQ(f.conn->written().size(), 4u);
  EXPECT_EQ(f.conn->wire(), expected_wire);  // whole frames, in the order the writers came
  // Each log line is written under the lock, so the lines follow the frames' order.
  const auto lines = f.log->Lines();
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(lines[i].find("\"v" + std::to_string(i)) != std::string::npos) << lines[i];
}

TEST(ServerSession, AWriterCancelledWhileWaitingForTheLockClosesTheSession) {
  Fixture f;
  f.conn->SetWriteTurns(5);
  xctx::Go(f.io.get_executor(), "writer", SendVersion(f.session, "first"));
  asio::cancellation_signal cancel;
  bool second_done = false;
  // Spawned directly, not through xctx::Go, because the completion handler has to carry the
  // cancellation slot. The signal and the flag are locals that must outlive this coroutine, which
  // the Drain below ensures.
  asio::co_spawn(f.io, SendVersion(f.session, "second"),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { second_done = true; }));
  // Each call runs at most one ready handler. That lets the first writer take the lock and the
  // second queue behind it while the first write is still pending; a Drain here would let both
  // finish and leave nothing to cancel.
  f.io.poll_one();
  f.io.poll_one();
  EXPECT_FALSE(second_done);  // waiting for the lock
  cancel.emit(asio::cancellation_type::terminal);
  Drain(f.io);
  EXPECT_TRUE(second_done);
  // The first writer held the lock and finished; the second never wrote, and the owner learns it.
  EXPECT_EQ(f.conn->written().size(), 1u);
  EXPECT_EQ(f.CloseLines(), std::vector<std::string>{"Closed server session by:Server session write agentgw.Version: "
                                                     "cancelled while waiting to write"});
  EXPECT_TRUE(f.session->ConsumerCh().IsClosed());
}

// The write of "a" fails and closes the session while "b" still waits for the lock. When "b" gets
// its turn the connection is closed, so it writes nothing and adds no close line. The consumer,
// waiting in its read, ends as well.
TEST(ServerSession, FailedWriteClosesTheSessionAndLaterWritersFailQuietly) {
  Fixture f;
  f.conn->SetWriteTurns(2);
  f.conn->FailNextWrite(xerror::New("write tcp 127.0.0.1:50000->127.0.0.1:443: i/o timeout"));
  f.StartConsumer();
  xctx::Go(f.io.get_executor(), "writer", SendVersion(f.session, "a"));
  xctx::Go(f.io.get_executor(), "writer", SendVersion(f.session, "b"));
  Drain(f.io);
  EXPECT_TRUE(f.conn->closed());
  EXPECT_TRUE(f.conn->written().empty());
  EXPECT_TRUE(f.session->ConsumerCh().IsClosed());
  EXPECT_TRUE(f.consumer.done);
  EXPECT_EQ(f.CloseLines(),
            std::vector<std::string>{"Closed server session by:write tcp 127.0.0.1:50000->127.0.0.1:443: i/o timeout"});
}

}  // namespace
}  // namespace tarvelo::serverws
