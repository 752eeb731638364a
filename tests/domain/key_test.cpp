/*
 * These tests drive a key actor, and the watcher that starts and stops such actors, on a
 * single-threaded event loop with a fake crypto service and a recording logger. A test publishes
 * events on the bus, runs the loop until it is idle, then checks the recorded events, the crypto
 * calls and the log. For signing, a request is stored under its id, a confirmation triggers the
 * crypto calls, and the request ends in either signatures or one error. The recorder and the call
 * list accumulate over a test, so later checks count from its start or look at the last entry.
 */
#include "domain/key/key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "commons/xctx/spawn.h"
#include "support/canaries.h"
#include "support/event_recorder.h"
#include "support/fake_crypto.h"
#include "support/loop.h"
#include "support/recording_logger.h"

namespace tarvelo::key {
namespace {

// The key password is the suite's canary: the recording logger fails a test whose log shows it.
const std::string kKeyPassword = testing::canary::kKeyPassword;

using namespace domain;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RunFor;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Takes each message only after a few turns of the loop, as a subscriber busy with something
// else does; the delay varies from message to message.
Task<void> Dawdle(xchan::Receiver<msgbus::Message> rx, int most_turns) {
  // Message number i costs i % most_turns + 1 turns: with most_turns at 3 the waits run 1, 2, 3, 1
  // and so on. Zero would divide by zero. The loop ends when Receive yields an empty result.
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; co_await rx.Receive(); ++i) {
    for (int turn = 0; turn <= i % most_turns; ++turn) co_await asio::post(ex, asio::use_awaitable);
  }
}

// The loop is declared first and so destroyed last, after the members that were built on its
// executor. The context made here is handed to each key and watcher, so cancelling it stops them
// all.
struct KeyTest : ::testing::Test {
  asio::io_context io;
  xctx::Ctx ctx = xctx::Context::Background(io.get_executor());
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<msgbus::Bus> bus = msgbus::NewBus(io.get_executor(), log);
  std::shared_ptr<testing::FakeCrypto> crypto = std::make_shared<testing::FakeCrypto>(io.get_executor());
  testing::EventRecorder recorder{io, *bus};
  KeyContainerID id{"A1", "B2"};
  void TearDown() override {
    // The cancelled tasks need loop turns to unwind, and they must get them while the members they
    // use still exist.
    ctx->Cancel();
    Settle();
  }
  // Runs until nothing is left to do (no timers are involved).
  void Settle() {
    // Handlers may queue further handlers, hence the repeated polling until a pass runs nothing.
    // The cap of 1000 passes keeps a task that reposts itself forever from hanging the test;
    // reaching it is not reported as a failure.
    for (int i = 0; i < 1000; ++i) {
      // An io_context that has run out of work is stopped, and poll would then return 0 at once
      // even with new handlers queued.
      io.restart();
      if (io.poll() == 0) return;
    }
  }
  std::shared_ptr<Key> Connect() {
    // RunFor yields only the result of connecting. The Settle after it lets the announcement reach
    // the recorder before the test looks. A failed connection comes back as a null pointer.
    auto key = RunFor(io, Key::ConnectKey(ctx, id.TokenSerial, id.ContainerName, crypto, bus, log));
    Settle();
    return key.value_or(nullptr);
  }
  template <class E>
  void Send(E event) {
    // Because the loop is drained here, whatever the event sets off has finished by the next
    // statement. Tests that need several events in flight at once call Publish themselves and
    // settle later.
    Publish(*bus, std::move(event));
    Settle();
  }
  template <class E>
  std::vector<const E*> Seen() const {
    return recorder.Seen<E>();
  }
  // Gives "id: error text" for every recorded sign error, including those a test publishes itself,
  // not just the key's own.
  std::vector<std::string> SignErrors() const {
    std::vector<std::string> out;
    for (auto* e : Seen<EventSignError>()) out.push_back(e->ReqID + ": " + ErrText(e->Err));
    return out;
  }
  // An empty attr asks for signing without an attribute certificate. Empty signatures skip
  // validation; otherwise there must be one for each digest.
  void Request(const std::string& req, std::vector<Bytes> digests, std::string attr = "",
               std::vector<Bytes> signatures = {}) {
    Send(EventSignRequested{.KeyID = id,
                            .ReqID = req,
                            .Type = std::string(kSignPlain),
                            .Digests = std::move(digests),
                            .AttrCertSerial = std::move(attr),
                            .Signatures = std::move(signatures)});
  }
  void Confirm(const std::string& req, const std::string& password = kKeyPassword) {
    Send(EventSignConfirmed{id, req, Secret(password)});
  }
};

TEST_F(KeyTest, AnnouncesItselfWithItsCertificate) {
  auto key = Connect();
  ASSERT_NE(key, nullptr);
  // The whole list is compared, so connecting may read the certificate once and make no other
  // crypto call.
  EXPECT_THAT(crypto->calls, ElementsAre("cert A1:B2"));
  auto connected = Seen<EventKeyConnected>();
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0]->KeyID, id);
  ASSERT_NE(connected[0]->Cert, nullptr);
  EXPECT_EQ(connected[0]->Cert->Serial, "cert-of-A1:B2");
  EXPECT_THAT(log->Lines(), ::testing::Contains("Subscribe: Key A1:B2"));
}

