#include "domain/server/key_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include "commons/xctx/spawn.h"
#include "domain/fake_server.h"
#include "domain/key/key.h"
#include "support/canaries.h"
#include "support/event_recorder.h"
#include "support/fake_crypto.h"
#include "support/loop.h"
#include "support/recording_logger.h"

namespace tarvelo::server {
namespace {

// The secrets that pass through a key session are the suite's canaries: the recording logger fails
// a test whose log shows one.
const std::string kKeyPassword = testing::canary::kKeyPassword;
const std::string kAccountPassword = testing::canary::kAccountPassword;
const std::string kAccessToken = testing::canary::kAccessToken;

using namespace domain;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::RunFor;

using Lines = std::vector<std::string>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

using FakeSession = testing::FakeServerSession;
using testing::FakeClient;

// The events a key session publishes, in short form; other types give nothing.
std::string Describe(const msgbus::Message& m) {
  if (auto* e = m.As<EventSessionOpenError>()) return "OpenError " + ErrText(e->Err);
  if (auto* e = m.As<EventSessionOpened>()) {
    std::string out = "Opened token=" + e->AccessToken.Reveal() + " clients=";
    for (const auto& c : e->Clients) out += c.ID + "/" + c.Name + ",";
    out += " certs=";
    for (const auto& a : e->AttrCerts) out += a->Serial + ",";
    return out;
  }
  if (m.Is<EventSessionClosed>()) return "Closed";
  if (auto* e = m.As<EventSessionCloseError>()) return "CloseError " + ErrText(e->Err);
  if (auto* e = m.As<EventSignRequested>()) {
    std::string out = "Requested " + e->ReqID + " " + e->Type;
    if (!e->Digests.empty())
      out += " " + S(e->Digests[0]) + " " + e->AttrCertSerial + " " + e->ClientID + " " + e->Description + " " +
             std::to_string(e->Signatures.size());
    return out;
  }
  if (auto* e = m.As<EventSignError>())
    return "SignError " + e->ReqID + " " + ErrText(e->Err) + (e->GotFromServer ? " (server)" : "");
  if (auto* e = m.As<EventSignVerified>()) return "Verified " + e->ReqID;
  if (auto* e = m.As<EventAccessTokenGenerateError>()) return "TokenError " + ErrText(e->Err);
  if (auto* e = m.As<EventAccessTokenGenerated>()) return "Token " + e->Token.Reveal();
  if (m.Is<EventAccessTokenReleased>()) return "TokenReleased";
  if (auto* e = m.As<EventAttrCertImportError>()) return "AttrCertError " + ErrText(e->Err);
  if (auto* e = m.As<EventAttrCertImported>()) return "AttrCertImported " + e->AttrCert->Serial;
  if (auto* e = m.As<EventAccessConfirmed>()) return "AccessConfirmed " + e->Client.ID + "/" + e->Client.Name;
  if (auto* e = m.As<EventAccessRefused>()) return "AccessRefused " + e->ClientID;
  if (auto* e = m.As<EventBindKeyByCredentialsSuccess>()) return "Bound " + e->Client.ID + "/" + e->Client.Name;
  if (auto* e = m.As<EventBindKeyByCredentialsError>()) return "BindError " + ErrText(e->Err);
  return "";
}

// Hands records over one after the other without a pause; true when all were taken.
Task<bool> PushAll(std::shared_ptr<FakeSession> session, std::vector<Record> records) {
  for (auto& record : records) {
    Record next = std::move(record);
    if (!co_await session->records->Send(std::move(next))) co_return false;
  }
  co_return true;
}

// Waits until the client has made its n-th connection, then hands it record.
Task<bool> PushToConnection(std::shared_ptr<FakeClient> client, size_t n, Record record) {
  auto ex = co_await asio::this_coro::executor;
  while (client->sessions.size() < n) co_await asio::post(ex, asio::use_awaitable);
  auto session = client->sessions[n - 1];
  co_return co_await session->records->Send(std::move(record));
}

template <class E>
msgbus::Message M(E event) {
  return std::make_shared<const E>(std::move(event));
}

AttrCertRef Attr(const std::string& serial) {
  return std::make_shared<const AttrCertificate>(AttrCertificate{.Serial = serial, .Bytes = B(serial)});
}

SignRequest Req(const std::string& id, std::string_view type = kSignPlain) {
  return SignRequest{.ReqID = id,
                     .Type = std::string(type),
                     .ClientID = "cl",
                     .Digests = {B("d-" + id)},
                     .Description = "desc",
                     .AttrCertSerial = "AC",
                     .Signatures = {B("v")}};
}

// One loop, one bus, one fake server and a key session for key T1:c1.
struct World {
  asio::io_context io;
  xctx::Ctx ctx = xctx::Context::Background(io.get_executor());
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<msgbus::Bus> bus = msgbus::NewBus(io.get_executor(), log);
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>(io.get_executor());
  testing::EventRecorder recorder{io, *bus};
  KeyContainerID id{"T1", "c1"};
  KeySessionOptions options{.version = "9.8.7", .log = log};
  // Indexes (in the recorder) of the messages the test published itself.
  std::set<size_t> own;
  size_t event_mark = 0;
  size_t wire_mark = 0;
  // Publications of the test that the loop has not run since.
  size_t unsettled = 0;

  ~World() {
    ctx->Cancel();
    Settle();
  }

  // Runs until nothing is left to do (no timers are involved).
  void Settle() {
    unsettled = 0;
    for (int i = 0; i < 10000; ++i) {
      io.restart();
      if (io.poll() == 0) return;
    }
    ADD_FAILURE() << "the loop never settled";
  }
  void Start() {
    NewKeySession(ctx, id, bus, client, options);
    Settle();
  }
  // Publishes without running the loop: what is published next stands in line behind it.
  void PublishNow(msgbus::Message m) {
    own.insert(recorder.seen().size() + unsettled++);
    bus->Publish(std::move(m));
  }
  void Publish(msgbus::Message m) {
    PublishNow(std::move(m));
    Settle();
  }
  template <class E>
  void Send(E event) {
    Publish(M(std::move(event)));
  }
  std::shared_ptr<FakeSession> Last() { return client->sessions.back(); }
  // Hands a record to the key session on the newest connection; true when it was taken.
  bool Push(Record record) {
    auto taken = RunFor(io, Last()->records->Send(std::move(record)), std::chrono::seconds(2));
    Settle();
    return taken.value_or(false);
  }

