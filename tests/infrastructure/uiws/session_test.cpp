// The UI session over an in-memory connection: the hand-over to the coordinator before anything
// is read, commands handed over one at a time, every way of closing logged once, and each sending
// operation's message on the wire and in the write log (tokens masked, no password anywhere).
// Then the factory behind the transport's real server on loopback.

#include "infrastructure/uiws/session.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "agent/agent.pb.h"
#include "commons/xctx/spawn.h"
#include "commons/xctx/task_group.h"
#include "infrastructure/uiws/checked_server.h"
#include "infrastructure/uiws/codec.h"
#include "infrastructure/uiws/uiws.h"
#include "support/canaries.h"
#include "support/fake_conn.h"
#include "support/loop.h"
#include "support/recording_logger.h"

namespace tarvelo::uiws {
namespace {

namespace agent = ::ovk::tarvelo::agent;
using namespace std::chrono_literals;
using tarvelo::testing::Drain;
using tarvelo::testing::FakeConn;
using tarvelo::testing::RecordingLogger;
using tarvelo::testing::RunFor;

// The coordinator's side of the hand-over: takes each session (after the gate opens, when there
// is one), refuses all when it has stopped, or closes what it takes as a duplicate.
struct Coordinator {
  // The gate starts unset, so Take holds each session until a test calls gate.Set().
  explicit Coordinator(asio::any_io_executor ex) : gate(std::move(ex)) {}
  xchan::Event gate;
  Err stopped;
  bool duplicate = false;
  std::vector<std::shared_ptr<ui::Session>> taken;

  // A static coroutine that holds its own copy of the session while it waits but only a raw
  // pointer to the Coordinator, which must therefore outlive the wait. The flags are read after
  // the gate, so a test may still set them once the gate is open, as long as the loop has not run
  // yet.
  static Task<Err> Take(Coordinator* c, std::shared_ptr<ui::Session> s) {
    co_await c->gate.AsyncWait(asio::use_awaitable);
    if (c->stopped) co_return c->stopped;
    // A duplicate is recorded here as well, and Take still returns nullptr for it. The refusal
    // travels through Close, so the consumer ends on the closed channel and not on an error from
    // this function.
    c->taken.push_back(s);
    if (c->duplicate) s->Close(domain::NewError("ILLEGAL_STATE", "duplicate UI connection"));
    co_return nullptr;
  }
  // The returned function captures this, so the Coordinator must stay in place for as long as
  // sessions may be handed over.
  UISessionFactoryFunc Func() {
    return [this](std::shared_ptr<ui::Session> s) { return Take(this, std::move(s)); };
  }
};

// One session on a fake connection, driven by hand: nothing runs until a test turns io. The member
// order matters, because the members after io are built on its executor, and io must be destroyed
// after them.
struct Fixture {
  asio::io_context io;
  xctx::Ctx root = xctx::Context::Background(io.get_executor());
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>(io.get_executor());
  Coordinator coordinator{io.get_executor()};
  std::shared_ptr<xwebsocket::WSSession> ws;
  std::shared_ptr<UISession> session;
  tarvelo::testing::ConsumerRun consumer;

  // As the transport does for each accepted connection.
  explicit Fixture(bool open_gate = true) {
    if (open_gate) coordinator.gate.Set();
    ws = NewSessionFactory(log, coordinator.Func())(root, conn);
    // The same object as ws under its concrete type, which the tests need for the sending
    // operations and ConsumerCh(). It would be null if the factory built another type, which the
    // first test asserts against.
    session = std::dynamic_pointer_cast<UISession>(ws);
  }

  // The consumer gets the interface pointer, as the transport has it. Until this call nothing is
  // read or handed over, which lets a test queue frames and set the coordinator's flags first.
  void StartConsumer() { consumer.Start(io.get_executor(), ws); }