TEST_F(KeyTest, SignsDigestByDigest) {
  Connect();
  Request("r1", {B("d1"), B("d2"), B("d3")});
  EXPECT_THAT(crypto->calls, ElementsAre("cert A1:B2")) << "nothing is signed before the confirmation";
  Confirm("r1", "secret");
  auto generated = Seen<EventSignGenerated>();
  ASSERT_EQ(generated.size(), 1u);
  EXPECT_EQ(generated[0]->ReqID, "r1");
  // The fake's default signature is the digest with an "s" in front, so "sd1", "sd2", "sd3" shows
  // both that each digest was signed and that their order was kept.
  EXPECT_THAT(generated[0]->Signatures, ElementsAre(B("sd1"), B("sd2"), B("sd3")));
  EXPECT_EQ(crypto->Count("sign"), 3);
  // Done: a second confirmation finds nothing.
  Confirm("r1");
  EXPECT_THAT(SignErrors(), ElementsAre("r1: ILLEGAL_STATE: sign request with id r1 not found"));
  EXPECT_EQ(crypto->Count("sign"), 3);
}

TEST_F(KeyTest, EdgeCasesOfSigning) {
  Connect();
  // No digests: an empty answer and no crypto request.
  Request("empty", {});
  Confirm("empty");
  ASSERT_EQ(Seen<EventSignGenerated>().size(), 1u);
  EXPECT_THAT(Seen<EventSignGenerated>()[0]->Signatures, IsEmpty());
  // An attribute certificate the key never received.
  Request("attr", {B("d")}, "AC-9");
  Confirm("attr");
  // A confirmation for an id this key never saw.
  Confirm("never");
  // The missing certificate is found before any digest is touched, which is why the sign count
  // below stays at zero.
  EXPECT_THAT(SignErrors(), ElementsAre("attr: ILLEGAL_STATE: attribute certificate AC-9 not found",
                                        "never: ILLEGAL_STATE: sign request with id never not found"));
  EXPECT_EQ(crypto->Count("sign"), 0);

  // The same id again replaces the request.
  Request("r", {B("old")});
  Request("r", {B("new")});
  Confirm("r");
  // The request with no digests has already produced a generated event, so the one for "r" is the
  // last, not the first.
  EXPECT_THAT(Seen<EventSignGenerated>().back()->Signatures, ElementsAre(B("snew")));
}

TEST_F(KeyTest, AFailureOnTheSecondOfThreeDigests) {
  Connect();
  // The failure is tied to the digest, not to the password: the fake refuses "d2" whatever the
  // confirmation carried.
  crypto->sign = [](const GenerateSignatureRequest& r) -> Result<Bytes> {
    if (r.Digest == B("d2")) return Err(std::make_shared<CryptoError>("CONTAINER_PASSWORD_INVALID", "wrong"));
    return r.Digest;
  };
  Request("r", {B("d1"), B("d2"), B("d3")});
  Confirm("r", "wrong");
  // Signing stops at the first failure: "d1" and "d2" were tried, "d3" was not. The signature
  // already made for "d1" is dropped, as no generated event follows.
  EXPECT_EQ(crypto->Count("sign"), 2);
  EXPECT_THAT(SignErrors(), ElementsAre("r: crypto error: CONTAINER_PASSWORD_INVALID(wrong)"));
  EXPECT_FALSE(Seen<EventSignError>()[0]->GotFromServer);
  EXPECT_THAT(Seen<EventSignGenerated>(), IsEmpty());
  // The error came back and removed the request: one attempt per answer.
  Confirm("r");
  EXPECT_EQ(SignErrors().back(), "r: ILLEGAL_STATE: sign request with id r not found");
}