  void Connecting() {
    Start();
    client->mode = FakeClient::Mode::kHang;
    Send(EventSessionOpenRequested{id});
    client->mode = FakeClient::Mode::kConnect;
  }
  void Opening() {
    Start();
    Send(EventSessionOpenRequested{id});
  }
  void Opened() {
    Opening();
    Push(SessionOpened{.Token = Secret(kAccessToken)});
  }
  void Enter(const std::string& state) {
    if (state == "CLOSED") Start();
    if (state == "CONNECTING") Connecting();
    if (state == "OPENING") Opening();
    if (state == "OPENED") Opened();
    Mark();
  }

  void Mark() {
    event_mark = recorder.seen().size();
    wire_mark = client->wire->size();
  }
  // What the key session published since the mark.
  Lines Events() const {
    Lines out;
    const auto& seen = recorder.seen();
    for (size_t i = event_mark; i < seen.size(); ++i) {
      if (own.count(i)) continue;
      if (auto d = Describe(seen[i]); !d.empty()) out.push_back(d);
    }
    return out;
  }
  // What went to the server since the mark.
  Lines Wire() const { return Lines(client->wire->begin() + wire_mark, client->wire->end()); }

  // Probes the state: an open request that fails to connect tells CLOSED from a live session;
  // nothing at all means the key session has ended.
  std::string State() {
    auto saved_mode = client->mode;
    client->mode = FakeClient::Mode::kFail;
    auto before = recorder.seen().size();
    Send(EventSessionOpenRequested{id});
    client->mode = saved_mode;
    std::string state = "ENDED";
    const auto& seen = recorder.seen();
    for (size_t i = before; i < seen.size(); ++i) {
      if (auto* e = seen[i].As<EventSessionOpenError>())
        state = ErrText(e->Err) == "ILLEGAL_STATE: session already opened" ? "OPEN" : "CLOSED";
    }
    return state;
  }