  // Keeps only the close lines, so a test can count closes without regard to the write lines in
  // the same log.
  std::vector<std::string> CloseLines() const {
    return tarvelo::testing::LinesStartingWith(log->Lines(), "Closed UI session by:");
  }
};

template <class M>
std::string Encode(const M& m) {
  // A failed encoding fails the test but does not stop it. The empty string then returned is still
  // a frame the session can parse, an envelope without a payload.
  auto bytes = MarshalProtoMessage(m);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::string();
}

// Takes the receiver by value so that the coroutine owns it while suspended. Through RunFor the
// result is an optional in an optional: the outer one is empty when the receive did not finish,
// the inner one when the channel has ended.
Task<std::optional<ui::Command>> Receive(xchan::Receiver<ui::Command> rx) { co_return co_await rx.Receive(); }

TEST(UISession, HandedOverBeforeAnythingIsReadThenCommandsOneAtATime) {
  Fixture f(false);
  ASSERT_TRUE(f.session);
  agent::OpenSessionCommand open;
  // The container name is left unset and must arrive as an empty string, not as an error.
  open.mutable_key_id()->set_token_serial("T1");
  open.set_auto_sign(true);
  agent::SignAnswer answer;  // no req_id
  answer.set_sign(true);
  // All three frames are queued before the consumer starts, so the read counts below show where it
  // stops by itself, not where the input ran out.
  f.conn->Push(Encode(open));
  f.conn->Push(Encode(answer));
  f.conn->Push(Encode(agent::RefreshKeysCommand()));
  f.StartConsumer();
  Drain(f.io);
  EXPECT_TRUE(f.coordinator.taken.empty());
  EXPECT_EQ(f.conn->reads(), 0);  // the coordinator has not taken the session yet

  f.coordinator.gate.Set();
  Drain(f.io);
  ASSERT_EQ(f.coordinator.taken.size(), 1u);
  EXPECT_EQ(f.coordinator.taken[0].get(), static_cast<ui::Session*>(f.session.get()));
  // The first frame was read and its command is being offered. Two more frames are ready, so a
  // count of 1 shows that the consumer blocks on the hand-over and does not read ahead.
  EXPECT_EQ(f.conn->reads(), 1);  // and nothing more while the command waits to be taken

  auto rx = f.session->ConsumerCh();
  auto first = RunFor(f.io, Receive(rx));
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(std::holds_alternative<ui::OpenSessionCommand>(**first));
  EXPECT_EQ(std::get<ui::OpenSessionCommand>(**first).KeyID, (domain::KeyContainerID{"T1", ""}));
  EXPECT_TRUE(std::get<ui::OpenSessionCommand>(**first).AutoSign);
  // Taking the first command releases the consumer. The loop has to turn for it to read the second
  // frame, and there it blocks again.
  Drain(f.io);
  EXPECT_EQ(f.conn->reads(), 2);
  auto second = RunFor(f.io, Receive(rx));
  ASSERT_TRUE(second && *second);
  ASSERT_TRUE(std::holds_alternative<ui::SignAnswer>(**second));
  EXPECT_EQ(std::get<ui::SignAnswer>(**second).ReqID, "");
  EXPECT_TRUE(std::get<ui::SignAnswer>(**second).Sign);
  auto third = RunFor(f.io, Receive(rx));
  ASSERT_TRUE(third && *third);
  EXPECT_TRUE(std::holds_alternative<ui::RefreshKeysCommand>(**third));
  EXPECT_EQ(f.coordinator.taken.size(), 1u);  // handed over once
  EXPECT_FALSE(f.conn->closed());
  EXPECT_TRUE(f.CloseLines().empty());
}

// A coordinator that has stopped refuses the session, and one that already serves a UI closes
// the new one: either way the connection ends without a message read.
TEST(UISession, ARefusedHandOverEndsTheSessionWithoutReading) {
  for (bool duplicate : {false, true}) {
    SCOPED_TRACE(duplicate ? "closed as a duplicate" : "coordinator stopped");
    Fixture f;
    if (duplicate) {
      // Setting the flags after the constructor opened the gate is early enough, because Take
      // first runs when the loop is drained below.
      f.coordinator.duplicate = true;
    } else {
      f.coordinator.stopped = xerror::New("context canceled");
    }
    f.conn->Push(Encode(agent::RefreshKeysCommand()));
    f.StartConsumer();
    Drain(f.io);
    EXPECT_TRUE(f.consumer.done);
    EXPECT_EQ(f.conn->reads(), 0);
    EXPECT_TRUE(f.conn->closed());
    EXPECT_TRUE(f.session->ConsumerCh().IsClosed());
    // The two refusals reach the consumer differently. A stopped coordinator returns its error
    // from Take, and the consumer ends with it. A duplicate is closed inside Take, so the consumer
    // only finds its channel closed, while the close line keeps the reason given to Close.
    EXPECT_EQ(ErrText(f.consumer.end), duplicate ? "consumer channel closed" : "context canceled");
    EXPECT_EQ(f.CloseLines(),
              std::vector<std::string>{duplicate ? "Closed UI session by:ILLEGAL_STATE: duplicate UI connection"
                                                 : "Closed UI session by:context canceled"});
  }
}

// The server closes a session (it is shutting down) before its first read, or while the
// coordinator has not yet taken it: the coordinator never gets it, and nothing is read.
TEST(UISession, ASessionClosedBeforeTheCoordinatorTookItIsWithdrawn) {
  for (bool before_first_read : {true, false}) {
    SCOPED_TRACE(before_first_read ? "closed before the first read" : "closed while being handed over");
    Fixture f(false);
    f.conn->Push(Encode(agent::RefreshKeysCommand()));
    if (before_first_read) {
      // With the gate open, only the earlier Close can keep the session from being taken, so an
      // empty taken list really tests the close.
      f.coordinator.gate.Set();
      f.session->Close(xerror::New("context canceled"));
    }
    f.StartConsumer();
    Drain(f.io);
    if (!before_first_read) {
      EXPECT_FALSE(f.consumer.done);  // waiting on the coordinator
      f.session->Close(xerror::New("context canceled"));
      // The withdrawal needs a turn of the loop before the gate opens. Opening the gate afterwards
      // is the proof: a Take that was still waiting would now wake and record the session.
      Drain(f.io);
      f.coordinator.gate.Set();
      Drain(f.io);
    }
    EXPECT_TRUE(f.consumer.done);
    EXPECT_TRUE(f.coordinator.taken.empty());
    EXPECT_EQ(f.conn->reads(), 0);
    // The reason given to Close appears in the close line only. The consumer reports the closed
    // channel in both variants.
    EXPECT_EQ(ErrText(f.consumer.end), "consumer channel closed");
    EXPECT_EQ(f.CloseLines(), std::vector<std::string>{"Closed UI session by:context canceled"});
  }
}

// Whatever ends the consumer: the session closes once, with that error, and the channel ends.
TEST(UISession, IncomingFailuresCloseTheSessionOnce) {
  // Builds an envelope whose payload has a type URL but no value bytes, enough to reach the lookup
  // of the type.
  auto with_type = [](const std::string& type_url) {
    agent::Envelope env;
    env.mutable_payload()->set_type_url(type_url);
    return env.SerializeAsString();
  };
  // What the UI put in a type URL reaches the error as it is, and the log as one line.
  const std::string forged = "x/a\n2024/01/01 00:00:00 Opened\x1b[2K\r\u202e";
  // The 16 bytes left over hold the tags and lengths of the two nested fields, the payload and its
  // type URL, so the whole frame stays within the limit and is refused for its type, not its size.
  const std::string long_url(xwebsocket::kMaxMessageBytes - 16, 'u');
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;
    // The default copies reason, so only the cases whose log text differs spell it out. It must
    // stay declared after reason, since members are initialised in order.
    std::string shown = reason;  // in the close line
  };
  // A known type that a UI may not send is "unexpected", while KeyState, a record and not a
  // message, is "unknown". In the last case the prefix "unknown message type: " is 22 bytes, so a
  // logged reason limited to 1024 bytes keeps 1002 bytes of the URL, and the note gives the uncut
  // length, 22 plus the URL's size.
  const std::vector<Case> cases = {
      {"full state", Encode(agent::FullState()), "unexpected message type: agent.FullState"},
      {"sign request", Encode(agent::SignRequest()), "unexpected message type: agent.SignRequest"},
      {"sign result", Encode(agent::SignResult()), "unexpected message type: agent.SignResult"},
      {"no payload", "", "unexpected message type: <nil>"},
      {"shared record", with_type("type.googleapis.com/ovk.tarvelo.agent.KeyState"),
       "unknown message type: type.googleapis.com/ovk.tarvelo.agent.KeyState"},
      {"undecodable", "\xff\xff", "proto: cannot parse invalid wire-format data"},
      {"control bytes in the type", with_type(forged), "unknown message type: " + forged,
       "unknown message type: x/a\\n2024/01/01 00:00:00 Opened\\x1b[2K\\r\\u202e"},
      {"a type as long as a message may be", with_type(long_url), "unknown message type: " + long_url,
       "unknown message type: " + long_url.substr(0, 1024 - 22) + " (cut from " + std::to_string(22 + long_url.size()) +
           " bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.conn->Push(c.bytes);
    f.StartConsumer();
    Drain(f.io);
    EXPECT_TRUE(f.consumer.done);
    // The consumer's error is compared with the raw reason, and the log line further down with its
    // escaped or shortened form.
    EXPECT_EQ(ErrText(f.consumer.end), c.reason);
    f.session->Close(nullptr);  // the coordinator's close afterwards changes nothing
    EXPECT_EQ(f.CloseLines(), std::vector<std::string>{"Closed UI session by:" + c.shown});
    EXPECT_TRUE(f.conn->closed());
    auto end = RunFor(f.io, Receive(f.session->ConsumerCh()));
    // The receive must finish, and with nothing in it: the channel has ended and does not leave
    // the coordinator waiting.
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
}

TEST(UISession, CloseTwiceClosesTheConnectionOnceAndLogsOneLine) {
  Fixture f;
  // No frame is queued, so the consumer is suspended in the read and the Close below has to wake
  // it.
  f.StartConsumer();
  Drain(f.io);
  EXPECT_FALSE(f.consumer.done);  // waiting in the read
  f.session->Close(nullptr);
  f.session->Close(xerror::New("second"));
  Drain(f.io);
  EXPECT_TRUE(f.consumer.done);  // the read failed on the closed connection, and Close came again
  // The first Close wins. Its null reason is logged as <nil>, and "second" appears nowhere.
  EXPECT_EQ(f.CloseLines(), std::vector<std::string>{"Closed UI session by:<nil>"});
  EXPECT_EQ(f.conn->close_calls(), 1);
  auto end = RunFor(f.io, Receive(f.session->ConsumerCh()));
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  // After the close a send fails its write without closing anything again.
  RunFor(f.io, f.session->UpdateFound("2.0.0"));
  // The send returns no error to its caller, so its failure shows only in the absence of a frame
  // and of a second close line.
  EXPECT_TRUE(f.conn->written().empty());
  EXPECT_EQ(f.CloseLines().size(), 1u);
}

TEST(UISession, AChannelClosedByTheCoordinatorWhileHandingOverEndsTheConsumer) {
  Fixture f;
  f.conn->Push(Encode(agent::PerformUpdateCommand()));
  f.StartConsumer();
  Drain(f.io);
  EXPECT_FALSE(f.consumer.done);  // nobody takes the command
  // ConsumerCh() returns a handle to the shared channel, so closing it from the receiving side
  // wakes the consumer that is suspended offering its command.
  f.session->ConsumerCh().Close();
  Drain(f.io);
  EXPECT_TRUE(f.consumer.done);
  EXPECT_EQ(ErrText(f.consumer.end), "consumer channel closed");
  EXPECT_TRUE(f.conn->closed());
  // Nobody called Close on the session here, so the error that ended the consumer becomes the
  // close reason.
  EXPECT_EQ(f.CloseLines(), std::vector<std::string>{"Closed UI session by:consumer channel closed"});
}

// The message a frame carries, in protobuf's one-line text form (texts as UTF-8) with its type
// name in front.
std::string Shown(const std::string& frame) {
  auto m = UnmarshalProtoMessage(frame);
  // An unreadable frame or an empty envelope gives a text, not a failed assertion, so the
  // comparison at the call site shows the cause next to the expected message.
  if (!m.ok() || !*m) return "undecodable: " + ErrText(m.error());
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  // Keeps Cyrillic text in string fields readable. Fields of type bytes are still printed as octal
  // escapes, so the digest 0xAA shows as \252.
  printer.SetUseUtf8StringEscaping(true);
  std::string text;
  printer.PrintToString(**m, &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return TypeName(m->get()) + " " + text;
}

// One row of the table below. The log text differs from the wire text in three ways: a colon
// follows the type name, tokens become ****** and digests become their length, such as [2 bytes].
struct Sent {
  std::string name;
  // The session is a parameter, so the table can be built before the fixture exists.
  std::function<Task<void>(UISession&)> send;
  std::string wire;  // Shown() of the frame
  std::string log;   // the write line after "UI session write "
};

TEST(UISession, EachSendingOperationWritesItsMessageAndLogsWithoutSecrets) {
  // The secrets are the suite's canaries.
  const std::string kOpenToken = tarvelo::testing::canary::kAccessToken + "1";
  // The two tokens differ in their last character, so a message carrying the wrong one fails the
  // wire comparison.
  const std::string kNewToken = tarvelo::testing::canary::kAccessToken + "2";
  const ui::KeyContainerID key{"T1", "K1"};
  // The text form of key as a key_id field, shared by the expected wire and log texts.
  const std::string k = "key_id { token_serial: \"T1\" container_name: \"K1\" }";
  auto cert = std::make_shared<domain::Certificate>();
  cert->Serial = "C1";
  // Times go out as whole seconds, so these two must show as valid_since: 60 and valid_until: 120.
  cert->ValidSince = domain::Time(60s);
  cert->ValidUntil = domain::Time(120s);
  // The other name fields stay empty, so the certificate's subject on the wire is the surname
  // alone.
  cert->Surname = "Иванов";
  auto attr = std::make_shared<domain::AttrCertificate>();
  attr->Serial = "A1";
  attr->Subject = "CN=r";
  ui::KeyState state;
  state.ID = key;
  state.SessionOpen = true;
  state.AutoSign = true;
  // Set only to show that it is left out: the expected frames carry auto_sign: true and no
  // password field, and the raw bytes are searched for it at the end.
  state.AutoSignPassword = domain::Secret(tarvelo::testing::canary::kKeyPassword);
  state.AccessToken = domain::Secret(kOpenToken);
  state.Clients = {{"c1", "Bank"}};
  ui::SignRequest pending;
  pending.ReqID = "r1";
  pending.KeyID = key;
  // SESSION_AUTH must become the enum value SIGN_SESSION_AUTH. The "sign request" case passes
  // PLAIN, for which no sign_type is printed, as protobuf omits a field that holds its default
  // value.
  pending.Type = "SESSION_AUTH";
  pending.Digests = {{1, 2}};
  ui::InstanceInfo info;
  info.BuildInfo.Version = "1.4.2";
  info.Settings.ServerAddr = "ws://127.0.0.1:9/";
  // A mode other than the default, to tell it apart from the "empty full state" case, where an
  // untouched InstanceInfo gives STABLE. Both cases expect installed: true, although neither sets
  // it here.
  info.Settings.UpdateMode = domain::UpdateMode::kDisabled;

  // The lambdas capture the locals above by reference and must run while those are in scope. The
  // order counts as well: case i is later matched with frame i and log line i.
  const std::vector<Sent> cases = {
      {"open session", [&](UISession& s) { return s.OpenSessionResult(key, state, nullptr); },
       "agent.OpenSessionResult " + k +
           " state { id { token_serial: \"T1\" container_name: \"K1\" } session_open: true access_token: "
           "\"" +
           kOpenToken + "\" clients { id: \"c1\" name: \"Bank\" } auto_sign: true }",
       "agent.OpenSessionResult: " + k +
           " state { id { token_serial: \"T1\" container_name: \"K1\" } session_open: true access_token: "
           "\"******\" clients { id: \"c1\" name: \"Bank\" } auto_sign: true }"},
      // A failed open: the state is there, with an empty id.
      {"open failed",
       [&](UISession& s) {
         // A coded error keeps its own code on the wire. A plain one, as in "token failed" and
         // "plain error", goes out with the code SYSTEM and its text as the message.
         return s.OpenSessionResult(key, ui::KeyState(), domain::NewError("CONTAINER_PASSWORD_INVALID", "bad"));
       },
       "agent.OpenSessionResult " + k +
           " state { id { } } error { code: \"CONTAINER_PASSWORD_INVALID\" message: \"bad\" }",
       "agent.OpenSessionResult: " + k +
           " state { id { } } error { code: \"CONTAINER_PASSWORD_INVALID\" message: \"bad\" }"},
      {"connected without a certificate", [&](UISession& s) { return s.KeyConnectedEvent(key, nullptr); },
       "agent.KeyConnectedEvent " + k, "agent.KeyConnectedEvent: " + k},
      {"connected with a certificate", [&](UISession& s) { return s.KeyConnectedEvent(key, cert); },
       "agent.KeyConnectedEvent " + k + " cert { serial: \"C1\" valid_since: 60 valid_until: 120 subject: \"Иванов\" }",
       "agent.KeyConnectedEvent: " + k +
           " cert { serial: \"C1\" valid_since: 60 valid_until: 120 subject: \"Иванов\" }"},
      {"disconnected", [&](UISession& s) { return s.KeyDisconnectedEvent(ui::KeyContainerID()); },
       "agent.KeyDisconnectedEvent key_id { }", "agent.KeyDisconnectedEvent: key_id { }"},
      {"token", [&](UISession& s) { return s.GenerateAccessTokenResult(key, domain::Secret(kNewToken), nullptr); },
       "agent.GenerateAccessTokenResult " + k + " token: \"" + kNewToken + "\"",
       "agent.GenerateAccessTokenResult: " + k + " token: \"******\""},
      {"token failed",
       [&](UISession& s) { return s.GenerateAccessTokenResult(key, domain::Secret(), xerror::New("EOF")); },
       "agent.GenerateAccessTokenResult " + k + " error { code: \"SYSTEM\" message: \"EOF\" }",
       "agent.GenerateAccessTokenResult: " + k + " error { code: \"SYSTEM\" message: \"EOF\" }"},
      {"rejected", [&](UISession& s) { return s.SignResult("r1", domain::ErrRejected); },
       "agent.SignResult req_id: \"r1\" error { code: \"REJECTED\" }",
       "agent.SignResult: req_id: \"r1\" error { code: \"REJECTED\" }"},
      {"plain error", [&](UISession& s) { return s.SignResult("r2", xerror::New("write: broken pipe")); },
       "agent.SignResult req_id: \"r2\" error { code: \"SYSTEM\" message: \"write: broken pipe\" }",
       "agent.SignResult: req_id: \"r2\" error { code: \"SYSTEM\" message: \"write: broken pipe\" }"},
      {"signed", [&](UISession& s) { return s.SignResult("r3", nullptr); }, "agent.SignResult req_id: \"r3\"",
       "agent.SignResult: req_id: \"r3\""},
      {"sign request", [&](UISession& s) { return s.SignRequest("r4", key, "PLAIN", "c1", {{0xAA}}, "Договор", "A1"); },
       "agent.SignRequest req_id: \"r4\" " + k +
           " client_id: \"c1\" digests: \"\\252\" description: \"Договор\" attr_cert_serial: \"A1\"",
       "agent.SignRequest: req_id: \"r4\" " + k +
           " client_id: \"c1\" digests: [1 bytes] description: \"Договор\" attr_cert_serial: \"A1\""},
      {"full state", [&](UISession& s) { return s.FullState({state}, {pending}, info); },
       "agent.FullState keys { id { token_serial: \"T1\" container_name: \"K1\" } session_open: true access_token: "
       "\"" +
           kOpenToken + "\" clients { id: \"c1\" name: \"Bank\" } auto_sign: true } sign_requests { req_id: \"r1\" " +
           k +
           " sign_type: SIGN_SESSION_AUTH digests: \"\\001\\002\" } instance_info { version: \"1.4.2\" server: "
           "\"ws://127.0.0.1:9/\" installed: true update_mode: \"DISABLED\" }",
       "agent.FullState: keys { id { token_serial: \"T1\" container_name: \"K1\" } session_open: true access_token: "
       "\"******\" clients { id: \"c1\" name: \"Bank\" } auto_sign: true } sign_requests { req_id: \"r1\" " +
           k +
           " sign_type: SIGN_SESSION_AUTH digests: [2 bytes] } instance_info { version: \"1.4.2\" server: "
           "\"ws://127.0.0.1:9/\" installed: true update_mode: \"DISABLED\" }"},
      {"empty full state", [&](UISession& s) { return s.FullState({}, {}, ui::InstanceInfo()); },
       "agent.FullState instance_info { installed: true update_mode: \"STABLE\" }",
       "agent.FullState: instance_info { installed: true update_mode: \"STABLE\" }"},
      {"confirmed",
       [&](UISession& s) {
         return s.AccessConfirmed(key, domain::Client{"c2", "Shop"});
       },
       "agent.AccessConfirmedEvent " + k + " client { id: \"c2\" name: \"Shop\" }",
       "agent.AccessConfirmedEvent: " + k + " client { id: \"c2\" name: \"Shop\" }"},
      {"refused", [&](UISession& s) { return s.AccessRefused(key, "c2"); },
       "agent.AccessRefusedEvent " + k + " client_id: \"c2\"", "agent.AccessRefusedEvent: " + k + " client_id: \"c2\""},
      {"released", [&](UISession& s) { return s.AccessTokenReleased(key); }, "agent.AccessTokenReleased " + k,
       "agent.AccessTokenReleased: " + k},
      {"bound", [&](UISession& s) { return s.BindKeyByCredentialsResult(key, nullptr); },
       "agent.BindKeyByCredentialsResult " + k, "agent.BindKeyByCredentialsResult: " + k},
      {"closed", [&](UISession& s) { return s.CloseSessionResult(key, domain::ErrSessionClosed); },
       "agent.CloseSessionResult " + k + " error { code: \"SESSION_CLOSED\" }",
       "agent.CloseSessionResult: " + k + " error { code: \"SESSION_CLOSED\" }"},
      {"imported", [&](UISession& s) { return s.ImportCertificateResult(key, cert, nullptr); },
       "agent.ImportCertificateResult " + k +
           " cert { serial: \"C1\" valid_since: 60 valid_until: 120 subject: "
           "\"Иванов\" }",
       "agent.ImportCertificateResult: " + k +
           " cert { serial: \"C1\" valid_since: 60 valid_until: 120 subject: "
           "\"Иванов\" }"},
      {"uploaded", [&](UISession& s) { return s.UploadAttrCertResult(key, attr, nullptr); },
       "agent.UploadAttrCertResult " + k + " attr_cert { serial: \"A1\" subject: \"CN=r\" }",
       "agent.UploadAttrCertResult: " + k + " attr_cert { serial: \"A1\" subject: \"CN=r\" }"},
      {"upload failed", [&](UISession& s) { return s.UploadAttrCertResult(key, nullptr, domain::NewError("BAD")); },
       "agent.UploadAttrCertResult " + k + " error { code: \"BAD\" }",
       "agent.UploadAttrCertResult: " + k + " error { code: \"BAD\" }"},
      {"update", [&](UISession& s) { return s.UpdateFound("1.5.0"); }, "agent.UpdateFoundEvent version: \"1.5.0\"",
       "agent.UpdateFoundEvent: version: \"1.5.0\""},
  };
  // The consumer is not started, since sending does not depend on it. The log then holds write
  // lines only, one for each case.
  Fixture f;
  // Each send finishes before the next begins, which keeps frames and lines in table order.
  for (const auto& c : cases) RunFor(f.io, c.send(*f.session));
  ASSERT_EQ(f.conn->written().size(), cases.size());
  const auto lines = f.log->Lines();
  // Both sizes are asserted before the loop, so indexing by case cannot run past either list.
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(Shown(f.conn->written()[i]), cases[i].wire);
    EXPECT_EQ(lines[i], "UI session write " + cases[i].log);
  }
  // The auto-sign password is in no frame and no line; the tokens only in the frames.
  for (const std::string& frame : f.conn->written()) {
    // Protobuf stores a string's bytes unchanged, so a plain search of the frame would find the
    // password in whatever field it had leaked into.
    EXPECT_EQ(frame.find(tarvelo::testing::canary::kKeyPassword), std::string::npos);
  }
  // Comparing the list of finds, not a flag, makes a failure name what leaked.
  for (const std::string& line : lines) EXPECT_EQ(tarvelo::testing::canary::Find(line), std::vector<std::string>{});
  EXPECT_FALSE(f.conn->closed());
}

TEST(UISession, AKeyWithoutCertificateHasNoCertFieldOnTheWire) {
  Fixture f;
  RunFor(f.io, f.session->KeyConnectedEvent(ui::KeyContainerID{"T", "K"}, nullptr));
  ASSERT_EQ(f.conn->written().size(), 1u);
  agent::Envelope env;
  // The expected value is 8 bytes: tag 0a and length 6 for the key, then 3 bytes each for "T" and
  // "K" (tag, length 1, character). A cert field would add at least 2 more, even with nothing in
  // it, so the comparison tells an absent certificate from an empty one.
  ASSERT_TRUE(env.ParseFromString(f.conn->written()[0]));
  // Only field 1 (the key) in the event: "\x0a" + length, then the key's two texts.
  EXPECT_EQ(env.payload().value(), std::string("\x0a\x06\x0a\x01T\x12\x01K", 8));
}

// A name that is not UTF-8 (a provider that gives cp1251) would make the frame unreadable for
// the UI: nothing is sent, and the session ends, once, saying why.
TEST(UISession, AMessageWithATextThatIsNotUtf8IsNotSentAndEndsTheSession) {
  Fixture f;
  f.StartConsumer();
  Drain(f.io);
  // 0xCF opens a two-byte UTF-8 sequence, but 0xF0 cannot continue one, so the container name is
  // invalid.
  RunFor(f.io, f.session->KeyConnectedEvent(ui::KeyContainerID{"T1", "\xcf\xf0"}, nullptr));
  Drain(f.io);
  EXPECT_TRUE(f.conn->wire().empty());
  EXPECT_TRUE(f.conn->closed());
  EXPECT_TRUE(f.consumer.done);
  EXPECT_TRUE(f.session->ConsumerCh().IsClosed());
  // The whole log is compared, not just the close lines: there is no write line, because the
  // message fails to encode before a write is logged.
  EXPECT_EQ(f.log->Lines(), std::vector<std::string>{"Closed UI session by:proto: string field "
                                                     "ovk.tarvelo.agent.KeyContainerID.container_name contains "
                                                     "invalid UTF-8"});
}

// Takes both arguments by value because a spawned writer outlives the statement, and in the loop
// below also the string, that started it.
Task<void> SendUpdate(std::shared_ptr<UISession> s, std::string v) { co_await s->UpdateFound(std::move(v)); }

TEST(UISession, ConcurrentWritersNeverInterleave) {
  Fixture f;
  // Spreads each write over several turns of the loop, so the other writers get to run while one
  // is under way. Without that the writes could not overlap, and the test would prove nothing.
  f.conn->SetWriteTurns(5);
  std::string expected_wire;
  for (int i = 0; i < 4; ++i) {
    // The versions are 2, 12, 22 and 32 characters long, so frames that were mixed or swapped
    // would change the bytes on the wire.
    const std::string v = "v" + std::to_string(i) + std::string(static_cast<size_t>(i) * 10, 'x');
    agent::UpdateFoundEvent m;
    m.set_version(v);
    expected_wire += Encode(m);
    // This only queues the writer. All four start once the loop is drained, in the order they were
    // queued.
    xctx::Go(f.io.get_executor(), "writer", SendUpdate(f.session, v));
  }
  Drain(f.io);
  EXPECT_EQ(f.conn->max_in_flight(), 1);
  ASSERT_EQ(f.conn->written().size(), 4u);
  EXPECT_EQ(f.conn->wire(), expected_wire);  // whole frames, in the order the writers came
}

TEST(UISession, AWriterCancelledWhileWaitingForTheLockClosesTheSessionAndALaterOneStillGetsTheLock) {
  Fixture f;
  f.conn->SetWriteTurns(5);
  xctx::Go(f.io.get_executor(), "writer", SendUpdate(f.session, "first"));
  asio::cancellation_signal cancel;
  bool second_done = false;
  // Spawned through asio directly, because the test needs a cancellation slot and a completion
  // handler for this one writer.
  asio::co_spawn(f.io, SendUpdate(f.session, "second"),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { second_done = true; }));
  // Two single steps are enough for the first writer to take the lock and the second to queue
  // behind it. Draining here would let the first finish and leave nothing to cancel.
  f.io.poll_one();
  f.io.poll_one();
  EXPECT_FALSE(second_done);  // waiting for the lock
  // Terminal is the cancellation type that an asio coroutine accepts by default; a weaker type
  // would be ignored.
  cancel.emit(asio::cancellation_type::terminal);
  bool third_done = false;
  // Spawned before the loop turns again, so this writer queues for the lock while the first still
  // holds it. It checks that a cancelled waiter does not block those behind it.
  asio::co_spawn(f.io, SendUpdate(f.session, "third"), [&](std::exception_ptr) { third_done = true; });
  Drain(f.io);
  EXPECT_TRUE(second_done);
  EXPECT_TRUE(third_done);
  // The first writer held the lock and finished; the second never wrote, and the coordinator
  // learns it from the closed session.
  EXPECT_EQ(f.conn->written().size(), 1u);
  EXPECT_TRUE(f.session->ConsumerCh().IsClosed());
  // The third took the lock after the first (its line is written under the lock) and failed on
  // the closed connection without closing again.
  EXPECT_EQ(f.log->Lines(), (std::vector<std::string>{
                                "UI session write agent.UpdateFoundEvent: version: \"first\"",
                                "Closed UI session by:UI session write agent.UpdateFoundEvent: cancelled while "
                                "waiting to write",
                                "UI session write agent.UpdateFoundEvent: version: \"third\"",
                            }));
}

TEST(UISession, AFailedWriteClosesTheSessionAndLaterWritersFailQuietly) {
  Fixture f;
  f.conn->SetWriteTurns(2);
  // Only one write gets this error. The second writer fails because the session has been closed by
  // then, and it must not add a close line of its own.
  f.conn->FailNextWrite(xerror::New("write tcp 127.0.0.1:50000->127.0.0.1:443: i/o timeout"));
  f.StartConsumer();
  xctx::Go(f.io.get_executor(), "writer", SendUpdate(f.session, "a"));
  xctx::Go(f.io.get_executor(), "writer", SendUpdate(f.session, "b"));
  Drain(f.io);
  EXPECT_TRUE(f.conn->closed());
  EXPECT_TRUE(f.conn->written().empty());
  EXPECT_TRUE(f.session->ConsumerCh().IsClosed());
  // The consumer was suspended in a read. The close forced by the writer ends it too, again
  // without a second close line.
  EXPECT_TRUE(f.consumer.done);
  EXPECT_EQ(f.CloseLines(),
            std::vector<std::string>{"Closed UI session by:write tcp 127.0.0.1:50000->127.0.0.1:443: i/o timeout"});
}

// --- Over the transport's real server on loopback ---

// The UI application's end: keeps every message the agent sends; the test writes through conn.
class UIPeer final : public xwebsocket::WSSession, public std::enable_shared_from_this<UIPeer> {
 public:
  // The parameter hides the member of the same name: the outer conn is the member, the one inside
  // the move is the parameter.
  explicit UIPeer(std::shared_ptr<xwebsocket::Conn> conn) : conn(std::move(conn)) {}