TEST_F(KeyTest, ValidationComesBeforeEachDigest) {
  Connect();
  Request("r", {B("d1"), B("d2")}, "", {B("v1"), B("v2")});
  Confirm("r");
  // Validation and signing alternate digest by digest; the key does not validate the whole batch
  // first. The digest itself is the data that gets validated.
  EXPECT_THAT(crypto->calls, ElementsAre("cert A1:B2", "validate d1", "sign d1", "validate d2", "sign d2"));

  crypto->calls.clear();
  crypto->validate = [](const ValidateSignatureRequest& r) -> Err {
    return r.Data == B("d2") ? Err(std::make_shared<CryptoError>("VALIDATION", "bad")) : nullptr;
  };
  Request("r2", {B("d1"), B("d2"), B("d3")}, "", {B("v1"), B("v2"), B("v3")});
  Confirm("r2");
  // By the time "d2" fails validation "d1" has been signed, yet the request as a whole ends in an
  // error and "d3" is never reached.
  EXPECT_THAT(crypto->calls, ElementsAre("validate d1", "sign d1", "validate d2"));
  EXPECT_EQ(SignErrors().back(), "r2: crypto error: VALIDATION(bad)");

  // Fewer signatures than digests cannot be signed as asked; the actor carries on.
  crypto->calls.clear();
  Request("short", {B("d1"), B("d2")}, "", {B("v1")});
  Confirm("short");
  // The counts are compared before the first crypto call, so not even "d1", which does have a
  // signature, is validated.
  EXPECT_EQ(SignErrors().back(), "short: ILLEGAL_STATE: sign request has 1 signatures for 2 digests");
  EXPECT_THAT(crypto->calls, IsEmpty());
  Request("after", {B("x")});
  Confirm("after");
  EXPECT_EQ(Seen<EventSignGenerated>().back()->ReqID, "after");
}

TEST_F(KeyTest, AttributeCertificatesComeFromTheSessionAndGoWithIt) {
  Connect();
  auto ac = std::make_shared<const AttrCertificate>(AttrCertificate{.Serial = "AC-1", .Bytes = B("ac1")});
  // Attribute certificates reach the key by two routes, the list in the opened session and a later
  // import event. Both must be usable for signing, so one certificate takes each route.
  Send(EventSessionOpened{id, {ac}, Secret(testing::canary::kAccessToken), {}});
  Send(EventAttrCertImported{
      id, std::make_shared<const AttrCertificate>(AttrCertificate{.Serial = "AC-2", .Bytes = B("ac2")})});
  Request("r1", {B("d")}, "AC-1");
  Confirm("r1");
  Request("r2", {B("d")}, "AC-2");
  Confirm("r2");
  // The request names the certificate by its serial, "AC-1", while the crypto call receives its
  // bytes, "ac1". This checks the lookup between the two.
  EXPECT_EQ(crypto->Count("sign d with ac1"), 1);
  EXPECT_EQ(crypto->Count("sign d with ac2"), 1);

  // The session closes with two requests pending: two errors, and the certificates are gone.
  Request("p1", {B("d")}, "AC-1");
  // This request uses no attribute certificate, yet closing the session fails it as well: the
  // close ends whatever is pending.
  Request("p2", {B("d")});
  Send(EventSessionClosed{id});
  EXPECT_THAT(SignErrors(), ::testing::UnorderedElementsAre("p1: SESSION_CLOSED", "p2: SESSION_CLOSED"));
  Confirm("p2");
  EXPECT_EQ(SignErrors().back(), "p2: ILLEGAL_STATE: sign request with id p2 not found");
  Request("p3", {B("d")}, "AC-1");
  Confirm("p3");
  EXPECT_EQ(SignErrors().back(), "p3: ILLEGAL_STATE: attribute certificate AC-1 not found");
}

