#include "domain/ui/ui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "domain/fake_server.h"
#include "domain/key/crypto.h"
#include "domain/key/key.h"
#include "domain/server/key_session.h"
#include "support/canaries.h"
#include "support/event_recorder.h"
#include "support/fake_crypto.h"
#include "support/loop.h"
#include "support/recording_logger.h"

namespace tarvelo::ui {
namespace {

// The secrets the coordinator holds are the suite's canaries: the recording logger fails a test
// whose log shows one.
const std::string kPw = testing::canary::kKeyPassword;
const std::string kAccountPw = testing::canary::kAccountPassword;
const std::string kToken = testing::canary::kAccessToken;

using namespace domain;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::RunFor;
using ::testing::StartsWith;

using Lines = std::vector<std::string>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::string ErrLine(const Err& err) { return err ? ErrText(err) : "<nil>"; }

const KeyContainerID k1{"T1", "c1"};
const KeyContainerID k2{"T2", "c2"};
// A key the coordinator never heard of, or has forgotten.
const KeyContainerID k9{"T9", "x9"};

CertRef Cert(const std::string& serial) {
  return std::make_shared<const Certificate>(Certificate{.Serial = serial, .Bytes = B(serial)});
}
AttrCertRef Attr(const std::string& serial) {
  return std::make_shared<const AttrCertificate>(AttrCertificate{.Serial = serial, .Bytes = B(serial)});
}

template <class T, class F>
std::string Join(const std::vector<T>& items, F text) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + text(item);
  return out;
}

// One key as the UI is shown it; a password shows up as "pw=" and must never appear.
std::string KeyText(const KeyState& k) {
  std::string out = k.ID.String() + "{cert=" + (k.Cert ? k.Cert->Serial : "none") +
                    " open=" + (k.SessionOpen ? "1" : "0") + " auto=" + (k.AutoSign ? "1" : "0") +
                    " token=" + k.AccessToken.Reveal() +
                    " clients=" + Join(k.Clients, [](const Client& c) { return c.ID + "/" + c.Name; }) +
                    " attrs=" + Join(k.AttrCerts, [](const AttrCertRef& a) { return a ? a->Serial : "null"; });
  if (!k.AutoSignPassword.empty()) out += " pw=" + k.AutoSignPassword.Reveal();
  return out + "}";
}

class FixedUpdateInfo final : public UpdateInfo {
 public:
  std::string GetLatestVersion() const override { return "10.0.0"; }
};

// A connected UI as the coordinator sees it. Every call goes to the shared wire log as
// "<connection number> <what>"; commands come from the test.
class FakeSession final : public Session {
 public:
  FakeSession(asio::any_io_executor ex, int number, std::shared_ptr<Lines> wire)
      : commands(xchan::Safe<Command>::Make(ex)), hold(ex), number_(number), wire_(std::move(wire)) {
    hold.Set();
  }

  Task<void> AccessConfirmed(KeyContainerID key_id, Client client) override {
    Write("AccessConfirmed " + key_id.String() + " " + client.ID + "/" + client.Name);
    co_await Held();
  }
  Task<void> AccessRefused(KeyContainerID key_id, std::string client_id) override {
    Write("AccessRefused " + key_id.String() + " " + client_id);
    co_await Held();
  }
  Task<void> AccessTokenReleased(KeyContainerID key_id) override {
    Write("AccessTokenReleased " + key_id.String());
    co_await Held();
  }
  Task<void> BindKeyByCredentialsResult(KeyContainerID key_id, Err err) override {
    Write("BindKeyByCredentialsResult " + key_id.String() + " " + ErrLine(err));
    co_await Held();
  }
  void Close(Err reason) override {
    if (commands->Close()) Log("Close " + ErrLine(reason));
  }
  Task<void> CloseSessionResult(KeyContainerID key_id, Err err) override {
    Write("CloseSessionResult " + key_id.String() + " " + ErrLine(err));
    co_await Held();
  }
  xchan::Receiver<Command> ConsumerCh() override { return xchan::Receiver<Command>(commands); }
  Task<void> FullState(std::vector<KeyState> keys, std::vector<ui::SignRequest> requests, InstanceInfo info) override {
    Lines key_texts;
    for (const auto& k : keys) key_texts.push_back(KeyText(k));
    // The order of the tables is not fixed.
    std::sort(key_texts.begin(), key_texts.end());
    Lines request_texts;
    for (const auto& r : requests) request_texts.push_back(r.ReqID + "/" + r.KeyID.String() + "/" + r.Type);
    std::sort(request_texts.begin(), request_texts.end());
    state = "keys=[" + Join(key_texts, [](const std::string& s) { return s; }) + "] requests=[" +
            Join(request_texts, [](const std::string& s) { return s; }) + "]";
    full_states.push_back({std::move(keys), std::move(requests), std::move(info)});
    Write("FullState " + state);
    co_await Held();
  }
  Task<void> GenerateAccessTokenResult(KeyContainerID key_id, Secret token, Err err) override {
    Write("GenerateAccessTokenResult " + key_id.String() + " " + token.Reveal() + " " + ErrLine(err));
    co_await Held();
  }
  Task<void> ImportCertificateResult(KeyContainerID key_id, CertRef cert, Err err) override {
    Write("ImportCertificateResult " + key_id.String() + " " + (cert ? cert->Serial : "none") + " " + ErrLine(err));
    co_await Held();
  }
  Task<void> KeyConnectedEvent(KeyContainerID key_id, CertRef cert) override {
    Write("KeyConnected " + key_id.String() + " " + (cert ? cert->Serial : "none"));
    co_await Held();
  }
  Task<void> KeyDisconnectedEvent(KeyContainerID key_id) override {
    Write("KeyDisconnected " + key_id.String());
    co_await Held();
  }
  Task<void> OpenSessionResult(KeyContainerID key_id, KeyState state, Err err) override {
    Write("OpenSessionResult " + key_id.String() + " " + KeyText(state) + " " + ErrLine(err));
    co_await Held();
  }
  Task<void> SignRequest(std::string req_id, KeyContainerID key_id, SignType type, std::string client_id,
                         std::vector<Bytes> digests, std::string description, std::string attr_cert_serial) override {
    Write("SignRequest " + req_id + " " + key_id.String() + " " + type + " " + client_id + " " + Join(digests, S) +
          " " + description + " " + attr_cert_serial);
    co_await Held();
  }
  Task<void> SignResult(std::string req_id, Err err) override {
    sign_results.emplace_back(req_id, err);
    Write("SignResult " + req_id + " " + ErrLine(err));
    co_await Held();
  }
  Task<void> UpdateFound(std::string version) override {
    Write("UpdateFound " + version);
    co_await Held();
  }
  Task<void> UploadAttrCertResult(KeyContainerID key_id, AttrCertRef attr_cert, Err err) override {
    Write("UploadAttrCertResult " + key_id.String() + " " + (attr_cert ? attr_cert->Serial : "none") + " " +
          ErrLine(err));
    co_await Held();
  }

  // The UI goes away: the adapter closes the channel of commands.
  void Disconnect() {
    if (commands->Close()) Log("disconnected");
  }

  struct State {
    std::vector<KeyState> keys;
    std::vector<ui::SignRequest> requests;
    InstanceInfo info;
  };

  std::shared_ptr<xchan::Safe<Command>> commands;
  // While not set, every sending operation waits: a UI that does not read.
  xchan::Event hold;
  std::vector<State> full_states;
  // The keys and requests of the newest full state.
  std::string state;
  std::vector<std::pair<std::string, Err>> sign_results;

 private:
  // A send after the close is marked: it reaches nobody.
  void Write(const std::string& what) { Log(what + (commands->IsClosed() ? " (closed)" : "")); }
  // Returns once the UI reads.
  Task<void> Held() {
    auto released = hold.AsyncWait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(released);
  }
  void Log(const std::string& what) { wire_->push_back(std::to_string(number_) + " " + what); }

  int number_;
  std::shared_ptr<Lines> wire_;
};

// What the coordinator publishes, in short form; any other type shows its name.
std::string Describe(const msgbus::Message& m) {
  if (auto* e = m.As<EventSessionOpenRequested>()) return "OpenRequested " + e->KeyID.String();
  if (auto* e = m.As<EventSessionCloseRequested>()) return "CloseRequested " + e->KeyID.String();
  if (auto* e = m.As<EventCertImportRequested>())
    return "CertImportRequested " + e->KeyID.String() + " " + e->Password.Reveal() + " " + S(e->Bytes);
  if (auto* e = m.As<EventAttrCertImportRequested>())
    return "AttrCertImportRequested " + e->KeyID.String() + " " + S(e->Data);
  if (auto* e = m.As<EventAccessTokenGenerateRequested>()) return "TokenRequested " + e->KeyID.String();
  if (auto* e = m.As<EventBindKeyByCredentialsRequested>())
    return "BindRequested " + e->KeyID.String() + " " + e->Email + " " + e->Password.Reveal();
  if (m.Is<EventRefreshKeysRequested>()) return "RefreshKeys";
  if (m.Is<PerformUpdateRequested>()) return "PerformUpdate";
  if (auto* e = m.As<EventSignConfirmed>())
    return "Confirmed " + e->ReqID + " " + e->KeyID.String() + " pw=" + e->Password.Reveal();
  if (auto* e = m.As<EventSignGenerated>()) return "Generated " + e->ReqID + " " + e->KeyID.String();
  if (auto* e = m.As<EventSignError>())
    return "SignError " + e->ReqID + " " + e->KeyID.String() + " " + ErrLine(e->Err) +
           (e->GotFromServer ? " (server)" : "");
  return std::string(m.TypeName());
}

template <class E>
msgbus::Message M(E event) {
  return std::make_shared<const E>(std::move(event));
}

EventSignRequested Req(const std::string& id, const KeyContainerID& key, std::string_view type = kSignPlain) {
  return EventSignRequested{.KeyID = key,
                            .ReqID = id,
                            .Type = std::string(type),
                            .Digests = {B("d-" + id)},
                            .AttrCertSerial = "AC",
                            .ClientID = "cl",
                            .Description = "desc",
                            .Signatures = {B("v-" + id)}};
}

// What the crypto service says to a wrong key container password.
Err PinRefused() { return std::make_shared<key::CryptoError>("CONTAINER_PASSWORD_INVALID", "wrong password"); }

SignAnswer Yes(const std::string& id, const std::string& password) { return SignAnswer{id, true, Secret(password)}; }
SignAnswer No(const std::string& id) { return SignAnswer{id, false, Secret()}; }

// One loop, one bus and a coordinator; the connections the test made, in order.
struct World {
  asio::io_context io;
  xctx::Ctx ctx = xctx::Context::Background(io.get_executor());
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<msgbus::Bus> bus = msgbus::NewBus(io.get_executor(), log);
  testing::EventRecorder recorder{io, *bus};
  std::shared_ptr<const UpdateInfo> update_info = std::make_shared<FixedUpdateInfo>();
  std::shared_ptr<Lines> wire = std::make_shared<Lines>();
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::shared_ptr<UI> ui;
  // Indexes (in the recorder) of the messages the test published itself.
  std::set<size_t> own;
  size_t unsettled = 0;
  size_t event_mark = 0;
  size_t wire_mark = 0;