  // Handles one frame for each call and returns a failed read as its error, which is how this end
  // learns that the agent has gone.
  Task<Err> Consume() override {
    // Keeps the peer alive while the read is suspended, even if its other owners let go of it.
    auto self = shared_from_this();
    auto payload = co_await conn->Read();
    if (!payload.ok()) co_return payload.error();
    received.push_back(Shown(*payload));
    co_return nullptr;
  }
  void Close(Err reason) override {
    if (closed) return;
    // Set before the connection is closed, so a further call, even one made from within that
    // close, returns early and the first reason stays.
    closed = true;
    close_reason = reason;
    conn->Close();
  }

  // Public because the tests send commands by writing raw frames to it, as a UI application would.
  std::shared_ptr<xwebsocket::Conn> conn;
  std::vector<std::string> received;
  bool closed = false;
  Err close_reason;
};

// Runs the agent's server and the UI's client on one loop, so whichever end a test waits for, the
// other makes progress too. The loop is declared first because it must outlive all that is built
// on it.
struct Loopback {
  asio::io_context io;
  xctx::Ctx root = xctx::Context::Background(io.get_executor());
  std::unique_ptr<xctx::TaskGroup> group = std::make_unique<xctx::TaskGroup>(root);
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  Coordinator coordinator{io.get_executor()};
  xwebsocket::Server server;
  std::string url;