TEST_F(KeyTest, DisconnectFailsPendingRequestsThenSaysGoodbye) {
  auto key = Connect();
  Request("pending", {B("d")});
  Request("other", {B("d")});
  // The key also listens to sign errors published by others and drops the request they name.
  // Otherwise the disconnect below would give "other" a second outcome.
  Send(EventSignError{.KeyID = id, .ReqID = "other", .Err = ErrRejected});  // the user refused this one
  key->Disconnect();
  Settle();
  EXPECT_THAT(SignErrors(), ::testing::UnorderedElementsAre("other: REJECTED", "pending: KEY_DISCONNECTED"));
  ASSERT_FALSE(recorder.seen().empty());
  // A subscriber may take the goodbye as the end of the key's events, so the errors for pending
  // requests have to be published before it.
  EXPECT_TRUE(recorder.seen().back().Is<EventKeyDisconnected>()) << "the goodbye comes last";
  EXPECT_THAT(log->Lines(), ::testing::Contains("Unsubscribe: Key A1:B2"));
}

TEST_F(KeyTest, DisconnectWhileSigningAbortsTheCall) {
  auto key = Connect();
  // The gate is never set in this test, so the signing call stays suspended and only the
  // cancellation by Disconnect can end it.
  crypto->gate = std::make_shared<xchan::Event>(io.get_executor());
  Request("r", {B("d")});
  Confirm("r");
  EXPECT_EQ(crypto->Count("sign"), 1);
  key->Disconnect();
  Settle();
  // One outcome only: the cancelled call is not reported beside the disconnect.
  EXPECT_THAT(SignErrors(), ::testing::ElementsAre("r: KEY_DISCONNECTED"));
}

// Each row's events are published back to back, so that the key's own errors come back to it
// only after all of them.
TEST_F(KeyTest, ARequestEndsOnceWhateverCloseFollowsItsOutcome) {
  struct Case {
    std::string name;
    std::vector<msgbus::Message> events;
    std::vector<std::string> errors;
  };
  // Wraps an event of any type as a bus message, so that one table can hold rows of different
  // events.
  auto m = [](auto event) -> msgbus::Message { return std::make_shared<const decltype(event)>(std::move(event)); };
  // The expected errors are in alphabetical order, because the actual ones are sorted before the
  // comparison. "verified" appears in no row: a request that has had its signatures must not get
  // an error from a later close.
  const std::vector<Case> cases = {
      {"signing fails",
       {m(EventSignConfirmed{id, "bad", Secret(kKeyPassword)}), m(EventSessionClosed{id})},
       {"attr: SESSION_CLOSED", "bad: crypto error: CONTAINER_PASSWORD_INVALID(wrong)", "pending: SESSION_CLOSED"}},
      {"attribute certificate missing",
       {m(EventSignConfirmed{id, "attr", Secret(kKeyPassword)}), m(EventSessionClosed{id})},
       {"attr: ILLEGAL_STATE: attribute certificate AC-9 not found", "bad: SESSION_CLOSED", "pending: SESSION_CLOSED"}},
      {"two closes",
       {m(EventSessionClosed{id}), m(EventSessionClosed{id})},
       {"attr: SESSION_CLOSED", "bad: SESSION_CLOSED", "pending: SESSION_CLOSED"}},
      // A connection lost while opening: the requests it brought end with it.
      {"open failed by the close of its connection",
       {m(EventSessionOpenError{id, ErrSessionClosed}), m(EventSessionOpenError{id, ErrSessionClosed})},
       {"attr: SESSION_CLOSED", "bad: SESSION_CLOSED", "pending: SESSION_CLOSED"}},
      // Other open errors leave the requests alone.
      {"open refused",
       {m(EventSessionOpenError{id, NewError("ILLEGAL_STATE", "session already opened")}),
        m(EventSessionOpenError{id, xerror::New("dial tcp 127.0.0.1:9: connect: connection refused")}),
        m(EventSignConfirmed{id, "pending", Secret(kKeyPassword)})},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = Connect();
    crypto->sign = [](const GenerateSignatureRequest& r) -> Result<Bytes> {
      if (r.Digest == B("bad")) return Err(std::make_shared<CryptoError>("CONTAINER_PASSWORD_INVALID", "wrong"));
      return r.Digest;
    };
    // Four requests in different states are set up for each row: one whose signing will fail, one
    // with an unknown attribute certificate, one plain, and one already signed and verified.
    Request("bad", {B("bad")});
    Request("attr", {B("d")}, "AC-9");
    Request("pending", {B("d")});
    Request("verified", {B("good")});
    Confirm("verified");
    Send(EventSignVerified{id, "verified"});
    // The recorder keeps the errors of earlier rows, so only those after this count belong to the
    // current one. The first row starts at 0 and adds three, so the second starts at 3.
    const size_t before = SignErrors().size();
    for (const auto& event : c.events) bus->Publish(event);
    Settle();
    std::vector<std::string> errors = SignErrors();
    errors.erase(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(before));
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, c.errors);
    // The next row connects a key with the same id. If this one were still running, both would
    // answer the same events.
    key->Disconnect();
    Settle();
  }
}