  explicit World(std::chrono::steady_clock::duration auto_sign_delay = {}) {
    InstanceInfo info{.BuildInfo = {.Version = "9.9.9", .GitCommit = "abc", .BuildTime = "now"},
                      .Settings = {.NoInstall = true},
                      .UpdateInfo = update_info};
    ui = NewUI(ctx, bus, std::move(info), UIOptions{.auto_sign_delay = auto_sign_delay, .log = log});
  }
  ~World() {
    ctx->Cancel();
    Settle();
  }

  // Runs until nothing is ready (timers not yet due are left alone).
  void Settle() {
    unsettled = 0;
    for (int i = 0; i < 10000; ++i) {
      io.restart();
      if (io.poll() == 0) return;
    }
    ADD_FAILURE() << "the loop never settled";
  }
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_one_for(10ms);
    }
    return done();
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

  std::shared_ptr<FakeSession> NewSession() {
    auto session = std::make_shared<FakeSession>(io.get_executor(), static_cast<int>(sessions.size()) + 1, wire);
    sessions.push_back(session);
    return session;
  }
  // Hands a new UI over; what OnNewSession returned.
  std::string Connect() {
    auto session = NewSession();
    auto err = RunFor(io, OnNewSession(ui, session), 2s);
    Settle();
    if (!err) return "hand-over never returned";
    return ErrLine(*err);
  }
  std::shared_ptr<FakeSession> Last() { return sessions.back(); }
  // Hands a command over on the newest connection; true when the coordinator took it.
  bool Do(Command command) {
    auto taken = RunFor(io, Last()->commands->Send(std::move(command)), 2s);
    Settle();
    return taken.value_or(false);
  }

  // The tables as the next UI would be shown them: the current UI goes, a new one comes.
  std::string State() {
    if (!sessions.empty()) Last()->Disconnect();
    Settle();
    Connect();
    return Last()->state;
  }

  void Mark() {
    event_mark = recorder.seen().size();
    wire_mark = wire->size();
  }
  // What the coordinator published since the mark.
  Lines Events() const {
    Lines out;
    const auto& seen = recorder.seen();
    for (size_t i = event_mark; i < seen.size(); ++i) {
      if (!own.count(i)) out.push_back(Describe(seen[i]));
    }
    return out;
  }
  // What the UIs were sent since the mark.
  Lines Wire() const { return Lines(wire->begin() + wire_mark, wire->end()); }

  // k1 with certificate S1 and an open session (token kToken, client c1/One, attribute
  // certificate AC1), k2 without certificate and session; one UI connected.
  void Standard() {
    Send(EventKeyConnected{k1, Cert("S1")});
    Send(EventKeyConnected{k2, nullptr});
    Send(EventSessionOpened{k1, {Attr("AC1")}, Secret(kToken), {{"c1", "One"}}});
    Connect();
    Mark();
  }
  // k1 with automatic signing requested and its session open; one UI connected.
  void AutoSignOn() {
    Send(EventKeyConnected{k1, Cert("S1")});
    Connect();
    Do(OpenSessionCommand{k1, true});
    Send(EventSessionOpened{k1, {}, Secret(kToken), {}});
  }
  // The user confirms a session authentication of k1 and the server accepts it.
  void Authenticate(const std::string& id, const std::string& password) {
    Send(Req(id, k1, kSignSessionAuth));
    Do(Yes(id, password));
    Send(EventSignVerified{k1, id});
  }
};

const std::string kStandardK1 = "T1:c1{cert=S1 open=1 auto=0 token=" + kToken + " clients=c1/One attrs=AC1}";
const std::string kStandardK2 = "T2:c2{cert=none open=0 auto=0 token= clients= attrs=}";

// --- Connections ---

TEST(UITest, AConnectingUIGetsTheFullStateBeforeAnythingElse) {
  World w;
  // Everything happens while no UI is connected, and still changes the tables.
  w.Send(EventKeyConnected{k1, Cert("S1")});
  w.Send(EventKeyConnected{k2, nullptr});
  w.Send(Req("r1", k1));
  w.Send(EventSessionOpened{k1, {Attr("AC1")}, Secret(kToken), {{"c1", "One"}}});
  EXPECT_THAT(w.Events(), IsEmpty());
  EXPECT_EQ(w.Connect(), "<nil>");
  w.Send(EventUpdateFound{"10.0.0"});
  EXPECT_THAT(w.Wire(),
              ElementsAre("1 FullState keys=[" + kStandardK1 + "," + kStandardK2 + "] requests=[r1/T1:c1/PLAIN]",
                          "1 UpdateFound 10.0.0"));
  const auto& state = w.Last()->full_states.at(0);
  ASSERT_EQ(state.requests.size(), 1u);
  const auto& r = state.requests[0];
  EXPECT_EQ(r.ReqID, "r1");
  EXPECT_EQ(r.KeyID, k1);
  EXPECT_EQ(r.Type, "PLAIN");
  EXPECT_THAT(r.Digests, ElementsAre(B("d-r1")));
  EXPECT_EQ(r.ClientID, "cl");
  EXPECT_EQ(r.Description, "desc");
  EXPECT_EQ(r.AttrCertSerial, "AC");
  EXPECT_THAT(r.Signatures, ElementsAre(B("v-r1")));
  EXPECT_EQ(state.info.BuildInfo.Version, "9.9.9");
  EXPECT_EQ(state.info.BuildInfo.GitCommit, "abc");
  EXPECT_TRUE(state.info.Settings.NoInstall);
  EXPECT_EQ(state.info.UpdateInfo, w.update_info);
}

TEST(UITest, ASecondConnectionIsClosedAndTheFirstKeepsItsPlace) {
  World w;
  w.Send(EventKeyConnected{k1, Cert("S1")});
  EXPECT_EQ(w.Connect(), "<nil>");
  w.Mark();
  // The hand-over itself succeeds: the coordinator took the connection and closed it.
  EXPECT_EQ(w.Connect(), "<nil>");
  EXPECT_THAT(w.Wire(), ElementsAre("2 Close ILLEGAL_STATE: duplicate UI connection"));
  EXPECT_FALSE(w.Do(RefreshKeysCommand{})) << "nobody reads the refused connection";

  w.Mark();
  w.Send(EventKeyConnected{k2, nullptr});
  w.sessions[0]->commands->Close();
  w.Settle();
  w.Send(EventUpdateFound{"10.0.0"});
  EXPECT_THAT(w.Wire(), ElementsAre("1 KeyConnected T2:c2 none")) << "nothing is sent once the first UI has gone";

  w.Mark();
  EXPECT_EQ(w.Connect(), "<nil>");
  EXPECT_THAT(w.Wire(), ElementsAre("3 FullState keys=[T1:c1{cert=S1 open=0 auto=0 token= clients= attrs=}," +
                                    kStandardK2 + "] requests=[]"));
  w.Do(RefreshKeysCommand{});
  EXPECT_THAT(w.Events(), ElementsAre("RefreshKeys"));
}

// The old connection's end and the new connection reach the coordinator in the same turn.
Task<void> ReconnectInOneTurn(std::shared_ptr<UI> ui, std::shared_ptr<FakeSession> old_session,
                              std::shared_ptr<FakeSession> new_session) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, OnNewSession(std::move(ui), std::move(new_session)), asio::detached);
  auto turn = asio::post(ex, asio::use_awaitable);
  co_await std::move(turn);
  old_session->Disconnect();
}

TEST(UITest, AReconnectIsNotRefusedWhenTheOldConnectionHasJustClosed) {
  World w;
  w.Send(EventKeyConnected{k1, Cert("S1")});
  w.Connect();
  w.Mark();
  auto old_session = w.Last();
  auto new_session = w.NewSession();
  ASSERT_TRUE(RunFor(w.io, ReconnectInOneTurn(w.ui, old_session, new_session)));
  w.Settle();
  EXPECT_THAT(w.Wire(), ElementsAre("1 disconnected",
                                    "2 FullState keys=[T1:c1{cert=S1 open=0 auto=0 token= clients= "
                                    "attrs=}] requests=[]"));
  w.Do(RefreshKeysCommand{});
  EXPECT_THAT(w.Events(), ElementsAre("RefreshKeys"));
}

TEST(UITest, TheEndOfTheRunClosesTheUIUnsubscribesAndRefusesLaterConnections) {
  World w;
  w.Connect();
  w.Mark();
  w.ctx->Cancel();
  w.Settle();
  EXPECT_THAT(w.Wire(), ElementsAre("1 Close <nil>"));
  EXPECT_THAT(w.log->Lines(), Contains("Unsubscribe: UI"));
  EXPECT_EQ(w.Connect(), "UI coordinator has stopped");
  EXPECT_THAT(w.Wire(), ElementsAre("1 Close <nil>")) << "the refused connection is the caller's to close";
}

// An event, a new connection and the end of the run reach the coordinator in the same turn.
Task<void> EndWithWorkInTheSameTurn(std::shared_ptr<msgbus::Bus> bus, std::shared_ptr<UI> ui,
                                    std::shared_ptr<FakeSession> late, xctx::Ctx ctx) {
  auto ex = co_await asio::this_coro::executor;
  Publish(*bus, EventUpdateFound{"10.1.0"});
  asio::co_spawn(ex, OnNewSession(std::move(ui), std::move(late)), asio::detached);
  auto turn = asio::post(ex, asio::use_awaitable);
  co_await std::move(turn);
  ctx->Cancel();
}