  explicit Loopback(bool open_gate = true) {
    if (open_gate) coordinator.gate.Set();
    // Port 0 lets the system pick a free port, so test runs do not collide. The real number comes
    // from ListenPort() below.
    auto started = StartUIServer(group->Context(), log, *group, "127.0.0.1:0", coordinator.Func());
    EXPECT_TRUE(started.ok()) << ErrText(started.error());
    // A constructor cannot use the ASSERT macros, so a failed start is recorded and url stays
    // empty.
    if (!started.ok()) return;
    server = *started;
    url = "ws://127.0.0.1:" + std::to_string(server.ListenPort()) + "/";
  }
  // Cancelling comes first, since the server's tasks end with the root context. The wait then lets
  // them finish while the loop and the coordinator still exist, and its limit keeps a stuck task
  // from hanging the run.
  ~Loopback() {
    root->Cancel();
    RunFor(io, group->Wait(), 10s);
  }

  std::shared_ptr<UIPeer> Connect() {
    xwebsocket::WSSessionFactoryFunc factory = [](xctx::Ctx, std::shared_ptr<xwebsocket::Conn> conn) {
      return std::shared_ptr<xwebsocket::WSSession>(std::make_shared<UIPeer>(std::move(conn)));
    };
    // The client runs under a child of the root context, so cancelling the root ends both ends of
    // the link.
    auto opened = RunFor(io, xwebsocket::NewClient(root->Child(), url, std::move(factory)), 10s);
    // Two failures are told apart: an empty outer optional means the open ran out of time, an
    // error inside it means the connection was refused or broken.
    if (!opened || !opened->ok()) {
      ADD_FAILURE() << "no connection: " << (opened ? ErrText(opened->error()) : "open did not finish");
      return nullptr;
    }
    return std::dynamic_pointer_cast<UIPeer>(**opened);
  }