TEST_F(KeyTest, CertificateAndAttributeCertificateImports) {
  // An unreadable certificate does not stop the key from connecting; it is announced with a null
  // certificate instead.
  crypto->certificate = [](const std::string&) -> Result<Certificate> { return xerror::New("unreadable"); };
  Connect();
  ASSERT_EQ(Seen<EventKeyConnected>()[0]->Cert, nullptr);
  Send(EventAttrCertImportRequested{id, B("data")});
  ASSERT_EQ(Seen<EventAttrCertImportError>().size(), 1u);
  EXPECT_EQ(ErrText(Seen<EventAttrCertImportError>()[0]->Err), "ILLEGAL_STATE: no certificate on the key");
  // Extraction needs the holder's certificate, so without one the import is refused before the
  // crypto service is called.
  EXPECT_EQ(crypto->Count("extract"), 0);

  // The fake returns the imported data as the certificate's bytes. "holder" can then be recognised
  // in the later extract call, which proves that the key uses the certificate it has just
  // imported.
  crypto->import = [](const ImportCertificateRequest& r) -> Result<Certificate> {
    return Certificate{.Serial = "S-1", .Bytes = r.Data};
  };
  Send(EventCertImportRequested{id, Secret(kKeyPassword), B("holder")});
  ASSERT_EQ(Seen<EventCertImported>().size(), 1u);
  EXPECT_EQ(Seen<EventCertImported>()[0]->Cert->Serial, "S-1");

  // Now the key has a certificate: the same import reaches the crypto service.
  Send(EventAttrCertImportRequested{id, B("data")});
  EXPECT_EQ(crypto->Count("extract holder"), 1);
  // The fake finds nothing to extract here, and an empty list is reported as an error rather than
  // passed over in silence.
  EXPECT_EQ(ErrText(Seen<EventAttrCertImportError>().back()->Err),
            "ILLEGAL_STATE: no attr certs found for holder certificate S-1");

  crypto->extract = [](const Bytes&, const Bytes&) -> Result<std::vector<AttrCertificate>> {
    return std::vector<AttrCertificate>{{.Serial = "a", .Bytes = B("one")}, {.Serial = "b", .Bytes = B("two")}};
  };
  Send(EventAttrCertImportRequested{id, B("data")});
  auto ready = Seen<EventAttrCertReadyForImport>();
  // Each extracted certificate gets an event of its own, in the order of extraction.
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0]->CertBytes, B("one"));
  EXPECT_EQ(ready[1]->CertBytes, B("two"));
  // Extracted is not usable: only the server's confirmation makes it so.
  Request("r", {B("d")}, "a");
  Confirm("r");
  EXPECT_EQ(SignErrors().back(), "r: ILLEGAL_STATE: attribute certificate a not found");

  crypto->import = [](const ImportCertificateRequest&) -> Result<Certificate> {
    return Err(std::make_shared<CryptoError>("INVALID_SIGNER_CERTIFICATE", "no match"));
  };
  Send(EventCertImportRequested{id, Secret(kKeyPassword), B("x")});
  ASSERT_EQ(Seen<EventCertImportError>().size(), 1u);
  EXPECT_EQ(ErrText(Seen<EventCertImportError>()[0]->Err), "crypto error: INVALID_SIGNER_CERTIFICATE(no match)");
}