TEST(UITest, NothingIsActedOnOnceTheRunHasEnded) {
  World w;
  w.Connect();
  w.Mark();
  auto late = w.NewSession();
  ASSERT_TRUE(RunFor(w.io, EndWithWorkInTheSameTurn(w.bus, w.ui, late, w.ctx)));
  w.Settle();
  EXPECT_THAT(w.Wire(), ElementsAre("2 Close <nil>", "1 Close <nil>"));
}

TEST(UITest, AHandOverWaitingWhenTheRunEndsFails) {
  World w;
  w.Connect();
  // The UI does not read: the coordinator waits in its send, and takes no connection meanwhile.
  w.Last()->hold = xchan::Event(w.io.get_executor());
  w.Send(EventUpdateFound{"10.0.0"});
  auto waiting = w.NewSession();
  std::optional<Err> result;
  asio::co_spawn(w.io, OnNewSession(w.ui, waiting), [&result](std::exception_ptr, Err err) { result = err; });
  w.Settle();
  EXPECT_FALSE(result.has_value());
  w.ctx->Cancel();
  w.sessions[0]->hold.Set();
  w.Settle();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(ErrLine(*result), "UI coordinator has stopped");
  EXPECT_THAT(*w.wire, Contains("1 Close <nil>"));
  EXPECT_THAT(*w.wire, Not(Contains(StartsWith("2 "))));
}

// --- Commands ---

struct CommandRow {
  std::string name;
  Command command;
  Lines events;
  Lines wire;
};

TEST(UITest, CommandsBecomeRequestEvents) {
  const std::vector<CommandRow> rows = {
      {"open", OpenSessionCommand{k2, false}, {"OpenRequested T2:c2"}, {}},
      {"open an unknown key", OpenSessionCommand{k9, true}, {}, {}},
      {"close", CloseSessionCommand{k1}, {"CloseRequested T1:c1"}, {}},
      {"close an unknown key", CloseSessionCommand{k9}, {"CloseRequested T9:x9"}, {}},
      {"import",
       ImportCertificateCommand{k1, Secret(kPw), B("cert")},
       {"CertImportRequested T1:c1 " + kPw + " cert"},
       {}},
      {"upload", UploadAttrCertCommand{k1, B("ac")}, {"AttrCertImportRequested T1:c1 ac"}, {}},
      {"token", GenerateAccessTokenCommand{k1}, {"TokenRequested T1:c1"}, {}},
      {"bind",
       BindKeyByCredentialsCommand{k1, "a@b.example", Secret(kAccountPw)},
       {"BindRequested T1:c1 a@b.example " + kAccountPw},
       {}},
      {"refresh", RefreshKeysCommand{}, {"RefreshKeys"}, {}},
      {"update", PerformUpdateCommand{}, {"PerformUpdate"}, {}},
      {"answer nothing pending", Yes("zz", kPw), {}, {"1 SignResult zz ILLEGAL_STATE: sign process not found"}},
      {"empty request id", No(""), {}, {"1 SignResult  ILLEGAL_STATE: sign process not found"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.Standard();
    ASSERT_TRUE(w.Do(row.command));
    EXPECT_THAT(w.Events(), ElementsAreArray(row.events));
    EXPECT_THAT(w.Wire(), ElementsAreArray(row.wire));
    EXPECT_EQ(w.State(), "keys=[" + kStandardK1 + "," + kStandardK2 + "] requests=[]") << "no entry made or changed";
  }
}

TEST(UITest, TheOpenCommandSetsAutoSignAtOnceAndAFailedOpenKeepsIt) {
  World w;
  w.Standard();
  w.Do(OpenSessionCommand{k2, true});
  w.Send(EventSessionOpenError{k2, NewError("SERVER_ERROR", "unavailable")});
  EXPECT_THAT(w.Wire(), ElementsAre("1 OpenSessionResult T2:c2 :{cert=none open=0 auto=0 token= clients= attrs=} "
                                    "SERVER_ERROR: unavailable"));
  EXPECT_THAT(w.State(), HasSubstr("T2:c2{cert=none open=0 auto=1 token= clients= attrs=}"));
}

// --- Bus events ---

struct EventRow {
  msgbus::Message event;
  Lines wire;
  // The keys of the next full state.
  std::string keys;
};

TEST(UITest, BusEventsChangeTheKeysAndReachTheUI) {
  const Err boom = xerror::New("boom");
  const std::string k1_and_k2 = kStandardK1 + "," + kStandardK2;
  const std::string k1_closed = "T1:c1{cert=S1 open=0 auto=0 token= clients= attrs=}";
  const std::vector<EventRow> rows = {
      {M(EventKeyConnected{k1, Cert("S2")}),
       {"1 KeyConnected T1:c1 S2"},
       "T1:c1{cert=S2 open=0 auto=0 token= clients= attrs=}," + kStandardK2},
      {M(EventKeyConnected{k9, nullptr}),
       {"1 KeyConnected T9:x9 none"},
       k1_and_k2 + ",T9:x9{cert=none open=0 auto=0 token= clients= attrs=}"},
      {M(EventKeyDisconnected{k1}), {"1 KeyDisconnected T1:c1"}, kStandardK2},
      {M(EventKeyDisconnected{k9}), {}, k1_and_k2},

      {M(EventSessionOpened{k1, {Attr("AC2")}, Secret(kToken + "2"), {{"c2", "Two"}}}),
       {"1 OpenSessionResult T1:c1 T1:c1{cert=S1 open=1 auto=0 token=" + kToken + "2 clients=c2/Two attrs=AC2} <nil>"},
       "T1:c1{cert=S1 open=1 auto=0 token=" + kToken + "2 clients=c2/Two attrs=AC2}," + kStandardK2},
      {M(EventSessionOpened{k9, {Attr("AC2")}, Secret(kToken + "2"), {{"c2", "Two"}}}),
       {"1 OpenSessionResult T9:x9 T9:x9{cert=none open=1 auto=0 token=" + kToken +
        "2 clients=c2/Two attrs=AC2} <nil>"},
       k1_and_k2},
      {M(EventSessionOpenError{k1, boom}),
       {"1 OpenSessionResult T1:c1 :{cert=none open=0 auto=0 token= clients= attrs=} boom"},
       k1_and_k2},
      {M(EventSessionOpenError{k9, boom}),
       {"1 OpenSessionResult T9:x9 :{cert=none open=0 auto=0 token= clients= attrs=} boom"},
       k1_and_k2},
      {M(EventSessionClosed{k1}), {"1 CloseSessionResult T1:c1 <nil>"}, k1_closed + "," + kStandardK2},
      {M(EventSessionClosed{k9}), {"1 CloseSessionResult T9:x9 <nil>"}, k1_and_k2},
      {M(EventSessionCloseError{k1, boom}), {"1 CloseSessionResult T1:c1 boom"}, k1_and_k2},
      {M(EventSessionCloseError{k9, boom}), {"1 CloseSessionResult T9:x9 boom"}, k1_and_k2},

      {M(EventAccessTokenGenerated{k1, Secret(kToken + "2")}),
       {"1 GenerateAccessTokenResult T1:c1 " + kToken + "2 <nil>"},
       "T1:c1{cert=S1 open=1 auto=0 token=" + kToken + "2 clients=c1/One attrs=AC1}," + kStandardK2},
      {M(EventAccessTokenGenerated{k9, Secret(kToken + "2")}),
       {"1 GenerateAccessTokenResult T9:x9 " + kToken + "2 <nil>"},
       k1_and_k2},
      {M(EventAccessTokenGenerateError{k1, boom}), {"1 GenerateAccessTokenResult T1:c1  boom"}, k1_and_k2},
      {M(EventAccessTokenGenerateError{k9, boom}), {"1 GenerateAccessTokenResult T9:x9  boom"}, k1_and_k2},
      {M(EventAccessTokenReleased{k1}),
       {"1 AccessTokenReleased T1:c1"},
       "T1:c1{cert=S1 open=1 auto=0 token= clients=c1/One attrs=AC1}," + kStandardK2},
      {M(EventAccessTokenReleased{k9}), {}, k1_and_k2},

      {M(EventAccessConfirmed{k1, {"c2", "Two"}}),
       {"1 AccessConfirmed T1:c1 c2/Two"},
       "T1:c1{cert=S1 open=1 auto=0 token=" + kToken + " clients=c1/One,c2/Two attrs=AC1}," + kStandardK2},
      {M(EventAccessConfirmed{k9, {"c2", "Two"}}), {}, k1_and_k2},
      {M(EventAccessRefused{k1, "c1"}),
       {"1 AccessRefused T1:c1 c1"},
       "T1:c1{cert=S1 open=1 auto=0 token=" + kToken + " clients= attrs=AC1}," + kStandardK2},
      {M(EventAccessRefused{k1, "c7"}), {}, k1_and_k2},
      {M(EventAccessRefused{k9, "c1"}), {}, k1_and_k2},
      {M(EventBindKeyByCredentialsSuccess{k1, {"c3", "Three"}}),
       {"1 BindKeyByCredentialsResult T1:c1 <nil>"},
       "T1:c1{cert=S1 open=1 auto=0 token=" + kToken + " clients=c1/One,c3/Three attrs=AC1}," + kStandardK2},
      {M(EventBindKeyByCredentialsSuccess{k9, {"c3", "Three"}}),
       {"1 BindKeyByCredentialsResult T9:x9 <nil>"},
       k1_and_k2},
      {M(EventBindKeyByCredentialsError{k1, boom}), {"1 BindKeyByCredentialsResult T1:c1 boom"}, k1_and_k2},
      {M(EventBindKeyByCredentialsError{k9, boom}), {"1 BindKeyByCredentialsResult T9:x9 boom"}, k1_and_k2},

      {M(EventCertImported{k2, Cert("S2")}),
       {"1 ImportCertificateResult T2:c2 S2 <nil>"},
       kStandardK1 + ",T2:c2{cert=S2 open=0 auto=0 token= clients= attrs=}"},
      {M(EventCertImported{k9, Cert("S2")}), {"1 ImportCertificateResult T9:x9 S2 <nil>"}, k1_and_k2},
      {M(EventCertImportError{k1, boom}), {"1 ImportCertificateResult T1:c1 none boom"}, k1_and_k2},
      {M(EventCertImportError{k9, boom}), {"1 ImportCertificateResult T9:x9 none boom"}, k1_and_k2},
      {M(EventAttrCertImported{k1, Attr("AC2")}),
       {"1 UploadAttrCertResult T1:c1 AC2 <nil>"},
       "T1:c1{cert=S1 open=1 auto=0 token=" + kToken + " clients=c1/One attrs=AC1,AC2}," + kStandardK2},
      {M(EventAttrCertImported{k9, Attr("AC2")}), {"1 UploadAttrCertResult T9:x9 AC2 <nil>"}, k1_and_k2},
      {M(EventAttrCertImportError{k1, boom}), {"1 UploadAttrCertResult T1:c1 none boom"}, k1_and_k2},
      {M(EventAttrCertImportError{k9, boom}), {"1 UploadAttrCertResult T9:x9 none boom"}, k1_and_k2},

      {M(EventUpdateFound{"10.1.0"}), {"1 UpdateFound 10.1.0"}, k1_and_k2},

      // Requests of others and events the coordinator has no part in.
      {M(EventSessionOpenRequested{k1}), {}, k1_and_k2},
      {M(EventSignConfirmed{k1, "r1", Secret(kPw)}), {}, k1_and_k2},
      {M(EventSignGenerated{k1, "r1", {B("s")}}), {}, k1_and_k2},
      {M(EventAttrCertReadyForImport{k1, B("ac")}), {}, k1_and_k2},
      {M(EventRefreshKeysRequested{}), {}, k1_and_k2},
      {M(EventSignVerified{k1, "r1"}), {}, k1_and_k2},
      {M(EventSignError{.KeyID = k1, .ReqID = "r1", .Err = boom}), {}, k1_and_k2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.event.TypeName()) + " " + row.event.Text());
    World w;
    w.Standard();
    w.Publish(row.event);
    EXPECT_THAT(w.Events(), IsEmpty());
    EXPECT_THAT(w.Wire(), ElementsAreArray(row.wire));
    EXPECT_EQ(w.State(), "keys=[" + row.keys + "] requests=[]");
  }
}

TEST(UITest, ErrorsOfEventsReachTheUIUnchanged) {
  World w;
  w.Standard();
  const Err rejected = NewError("REJECTED");
  w.Send(Req("r1", k1));
  w.Send(EventSignError{.KeyID = k1, .ReqID = "r1", .Err = rejected, .GotFromServer = true});
  ASSERT_EQ(w.Last()->sign_results.size(), 1u);
  EXPECT_EQ(w.Last()->sign_results[0].second, rejected);
}

// --- Sign requests ---

TEST(UITest, ASignRequestIsShownAndItsOutcomeEndsIt) {
  World w;
  w.Standard();
  w.Send(Req("r1", k1, kSignAccessConfirm));
  EXPECT_THAT(w.Wire(), ElementsAre("1 SignRequest r1 T1:c1 ACCESS_CONFIRM cl d-r1 desc AC"));
  w.Do(Yes("r1", kPw));
  EXPECT_THAT(w.Events(), ElementsAre("Confirmed r1 T1:c1 pw=" + kPw));
  EXPECT_THAT(w.State(), HasSubstr("requests=[r1/T1:c1/ACCESS_CONFIRM]")) << "listed until its outcome";
  w.Mark();
  w.Send(EventSignVerified{k1, "r1"});
  EXPECT_THAT(w.Wire(), ElementsAre("2 SignResult r1 <nil>"));
  EXPECT_THAT(w.State(), HasSubstr("requests=[]"));
}

TEST(UITest, ARefusalEndsTheRequestWithRejected) {
  World w;
  w.Standard();
  w.Send(Req("r1", k1));
  w.Mark();
  w.Do(No("r1"));
  EXPECT_THAT(w.Events(), ElementsAre("SignError r1 T1:c1 REJECTED"));
  EXPECT_THAT(w.Wire(), ElementsAre("1 SignResult r1 REJECTED"));
  ASSERT_EQ(w.Last()->sign_results.size(), 1u);
  auto error = As<Error>(w.Last()->sign_results[0].second);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Code, "REJECTED");
  EXPECT_EQ(error->Message, "");
  EXPECT_THAT(w.State(), HasSubstr("requests=[]"));
}