  // Publishes n events that the key session ignores, to stand in line before whatever the key
  // session publishes next.
  void Flood(int n) {
    for (int i = 0; i < n; ++i) PublishNow(M(EventAccessTokenReleased{id}));
  }
  // Hands the records over back to back on the newest connection.
  bool PushAll(std::vector<Record> records) {
    auto taken = RunFor(io, server::PushAll(Last(), std::move(records)), std::chrono::seconds(2));
    Settle();
    return taken.value_or(false);
  }
  // Outcome events (EventSignVerified, EventSignError) per request id.
  std::map<std::string, Lines> Outcomes() const {
    std::map<std::string, Lines> out;
    for (const auto& m : recorder.seen()) {
      if (auto* e = m.As<EventSignError>()) out[e->ReqID].push_back(ErrText(e->Err));
      if (auto* e = m.As<EventSignVerified>()) out[e->ReqID].push_back("verified");
    }
    return out;
  }
};

// --- Bus events in every state ---

struct EventRow {
  std::string state;
  msgbus::Message event;
  Lines events;
  Lines wire;
  std::string after;
};

TEST(KeySessionTest, BusEventsInEveryState) {
  const KeyContainerID k{"T1", "c1"};
  const std::string already_opened = "OpenError ILLEGAL_STATE: session already opened";
  const std::vector<EventRow> rows = {
      {"CLOSED", M(EventSessionOpenRequested{k}), {}, {"open", "1 Version 9.8.7"}, "OPEN"},
      {"CONNECTING", M(EventSessionOpenRequested{k}), {already_opened}, {}, "OPEN"},
      {"OPENING", M(EventSessionOpenRequested{k}), {already_opened}, {}, "OPEN"},
      {"OPENED", M(EventSessionOpenRequested{k}), {already_opened}, {}, "OPEN"},

      {"CLOSED", M(EventSessionCloseRequested{k}), {"CloseError ILLEGAL_STATE: session already closed"}, {}, "CLOSED"},
      {"CONNECTING", M(EventSessionCloseRequested{k}), {"Closed"}, {}, "CLOSED"},
      {"OPENING", M(EventSessionCloseRequested{k}), {"Closed"}, {"1 Close <nil>"}, "CLOSED"},
      {"OPENED", M(EventSessionCloseRequested{k}), {"Closed"}, {"1 Close <nil>"}, "CLOSED"},

      // A signature for a request this connection never admitted.
      {"CLOSED", M(EventSignGenerated{k, "r9", {B("s")}}), {"SignError r9 SESSION_CLOSED"}, {}, "CLOSED"},
      {"CONNECTING", M(EventSignGenerated{k, "r9", {B("s")}}), {"SignError r9 SESSION_CLOSED"}, {}, "OPEN"},
      {"OPENING", M(EventSignGenerated{k, "r9", {B("s")}}), {"SignError r9 SESSION_CLOSED"}, {}, "OPEN"},
      {"OPENED", M(EventSignGenerated{k, "r9", {B("s")}}), {"SignError r9 SESSION_CLOSED"}, {}, "OPEN"},

      {"CLOSED", M(EventSignError{.KeyID = k, .ReqID = "r9", .Err = ErrRejected}), {}, {}, "CLOSED"},
      {"OPENED", M(EventSignError{.KeyID = k, .ReqID = "r9", .Err = ErrRejected}), {}, {}, "OPEN"},
      {"CLOSED", M(EventSignVerified{k, "r9"}), {}, {}, "CLOSED"},
      {"OPENED", M(EventSignVerified{k, "r9"}), {}, {}, "OPEN"},

      {"CLOSED", M(EventAccessTokenGenerateRequested{k}), {"TokenError SESSION_CLOSED"}, {}, "CLOSED"},
      {"CONNECTING", M(EventAccessTokenGenerateRequested{k}), {"TokenError SESSION_CLOSED"}, {}, "OPEN"},
      {"OPENING", M(EventAccessTokenGenerateRequested{k}), {}, {"1 GenerateAccessToken"}, "OPEN"},
      {"OPENED", M(EventAccessTokenGenerateRequested{k}), {}, {"1 GenerateAccessToken"}, "OPEN"},

      {"CLOSED", M(EventAttrCertReadyForImport{k, B("ac")}), {"AttrCertError SESSION_CLOSED"}, {}, "CLOSED"},
      {"CONNECTING", M(EventAttrCertReadyForImport{k, B("ac")}), {"AttrCertError SESSION_CLOSED"}, {}, "OPEN"},
      {"OPENING", M(EventAttrCertReadyForImport{k, B("ac")}), {}, {"1 UploadAttrCert ac"}, "OPEN"},
      {"OPENED", M(EventAttrCertReadyForImport{k, B("ac")}), {}, {"1 UploadAttrCert ac"}, "OPEN"},

      {"CLOSED",
       M(EventBindKeyByCredentialsRequested{k, "a@b.example", Secret(kAccountPassword)}),
       {"BindError SESSION_CLOSED"},
       {},
       "CLOSED"},
      {"CONNECTING",
       M(EventBindKeyByCredentialsRequested{k, "a@b.example", Secret(kAccountPassword)}),
       {"BindError SESSION_CLOSED"},
       {},
       "OPEN"},
      {"OPENING",
       M(EventBindKeyByCredentialsRequested{k, "a@b.example", Secret(kAccountPassword)}),
       {},
       {"1 BindKeyByCredentials a@b.example " + kAccountPassword},
       "OPEN"},
      {"OPENED",
       M(EventBindKeyByCredentialsRequested{k, "a@b.example", Secret(kAccountPassword)}),
       {},
       {"1 BindKeyByCredentials a@b.example " + kAccountPassword},
       "OPEN"},

      {"CLOSED", M(EventKeyDisconnected{k}), {}, {}, "ENDED"},
      {"CONNECTING", M(EventKeyDisconnected{k}), {}, {}, "ENDED"},
      {"OPENING", M(EventKeyDisconnected{k}), {}, {"1 Close KEY_DISCONNECTED"}, "ENDED"},
      {"OPENED", M(EventKeyDisconnected{k}), {}, {"1 Close KEY_DISCONNECTED"}, "ENDED"},

      // Other events, and events of other keys, are not its business.
      {"OPENED", M(EventSessionClosed{k}), {}, {}, "OPEN"},
      {"OPENED", M(EventKeyDisconnected{{"T1", "other"}}), {}, {}, "OPEN"},
      {"CLOSED", M(EventSessionOpenRequested{{"T2", "c1"}}), {}, {}, "CLOSED"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state + " + " + std::string(row.event.TypeName()) + " " + row.event.Text());
    World w;
    w.Enter(row.state);
    w.Publish(row.event);
    EXPECT_THAT(w.Events(), ElementsAreArray(row.events));
    EXPECT_THAT(w.Wire(), ElementsAreArray(row.wire));
    EXPECT_EQ(w.State(), row.after);
  }
}

TEST(KeySessionTest, AFailedConnectIsReportedUnchangedAndNotRetried) {
  World w;
  w.Enter("CLOSED");
  w.client->mode = FakeClient::Mode::kFail;
  w.Send(EventSessionOpenRequested{w.id});
  EXPECT_THAT(w.Events(), ElementsAre("OpenError dial tcp 127.0.0.1:9: connect: connection refused"));
  EXPECT_THAT(w.Wire(), ElementsAre("open"));
  w.client->mode = FakeClient::Mode::kConnect;
  w.Mark();
  w.Send(EventSessionOpenRequested{w.id});
  EXPECT_THAT(w.Wire(), ElementsAre("open", "1 Version 9.8.7")) << "the state stayed CLOSED";
}

// --- Server records ---

struct RecordRow {
  std::string name;
  Record record;
  Lines events;
};

TEST(KeySessionTest, ServerRecordsBecomeEventsOfTheKey) {
  const Err refused = NewError("ACCESS_DENIED", "no");
  const std::vector<RecordRow> rows = {
      {"opened",
       SessionOpened{"CS-1", Secret(kAccessToken), {{"c1", "Ann"}, {"c2", "Bob"}}, {Attr("AC-1")}},
       {"Opened token=" + kAccessToken + " clients=c1/Ann,c2/Bob, certs=AC-1,"}},
      {"sign result", SignResult{"r1", nullptr}, {"Verified r1"}},
      {"sign result error", SignResult{"r1", refused}, {"SignError r1 ACCESS_DENIED: no (server)"}},
      {"token", GenerateAccessTokenResult{Secret(kAccessToken + "2"), nullptr}, {"Token " + kAccessToken + "2"}},
      {"token error", GenerateAccessTokenResult{Secret(), refused}, {"TokenError ACCESS_DENIED: no"}},
      {"token released", AccessTokenReleased{}, {"TokenReleased"}},
      {"upload", UploadAttrCertResult{Attr("AC-2"), nullptr}, {"AttrCertImported AC-2"}},
      {"upload error", UploadAttrCertResult{nullptr, refused}, {"AttrCertError ACCESS_DENIED: no"}},
      {"upload error with cert", UploadAttrCertResult{Attr("AC-2"), refused}, {"AttrCertError ACCESS_DENIED: no"}},
      {"upload with neither",
       UploadAttrCertResult{nullptr, nullptr},
       {"AttrCertError ILLEGAL_STATE: server confirmed the upload without a certificate"}},
      {"access confirmed", AccessConfirmed{{"c3", "Cy"}}, {"AccessConfirmed c3/Cy"}},
      {"access refused", AccessRefused{"c4"}, {"AccessRefused c4"}},
      {"bound", BindKeyByCredentialsResult{{"c5", "Di"}, nullptr}, {"Bound c5/Di"}},
      {"bind error", BindKeyByCredentialsResult{{}, refused}, {"BindError ACCESS_DENIED: no"}},
      {"sign request", Req("r2"), {"Requested r2 PLAIN d-r2 AC cl desc 1"}},
  };
  for (const std::string state : {"OPENING", "OPENED"}) {
    for (const auto& row : rows) {
      // Before SessionOpened only session authentication gets through.
      if (state == "OPENING" && row.name == "sign request") continue;
      SCOPED_TRACE(state + " " + row.name);
      World w;
      w.Enter(state);
      // The verdict rows need a request passed on; session authentication gets through in both.
      ASSERT_TRUE(w.Push(Req("r1", kSignSessionAuth)));
      w.Mark();
      ASSERT_TRUE(w.Push(row.record));
      EXPECT_THAT(w.Events(), ElementsAreArray(row.events));
      EXPECT_THAT(w.Wire(), IsEmpty());
      EXPECT_EQ(w.State(), "OPEN");
    }
  }
}

TEST(KeySessionTest, SessionOpenedMakesItOpenedEachTime) {
  World w;
  w.Enter("OPENING");
  w.Push(Req("p1"));
  EXPECT_THAT(w.Wire(), ElementsAre("1 SignAnswer p1 false")) << "not yet open";
  w.Push(SessionOpened{.Token = Secret("a")});
  w.Push(SessionOpened{.Token = Secret("b")});
  w.Push(Req("p2"));
  EXPECT_THAT(w.Events(), ElementsAre("Opened token=a clients= certs=", "Opened token=b clients= certs=",
                                      "Requested p2 PLAIN d-p2 AC cl desc 1"));
}

// --- Admitting sign requests ---

struct AdmitRow {
  std::string state;
  bool auth_pending;
  std::string_view type;
  bool admitted;
};

TEST(KeySessionTest, AdmissionByStateTypeAndPendingAuthentication) {
  const std::vector<AdmitRow> rows = {
      {"OPENING", false, kSignPlain, false},
      {"OPENING", false, kSignAccessConfirm, false},
      {"OPENING", false, kSignAccessByCredentialsConfirm, false},
      {"OPENING", false, kSignSessionAuth, true},
      {"OPENING", true, kSignSessionAuth, false},
      {"OPENED", false, kSignPlain, true},
      {"OPENED", true, kSignPlain, true},
      {"OPENED", true, kSignAccessConfirm, true},
      {"OPENED", false, kSignAccessByCredentialsConfirm, true},
      {"OPENED", true, kSignAccessByCredentialsConfirm, false},
      {"OPENED", false, kSignSessionAuth, true},
      {"OPENED", true, kSignSessionAuth, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state + (row.auth_pending ? " pending " : " ") + std::string(row.type));
    World w;
    w.Enter(row.state);
    if (row.auth_pending) {
      ASSERT_TRUE(w.Push(Req("auth", kSignSessionAuth)));
      w.Mark();
    }
    ASSERT_TRUE(w.Push(Req("r", row.type)));
    if (row.admitted) {
      EXPECT_THAT(w.Events(), ElementsAre("Requested r " + std::string(row.type) + " d-r AC cl desc 1"));
      EXPECT_THAT(w.Wire(), IsEmpty());
    } else {
      EXPECT_THAT(w.Events(), IsEmpty());
      EXPECT_THAT(w.Wire(), ElementsAre("1 SignAnswer r false"));
    }
  }
}

TEST(KeySessionTest, PlainRequestsAreNotLimitedByEachOtherButByTheLiveBound) {
  World w;
  w.Enter("OPENED");
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(w.Push(Req("p" + std::to_string(i))));
  EXPECT_EQ(w.Events().size(), 1024u);
  EXPECT_THAT(w.Wire(), IsEmpty());
  // One more than the bound is refused, and the server's verdict on it is no news; once one
  // has its verdict there is room again.
  w.Push(Req("over"));
  EXPECT_THAT(w.Wire(), ElementsAre("1 SignAnswer over false"));
  w.Mark();
  w.Push(SignResult{"over", nullptr});
  EXPECT_THAT(w.Events(), IsEmpty());
  w.Push(SignResult{"p0", nullptr});
  w.Mark();
  w.Push(Req("room"));
  EXPECT_THAT(w.Events(), ElementsAre("Requested room PLAIN d-room AC cl desc 1"));
}

TEST(KeySessionTest, TwoAuthenticationsInARowThenAThirdAfterTheVerdict) {
  World w;
  w.Enter("OPENING");
  w.Push(Req("a1", kSignSessionAuth));
  w.Push(Req("a2", kSignSessionAuth));
  w.Push(SignResult{"a1", nullptr});
  w.Push(Req("a3", kSignSessionAuth));
  EXPECT_THAT(w.Events(), ElementsAre("Requested a1 SESSION_AUTH d-a1 AC cl desc 1", "Verified a1",
                                      "Requested a3 SESSION_AUTH d-a3 AC cl desc 1"));
  EXPECT_THAT(w.Wire(), ElementsAre("1 SignAnswer a2 false"));
}

TEST(KeySessionTest, AnEmptyRequestIdIsStillAnId) {
  World w;
  w.Enter("OPENING");
  w.Push(Req("", kSignSessionAuth));
  w.Push(Req("x", kSignSessionAuth));
  EXPECT_THAT(w.Wire(), ElementsAre("1 SignAnswer x false")) << "the empty id is pending";
  w.Send(EventSignGenerated{w.id, "", {B("sig")}});
  w.Send(EventSignGenerated{w.id, "", {B("sig")}});
  EXPECT_THAT(w.Wire(), ElementsAre("1 SignAnswer x false", "1 SignAnswer  true sig"));
}

// The verdict clears the pending authentication at once, not only when its event has come back
// through the bus: here that event waits behind a hundred others.
TEST(KeySessionTest, TheVerdictClearsThePendingAuthenticationItself) {
  World w;
  w.Enter("OPENING");
  w.Push(Req("a1", kSignSessionAuth));
  w.Flood(100);
  ASSERT_TRUE(w.PushAll({SignResult{"a1", nullptr}, Req("a2", kSignSessionAuth)}));
  EXPECT_THAT(w.Wire(), IsEmpty()) << "a2 was not refused";
  EXPECT_THAT(w.Events(), ElementsAre("Requested a1 SESSION_AUTH d-a1 AC cl desc 1", "Verified a1",
                                      "Requested a2 SESSION_AUTH d-a2 AC cl desc 1"));
}

// The same at a close: the authentication request of the next connection is admitted although
// the error for the old one is still on its way back.
TEST(KeySessionTest, TheCloseClearsThePendingAuthenticationItself) {
  World w;
  w.Enter("OPENING");
  w.Push(Req("a1", kSignSessionAuth));
  w.Flood(100);
  w.Last()->ServerClose();
  w.PublishNow(M(EventSessionOpenRequested{w.id}));
  w.Flood(100);
  Record next = Req("a2", kSignSessionAuth);
  EXPECT_EQ(RunFor(w.io, PushToConnection(w.client, 2, std::move(next))), true);
  w.Settle();
  EXPECT_THAT(w.Wire(), ElementsAre("1 server closed", "open", "2 Version 9.8.7"));
  // a1 is the key actor's to end (there is none here).
  EXPECT_THAT(w.Events(), ElementsAre("Requested a1 SESSION_AUTH d-a1 AC cl desc 1", "OpenError SESSION_CLOSED",
                                      "Requested a2 SESSION_AUTH d-a2 AC cl desc 1"));
}

// Without a key actor on the bus: the pending authentication is left to it, which ends it on
// the open error (see the outcome table below).
TEST(KeySessionTest, AConnectionLostWhileOpeningIsReported) {
  for (bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "with an authentication pending" : "alone");
    World w;
    w.Enter("OPENING");
    if (pending) w.Push(Req("a1", kSignSessionAuth));
    w.Mark();
    w.Last()->ServerClose();
    w.Settle();
    EXPECT_THAT(w.Events(), ElementsAre("OpenError SESSION_CLOSED")) << "no EventSessionClosed, but never silence";
    EXPECT_EQ(w.State(), "CLOSED");
    if (!pending) continue;
    // Should the key go before the key actor answered, the key session ends it.
    w.Mark();
    w.Send(EventKeyDisconnected{w.id});
    EXPECT_THAT(w.Events(), ElementsAre("SignError a1 KEY_DISCONNECTED"));
  }
}

TEST(KeySessionTest, AUserCloseWhileOpenedIsReportedOnceAndANewOpenConnectsAgain) {
  World w;
  w.Enter("OPENED");
  w.Send(EventSessionCloseRequested{w.id});
  w.Send(EventSessionCloseRequested{w.id});
  EXPECT_THAT(w.Events(), ElementsAre("Closed", "CloseError ILLEGAL_STATE: session already closed"));
  w.Send(EventSessionOpenRequested{w.id});
  w.Push(SessionOpened{.Token = Secret("t2")});
  // The first message on every connection is the version.
  EXPECT_THAT(w.Wire(), ElementsAre("1 Close <nil>", "open", "2 Version 9.8.7"));
  EXPECT_THAT(w.Events(), ElementsAre("Closed", "CloseError ILLEGAL_STATE: session already closed",
                                      "Opened token=t2 clients= certs="));
}

TEST(KeySessionTest, AHangingOpenDoesNotHoldTheKeySessionUp) {
  World w;
  w.Enter("CONNECTING");
  ASSERT_EQ(w.client->contexts.size(), 1u);
  auto open_ctx = w.client->contexts[0];
  EXPECT_FALSE(open_ctx->IsDone());
  EXPECT_FALSE(w.ctx->IsDone());
  w.Send(EventSessionOpenRequested{w.id});
  w.Send(EventAccessTokenGenerateRequested{w.id});
  EXPECT_THAT(w.Events(), ElementsAre("OpenError ILLEGAL_STATE: session already opened", "TokenError SESSION_CLOSED"));
  w.Send(EventSessionCloseRequested{w.id});
  EXPECT_TRUE(open_ctx->IsDone()) << "the close cancelled the open";
  EXPECT_FALSE(w.ctx->IsDone());
  EXPECT_THAT(w.Events().back(), "Closed");
  EXPECT_THAT(w.Wire(), ElementsAre()) << "the cancelled open's own error is not reported";
}

TEST(KeySessionTest, ASessionThatComesAfterItsOpenWasGivenUpIsClosedAtOnce) {
  struct Case {
    std::string name;
    std::function<void(World&)> give_up;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"close request", [](World& w) { w.Send(EventSessionCloseRequested{w.id}); }, "<nil>"},
      {"key disconnected", [](World& w) { w.Send(EventKeyDisconnected{w.id}); }, "KEY_DISCONNECTED"},
      {"end of the run",
       [](World& w) {
         w.ctx->Cancel();
         w.Settle();
       },
       "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.Enter("CLOSED");
    w.client->mode = FakeClient::Mode::kLate;
    w.Send(EventSessionOpenRequested{w.id});
    c.give_up(w);
    w.client->late.Set();
    w.Settle();
    EXPECT_THAT(w.Wire(), ElementsAre("open", "1 Close " + c.cause)) << "no version, never kept";
  }
}

// A close request or the key's goodbye comes while the client has a session in hand: in the turn
// it is handed over, or while the version is being written. The session is not kept, and it is
// closed with the cause of the give-up, not with the error of the open's context.
TEST(KeySessionTest, ASessionInHandWhenTheOpenIsGivenUpIsNotKept) {
  struct Case {
    msgbus::Message give_up;
    bool while_writing_version;
    Lines events;
    std::string close;
    std::string after;
  };
  const KeyContainerID k{"T1", "c1"};
  const std::vector<Case> cases = {
      {M(EventSessionCloseRequested{k}), false, {"Closed"}, "1 Close <nil>", "CLOSED"},
      {M(EventKeyDisconnected{k}), false, {}, "1 Close KEY_DISCONNECTED", "ENDED"},
      {M(EventSessionCloseRequested{k}), true, {"Closed"}, "1 Close <nil>", "CLOSED"},
      {M(EventKeyDisconnected{k}), true, {}, "1 Close KEY_DISCONNECTED", "ENDED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.give_up.TypeName()) + (c.while_writing_version ? " while writing the version" : ""));
    World w;
    w.Enter("CLOSED");
    if (c.while_writing_version) {
      w.client->hold_version = std::make_shared<xchan::Event>(w.io.get_executor());
      w.Send(EventSessionOpenRequested{w.id});
      w.Publish(c.give_up);
      w.client->hold_version->Set();
    } else {
      w.client->mode = FakeClient::Mode::kLate;
      w.Send(EventSessionOpenRequested{w.id});
      w.PublishNow(c.give_up);
      w.client->late.Set();
    }
    w.Settle();
    EXPECT_THAT(w.Events(), ElementsAreArray(c.events));
    EXPECT_THAT(w.Wire(), ElementsAre("open", "1 Version 9.8.7", c.close));
    EXPECT_EQ(w.State(), c.after);
  }
}

TEST(KeySessionTest, ANewOpenIsNotDisturbedByTheOneGivenUpBefore) {
  World w;
  w.Enter("CLOSED");
  w.client->mode = FakeClient::Mode::kLate;
  w.Send(EventSessionOpenRequested{w.id});
  w.Send(EventSessionCloseRequested{w.id});
  w.client->mode = FakeClient::Mode::kConnect;
  w.Send(EventSessionOpenRequested{w.id});
  w.client->late.Set();
  w.Settle();
  EXPECT_THAT(w.Wire(), ElementsAre("open", "open", "1 Version 9.8.7", "2 Close <nil>"));
  ASSERT_TRUE(RunFor(w.io, PushAll(w.client->sessions[0], {SessionOpened{.Token = Secret("t")}})).value_or(false));
  w.Settle();
  EXPECT_THAT(w.Events(), ElementsAre("Closed", "Opened token=t clients= certs="));
}

TEST(KeySessionTest, OneAnswerPerRequest) {
  World w;
  w.Enter("OPENED");
  w.Push(Req("r1"));
  // The server's own verdict goes nowhere; the user's refusal is sent once.
  w.Send(EventSignError{.KeyID = w.id, .ReqID = "r1", .Err = NewError("EXPIRED"), .GotFromServer = true});
  w.Send(EventSignError{.KeyID = w.id, .ReqID = "r1", .Err = ErrRejected});
  w.Send(EventSignError{.KeyID = w.id, .ReqID = "r1", .Err = ErrRejected});
  w.Send(EventSignGenerated{w.id, "r1", {B("s")}});
  w.Push(Req("r2"));
  w.Send(EventSignGenerated{w.id, "r2", {B("s1"), B("s2")}});
  w.Send(EventSignGenerated{w.id, "r2", {B("s1"), B("s2")}});
  w.Send(EventSignError{.KeyID = w.id, .ReqID = "r2", .Err = ErrRejected});
  // The server repeats a request still live: it gets its one answer already.
  w.Push(Req("r2"));
  w.Push(SignResult{"r2", nullptr});
  EXPECT_THAT(w.Wire(), ElementsAre("1 SignAnswer r1 false", "1 SignAnswer r2 true s1 s2"));
  EXPECT_THAT(w.Events(), ElementsAre("Requested r1 PLAIN d-r1 AC cl desc 1", "Requested r2 PLAIN d-r2 AC cl desc 1",
                                      "Verified r2"));
}

TEST(KeySessionTest, AnswersNeverCrossToAnotherConnection) {
  World w;
  w.Enter("OPENED");
  w.Push(Req("r1"));
  w.Push(Req("r2"));
  w.Last()->ServerClose();
  w.Settle();
  w.Send(EventSessionOpenRequested{w.id});
  w.Push(SessionOpened{.Token = Secret("t")});
  w.Mark();
  w.Send(EventSignGenerated{w.id, "r1", {B("late")}});
  w.Send(EventSignError{.KeyID = w.id, .ReqID = "r2", .Err = ErrRejected});
  EXPECT_THAT(w.Wire(), IsEmpty());
  EXPECT_THAT(w.Events(), ElementsAre("SignError r1 SESSION_CLOSED")) << "a late signature ends its request";
}

// The server asks again, on a new connection, under the id of a request that the last connection
// left to the key actor, before the key actor's end for that request has come back. That end
// must not be taken for the new request's (it would end it in the UI and refuse it to the
// server after the user may have answered): the id is refused until the end has been seen.
TEST(KeySessionTest, AnIdLeftToTheKeyActorIsRefusedUntilItsEndIsSeen) {
  struct Case {
    std::string_view type;
    // The key actor's end for the old request.
    msgbus::Message end;
    Lines end_events;
  };
  const KeyContainerID k{"T1", "c1"};
  const std::vector<Case> cases = {
      {kSignPlain, M(EventSignError{.KeyID = k, .ReqID = "r1", .Err = ErrSessionClosed}), {}},
      // A signature that comes after the close is the old request's last word.
      {kSignSessionAuth, M(EventSignGenerated{k, "r1", {B("late")}}), {"SignError r1 SESSION_CLOSED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type));
    World w;
    w.Enter("OPENED");
    w.Push(Req("r1"));
    w.Last()->ServerClose();
    w.Settle();
    w.Send(EventSessionOpenRequested{w.id});
    if (c.type != kSignSessionAuth) w.Push(SessionOpened{});
    w.Mark();
    w.Push(Req("r1", c.type));
    EXPECT_THAT(w.Wire(), ElementsAre("2 SignAnswer r1 false"));
    EXPECT_THAT(w.Events(), IsEmpty());
    w.Mark();
    w.Publish(c.end);
    EXPECT_THAT(w.Wire(), IsEmpty()) << "the end was the old request's";
    EXPECT_THAT(w.Events(), ElementsAreArray(c.end_events));
    // Now the id is free; a refused authentication left none pending.
    w.Mark();
    w.Push(Req("r1", c.type));
    EXPECT_THAT(w.Events(), ElementsAre("Requested r1 " + std::string(c.type) + " d-r1 AC cl desc 1"));
    EXPECT_THAT(w.Wire(), IsEmpty());
  }
}

// Without a key actor on the bus: what the key session itself publishes at a close.
TEST(KeySessionTest, NothingIsLeftPendingAtAClose) {
  struct Case {
    std::string name;
    std::function<void(World&)> close;
    Lines at_close;
    Lines wire;
  };
  const std::vector<Case> cases = {
      {"server close",
       [](World& w) { w.Last()->ServerClose(); },
       {"Closed", "SignError r1 SESSION_CLOSED"},
       {"1 server closed"}},
      {"user close",
       [](World& w) { w.Send(EventSessionCloseRequested{w.id}); },
       {"Closed", "SignError r1 SESSION_CLOSED"},
       {"1 Close <nil>"}},
      // The key actor has ended what it held before its goodbye; the rest ends here.
      {"key disconnected",
       [](World& w) { w.Send(EventKeyDisconnected{w.id}); },
       {"SignError r1 SESSION_CLOSED", "SignError r2 KEY_DISCONNECTED", "SignError r5 KEY_DISCONNECTED"},
       {"1 Close KEY_DISCONNECTED"}},
      // The transport closes the connection; the answered request's verdict will never come.
      {"end of the run",
       [](World& w) { w.ctx->Cancel(); },
       {"SignError r1 SESSION_CLOSED"},
       {"1 Close context canceled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.Enter("OPENED");
    w.PushAll({Req("r1"), Req("r2"), Req("r3"), Req("r4"), Req("r5")});
    w.Send(EventSignGenerated{w.id, "r1", {B("s")}});                          // answered, no verdict yet
    w.Send(EventSignError{.KeyID = w.id, .ReqID = "r3", .Err = ErrRejected});  // refused: ended already
    w.Push(SignResult{"r4", nullptr});                                         // verdict in
    w.Mark();
    c.close(w);
    w.Settle();
    EXPECT_THAT(w.Events(), ElementsAreArray(c.at_close));
    EXPECT_THAT(w.Wire(), ElementsAreArray(c.wire));
    if (c.name == "key disconnected" || c.name == "end of the run") continue;
    // r2 and r5 were left to the key actor, which never answered. The server asks for r2 again
    // on a new connection, which refuses it while the old r2 has no end; a key that goes then
    // ends each once.
    w.Send(EventSessionOpenRequested{w.id});
    w.Mark();
    w.PushAll({SessionOpened{}, Req("r2")});
    EXPECT_THAT(w.Wire(), ElementsAre("2 SignAnswer r2 false"));
    w.Mark();
    w.Send(EventKeyDisconnected{w.id});
    EXPECT_THAT(w.Events(), ElementsAre("SignError r2 KEY_DISCONNECTED", "SignError r5 KEY_DISCONNECTED"));
  }
}

// --- With the real key actor: every admitted request ends with exactly one outcome ---

struct OutcomeCase {
  std::string name;
  std::function<void(World&, key::Key&, testing::FakeCrypto&)> run;
  std::map<std::string, Lines> outcomes;
};

void Confirm(World& w, const std::string& req) { w.Send(EventSignConfirmed{w.id, req, Secret(kKeyPassword)}); }

// A request the fake key can sign: no attribute certificate, nothing to validate.
SignRequest Signable(const std::string& id, std::string_view type = kSignPlain) {
  return SignRequest{.ReqID = id, .Type = std::string(type), .Digests = {B("d-" + id)}};
}

TEST(KeySessionTest, EveryAdmittedRequestEndsWithExactlyOneOutcome) {
  const std::vector<OutcomeCase> cases = {
      {"server close while opening, authentication waiting for the user",
       [](World& w, key::Key&, testing::FakeCrypto&) {
         w.Push(Signable("a1", kSignSessionAuth));
         w.Last()->ServerClose();
       },
       {{"a1", {"SESSION_CLOSED"}}}},
      {"server close while opening, authentication answered",
       [](World& w, key::Key&, testing::FakeCrypto&) {
         w.Push(Signable("a1", kSignSessionAuth));
         Confirm(w, "a1");
         w.Last()->ServerClose();
       },
       {{"a1", {"SESSION_CLOSED"}}}},
      {"server close while opening, authentication being signed",
       [](World& w, key::Key&, testing::FakeCrypto& crypto) {
         w.Push(Signable("a1", kSignSessionAuth));
         crypto.gate = std::make_shared<xchan::Event>(w.io.get_executor());
         Confirm(w, "a1");
         w.Last()->ServerClose();
         w.Settle();
         crypto.gate->Set();
       },
       {{"a1", {"SESSION_CLOSED"}}}},
      {"user close while opening, authentication waiting for the user",
       [](World& w, key::Key&, testing::FakeCrypto&) {
         w.Push(Signable("a1", kSignSessionAuth));
         w.Send(EventSessionCloseRequested{w.id});
       },
       {{"a1", {"SESSION_CLOSED"}}}},
      {"server close while opened",
       [](World& w, key::Key&, testing::FakeCrypto& crypto) {
         w.Push(SessionOpened{});
         w.PushAll({Signable("answered"), Signable("waiting"), Signable("refused"), Signable("verified"),
                    Signable("signing")});
         Confirm(w, "answered");
         Confirm(w, "verified");
         w.Push(SignResult{"verified", nullptr});
         w.Send(EventSignError{.KeyID = w.id, .ReqID = "refused", .Err = ErrRejected});
         crypto.gate = std::make_shared<xchan::Event>(w.io.get_executor());
         Confirm(w, "signing");
         w.Last()->ServerClose();
         w.Settle();
         crypto.gate->Set();
       },
       {{"answered", {"SESSION_CLOSED"}},
        {"waiting", {"SESSION_CLOSED"}},
        {"refused", {"REJECTED"}},
        {"verified", {"verified"}},
        {"signing", {"SESSION_CLOSED"}}}},
      {"key pulled while opened",
       [](World& w, key::Key& key, testing::FakeCrypto&) {
         w.Push(SessionOpened{});
         w.PushAll({Signable("answered"), Signable("waiting")});
         Confirm(w, "answered");
         key.Disconnect();
       },
       {{"answered", {"SESSION_CLOSED"}}, {"waiting", {"KEY_DISCONNECTED"}}}},
      {"key pulled while opening, authentication waiting for the user",
       [](World& w, key::Key& key, testing::FakeCrypto&) {
         w.Push(Signable("a1", kSignSessionAuth));
         key.Disconnect();
       },
       {{"a1", {"KEY_DISCONNECTED"}}}},
      {"key actor fails while opened",
       [](World& w, key::Key&, testing::FakeCrypto& crypto) {
         w.Push(SessionOpened{});
         w.PushAll({Signable("answered"), Signable("waiting"), Signable("boom")});
         Confirm(w, "answered");
         crypto.sign = [](const key::GenerateSignatureRequest&) -> Result<Bytes> { throw std::runtime_error("bug"); };
         Confirm(w, "boom");
       },
       {{"answered", {"SESSION_CLOSED"}}, {"waiting", {"KEY_DISCONNECTED"}}, {"boom", {"KEY_DISCONNECTED"}}}},
      {"key session fails while opened",
       [](World& w, key::Key&, testing::FakeCrypto&) {
         w.Push(SessionOpened{});
         w.PushAll({Signable("answered"), Signable("waiting"), Signable("boom")});
         Confirm(w, "answered");
         w.Last()->broken = true;
         Confirm(w, "boom");
       },
       {{"answered", {"SESSION_CLOSED"}}, {"waiting", {"SESSION_CLOSED"}}, {"boom", {"SESSION_CLOSED"}}}},
      {"end of the run while opened",
       [](World& w, key::Key&, testing::FakeCrypto&) {
         w.Push(SessionOpened{});
         w.PushAll({Signable("answered"), Signable("waiting")});
         Confirm(w, "answered");
         w.ctx->Cancel();
       },
       {{"answered", {"SESSION_CLOSED"}}, {"waiting", {"KEY_DISCONNECTED"}}}},
      // The key is busy signing while the session closes, opens and closes again: both closes
      // reach it before its own errors for the first come back.
      {"two closes before the key catches up",
       [](World& w, key::Key&, testing::FakeCrypto& crypto) {
         w.Push(SessionOpened{});
         w.PushAll({Signable("waiting"), Signable("signing")});
         crypto.gate = std::make_shared<xchan::Event>(w.io.get_executor());
         Confirm(w, "signing");
         w.Last()->ServerClose();
         w.Settle();
         w.Send(EventSessionOpenRequested{w.id});
         w.Push(SessionOpened{});
         w.Send(EventSessionCloseRequested{w.id});
         crypto.gate->Set();
       },
       {{"waiting", {"SESSION_CLOSED"}}, {"signing", {"SESSION_CLOSED"}}}},
      {"attribute certificate missing, close before its error comes back",
       [](World& w, key::Key&, testing::FakeCrypto& crypto) {
         w.Push(SessionOpened{});
         SignRequest attr = Signable("attr");
         attr.AttrCertSerial = "AC-9";
         w.PushAll({Signable("signing"), attr});
         crypto.gate = std::make_shared<xchan::Event>(w.io.get_executor());
         Confirm(w, "signing");
         w.PublishNow(M(EventSignConfirmed{w.id, "attr", Secret(kKeyPassword)}));
         w.Last()->ServerClose();
         w.Settle();
         crypto.gate->Set();
       },
       {{"attr", {"ILLEGAL_STATE: attribute certificate AC-9 not found"}}, {"signing", {"SESSION_CLOSED"}}}},
      // Refused while opening, refused by the user, never asked: the verdicts are no news.
      {"server verdicts on requests refused or never passed on",
       [](World& w, key::Key&, testing::FakeCrypto&) {
         w.Push(Signable("early"));
         w.Push(SignResult{"early", nullptr});
         w.Push(SessionOpened{});
         w.Push(Signable("refused"));
         w.Send(EventSignError{.KeyID = w.id, .ReqID = "refused", .Err = ErrRejected});
         w.Push(SignResult{"refused", NewError("REFUSED_BY_CLIENT")});
         w.Push(SignResult{"never", nullptr});
       },
       {{"refused", {"REJECTED"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto crypto = std::make_shared<testing::FakeCrypto>(w.io.get_executor());
    auto key = RunFor(w.io, key::Key::ConnectKey(w.ctx, w.id.TokenSerial, w.id.ContainerName, crypto, w.bus, w.log))
                   .value_or(nullptr);
    ASSERT_NE(key, nullptr);
    w.Enter("OPENING");
    c.run(w, *key, *crypto);
    w.Settle();
    EXPECT_EQ(w.Outcomes(), c.outcomes);
    // The server got at most one answer per request.
    std::map<std::string, int> answers;
    for (const auto& line : *w.client->wire) {
      if (line.find("SignAnswer") != std::string::npos) ++answers[line.substr(13, line.find(' ', 13) - 13)];
    }
    for (const auto& [req, n] : answers) EXPECT_EQ(n, 1) << req;
  }
}

// --- Starting key sessions ---

TEST(KeySessionTest, NewKeySessionSubscribesBeforeItReturns) {
  World w;
  NewKeySession(w.ctx, w.id, w.bus, w.client, w.options);
  w.bus->Publish(M(EventSessionOpenRequested{w.id}));
  w.Settle();
  EXPECT_THAT(*w.client->wire, ElementsAre("open", "1 Version 9.8.7"));
  EXPECT_THAT(w.log->Lines(), Contains("Subscribe: Server key session T1:c1"));
}

TEST(KeySessionTest, TheFactoryStartsOneSessionPerConnectedKey) {
  World w;
  StartKeySessionFactory(w.ctx, w.bus, w.client, w.options);
  EXPECT_THAT(w.log->Lines(), Contains("Subscribe: Server key session factory")) << "subscribed when it returns";
  w.Send(EventKeyConnected{w.id, nullptr});
  w.Send(EventSessionOpenRequested{w.id});
  EXPECT_THAT(*w.client->wire, ElementsAre("open", "1 Version 9.8.7"));

  // The key is pulled and plugged in again at once: the old session ends, the new one lives.
  w.Mark();
  w.PublishNow(M(EventKeyDisconnected{w.id}));
  w.PublishNow(M(EventKeyConnected{w.id, nullptr}));
  w.Settle();
  w.Send(EventSessionOpenRequested{w.id});
  EXPECT_THAT(w.Wire(), ElementsAre("1 Close KEY_DISCONNECTED", "open", "2 Version 9.8.7"));
  EXPECT_THAT(w.Events(), IsEmpty()) << "one session answers, and it was CLOSED";
  auto lines = w.log->Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Subscribe: Server key session T1:c1"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Unsubscribe: Server key session T1:c1"), 1);

  // Another key gets a session of its own.
  w.Send(EventKeyConnected{{"T2", "c2"}, nullptr});
  w.Send(EventSessionOpenRequested{{"T2", "c2"}});
  EXPECT_THAT(w.client->wire->back(), "3 Version 9.8.7");

  w.ctx->Cancel();
  w.Settle();
  EXPECT_THAT(w.log->Lines(), Contains("Unsubscribe: Server key session factory"));
  EXPECT_THAT(w.log->Lines(), Contains("Unsubscribe: Server key session T2:c2"));
}

TEST(KeySessionTest, TheEndOfTheRunLeavesTheConnectionToTheTransport) {
  World w;
  w.Enter("OPENED");
  auto connection_ctx = w.client->contexts.back();
  w.ctx->Cancel();
  w.Settle();
  EXPECT_THAT(w.log->Lines(), Contains("Unsubscribe: Server key session T1:c1"));
  EXPECT_TRUE(connection_ctx->IsDone()) << "the transport closes it by its context";
  EXPECT_THAT(w.Wire(), ElementsAre("1 Close context canceled")) << "by the transport, with the context's error";
}

}  // namespace
}  // namespace tarvelo::server