  // Turns the loop until done() holds or the limit passes.
  template <class F>
  bool RunUntil(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that has run out of work stays stopped, and run_one_for would then return at
      // once without running a handler.
      io.restart();
      // The 100 ms limit brings done() round again even when no handler is ready, which matters
      // for conditions met on another thread.
      io.run_one_for(100ms);
    }
    // Asked once more, so a condition met in the last turn before the deadline still counts.
    return done();
  }
};

TEST(UILink, AConnectedUIIsHandedOverAndTalksBothWays) {
  Loopback w;
  auto peer = w.Connect();
  ASSERT_TRUE(peer);
  // Connect returns when the client's side is open, and the server may not have handed its session
  // over by then.
  ASSERT_TRUE(w.RunUntil([&] { return !w.coordinator.taken.empty(); }));
  auto session = w.coordinator.taken[0];

  RunFor(w.io, session->UpdateFound("1.5.0"), 10s);
  // A finished write does not mean that the peer has read the frame, so its arrival is awaited
  // separately.
  ASSERT_TRUE(w.RunUntil([&] { return !peer->received.empty(); }));
  EXPECT_EQ(peer->received, std::vector<std::string>{"agent.UpdateFoundEvent version: \"1.5.0\""});

  agent::SignAnswer answer;
  answer.set_req_id("r7");
  answer.set_password("pw");
  RunFor(w.io, peer->conn->Write(Encode(answer)), 10s);
  auto command = RunFor(w.io, Receive(session->ConsumerCh()), 10s);
  ASSERT_TRUE(command && *command);
  ASSERT_TRUE(std::holds_alternative<ui::SignAnswer>(**command));
  EXPECT_EQ(std::get<ui::SignAnswer>(**command).ReqID, "r7");
  EXPECT_EQ(std::get<ui::SignAnswer>(**command).Password.Reveal(), "pw");

  // The UI goes away: the coordinator's receive ends.
  peer->Close(nullptr);
  // The receive must finish with an empty result, which tells the coordinator that this UI is
  // gone.
  auto end = RunFor(w.io, Receive(session->ConsumerCh()), 10s);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_EQ(w.coordinator.taken.size(), 1u);
}

TEST(UILink, AConnectionAfterTheCoordinatorStoppedIsClosedAtOnce) {
  Loopback w;
  // Set before connecting, so it is in place when the hand-over runs.
  w.coordinator.stopped = xerror::New("context canceled");
  auto peer = w.Connect();
  ASSERT_TRUE(peer);
  // The upgrade itself succeeds, as Connect gave a peer. The refusal comes afterwards, as a close
  // that ends the peer's read.
  ASSERT_TRUE(w.RunUntil([&] { return peer->closed; }));
  EXPECT_TRUE(w.coordinator.taken.empty());
  const auto lines = w.log->Lines();
  // Looks for one line and does not compare the whole log, since the server may write lines of its
  // own there.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Closed UI session by:context canceled"), lines.end());
}

// The UI server is the UI link's only way in, and it checks each connection before its upgrade.
TEST(UILink, TheUIServerRefusesAForeignHostBeforeTheUpgrade) {
  Loopback w;
  const int port = w.server.ListenPort();
  // The raw client blocks, so it needs its own thread while this one turns the server's loop. On a
  // single thread each would wait for the other.
  auto status = std::async(std::launch::async, [port] {
    uiws::testing::RawClient client(port);
    return client.Upgrade("Host: evil.test:" + std::to_string(port) + "\r\n");
  });
  // Just the end of the log line is fixed here; what comes before the refusal is left open.
  const std::string refusal = ": upgrade error: UI connection refused: Host \"evil.test:" + std::to_string(port) +
                              "\" is not 127.0.0.1, localhost or [::1] with port " + std::to_string(port);
  auto refusals = [&] {
    const auto lines = w.log->Lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(refusal); });
  };
  // The answer goes out before the refusal is logged.
  ASSERT_TRUE(w.RunUntil([&] { return status.wait_for(0s) == std::future_status::ready && refusals() > 0; }))
      << ::testing::PrintToString(w.log->Lines());
  EXPECT_EQ(status.get(), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(refusals(), 1);
  EXPECT_TRUE(w.coordinator.taken.empty());
}