TEST(UITest, ARequestForAnUnknownKeyFailsThroughTheBus) {
  World w;
  w.Standard();
  w.Send(Req("r9", k9));
  EXPECT_THAT(w.Events(), ElementsAre("SignError r9 T9:x9 ILLEGAL_STATE: key not found"));
  EXPECT_THAT(w.Wire(), ElementsAre("1 SignResult r9 ILLEGAL_STATE: key not found"));
  EXPECT_THAT(w.State(), HasSubstr("requests=[]"));
}

TEST(UITest, AnOutcomeEndsARequestOnlyForItsOwnKey) {
  World w;
  w.Standard();
  w.Send(Req("r1", k1));
  w.Mark();
  w.Send(EventSignVerified{k2, "r1"});
  w.Send(EventSignError{.KeyID = k2, .ReqID = "r1", .Err = ErrSessionClosed});
  EXPECT_THAT(w.Wire(), IsEmpty());
  w.Send(EventSignError{.KeyID = k1, .ReqID = "r1", .Err = ErrSessionClosed});
  EXPECT_THAT(w.Wire(), ElementsAre("1 SignResult r1 SESSION_CLOSED"));
}

// The user's answer is taken, and the event is published, before the coordinator has handled the
// answer: the event stands in line before whatever the coordinator publishes for the answer.
Task<void> AnswerWithEventInLine(std::shared_ptr<msgbus::Bus> bus, std::shared_ptr<FakeSession> session, Command answer,
                                 msgbus::Message event) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, session->commands->Send(std::move(answer)), asio::detached);
  bus->Publish(std::move(event));
}

struct InLineRow {
  std::string name;
  std::function<void(World&)> run;
  Lines wire;
};

