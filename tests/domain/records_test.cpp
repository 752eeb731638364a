/*
 * Checks the plain value types of the domain: key container ids, certificates, errors, bus events,
 * times and the in-memory log. Most tests build a value, turn it into text and compare that text
 * exactly, so a change of wording or punctuation fails here. The event tests also walk the whole
 * AllEvents type list, which ties the catalogue, the key filter and the KeyID fields together.
 * Each test builds its own objects, and no order between tests is needed.
 */
#include "domain/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "domain/events.h"
#include "domain/in_mem_log.h"
#include "support/canaries.h"

namespace tarvelo::domain {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The colon is the sole requirement: either side of it may be empty, so ":" parses into two empty
// parts, while no colon or a second one is an error.
TEST(KeyContainerIDTest, ParsesExactlyOneColon) {
  struct Case {
    std::string text;
    bool ok;
    std::string token, container;
  };
  for (const auto& c : std::vector<Case>{
           {"A1:B2", true, "A1", "B2"},
           {":", true, "", ""},
           {"A1:", true, "A1", ""},
           {":le-77", true, "", "le-77"},
           {"A1", false},
           {"a:b:c", false},
           {"", false},
       }) {
    SCOPED_TRACE(c.text);
    auto id = NewKeyContainerID(c.text);
    // A failed ASSERT leaves the whole test, so the fields below are not read from a result that
    // holds an error.
    ASSERT_EQ(id.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(id->TokenSerial, c.token);
      EXPECT_EQ(id->ContainerName, c.container);
      EXPECT_EQ(id->String(), c.text);
    } else {
      EXPECT_EQ(ErrText(id.error()), "invalid format of key container ID: " + c.text);
    }
  }
  EXPECT_EQ((KeyContainerID{"A1B2", "le-77"}.String()), "A1B2:le-77");
  // String() joins the parts without checking them: "T" and "a:b" give "T:a:b", which has two
  // colons and is refused.
  EXPECT_FALSE(NewKeyContainerID(KeyContainerID{"T", "a:b"}.String()).ok())
      << "a container name with a colon does not parse back";
}

// The commas belong to the organization and the profession, not to the gaps between parts. An
// organization alone therefore gives "Alpha," and a profession alone ", Director", while absent
// name parts leave no extra space.
TEST(CertificateTest, Subject) {
  struct Case {
    Certificate cert;
    std::string subject;
  };
  for (const auto& c : std::vector<Case>{
           {{.Name = "Anna",
    .Surname = "Petrova",
    .Patronymic = "Sergeevna",
    .Organization = "Alpha",
    .Profession = "Director"},
            "Alpha, Petrova Anna Sergeevna, Director"},
           {{.Organization = "Alpha"}, "Alpha,"},
           {{.Name = "Anna"}, "Anna"},
           {{.Profession = "Director"}, ", Director"},
           {{}, ""},
           {{.Name = "Anna", .Patronymic = "S."}, "Anna S."},
       }) {
    EXPECT_EQ(c.cert.Subject(), c.subject);
  }
}

TEST(ErrorTest, TextAndCause) {
  EXPECT_EQ(Error("REJECTED").Text(), "REJECTED");
  EXPECT_EQ(Error("ILLEGAL_STATE", "key not found").Text(), "ILLEGAL_STATE: key not found");
  auto cause = xerror::New("disk on fire");
  // With a cause present its text takes the place of the message, so the result is "SYSTEM: disk
  // on fire", and the cause can still be found through Is.
  auto err = NewError("SYSTEM", "ignored when there is a cause", cause);
  EXPECT_EQ(ErrText(err), "SYSTEM: disk on fire");
  EXPECT_TRUE(Is(err, cause));
  EXPECT_EQ(ErrText(ErrKeyDisconnected), "KEY_DISCONNECTED");
  EXPECT_EQ(ErrText(ErrSessionClosed), "SESSION_CLOSED");
  EXPECT_EQ(ErrText(ErrRejected), "REJECTED");

  // A domain error stays findable under context.
  auto wrapped = Wrap("sign failed: ", ErrRejected);
  EXPECT_EQ(ErrText(wrapped), "sign failed: REJECTED");
  EXPECT_TRUE(Is(wrapped, ErrRejected));
  // As returns a pointer that is null when no such error is in the chain, so this must stop the
  // test before the next line dereferences it.
  ASSERT_NE(As<Error>(wrapped), nullptr);
  EXPECT_EQ(As<Error>(wrapped)->Code, "REJECTED");
}

TEST(EventsTest, KeyFilterPassesOnlyEventsOfThatKey) {
  KeyContainerID key{"A1", "B2"};
  auto filter = KeyFilter(key);
  EXPECT_TRUE(filter(std::make_shared<const EventSignError>(EventSignError{.KeyID = key, .ReqID = "r"})));
  EXPECT_TRUE(filter(std::make_shared<const EventKeyDisconnected>(EventKeyDisconnected{key})));
  // Both halves of the id have to match: this event differs in the token serial, the next one in
  // the container name.
  EXPECT_FALSE(filter(std::make_shared<const EventSignError>(EventSignError{.KeyID = {"A9", "B2"}})));
  EXPECT_FALSE(filter(std::make_shared<const EventSignError>(EventSignError{.KeyID = {"A1", "B3"}})));
  EXPECT_FALSE(filter(std::make_shared<const EventUpdateFound>(EventUpdateFound{"1.0.0"})));
  EXPECT_FALSE(filter(std::make_shared<const EventRefreshKeysRequested>()));
  // A default-made message holds no event, and the filter has to answer false for it too.
  EXPECT_FALSE(filter(msgbus::Message()));
}

// True for event types that have a KeyID member, decided at compile time.
template <class Ev>
constexpr bool kHasKey = requires(const Ev& e) {
  e.KeyID;
};

template <class... E>
void CheckCatalogue(TypeList<E...>) {
  // The fold adds 1 for each listed type without a KeyID and 0 for the others.
  int keyless = ((kHasKey<E> ? 0 : 1) + ...);
  EXPECT_EQ(keyless, 3);
  // Every keyed event is found by KeyFilter.
  KeyContainerID key{"T", "C"};
  auto filter = KeyFilter(key);
  // The pointer parameter serves just to pass the type. The fold below calls this with null
  // pointers, so it must not be dereferenced.
  auto check = [&]<class Ev>(Ev*) {
    // For a keyless type the body is discarded at compile time; otherwise the assignment to
    // event.KeyID would not compile.
    if constexpr (requires(const Ev& e) { e.KeyID; }) {
      Ev event{};
      event.KeyID = key;
      EXPECT_TRUE(filter(std::make_shared<const Ev>(event))) << Ev::kTypeName;
    }
  };
  (check(static_cast<E*>(nullptr)), ...);
}

TEST(EventsTest, CatalogueIsCompleteAndEveryKeyedEventIsFiltered) {
  // Adding an event to the list means raising this count, and also the keyless count in
  // CheckCatalogue if it has no KeyID.
  EXPECT_EQ(AllEvents::kSize, 32u);
  CheckCatalogue(AllEvents{});
}

TEST(EventsTest, SecretsAreMaskedInTheirTextForm) {
  // The suite's canaries, each in the fields that carry its kind of secret.
  namespace canary = testing::canary;
  KeyContainerID key{"A1", "B2"};
  std::vector<msgbus::Message> messages = {
      std::make_shared<const EventSignConfirmed>(EventSignConfirmed{key, "r1", Secret(canary::kKeyPassword)}),
      std::make_shared<const EventCertImportRequested>(
          EventCertImportRequested{key, Secret(canary::kKeyPassword), {1, 2, 3}}),
      std::make_shared<const EventSessionOpened>(
          EventSessionOpened{key, {}, Secret(canary::kAccessToken), {{"c1", "Client"}}}),
      std::make_shared<const EventAccessTokenGenerated>(EventAccessTokenGenerated{key, Secret(canary::kAccessToken)}),
      std::make_shared<const EventBindKeyByCredentialsRequested>(
          EventBindKeyByCredentialsRequested{key, "a@b.example", Secret(canary::kAccountPassword)}),
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(m.TypeName());
    EXPECT_EQ(canary::Find(m.Text()), std::vector<std::string>{});
    // The mask has to be there as well: without this check, a text form that simply left the
    // secret field out would pass.
    EXPECT_THAT(m.Text(), HasSubstr(Secret::kMasked));
  }
}

TEST(EventsTest, TextFormShowsFieldsQuotedAndEscaped) {
  auto m = msgbus::Message(std::make_shared<const EventSignError>(
      EventSignError{.KeyID = {"A1", "B2"}, .ReqID = "r\n1", .Err = ErrRejected, .GotFromServer = true}));
  EXPECT_EQ(m.TypeName(), "EventSignError");
  // ReqID holds a real line break. In this raw string \n is a backslash and a letter, so the
  // expected text stays on one line.
  EXPECT_EQ(m.Text(), R"({KeyID: "A1:B2", ReqID: "r\n1", Err: "REJECTED", GotFromServer: true})");
  auto connected = msgbus::Message(std::make_shared<const EventKeyConnected>(EventKeyConnected{{"A", "B"}, nullptr}));
  EXPECT_EQ(connected.Text(), R"({KeyID: "A:B", Cert: nil})");
  // A certificate shows its serial only: no names or identity documents in the log.
  auto cert = std::make_shared<const Certificate>(
      Certificate{.Serial = "0A1B", .IdentityDocumentData = "passport 4509", .Surname = "Petrova"});
  auto with_cert = msgbus::Message(std::make_shared<const EventKeyConnected>(EventKeyConnected{{"A", "B"}, cert}));
  EXPECT_EQ(with_cert.Text(), R"({KeyID: "A:B", Cert: &{Serial: "0A1B"}})");
  auto signed_event = msgbus::Message(
      std::make_shared<const EventSignGenerated>(EventSignGenerated{{"A", "B"}, "r", {Bytes(64), Bytes(72)}}));
  // Signatures show their lengths, not their bytes.
  EXPECT_EQ(signed_event.Text(), R"({KeyID: "A:B", ReqID: "r", Signatures: [[64 bytes] [72 bytes]]})");
  // A server's description can take megabytes; the kept log takes its start only.
  auto requested = msgbus::Message(std::make_shared<const EventSignRequested>(
      EventSignRequested{.KeyID = {"A", "B"}, .ReqID = "r", .Description = std::string(5000, 'd')}));
  EXPECT_THAT(requested.Text(), HasSubstr("Description: \"" + std::string(1024, 'd') + "\" (cut from 5000 bytes)"));
  // The cut description takes 1024 characters, which leaves under 376 for the other fields and the
  // note about the cut.
  EXPECT_LT(requested.Text().size(), 1400u);
}

// Certificate times are whole seconds from the outside, any signed 64-bit count: every one is
// held as it is and printed without overflow (a certificate may say 9999-12-31).
TEST(TimeTest, EverySecondCountIsHeldAndPrinted) {
  struct Case {
    std::int64_t secs;
    std::string text;
  };
  // Negative counts must round down to the earlier day: -1 is second 86399 of the day before 1970,
  // not a negative time of day. Year 0000 exists and directly follows -0001: their starts lie
  // 31536000 seconds, or 365 days, apart.
  for (const auto& c : std::vector<Case>{
           {0, "1970-01-01T00:00:00Z"},
           {-1, "1969-12-31T23:59:59Z"},
           {-86400, "1969-12-31T00:00:00Z"},
           {951782400, "2000-02-29T00:00:00Z"},
           {253402300799, "9999-12-31T23:59:59Z"},
           {253402300800, "10000-01-01T00:00:00Z"},
           {-62135596800, "0001-01-01T00:00:00Z"},
           {-62167219200, "0000-01-01T00:00:00Z"},
           {-62198755201, "-0002-12-31T23:59:59Z"},
           {-62198755200, "-0001-01-01T00:00:00Z"},
           {std::numeric_limits<std::int64_t>::max(), "292277026596-12-04T15:30:07Z"},
           {std::numeric_limits<std::int64_t>::min(), "-292277022657-01-27T08:29:52Z"},
       }) {
    SCOPED_TRACE(c.secs);
    Time t{std::chrono::seconds(c.secs)};
    EXPECT_EQ(t.time_since_epoch().count(), c.secs);
    std::string text;
    AppendText(text, t);
    EXPECT_EQ(text, c.text);
  }
  // Times compare by their count. As text the order would be reversed, since "10000-" sorts before
  // "9999-".
  EXPECT_LT(Time{std::chrono::seconds(253402300799)}, Time{std::chrono::seconds(253402300800)});
}

TEST(InMemLogTest, KeepsTheNewestLinesNewestFirst) {
  InMemLog log(3);
  for (const char* line : {"a", "b", "c"}) log.Log(line);
  auto lines = log.LastMessages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].Msg, "c");
  EXPECT_EQ(lines[1].Msg, "b");
  EXPECT_EQ(lines[2].Msg, "a");
  // Equal times are allowed, because lines logged in quick succession can carry the same one.
  EXPECT_GE(lines[0].Time, lines[2].Time);

  // The log is full at three lines, so "d" pushes out "a" and the list becomes d, c, b.
  log.Log("d");
  lines = log.LastMessages();
  ASSERT_EQ(lines.size(), 3u) << "only the newest lines are kept";
  EXPECT_EQ(lines[0].Msg, "d");
  EXPECT_EQ(lines[2].Msg, "b");
}

}  // namespace
}  // namespace tarvelo::domain