// The server shuts down while the coordinator has not yet taken a new UI: the session closes
// once with the context's error and is never handed to the coordinator, even when it comes
// round to taking sessions afterwards.
TEST(UILink, AServerShutDownWhileTheCoordinatorWaitsWithdrawsTheSession) {
  Loopback w(false);
  auto peer = w.Connect();
  ASSERT_TRUE(peer);
  // The server already counts the session while its hand-over waits at the gate, which is the
  // state this test needs before shutting down.
  ASSERT_TRUE(w.RunUntil([&] { return !w.server.SessionIds().empty(); }));
  w.root->Cancel();
  // Waits for both ends: the UI has seen the close, and the server has dropped the session from
  // its list.
  ASSERT_TRUE(w.RunUntil([&] { return peer->closed && w.server.SessionIds().empty(); }));
  Drain(w.io);  // what the close set off
  // If a Take were still waiting, opening the gate now would add the session to taken.
  w.coordinator.gate.Set();
  Drain(w.io);
  EXPECT_TRUE(w.coordinator.taken.empty());
  std::vector<std::string> closes;
  for (const auto& l : w.log->Lines()) {
    // Filters out other lines, so the comparison below checks both the reason and that there was
    // exactly one close.
    if (l.starts_with("Closed UI session by:")) closes.push_back(l);
  }
  EXPECT_EQ(closes, std::vector<std::string>{"Closed UI session by:context canceled"});
}

}  // namespace
}  // namespace tarvelo::uiws