TEST_F(KeyTest, EventsOfOtherKeysAreNotItsBusiness) {
  Connect();
  // Only the container name differs from this key's id, so the key has to compare both parts. The
  // confirmation below does carry this key's id, and the "not found" answer shows that the request
  // was not stored.
  Send(EventSignRequested{.KeyID = {"A1", "other"}, .ReqID = "x", .Digests = {B("d")}});
  Confirm("x");
  EXPECT_EQ(SignErrors().back(), "x: ILLEGAL_STATE: sign request with id x not found");
}

// A confirmation published right after its request reaches the key after it, however busy the
// other subscribers of the request are.
TEST_F(KeyTest, AConfirmationRightAfterItsRequestFindsIt) {
  Connect();
  std::vector<msgbus::Subscription> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(bus->Subscribe("busy", msgbus::TypeFilter<EventSignRequested>()));
    // The cycle lengths 2 to 5 make the four subscribers fall out of step with one another, which
    // varies how deliveries interleave.
    xctx::Go(io.get_executor(), "busy", Dawdle(busy.back().rx(), i + 2), log);
  }
  constexpr size_t kRounds = 200;
  for (size_t i = 0; i < kRounds; ++i) {
    auto req = "r" + std::to_string(i);
    // Nothing runs the loop between the two publishes. If the confirmation overtook its request,
    // the key would answer "not found" and the check for no errors would fail.
    Publish(*bus, EventSignRequested{.KeyID = id, .ReqID = req, .Digests = {B("d")}});
    Publish(*bus, EventSignConfirmed{id, req, Secret(kKeyPassword)});
    // Settling only after every tenth round leaves up to ten request and confirmation pairs queued
    // together.
    if (i % 10 == 9) Settle();
  }
  Settle();
  EXPECT_THAT(SignErrors(), IsEmpty());
  EXPECT_EQ(Seen<EventSignGenerated>().size(), kRounds);
}

TEST_F(KeyTest, AnExceptionInItsTaskIsLoggedAndTheKeyStillWindsDown) {
  auto key = Connect();
  // This throws instead of returning an error result, so it is not handled as a failed signature
  // but ends the actor's task.
  crypto->sign = [](const GenerateSignatureRequest&) -> Result<Bytes> { throw std::runtime_error("boom"); };
  Request("other", {B("d")});
  Request("r", {B("d")});
  Confirm("r");
  EXPECT_THAT(log->Lines(), Contains("Key A1:B2 task failed: boom"));
  EXPECT_THAT(log->Lines(), Contains("Unsubscribe: Key A1:B2"));
  // Both the request being signed and the one merely waiting are failed on the way out, although
  // nobody called Disconnect.
  EXPECT_THAT(SignErrors(), ::testing::UnorderedElementsAre("other: KEY_DISCONNECTED", "r: KEY_DISCONNECTED"));
  ASSERT_FALSE(recorder.seen().empty());
  EXPECT_TRUE(recorder.seen().back().Is<EventKeyDisconnected>()) << "the goodbye comes last";
  EXPECT_TRUE(key->Finished().IsSet());
}

// --- The watcher ---

struct WatcherTest : KeyTest {
  std::vector<KeyContainerID> listed;
  bool fail = false;
  void SetUp() override {
    crypto->enumerate = [this]() -> Result<std::vector<KeyContainerID>> {
      if (fail) return xerror::New("Can't start Corvik");
      return listed;
    };
  }
  void Refresh() { Send(EventRefreshKeysRequested{}); }
  std::vector<std::string> Connected() const {
    std::vector<std::string> out;
    for (auto* e : Seen<EventKeyConnected>()) out.push_back(e->KeyID.String());
    return out;
  }
  std::vector<std::string> Disconnected() const {
    std::vector<std::string> out;
    for (auto* e : Seen<EventKeyDisconnected>()) out.push_back(e->KeyID.String());
    return out;
  }
  // "+key" for each EventKeyConnected and "-key" for each EventKeyDisconnected, as received.
  std::vector<std::string> Presence() const {
    std::vector<std::string> out;
    // A single pass over all events keeps arrivals and departures in their relative order, which
    // the two separate lists above lose.
    for (const auto& m : recorder.seen()) {
      if (auto* e = m.As<EventKeyConnected>()) out.push_back("+" + e->KeyID.String());
      if (auto* e = m.As<EventKeyDisconnected>()) out.push_back("-" + e->KeyID.String());
    }
    return out;
  }
};