// The coordinator ends a request itself (the user's refusal, "key not found") through the bus;
// a close or a disconnect already in line ends other requests of the key, but not this one: the
// UI learns the coordinator's own outcome, once.
TEST(UITest, AnOutcomeTheCoordinatorPublishedIsTheOneTheUISees) {
  const std::string kShownR1 = "1 SignRequest r1 T1:c1 PLAIN cl d-r1 desc AC";
  const std::vector<InLineRow> rows = {
      {"refused, the session's close in line",
       [](World& w) {
         w.Send(Req("r1", k1));
         RunFor(w.io, AnswerWithEventInLine(w.bus, w.Last(), No("r1"), M(EventSessionClosed{k1})));
       },
       {kShownR1, "1 CloseSessionResult T1:c1 <nil>", "1 SignResult r1 REJECTED"}},
      {"refused, the key's disconnect in line",
       [](World& w) {
         w.Send(Req("r1", k1));
         RunFor(w.io, AnswerWithEventInLine(w.bus, w.Last(), No("r1"), M(EventKeyDisconnected{k1})));
       },
       {kShownR1, "1 KeyDisconnected T1:c1", "1 SignResult r1 REJECTED"}},
      {"key not found, a disconnect of that key in line",
       [](World& w) {
         w.PublishNow(M(Req("r9", k9)));
         w.PublishNow(M(EventKeyDisconnected{k9}));
       },
       {"1 SignResult r9 ILLEGAL_STATE: key not found"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.Standard();
    row.run(w);
    w.Settle();
    EXPECT_THAT(w.Wire(), ElementsAreArray(row.wire));
    EXPECT_THAT(w.State(), HasSubstr("requests=[]"));
  }
}

struct AnswerRow {
  std::string name;
  std::vector<SignAnswer> answers;
  Lines events;
  Lines wire;
};

TEST(UITest, OnlyTheFirstAnswerCounts) {
  const std::vector<AnswerRow> rows = {
      {"confirmed twice", {Yes("r1", kPw + "1"), Yes("r1", kPw + "2")}, {"Confirmed r1 T1:c1 pw=" + kPw + "1"}, {}},
      {"confirmed, then refused", {Yes("r1", kPw + "1"), No("r1")}, {"Confirmed r1 T1:c1 pw=" + kPw + "1"}, {}},
      // A refusal is its own outcome: once it is back, the request is gone.
      {"refused, then confirmed",
       {No("r1"), Yes("r1", kPw + "1")},
       {"SignError r1 T1:c1 REJECTED"},
       {"1 SignResult r1 REJECTED", "1 SignResult r1 ILLEGAL_STATE: sign process not found"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.Standard();
    w.Send(Req("r1", k1, kSignSessionAuth));
    w.Mark();
    for (const auto& answer : row.answers) w.Do(answer);
    EXPECT_THAT(w.Events(), ElementsAreArray(row.events));
    EXPECT_THAT(w.Wire(), ElementsAreArray(row.wire));
  }
}

TEST(UITest, AnAnswerAfterAReconnectPublishesNothingAndTheOutcomeStillArrives) {
  World w;
  w.Standard();
  w.Send(Req("r1", k1));
  w.Do(Yes("r1", kPw + "1"));
  EXPECT_THAT(w.State(), HasSubstr("requests=[r1/T1:c1/PLAIN]"));
  w.Mark();
  w.Do(Yes("r1", kPw + "2"));
  w.Do(No("r1"));
  EXPECT_THAT(w.Events(), IsEmpty());
  EXPECT_THAT(w.Wire(), IsEmpty());
  w.Send(EventSignVerified{k1, "r1"});
  EXPECT_THAT(w.Wire(), ElementsAre("2 SignResult r1 <nil>"));
}

TEST(UITest, AnAnswerThatMeetsAMissingKeyEndsTheRequest) {
  World w;
  w.Standard();
  // The UI does not read for a moment; meanwhile a request for an unknown key and the user's
  // answer to it line up, so the answer is taken before the coordinator's own "key not found"
  // comes back.
  w.Last()->hold = xchan::Event(w.io.get_executor());
  w.Send(EventUpdateFound{"10.1.0"});
  w.PublishNow(M(Req("r9", k9)));
  std::optional<bool> taken;
  Command answer = Yes("r9", kPw);
  asio::co_spawn(w.io, w.Last()->commands->Send(std::move(answer)),
                 [&taken](std::exception_ptr, bool ok) { taken = ok; });
  w.Settle();
  EXPECT_FALSE(taken.has_value());
  w.Last()->hold.Set();
  w.Settle();
  EXPECT_EQ(taken, true);
  EXPECT_THAT(w.Wire(), ElementsAre("1 UpdateFound 10.1.0", "1 SignResult r9 ILLEGAL_STATE: key not found"));
  EXPECT_THAT(w.Events(), ElementsAre("SignError r9 T9:x9 ILLEGAL_STATE: key not found"));
  w.Mark();
  w.Do(Yes("r9", kPw));
  EXPECT_THAT(w.Wire(), ElementsAre("1 SignResult r9 ILLEGAL_STATE: sign process not found"));
}

TEST(UITest, ADisconnectedKeyEndsAllItsRequests) {
  World w;
  w.Standard();
  w.Send(Req("r1", k1));
  w.Send(Req("r2", k1, kSignSessionAuth));
  w.Send(Req("r3", k2));
  w.Do(Yes("r2", kPw));
  w.Mark();
  w.Send(EventKeyDisconnected{k1});
  EXPECT_THAT(w.Wire(), ElementsAre("1 SignResult r1 KEY_DISCONNECTED", "1 SignResult r2 KEY_DISCONNECTED",
                                    "1 KeyDisconnected T1:c1"));
  EXPECT_THAT(w.Events(), IsEmpty());
  EXPECT_EQ(w.State(), "keys=[" + kStandardK2 + "] requests=[r3/T2:c2/PLAIN]");
  // A late outcome finds nothing to end.
  w.Mark();
  w.Send(EventSignError{.KeyID = k1, .ReqID = "r1", .Err = ErrKeyDisconnected});
  EXPECT_THAT(w.Wire(), IsEmpty());
}

TEST(UITest, AClosedSessionEndsTheAnsweredRequestsOfItsKey) {
  World w;
  w.Standard();
  w.Send(EventSessionOpened{k2, {}, Secret(), {}});
  w.Send(Req("r1", k1));
  w.Send(Req("r2", k1));
  w.Send(Req("r3", k2));
  w.Do(Yes("r2", kPw));
  w.Do(Yes("r3", kPw));
  w.Mark();
  w.Send(EventSessionClosed{k1});
  EXPECT_THAT(w.Wire(), ElementsAre("1 SignResult r2 SESSION_CLOSED", "1 CloseSessionResult T1:c1 <nil>"));
  EXPECT_THAT(w.State(), HasSubstr("requests=[r1/T1:c1/PLAIN,r3/T2:c2/PLAIN]"));
}

TEST(UITest, AClosedSessionKeepsTheCertificateAndClearsTheRest) {
  World w;
  w.AutoSignOn();
  w.Authenticate("ra", kPw);
  w.Send(EventAccessConfirmed{k1, {"c1", "One"}});
  w.Send(EventAttrCertImported{k1, Attr("AC1")});
  EXPECT_THAT(w.State(), HasSubstr("T1:c1{cert=S1 open=1 auto=1 token=" + kToken + " clients=c1/One attrs=AC1}"));
  w.Send(EventSessionClosed{k1});
  EXPECT_THAT(w.State(), HasSubstr("T1:c1{cert=S1 open=0 auto=0 token= clients= attrs=}"));
}

TEST(UITest, AKeyAnnouncedAgainStartsAfresh) {
  World w;
  w.AutoSignOn();
  w.Send(EventAccessConfirmed{k1, {"c1", "One"}});
  w.Send(EventAttrCertImported{k1, Attr("AC1")});
  w.Send(EventKeyConnected{k1, Cert("S2")});
  EXPECT_THAT(w.State(), HasSubstr("T1:c1{cert=S2 open=0 auto=0 token= clients= attrs=}"));
}

// --- Automatic signing ---

TEST(UITest, AutomaticSigningConfirmsPlainRequestsWithTheAcceptedPassword) {
  World w;
  w.AutoSignOn();
  w.Mark();
  w.Send(Req("ra", k1, kSignSessionAuth));
  EXPECT_THAT(w.Wire(), ElementsAre("1 SignRequest ra T1:c1 SESSION_AUTH cl d-ra desc AC"));
  w.Do(Yes("ra", kPw));
  w.Send(EventSignVerified{k1, "ra"});
  w.Mark();
  w.Send(Req("rp", k1, kSignPlain));
  EXPECT_THAT(w.Events(), ElementsAre("Confirmed rp T1:c1 pw=" + kPw));
  EXPECT_THAT(w.Wire(), IsEmpty()) << "the user is not asked";
  w.Send(EventSignVerified{k1, "rp"});
  EXPECT_THAT(w.Wire(), ElementsAre("1 SignResult rp <nil>"));
  // The user cannot answer it a second time.
  w.Mark();
  w.Send(Req("rq", k1, kSignPlain));
  w.Do(No("rq"));
  EXPECT_THAT(w.Events(), ElementsAre("Confirmed rq T1:c1 pw=" + kPw));
  // The key signs it, so the next one need not wait for it.
  w.Send(EventSignGenerated{k1, "rq", {B("s")}});
  w.Mark();
  for (const auto type : {kSignAccessConfirm, kSignAccessByCredentialsConfirm, kSignSessionAuth}) {
    std::string id = "r-" + std::string(type);
    w.Send(Req(id, k1, type));
  }
  EXPECT_THAT(w.Events(), IsEmpty());
  EXPECT_THAT(w.Wire(),
              ElementsAre("1 SignRequest r-ACCESS_CONFIRM T1:c1 ACCESS_CONFIRM cl d-r-ACCESS_CONFIRM desc AC",
                          "1 SignRequest r-ACCESS_BY_CREDENTIALS_CONFIRM T1:c1 ACCESS_BY_CREDENTIALS_CONFIRM cl "
                          "d-r-ACCESS_BY_CREDENTIALS_CONFIRM desc AC",
                          "1 SignRequest r-SESSION_AUTH T1:c1 SESSION_AUTH cl d-r-SESSION_AUTH desc AC"));
  // Without a UI it goes on.
  w.Last()->Disconnect();
  w.Mark();
  w.Send(Req("rr", k1, kSignPlain));
  EXPECT_THAT(w.Events(), ElementsAre("Confirmed rr T1:c1 pw=" + kPw));
}

struct GuessRow {
  std::string name;
  std::function<void(World&)> before;
  // The password the plain request is confirmed with, or "user" when the user is asked.
  std::string outcome;
};

TEST(UITest, AutomaticSigningNeverGuessesThePassword) {
  const std::vector<GuessRow> rows = {
      {"nothing accepted yet", [](World&) {}, "user"},
      {"confirmed, no verdict yet",
       [](World& w) {
         w.Send(Req("ra", k1, kSignSessionAuth));
         w.Do(Yes("ra", kPw));
       },
       "user"},
      {"confirmed, refused by the server",
       [](World& w) {
         w.Send(Req("ra", k1, kSignSessionAuth));
         w.Do(Yes("ra", kPw));
         w.Send(EventSignError{.KeyID = k1, .ReqID = "ra", .Err = NewError("BAD_SIGNATURE"), .GotFromServer = true});
       },
       "user"},
      {"confirmed, another key's request of the same id verified",
       [](World& w) {
         w.Send(Req("ra", k1, kSignSessionAuth));
         w.Do(Yes("ra", kPw));
         w.Send(EventSignVerified{k2, "ra"});
       },
       "user"},
      {"refused by the user",
       [](World& w) {
         w.Send(Req("ra", k1, kSignSessionAuth));
         w.Do(No("ra"));
       },
       "user"},
      {"accepted", [](World& w) { w.Authenticate("ra", kPw); }, kPw},
      {"accepted with an empty password", [](World& w) { w.Authenticate("ra", ""); }, ""},
      {"a plain request confirmed by the user teaches nothing",
       [](World& w) {
         w.Send(Req("r0", k1, kSignPlain));
         w.Do(Yes("r0", kPw));
         w.Send(EventSignVerified{k1, "r0"});
       },
       "user"},
      {"accepted while automatic signing was off",
       [](World& w) {
         w.Do(OpenSessionCommand{k1, false});
         w.Authenticate("ra", kPw);
         w.Do(OpenSessionCommand{k1, true});
       },
       "user"},
      {"accepted, then automatic signing switched off and on",
       [](World& w) {
         w.Authenticate("ra", kPw);
         w.Do(OpenSessionCommand{k1, false});
         w.Do(OpenSessionCommand{k1, true});
       },
       "user"},
      {"accepted, then the session closed and opened again",
       [](World& w) {
         w.Authenticate("ra", kPw);
         w.Send(EventSessionClosed{k1});
         w.Do(OpenSessionCommand{k1, true});
         w.Send(EventSessionOpened{k1, {}, Secret(), {}});
       },
       "user"},
      {"accepted, then the key announced again",
       [](World& w) {
         w.Authenticate("ra", kPw);
         w.Send(EventKeyConnected{k1, Cert("S1")});
         w.Do(OpenSessionCommand{k1, true});
         w.Send(EventSessionOpened{k1, {}, Secret(), {}});
       },
       "user"},
      {"confirmed, the key announced again, then verified",
       [](World& w) {
         w.Send(Req("ra", k1, kSignSessionAuth));
         w.Do(Yes("ra", kPw));
         w.Send(EventKeyConnected{k1, Cert("S1")});
         w.Do(OpenSessionCommand{k1, true});
         w.Send(EventSignVerified{k1, "ra"});
       },
       "user"},
      {"a later acceptance replaces the password",
       [](World& w) {
         w.Authenticate("ra", kPw + "1");
         w.Authenticate("rb", kPw + "2");
       },
       kPw + "2"},
      // An automatic confirmation that fails on the key may have failed on the password: it is
      // not tried again. A close or the key's departure says nothing about the password.
      {"accepted, then an automatic confirmation failed on the key",
       [](World& w) {
         w.Authenticate("ra", kPw);
         w.Send(Req("r0", k1, kSignPlain));
         w.Send(EventSignError{.KeyID = k1, .ReqID = "r0", .Err = PinRefused()});
       },
       "user"},
      {"accepted, then an automatic signature refused by the server",
       [](World& w) {
         w.Authenticate("ra", kPw);
         w.Send(Req("r0", k1, kSignPlain));
         w.Send(EventSignError{.KeyID = k1, .ReqID = "r0", .Err = NewError("BAD_SIGNATURE"), .GotFromServer = true});
       },
       "user"},
      {"accepted, then an automatic confirmation cut off by a closed connection",
       [](World& w) {
         w.Authenticate("ra", kPw);
         w.Send(Req("r0", k1, kSignPlain));
         w.Send(EventSignError{.KeyID = k1, .ReqID = "r0", .Err = ErrSessionClosed});
       },
       kPw},
      {"accepted, then an automatic confirmation cut off by the key's departure",
       [](World& w) {
         w.Authenticate("ra", kPw);
         w.Send(Req("r0", k1, kSignPlain));
         w.Send(EventSignError{.KeyID = k1, .ReqID = "r0", .Err = ErrKeyDisconnected});
       },
       kPw},
      {"accepted, then a confirmation of the user's own failed on the key",
       [](World& w) {
         w.Authenticate("ra", kPw);
         w.Send(Req("rb", k1, kSignSessionAuth));
         w.Do(Yes("rb", "typo"));
         w.Send(EventSignError{.KeyID = k1, .ReqID = "rb", .Err = PinRefused()});
       },
       kPw},
      {"a later refused confirmation keeps the accepted one",
       [](World& w) {
         w.Authenticate("ra", kPw + "1");
         w.Send(Req("rb", k1, kSignSessionAuth));
         w.Do(Yes("rb", kPw + "2"));
         w.Send(EventSignError{.KeyID = k1, .ReqID = "rb", .Err = NewError("BAD_SIGNATURE"), .GotFromServer = true});
       },
       kPw + "1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.AutoSignOn();
    row.before(w);
    w.Mark();
    w.Send(Req("rp", k1, kSignPlain));
    if (row.outcome == "user") {
      EXPECT_THAT(w.Events(), IsEmpty());
      EXPECT_THAT(w.Wire(), ElementsAre("1 SignRequest rp T1:c1 PLAIN cl d-rp desc AC"));
    } else {
      EXPECT_THAT(w.Events(), ElementsAre("Confirmed rp T1:c1 pw=" + row.outcome));
      EXPECT_THAT(w.Wire(), IsEmpty());
    }
  }
}

// One step of a run: what happens, then what the coordinator published and what the UI was sent
// because of it.
struct PaceStep {
  std::function<void(World&)> act;
  Lines events;
  Lines wire;
};

struct PaceRow {
  std::string name;
  std::vector<PaceStep> steps;
};

// Plain requests arriving together, as from one burst of the server: all in line before the
// coordinator takes the first.
std::function<void(World&)> Burst(const std::vector<std::pair<std::string, KeyContainerID>>& requests) {
  return [requests](World& w) {
    for (const auto& [id, key] : requests) w.PublishNow(M(Req(id, key)));
    w.Settle();
  };
}
std::function<void(World&)> Then(msgbus::Message m) {
  return [m](World& w) { w.Publish(m); };
}
std::function<void(World&)> User(Command command) {
  return [command](World& w) { w.Do(command); };
}
msgbus::Message Signed(const std::string& id, const KeyContainerID& key = k1) {
  return M(EventSignGenerated{key, id, {B("s-" + id)}});
}
msgbus::Message KeyFailed(const std::string& id, Err err, const KeyContainerID& key = k1) {
  return M(EventSignError{.KeyID = key, .ReqID = id, .Err = std::move(err)});
}
std::string Shown(const std::string& id, const KeyContainerID& key = k1) {
  return "1 SignRequest " + id + " " + key.String() + " PLAIN cl d-" + id + " desc AC";
}

// The key signs one automatically confirmed request at a time: the next one waits until the key
// has signed the one before, and none is confirmed once the password has failed or the request
// has ended.
TEST(UITest, AutomaticConfirmationsOfAKeyGoOneAtATime) {
  const std::string pin_refused = "1 SignResult p1 crypto error: CONTAINER_PASSWORD_INVALID(wrong password)";
  const std::vector<PaceRow> rows = {
      {"each after the key signed the one before, in order",
       {{Burst({{"p1", k1}, {"p2", k1}, {"p3", k1}}), {"Confirmed p1 T1:c1 pw=pw"}, {}},
        {Then(Signed("p1")), {"Confirmed p2 T1:c1 pw=pw"}, {}},
        {Then(M(EventSignVerified{k1, "p1"})), {}, {"1 SignResult p1 <nil>"}},
        {Then(Signed("p2")), {"Confirmed p3 T1:c1 pw=pw"}, {}},
        {Then(Signed("p3")), {}, {}},
        // The line is empty again: the next one goes at once.
        {Then(M(Req("p4", k1))), {"Confirmed p4 T1:c1 pw=pw"}, {}}}},
      {"the first fails on the key: the rest go to the user",
       {{Burst({{"p1", k1}, {"p2", k1}, {"p3", k1}}), {"Confirmed p1 T1:c1 pw=pw"}, {}},
        {Then(KeyFailed("p1", PinRefused())), {}, {pin_refused, Shown("p2"), Shown("p3")}},
        {Then(M(Req("p4", k1))), {}, {Shown("p4")}},
        {User(Yes("p3", "new")), {"Confirmed p3 T1:c1 pw=new"}, {}}}},
      {"a later one fails on the key",
       {{Burst({{"p1", k1}, {"p2", k1}, {"p3", k1}}), {"Confirmed p1 T1:c1 pw=pw"}, {}},
        {Then(Signed("p1")), {"Confirmed p2 T1:c1 pw=pw"}, {}},
        {Then(KeyFailed("p2", PinRefused())),
         {},
         {"1 SignResult p2 crypto error: CONTAINER_PASSWORD_INVALID(wrong password)", Shown("p3")}}}},
      // The key signed the first, so the second is on its way; the server's refusal of the first
      // forgets the password and stops the rest.
      {"the server refuses one the key signed",
       {{Burst({{"p1", k1}, {"p2", k1}, {"p3", k1}}), {"Confirmed p1 T1:c1 pw=pw"}, {}},
        {Then(Signed("p1")), {"Confirmed p2 T1:c1 pw=pw"}, {}},
        {Then(M(EventSignError{.KeyID = k1, .ReqID = "p1", .Err = NewError("BAD_SIGNATURE"), .GotFromServer = true})),
         {},
         {"1 SignResult p1 BAD_SIGNATURE", Shown("p3")}},
        {Then(Signed("p2")), {}, {}}}},
      // The key actor ends the requests it still holds; the late word of the first starts none.
      {"the session closes while some wait",
       {{Burst({{"p1", k1}, {"p2", k1}, {"p3", k1}}), {"Confirmed p1 T1:c1 pw=pw"}, {}},
        {Then(M(EventSessionClosed{k1})), {}, {"1 SignResult p1 SESSION_CLOSED", "1 CloseSessionResult T1:c1 <nil>"}},
        {Then(KeyFailed("p2", ErrSessionClosed)), {}, {"1 SignResult p2 SESSION_CLOSED"}},
        {Then(KeyFailed("p3", ErrSessionClosed)), {}, {"1 SignResult p3 SESSION_CLOSED"}},
        {Then(Signed("p1")), {}, {}},
        {Then(KeyFailed("p1", ErrSessionClosed)), {}, {}}}},
      {"the key goes while some wait",
       {{Burst({{"p1", k1}, {"p2", k1}, {"p3", k1}}), {"Confirmed p1 T1:c1 pw=pw"}, {}},
        {Then(M(EventKeyDisconnected{k1})),
         {},
         {"1 SignResult p1 KEY_DISCONNECTED", "1 SignResult p2 KEY_DISCONNECTED", "1 SignResult p3 KEY_DISCONNECTED",
          "1 KeyDisconnected T1:c1"}},
        {Then(Signed("p1")), {}, {}}}},
      // Its departure, or a failed open, as the key actor reports it: an end for each request, the
      // one in flight first. Those waiting are neither confirmed nor shown on the way out, and
      // the line is free again afterwards.
      {"the key's end of the one in flight",
       {{Burst({{"p1", k1}, {"p2", k1}}), {"Confirmed p1 T1:c1 pw=pw"}, {}},
        {Then(KeyFailed("p1", ErrKeyDisconnected)), {}, {"1 SignResult p1 KEY_DISCONNECTED"}},
        {Then(KeyFailed("p2", ErrKeyDisconnected)), {}, {"1 SignResult p2 KEY_DISCONNECTED"}},
        {Then(M(Req("p3", k1))), {"Confirmed p3 T1:c1 pw=pw"}, {}}}},
      {"the session's end of the one in flight",
       {{Burst({{"p1", k1}, {"p2", k1}}), {"Confirmed p1 T1:c1 pw=pw"}, {}},
        {Then(KeyFailed("p1", ErrSessionClosed)), {}, {"1 SignResult p1 SESSION_CLOSED"}},
        {Then(KeyFailed("p2", ErrSessionClosed)), {}, {"1 SignResult p2 SESSION_CLOSED"}},
        {Then(M(Req("p3", k1))), {"Confirmed p3 T1:c1 pw=pw"}, {}}}},
      {"ended while waiting: by the user, by another's error",
       {{Burst({{"p1", k1}, {"p2", k1}, {"p3", k1}, {"p4", k1}}), {"Confirmed p1 T1:c1 pw=pw"}, {}},
        {User(No("p2")), {"SignError p2 T1:c1 REJECTED"}, {"1 SignResult p2 REJECTED"}},
        {Then(KeyFailed("p3", NewError("WITHDRAWN"))), {}, {"1 SignResult p3 WITHDRAWN"}},
        {Then(Signed("p1")), {"Confirmed p4 T1:c1 pw=pw"}, {}}}},
      {"automatic signing switched off while some wait",
       {{Burst({{"p1", k1}, {"p2", k1}}), {"Confirmed p1 T1:c1 pw=pw"}, {}},
        {User(OpenSessionCommand{k1, false}), {"OpenRequested T1:c1"}, {Shown("p2")}},
        {Then(Signed("p1")), {}, {}}}},
      {"the key announced again while some wait",
       {{Burst({{"p1", k1}, {"p2", k1}}), {"Confirmed p1 T1:c1 pw=pw"}, {}},
        {Then(M(EventKeyConnected{k1, Cert("S1")})), {}, {"1 KeyConnected T1:c1 S1", Shown("p2")}},
        {Then(Signed("p1")), {}, {}}}},
      // A server that reuses an id on another key: the table holds the newer request only. The older
      // one, not yet confirmed, is refused for its key; one in flight frees its key's line when it
      // ends, and its failure forgets the password as any other's.
      {"an id another key reuses while one waits",
       {{[](World& w) {
           w.Send(EventKeyConnected{k2, Cert("S2")});
         },
         {},
         {"1 KeyConnected T2:c2 S2"}},
        {Burst({{"p1", k1}, {"p2", k1}}), {"Confirmed p1 T1:c1 pw=pw"}, {}},
        {Then(M(Req("p2", k2))),
         {"SignError p2 T1:c1 ILLEGAL_STATE: sign request id reused by another key"},
         {Shown("p2", k2)}},
        {Then(Signed("p1")), {}, {}},
        {Then(M(Req("p3", k1))), {"Confirmed p3 T1:c1 pw=pw"}, {}}}},
      {"an id another key reuses while one is in flight",
       {{[](World& w) {
           w.Send(EventKeyConnected{k2, Cert("S2")});
         },
         {},
         {"1 KeyConnected T2:c2 S2"}},
        {Burst({{"p1", k1}, {"p2", k1}}), {"Confirmed p1 T1:c1 pw=pw"}, {}},
        {Then(M(Req("p1", k2))), {}, {Shown("p1", k2)}},
        {Then(KeyFailed("p1", PinRefused())), {}, {Shown("p2")}},
        {Then(M(Req("p3", k1))), {}, {Shown("p3")}}}},
      {"an id another key reuses while the user has the older one",
       {{[](World& w) {
           w.Send(EventKeyConnected{k2, Cert("S2")});
         },
         {},
         {"1 KeyConnected T2:c2 S2"}},
        {User(OpenSessionCommand{k1, false}), {"OpenRequested T1:c1"}, {}},
        {Then(M(Req("p1", k1))), {}, {Shown("p1")}},
        {Then(M(Req("p1", k2))),
         {"SignError p1 T1:c1 ILLEGAL_STATE: sign request id reused by another key"},
         {Shown("p1", k2)}}}},
      {"each key has its own line",
       {{[](World& w) {
           w.Send(EventKeyConnected{k2, Cert("S2")});
           w.Do(OpenSessionCommand{k2, true});
           w.Send(Req("a2", k2, kSignSessionAuth));
           w.Do(Yes("a2", "pw2"));
           w.Send(EventSignVerified{k2, "a2"});
         },
         {"OpenRequested T2:c2", "Confirmed a2 T2:c2 pw=pw2"},
         {"1 KeyConnected T2:c2 S2", "1 SignRequest a2 T2:c2 SESSION_AUTH cl d-a2 desc AC", "1 SignResult a2 <nil>"}},
        {Burst({{"p1", k1}, {"q1", k2}, {"p2", k1}, {"q2", k2}}),
         {"Confirmed p1 T1:c1 pw=pw", "Confirmed q1 T2:c2 pw=pw2"},
         {}},
        {Then(KeyFailed("q1", PinRefused(), k2)),
         {},
         {"1 SignResult q1 crypto error: CONTAINER_PASSWORD_INVALID(wrong password)", Shown("q2", k2)}},
        {Then(Signed("p1")), {"Confirmed p2 T1:c1 pw=pw"}, {}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.AutoSignOn();
    w.Authenticate("ra", "pw");
    for (size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      w.Mark();
      row.steps[i].act(w);
      EXPECT_THAT(w.Events(), ElementsAreArray(row.steps[i].events));
      EXPECT_THAT(w.Wire(), ElementsAreArray(row.steps[i].wire));
    }
    // Every request ended once, none is left over.
    std::map<std::string, int> ended;
    for (const auto& [req_id, err] : w.Last()->sign_results) ++ended[req_id];
    for (const auto& [req_id, n] : ended) EXPECT_EQ(n, 1) << req_id;
  }
}

TEST(UITest, ThePasswordNeverReachesTheUI) {
  World w;
  w.AutoSignOn();
  w.Authenticate("ra", "s3cret");
  w.Send(Req("rp", k1, kSignPlain));
  EXPECT_EQ(w.recorder.Seen<EventSignConfirmed>().back()->Password.Reveal(), "s3cret");
  w.Send(EventSignGenerated{k1, "rp", {B("s")}});
  w.Send(EventSessionOpened{k1, {}, Secret(kToken), {}});
  w.State();
  for (const auto& line : *w.wire) EXPECT_THAT(line, Not(HasSubstr("s3cret")));
  for (const auto& session : w.sessions) {
    for (const auto& state : session->full_states) {
      for (const auto& key : state.keys) EXPECT_TRUE(key.AutoSignPassword.empty());
    }
  }
  // Still remembered: the pause and the confirmation work as before.
  w.Mark();
  w.Send(Req("rq", k1, kSignPlain));
  EXPECT_THAT(w.Events(), ElementsAre("Confirmed rq T1:c1 pw=s3cret"));
}

TEST(UITest, ThePauseBeforeAnAutomaticConfirmationHoldsEverythingUp) {
  World w(std::chrono::hours(1));
  w.AutoSignOn();
  w.Authenticate("ra", kPw);
  w.Mark();
  w.Send(Req("rp", k1, kSignPlain));
  w.Send(EventUpdateFound{"10.1.0"});
  EXPECT_THAT(w.Events(), IsEmpty());
  EXPECT_THAT(w.Wire(), IsEmpty()) << "the coordinator is still pausing";
  // The run ends during the pause: nothing is confirmed.
  w.ctx->Cancel();
  w.Settle();
  EXPECT_THAT(w.Events(), IsEmpty());
  EXPECT_THAT(w.Wire(), ElementsAre("1 Close <nil>"));
}

TEST(UITest, TheAutomaticConfirmationComesAfterThePause) {
  const auto pause = 30ms;
  World w(pause);
  w.AutoSignOn();
  w.Authenticate("ra", kPw);
  w.Mark();
  auto start = std::chrono::steady_clock::now();
  w.PublishNow(M(Req("rp", k1, kSignPlain)));
  w.PublishNow(M(Req("rq", k1, kSignPlain)));
  ASSERT_TRUE(w.RunUntil([&w] { return !w.Events().empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, pause);
  w.Settle();
  EXPECT_THAT(w.Events(), ElementsAre("Confirmed rp T1:c1 pw=" + kPw));
  // The next one waited for the key; once the key has signed, it has a pause of its own.
  w.Mark();
  start = std::chrono::steady_clock::now();
  w.PublishNow(M(EventSignGenerated{k1, "rp", {B("s")}}));
  ASSERT_TRUE(w.RunUntil([&w] { return !w.Events().empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, pause);
  EXPECT_THAT(w.Events(), ElementsAre("Confirmed rq T1:c1 pw=" + kPw));
}

// --- With every peer real: the key actor, the key session and the coordinator on one bus ---

namespace srv = ::tarvelo::server;

// A request the fake key can sign: no attribute certificate, nothing to validate.
srv::SignRequest Signable(const std::string& id, std::string_view type = kSignPlain) {
  return srv::SignRequest{.ReqID = id, .Type = std::string(type), .Digests = {B("d-" + id)}};
}

// k1 as a real key actor over a fake crypto service, its real key session over a fake server,
// and one UI connected to the coordinator.
struct Road : World {
  std::shared_ptr<testing::FakeCrypto> crypto = std::make_shared<testing::FakeCrypto>(io.get_executor());
  std::shared_ptr<testing::FakeClient> server = std::make_shared<testing::FakeClient>(io.get_executor());
  std::shared_ptr<key::Key> key;

  Road() {
    srv::StartKeySessionFactory(ctx, bus, server, srv::KeySessionOptions{.version = "9.8.7", .log = log});
    key = RunFor(io, key::Key::ConnectKey(ctx, k1.TokenSerial, k1.ContainerName, crypto, bus, log)).value_or(nullptr);
    EXPECT_NE(key, nullptr);
    Settle();
    Connect();
  }

  // The server hands a record to the key session on its newest connection.
  void Push(srv::Record record) {
    auto session = server->sessions.back();
    EXPECT_EQ(RunFor(io, session->records->Send(std::move(record)), 2s), true);
    Settle();
  }
  // The user opens the session of k1; the server asks for its authentication, the user confirms
  // it with password, and the server accepts it.
  void Open(bool auto_sign, const std::string& password) {
    Do(OpenSessionCommand{k1, auto_sign});
    Push(Signable("a1", kSignSessionAuth));
    Do(Yes("a1", password));
    Push(srv::SessionOpened{});
    Push(srv::SignResult{"a1", nullptr});
  }
  void ServerClose() {
    server->sessions.back()->ServerClose();
    Settle();
  }
  // Holds the key in its next crypto call until Release.
  void HoldKey() { crypto->gate = std::make_shared<xchan::Event>(io.get_executor()); }
  void Release() {
    crypto->gate->Set();
    Settle();
  }

  // The requests confirmed on the bus, by the user or automatically, in order.
  Lines Confirmed() const {
    Lines out;
    for (const auto* e : recorder.Seen<EventSignConfirmed>()) out.push_back(e->ReqID);
    return out;
  }

  // Every request the UI heard of ended once, as expected; the user was asked at most once per
  // request, and the server answered at most once per request and connection. The next UI is
  // shown no request.
  void ExpectEachEndedOnce(const std::map<std::string, std::string>& expected) {
    std::map<std::string, std::string> results;
    for (const auto& session : sessions) {
      for (const auto& [req_id, err] : session->sign_results) {
        EXPECT_FALSE(results.count(req_id)) << req_id << " ended twice";
        results[req_id] = ErrLine(err);
      }
    }
    EXPECT_EQ(results, expected);
    std::map<std::string, int> asked;
    for (const auto& line : *wire) {
      if (line.rfind("1 SignRequest ", 0) == 0) ++asked[line.substr(14, line.find(' ', 14) - 14)];
    }
    for (const auto& [req_id, n] : asked) EXPECT_EQ(n, 1) << req_id << " was shown to the user more than once";
    std::map<std::string, int> answered;
    for (const auto& line : *server->wire) {
      if (auto at = line.find(" SignAnswer "); at != std::string::npos)
        ++answered[line.substr(0, line.find(' ', at + 12))];
    }
    for (const auto& [answer, n] : answered) EXPECT_EQ(n, 1) << answer;
    EXPECT_THAT(State(), HasSubstr("requests=[]"));
  }
};

struct RoadCase {
  std::string name;
  std::function<void(Road&)> run;
  // The SignResult of each request, as the UI got it.
  std::map<std::string, std::string> results;
};

TEST(UITest, EveryRequestEndsOnceWithEveryPeerReal) {
  const std::vector<RoadCase> cases = {
      {"the user refuses",
       [](Road& r) {
         r.Open(false, kPw);
         r.Push(Signable("p1"));
         r.Do(No("p1"));
         r.Push(srv::SignResult{"p1", NewError("REFUSED_BY_CLIENT")});
         EXPECT_THAT(*r.server->wire, Contains("1 SignAnswer p1 false"));
       },
       {{"a1", "<nil>"}, {"p1", "REJECTED"}}},
      {"the server's verdicts",
       [](Road& r) {
         r.Open(false, kPw);
         r.Push(Signable("p1"));
         r.Push(Signable("p2"));
         r.Do(Yes("p1", kPw));
         r.Do(Yes("p2", kPw));
         r.Push(srv::SignResult{"p1", nullptr});
         r.Push(srv::SignResult{"p2", NewError("BAD_SIGNATURE", "digest mismatch")});
         EXPECT_THAT(*r.server->wire, Contains("1 SignAnswer p2 true sd-p2"));
       },
       {{"a1", "<nil>"}, {"p1", "<nil>"}, {"p2", "BAD_SIGNATURE: digest mismatch"}}},
      {"the key goes while signing",
       [](Road& r) {
         r.Open(false, kPw);
         r.Push(Signable("p1"));
         r.HoldKey();
         r.Do(Yes("p1", kPw));
         r.key->Disconnect();
       },
       {{"a1", "<nil>"}, {"p1", "KEY_DISCONNECTED"}}},
      {"the connection closes after an answer",
       [](Road& r) {
         r.Open(false, kPw);
         r.Push(Signable("p1"));
         r.Push(Signable("p2"));
         r.Do(Yes("p1", kPw));
         r.ServerClose();
       },
       {{"a1", "<nil>"}, {"p1", "SESSION_CLOSED"}, {"p2", "SESSION_CLOSED"}}},
      {"the connection is lost while opening, the authentication answered",
       [](Road& r) {
         r.Do(OpenSessionCommand{k1, false});
         r.Push(Signable("a1", kSignSessionAuth));
         r.Do(Yes("a1", kPw));
         r.ServerClose();
       },
       {{"a1", "SESSION_CLOSED"}}},
      // The key is busy while the connection closes and a new one opens, on which the server asks
      // again under the id of a request the key still holds: the key's end for the old request
      // must not end the new one.
      {"the server asks again under an id the key still holds",
       [](Road& r) {
         r.Open(false, kPw);
         r.Push(Signable("w1"));
         r.Push(Signable("s1"));
         r.HoldKey();
         r.Do(Yes("s1", kPw));
         r.ServerClose();
         r.Do(OpenSessionCommand{k1, false});
         r.Push(srv::SessionOpened{});
         r.Push(Signable("w1"));
         EXPECT_THAT(*r.server->wire, Contains("2 SignAnswer w1 false"));
         r.Release();
       },
       {{"a1", "<nil>"}, {"w1", "SESSION_CLOSED"}, {"s1", "SESSION_CLOSED"}}},
      // Plain requests wait for automatic signing behind one the busy key holds; what ends them
      // there leaves them unconfirmed.
      {"the connection closes while plain requests wait for automatic signing",
       [](Road& r) {
         r.Open(true, "pw");
         r.HoldKey();
         for (const auto* id : {"p1", "p2", "p3"}) r.Push(Signable(id));
         r.ServerClose();
         r.Release();
         EXPECT_EQ(r.Confirmed(), Lines({"a1", "p1"}));
         EXPECT_EQ(r.crypto->Count("sign d-p"), 1);
       },
       {{"a1", "<nil>"}, {"p1", "SESSION_CLOSED"}, {"p2", "SESSION_CLOSED"}, {"p3", "SESSION_CLOSED"}}},
      {"the key goes while plain requests wait for automatic signing",
       [](Road& r) {
         r.Open(true, "pw");
         r.HoldKey();
         for (const auto* id : {"p1", "p2", "p3"}) r.Push(Signable(id));
         r.key->Disconnect();
         r.Settle();
         EXPECT_EQ(r.Confirmed(), Lines({"a1", "p1"}));
         EXPECT_EQ(r.crypto->Count("sign d-p"), 1);
       },
       {{"a1", "<nil>"}, {"p1", "KEY_DISCONNECTED"}, {"p2", "KEY_DISCONNECTED"}, {"p3", "KEY_DISCONNECTED"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road r;
    c.run(r);
    r.Settle();
    r.ExpectEachEndedOnce(c.results);
  }
}

// The remembered password stops working on the token (its PIN was changed, say): the automatic
// confirmation fails on the key, and the next plain request goes to the user instead of using up
// another of the token's tries.
TEST(UITest, AutomaticSigningAsksTheUserOnceTheKeyRefusedThePassword) {
  Road r;
  r.Open(true, "old-pin");
  r.crypto->sign = [](const key::GenerateSignatureRequest& request) -> Result<Bytes> {
    if (request.KeyContainerPassword.Reveal() != "new-pin") return PinRefused();
    return B("sig");
  };
  r.Mark();
  r.Push(Signable("p1"));
  ASSERT_EQ(r.recorder.Seen<EventSignConfirmed>().size(), 2u) << "a1 by the user, p1 automatically";
  EXPECT_EQ(r.crypto->Count("sign d-p1"), 1);
  EXPECT_THAT(r.Wire(), ElementsAre("1 SignResult p1 crypto error: CONTAINER_PASSWORD_INVALID(wrong password)"));
  r.Mark();
  r.Push(Signable("p2"));
  EXPECT_THAT(r.Wire(), ElementsAre("1 SignRequest p2 T1:c1 PLAIN  d-p2  "));
  EXPECT_EQ(r.recorder.Seen<EventSignConfirmed>().size(), 2u) << "nothing confirmed for p2";
  EXPECT_EQ(r.crypto->Count("sign d-p2"), 0) << "no try of the token used";
  // The user answers with the new password.
  r.Do(Yes("p2", "new-pin"));
  EXPECT_THAT(*r.server->wire, Contains("1 SignAnswer p2 true sig"));
}

// A burst of plain requests meets a token whose PIN has changed: the key is tried once with the
// remembered password, and the rest go to the user instead of using up the token's tries.
TEST(UITest, ABurstOfAutomaticRequestsTriesTheChangedPinOnce) {
  Road r;
  r.Open(true, "old-pin");
  r.crypto->sign = [](const key::GenerateSignatureRequest& request) -> Result<Bytes> {
    if (request.KeyContainerPassword.Reveal() != "new-pin") return PinRefused();
    return B("sig-" + S(request.Digest));
  };
  // The token is slow: the whole burst is there before it answers the first.
  r.HoldKey();
  for (const auto* id : {"p1", "p2", "p3"}) r.Push(Signable(id));
  r.Mark();
  r.Release();
  EXPECT_EQ(r.Confirmed(), Lines({"a1", "p1"}));
  EXPECT_EQ(r.crypto->Count("sign d-p1"), 1);
  EXPECT_EQ(r.crypto->Count("sign d-p2") + r.crypto->Count("sign d-p3"), 0) << "no try of the token used";
  EXPECT_THAT(r.Wire(), ElementsAre("1 SignResult p1 crypto error: CONTAINER_PASSWORD_INVALID(wrong password)",
                                    "1 SignRequest p2 T1:c1 PLAIN  d-p2  ", "1 SignRequest p3 T1:c1 PLAIN  d-p3  "));
  // The user answers with the new PIN and the server accepts the signatures.
  r.Do(Yes("p2", "new-pin"));
  r.Do(Yes("p3", "new-pin"));
  EXPECT_THAT(*r.server->wire, Contains("1 SignAnswer p2 true sig-d-p2"));
  EXPECT_THAT(*r.server->wire, Contains("1 SignAnswer p3 true sig-d-p3"));
  r.Push(srv::SignResult{"p2", nullptr});
  r.Push(srv::SignResult{"p3", nullptr});
  r.ExpectEachEndedOnce({{"a1", "<nil>"},
                         {"p1", "crypto error: CONTAINER_PASSWORD_INVALID(wrong password)"},
                         {"p2", "<nil>"},
                         {"p3", "<nil>"}});
}

// A burst the token signs: each request is confirmed only once the key has signed the one before,
// in the order they came, and every one reaches the server and ends.
TEST(UITest, ABurstOfAutomaticRequestsIsConfirmedOneAfterTheOther) {
  Road r;
  r.Open(true, "pw");
  r.HoldKey();
  const std::vector<std::string> ids = {"p1", "p2", "p3", "p4"};
  for (const auto& id : ids) r.Push(Signable(id));
  r.Mark();
  r.Release();
  Lines timeline;
  const auto& seen = r.recorder.seen();
  for (size_t i = r.event_mark; i < seen.size(); ++i) {
    if (seen[i].Is<EventSignConfirmed>() || seen[i].Is<EventSignGenerated>()) timeline.push_back(Describe(seen[i]));
  }
  EXPECT_THAT(timeline, ElementsAre("Generated p1 T1:c1", "Confirmed p2 T1:c1 pw=pw", "Generated p2 T1:c1",
                                    "Confirmed p3 T1:c1 pw=pw", "Generated p3 T1:c1", "Confirmed p4 T1:c1 pw=pw",
                                    "Generated p4 T1:c1"));
  EXPECT_EQ(r.Confirmed(), Lines({"a1", "p1", "p2", "p3", "p4"}));
  EXPECT_THAT(r.Wire(), IsEmpty()) << "the user is not asked";
  for (const auto& id : ids) {
    EXPECT_THAT(*r.server->wire, Contains("1 SignAnswer " + id + " true sd-" + id));
    r.Push(srv::SignResult{id, nullptr});
  }
  r.ExpectEachEndedOnce({{"a1", "<nil>"}, {"p1", "<nil>"}, {"p2", "<nil>"}, {"p3", "<nil>"}, {"p4", "<nil>"}});
}

}  // namespace
}  // namespace tarvelo::ui