TEST_F(WatcherTest, ListsAtStartAndOnEveryRefresh) {
  // "T1:a" is listed twice on purpose: the duplicate must not start a second actor for the same
  // container.
  listed = {{"T1", "a"}, {"T2", "b"}, {"T1", "a"}};
  StartWatcher(ctx, log, crypto, bus);
  Settle();
  EXPECT_EQ(crypto->Count("enumerate"), 1) << "the first listing needs no request";
  EXPECT_THAT(Connected(), ElementsAre("T1:a", "T2:b")) << "one actor per container, in list order";

  // A failed listing must not be taken for an empty one, which would disconnect every key, as the
  // empty list at the end of this test does.
  fail = true;
  Refresh();
  EXPECT_THAT(log->Lines(), ::testing::Contains("can't enumerate containers: Can't start Corvik"));
  EXPECT_THAT(Disconnected(), IsEmpty()) << "a failed listing changes nothing";

  fail = false;
  listed = {{"T2", "b"}, {"T3", "c"}};
  Refresh();
  // "T2:b" was in both listings and is not announced again: its actor is left running, and only
  // the differences are acted on.
  EXPECT_THAT(Connected(), ElementsAre("T1:a", "T2:b", "T3:c"));
  EXPECT_THAT(Disconnected(), ElementsAre("T1:a"));

  // Back again: a new actor, its certificate read anew.
  listed = {{"T1", "a"}, {"T2", "b"}, {"T3", "c"}};
  Refresh();
  EXPECT_THAT(Connected(), ElementsAre("T1:a", "T2:b", "T3:c", "T1:a"));
  EXPECT_EQ(crypto->Count("cert T1:a"), 2);

  listed = {};
  Refresh();
  // The record covers the whole test, so "T1:a" appears twice, once for each of its two actors.
  EXPECT_THAT(Disconnected(), ::testing::UnorderedElementsAre("T1:a", "T1:a", "T2:b", "T3:c"));
  // One listing at the start and four refreshes make five; the failed one counts too.
  EXPECT_EQ(crypto->Count("enumerate"), 5);
}

TEST_F(WatcherTest, EndsWithItsContextAndTakesTheKeysAlong) {
  listed = {{"T1", "a"}};
  StartWatcher(ctx, log, crypto, bus);
  Settle();
  // No refresh is requested: cancelling the context alone has to end the watcher and make the key
  // say its goodbye.
  ctx->Cancel();
  Settle();
  EXPECT_THAT(Disconnected(), ElementsAre("T1:a"));
  EXPECT_THAT(log->Lines(), ::testing::Contains("Unsubscribe: Key watcher"));
}

TEST_F(WatcherTest, AKeyListedAgainGetsItsNewActorOnlyAfterTheOldOneHasFinished) {
  KeyContainerID k{"T1", "a"};
  listed = {k};
  StartWatcher(ctx, log, crypto, bus);
  Settle();
  // The actor is in a signing call whose abort takes a while when the key is pulled.
  crypto->hold = std::make_shared<xchan::Event>(io.get_executor());
  // Limits the hold to signing calls, so that the certificate read of the new actor is not held up
  // as well.
  crypto->hold_calls = "sign";
  Send(EventSignRequested{.KeyID = k, .ReqID = "r", .Digests = {B("d")}});
  Send(EventSignConfirmed{k, "r", Secret(kKeyPassword)});
  ASSERT_EQ(crypto->Count("sign"), 1);
  listed = {};
  Refresh();
  listed = {k};
  Refresh();
  // The key has been pulled and listed again, yet neither a goodbye nor a second arrival may show
  // while the old call is still unwinding. Two live actors with one id would both react to its
  // events.
  EXPECT_THAT(Presence(), ElementsAre("+T1:a")) << "the new actor waits for the old one";

  crypto->hold->Set();
  Settle();
  EXPECT_THAT(SignErrors(), ElementsAre("r: KEY_DISCONNECTED")) << "one outcome: the aborted call is not another";
  // The old actor's goodbye must come before the new arrival; in the reverse order a subscriber
  // tracking presence by id would end up believing the key is gone.
  EXPECT_THAT(Presence(), ElementsAre("+T1:a", "-T1:a", "+T1:a"));
  EXPECT_EQ(crypto->Count("cert T1:a"), 2);
}

}  // namespace
}  // namespace tarvelo::key
