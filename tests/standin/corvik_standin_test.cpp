// The crypto facade against the Java stand-in crypto service, downloaded from a loopback store
// and started for real; and the stand-in itself spoken to byte by byte.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <utility>
#include <vector>

#include "commons/xctx/spawn.h"
#include "domain/events.h"
#include "domain/key/key.h"
#include "infrastructure/corvik/corvik.h"
#include "infrastructure/util/digest.h"
#include "standin/standin_fixture.h"
#include "support/event_recorder.h"
#include "support/fake_crypto_service.h"
#include "support/fake_progress.h"
#include "support/loop.h"
#include "support/process.h"
#include "support/recording_logger.h"
#include "support/store.h"

namespace tarvelo::corvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RunFor;

key::Bytes Digest(char fill) { return key::Bytes(32, static_cast<std::uint8_t>(fill)); }

// An ECDSA signature as other signers make it: bare DER, SEQUENCE { INTEGER r, INTEGER s }. Its
// first four bytes read as a length are about 800 million.
key::Bytes ForeignDerSignature() {
  key::Bytes der = {0x30, 0x45, 0x02, 0x20};
  der.insert(der.end(), 32, 0x5a);
  der.insert(der.end(), {0x02, 0x21, 0x00});
  der.insert(der.end(), 32, 0xa5);
  return der;
}

TEST_F(StandinTest, ListsSignsValidatesAndImports) {
  const fs::path tokens = fs::path(work.path()) / "tokens";
  MakeContainer(tokens, "A1B2", "le-77", "secret");
  MakeContainer(tokens, "C3D4", "other", "other-pw");
  auto corvik = NewCorvik();
  ASSERT_NE(corvik, nullptr);
  EXPECT_THAT(progress.events, Contains("Corvik update: OK"));
  EXPECT_THAT(progress.events, Contains("OrvaJCEProv update: OK"));
  EXPECT_THAT(log->Lines(), Contains("Corvik launched"));

  auto ids = Do(corvik->EnumerateKeyContainers(ctx));
  ASSERT_TRUE(ids.ok()) << ErrText(ids.error());
  EXPECT_THAT(*ids, ElementsAre(key::KeyContainerID{"A1B2", "le-77"}, key::KeyContainerID{"C3D4", "other"}));

  auto cert = Do(corvik->GetCertificate(ctx, "A1B2:le-77"));
  ASSERT_TRUE(cert.ok()) << ErrText(cert.error());
  EXPECT_EQ(cert->Surname, "Petrova");
  EXPECT_EQ(cert->Patronymic, "Sergeevna");
  EXPECT_EQ(cert->Profession, "Director");
  EXPECT_EQ(cert->Subject(), "Alpha, Petrova Anna Sergeevna, Director");
  EXPECT_EQ(cert->Bytes, [&] {
    auto s = Read(tokens / "A1B2/le-77.cer");
    return key::Bytes(s.begin(), s.end());
  }());
  EXPECT_LT(cert->ValidSince, cert->ValidUntil);

  key::GenerateSignatureRequest sign{{"A1B2", "le-77"}, domain::Secret("secret"), Digest('d'), {}};
  auto signature = Do(corvik->GenerateSignature(ctx, sign));
  ASSERT_TRUE(signature.ok()) << ErrText(signature.error());
  EXPECT_EQ(Do(corvik->ValidateSignature(ctx, {Digest('d'), *signature})), nullptr);
  auto mismatch = As<key::CryptoError>(Do(corvik->ValidateSignature(ctx, {Digest('x'), *signature})));
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->Code, "VALIDATION");
  // Under the launcher's heap limit: a length taken from a foreign signature would kill the
  // request's thread, and the connection would end without a status.
  Err foreign_err = Do(corvik->ValidateSignature(ctx, {Digest('d'), ForeignDerSignature()}));
  auto foreign = As<key::CryptoError>(foreign_err);
  ASSERT_NE(foreign, nullptr) << ErrText(foreign_err);
  EXPECT_EQ(foreign->Code, "VALIDATION");

  sign.KeyContainerPassword = domain::Secret("wrong");
  auto wrong = As<key::CryptoError>(Do(corvik->GenerateSignature(ctx, sign)).error());
  ASSERT_NE(wrong, nullptr);
  EXPECT_EQ(wrong->Code, "CONTAINER_PASSWORD_INVALID");
  sign.KeyContainerID = {"A1B2", "missing"};
  auto missing = As<key::CryptoError>(Do(corvik->GenerateSignature(ctx, sign)).error());
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->Code, "CONTAINER_NOT_FOUND");

  // A certificate is imported only into the container whose key it certifies.
  key::ImportCertificateRequest import{{"C3D4", "other"}, domain::Secret("other-pw"), cert->Bytes};
  auto refused = As<key::CryptoError>(Do(corvik->ImportCertificate(ctx, import)).error());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Code, "INVALID_SIGNER_CERTIFICATE");
  import = {{"A1B2", "le-77"}, domain::Secret("secret"), cert->Bytes};
  auto imported = Do(corvik->ImportCertificate(ctx, import));
  ASSERT_TRUE(imported.ok()) << ErrText(imported.error());
  EXPECT_EQ(imported->Serial, cert->Serial);

  // Attribute certificates of another holder are passed over.
  std::string line =
      "AC-0|1700000000|1900000000|ABCDEF|Role: other\nAC-1|1700000000|1900000000|" + cert->Serial + "|Role: signer";
  auto attrs = Do(corvik->ExtractAttrCertificates(ctx, key::Bytes(line.begin(), line.end()), cert->Bytes));
  ASSERT_TRUE(attrs.ok()) << ErrText(attrs.error());
  ASSERT_EQ(attrs->size(), 1u);
  EXPECT_EQ((*attrs)[0].Serial, "AC-1");
  EXPECT_EQ((*attrs)[0].Subject, "Role: signer");
}

// A part over the service's bound is refused at its length, while the agent is still writing
// the rest: the agent must get to read the status rather than fail its write.
TEST_F(StandinTest, APartOverTheServiceBoundGetsItsStatus) {
  auto corvik = NewCorvik();
  ASSERT_NE(corvik, nullptr);
  const key::Bytes data((4u << 20) + 1, 'a');
  const key::Bytes holder(64, 'h');
  Err err = Do(corvik->ExtractAttrCertificates(ctx, data, holder)).error();
  auto refused = As<key::CryptoError>(err);
  ASSERT_NE(refused, nullptr) << ErrText(err);
  EXPECT_EQ(refused->Code, "ILLEGAL_ARGUMENT");
  EXPECT_THAT(refused->Message, HasSubstr("longer than"));
  // The service goes on.
  auto ids = Do(corvik->EnumerateKeyContainers(ctx));
  EXPECT_TRUE(ids.ok()) << ErrText(ids.error());
}

TEST_F(StandinTest, SurvivesTheServiceBeingKilledAndStopsWithTheRun) {
  MakeContainer(fs::path(work.path()) / "tokens", "A1B2", "le-77", "secret");
  auto corvik = NewCorvik();
  ASSERT_NE(corvik, nullptr);
  pid_t first = ServicePid();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  auto stopped = [&] {
    auto lines = log->Lines();
    return std::find(lines.begin(), lines.end(), "Corvik stopped with error: signal: killed") != lines.end();
  };
  for (int i = 0; i < 500 && !stopped(); ++i) testing::Drain(io), ::usleep(10000);
  ASSERT_TRUE(stopped());
  auto ids = Do(corvik->EnumerateKeyContainers(ctx));
  ASSERT_TRUE(ids.ok()) << ErrText(ids.error());
  EXPECT_EQ(ids->size(), 1u);
  pid_t second = ServicePid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);

  ctx->Cancel();
  for (int i = 0; i < 300 && ServicePid() > 0; ++i) testing::Drain(io), ::usleep(10000);
  EXPECT_EQ(ServicePid(), -1) << "the service ends with the run";
  auto lines = log->Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Corvik stop by context: context canceled"), 1);
}

TEST_F(StandinTest, NoProcessWhenThePackageCannotBeDownloaded) {
  testing::TestStore empty;
  empty.Put(kProviderZip, Read(kStandin / "store" / kProviderZip.substr(1)));
  CorvikOptions o = Options();
  o.packages.store_url = empty.base_url();
  auto r = RunFor(io, Corvik::New(ctx, log, progress, true, o), 30s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ErrText(r->error()), "can't get corvik zip, http status is 404 Not Found");
  EXPECT_EQ(ServicePid(), -1);
  ctx->Cancel();
  testing::Drain(io);
  EXPECT_THAT(log->Lines(), ::testing::Not(Contains(HasSubstr("Corvik stop by context"))));
}

// A key plugged in, used and pulled out, with real signatures from the stand-in.
TEST_F(StandinTest, AKeyComesSignsAndGoes) {
  using namespace domain;
  auto corvik = NewCorvik();
  ASSERT_NE(corvik, nullptr);
  auto bus = msgbus::NewBus(io.get_executor(), log);
  testing::EventRecorder recorder(io, *bus);
  xctx::Defer close_bus([bus] { bus->Close(); });  // ends the recorder's task with the test
  auto wait_for = [&](auto predicate) {
    for (int i = 0; i < 1500; ++i) {
      for (const auto& m : recorder.seen()) {
        if (predicate(m)) return true;
      }
      io.restart();
      io.run_for(20ms);
    }
    return false;
  };
  key::StartWatcher(ctx, log, corvik, bus);
  ASSERT_TRUE(wait_for([](const msgbus::Message& m) { return m.Is<EventRefreshKeysRequested>(); }));

  const fs::path tokens = fs::path(work.path()) / "tokens";
  MakeContainer(tokens, "A1B2", "le-77", "secret");
  Publish(*bus, EventRefreshKeysRequested{});
  const KeyContainerID id{"A1B2", "le-77"};
  ASSERT_TRUE(wait_for([&](const msgbus::Message& m) {
    auto* e = m.As<EventKeyConnected>();
    return e && e->KeyID == id && e->Cert && e->Cert->Subject() == "Alpha, Petrova Anna Sergeevna, Director";
  }));

  Publish(*bus,
          EventSignRequested{
              .KeyID = id, .ReqID = "r1", .Type = std::string(kSignPlain), .Digests = {Digest('a'), Digest('b')}});
  Publish(*bus, EventSignConfirmed{id, "r1", Secret("secret")});
  const EventSignGenerated* generated = nullptr;
  ASSERT_TRUE(wait_for([&](const msgbus::Message& m) {
    generated = m.As<EventSignGenerated>();
    return generated != nullptr;
  }));
  ASSERT_EQ(generated->Signatures.size(), 2u);
  EXPECT_EQ(Do(corvik->ValidateSignature(ctx, {Digest('a'), generated->Signatures[0]})), nullptr);
  EXPECT_EQ(Do(corvik->ValidateSignature(ctx, {Digest('b'), generated->Signatures[1]})), nullptr);

  fs::remove_all(tokens / "A1B2");
  Publish(*bus, EventRefreshKeysRequested{});
  EXPECT_TRUE(wait_for([&](const msgbus::Message& m) {
    auto* e = m.As<EventKeyDisconnected>();
    return e && e->KeyID == id;
  }));
}

struct StandinOptions {
  std::string max_heap = "-Xmx512m";
  std::string main_class = "tarvelo.standin.corvik.CryptoService";
};

// The stand-in started as the launcher starts it, and spoken to over raw sockets.
class StandinService {
 public:
  explicit StandinService(const fs::path& dir, const StandinOptions& options = {}) {
    const fs::path packages = kStandin / "packages";
    fs::create_directories(dir / "corvik-agent");
    testing::ProcessOptions o;
    o.argv = {
        (packages / "corvik-agent/bin/java").string(),
        "-Xms64m",
        options.max_heap,
        "-Dfile.encoding=utf-8",
        "-cp",
        (packages / "corvik-agent/lib/main.jar").string() + ":" + (packages / "orvajceprov/orvajceprov.jar").string(),
        options.main_class};
    o.cwd = (dir / "corvik-agent").string();
    child_ = std::make_unique<testing::Child>(o);
    const std::regex announced("port=([0-9]{1,5})\n");
    std::smatch m;
    std::optional<int> exited;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::regex_search(child_->Output(), m, announced) && !ended &&
           std::chrono::steady_clock::now() < deadline) {
      // Reads whatever comes meanwhile. A false answer long before the time is up means the
      // output has ended: no port will come.
      const auto begun = std::chrono::steady_clock::now();
      const bool more = child_->WaitForOutput(child_->Output() + '\x01', 100ms);
      ended = (!more && std::chrono::steady_clock::now() - begun < 50ms) || (exited = child_->Wait(0ms));
    }
    if (m.empty()) {
      if (!exited) exited = child_->Wait(2s);  // the output may end just before the exit
      throw std::runtime_error("the service announced no port (" +
                               (exited ? "exit status " + std::to_string(*exited) : std::string("still running")) +
                               "): " + child_->Output());
    }
    port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
  }

  // Connects and sends request; the connection stays open.
  int Send(const std::string& request) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    xctx::Defer close_fd([&fd] {
      if (fd >= 0) ::close(fd);
    });
    timeval limit{20, 0};  // a service that never answers fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("send");
    }
    return std::exchange(fd, -1);
  }

  // Reads everything on fd until the service closes it, then closes fd.
  // half_close: the request ends first, as when the peer shuts its sending side.
  static std::string Receive(int fd, bool half_close) {
    xctx::Defer close_fd([fd] { ::close(fd); });
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    return answer;
  }

  // Sends request on a connection of its own and reads everything until the service closes it.
  std::string Exchange(const std::string& request, bool half_close = false) const {
    return Receive(Send(request), half_close);
  }

 private:
  std::unique_ptr<testing::Child> child_;
  std::uint16_t port_ = 0;
};

// Reads an answer element by element; any short read makes ok false.
struct AnswerReader {
  std::string bytes;
  std::size_t at = 0;
  bool ok = true;

  std::uint64_t Int(int width) {
    if (bytes.size() - at < static_cast<std::size_t>(width)) {
      ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | static_cast<std::uint8_t>(bytes[at++]);
    return v;
  }
  std::string Part() {
    const auto n = static_cast<std::int32_t>(Int(4));
    if (!ok || n < 0 || bytes.size() - at < static_cast<std::size_t>(n)) {
      ok = false;
      return {};
    }
    at += static_cast<std::size_t>(n);
    return bytes.substr(at - static_cast<std::size_t>(n), static_cast<std::size_t>(n));
  }
  bool AtEnd() const { return ok && at == bytes.size(); }
};

std::string Str(const key::Bytes& b) { return std::string(b.begin(), b.end()); }

struct StandinWireTest : ::testing::Test {
  testing::TempDir work;
  fs::path tokens = fs::path(work.path()) / "tokens";
};

// Whatever a request holds, its answer is a status and a message, never a dropped connection.
TEST_F(StandinWireTest, EveryRequestGetsAStatus) {
  using testing::I32;
  using testing::Part;
  using testing::U8;
  MakeContainer(tokens, "A1B2", "le-77", "secret");
  MakeContainer(tokens, "A1B2", "locked", "secret");
  const fs::path token = tokens / "A1B2";
  // A container that is no key store, and one that cannot be read at all.
  std::ofstream(token / "broken.p12") << "not a key store";
  fs::copy_file(token / "le-77.cer", token / "broken.cer");
  fs::create_directory(token / "folder.p12");
  fs::copy_file(token / "le-77.cer", token / "folder.cer");
  // The service cannot store a certificate where a folder with something in it stands.
  const std::string locked_cert = Read(token / "locked.cer");
  fs::remove(token / "locked.cer");
  fs::create_directories(token / "locked.cer" / "in-the-way");
  StandinService service(work.path());

  const std::string digest(32, 'd');
  auto sign = [&](const std::string& container, const std::string& password) {
    return U8(2) + Part(digest) + Part(container) + Part(password) + I32(0);
  };
  struct Case {
    const char* what;
    std::string request;
    bool half_close;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"a foreign DER signature", U8(6) + Part(digest) + Part(Str(ForeignDerSignature())), false, 9,
       "not a signature of this service"},
      {"a signature shorter than its own length field",
       U8(6) + Part(digest) +
           Part(std::string("\0\0\0\x10"
                            "abc",
                            7)),
       false, 9, "not a signature of this service"},
      {"a signature of three bytes", U8(6) + Part(digest) + Part("abc"), false, 9, "not a signature of this service"},
      {"a part far longer than any the service takes", U8(6) + I32(0x7fffffff), false, 2, "longer than"},
      {"a negative length", U8(3) + I32(-1), false, 2, "negative length"},
      {"a request cut short", U8(3) + I32(10) + "A1B", true, 2, "the request ends early"},
      {"an unknown operation", U8(42), false, 2, "unknown operation 42"},
      {"a container reference without a colon", U8(3) + Part("A1B2"), false, 2, "bad container reference"},
      {"a missing container", sign("A1B2:missing", "secret"), false, 3, "container not found: A1B2:missing"},
      {"a container that is no key store", sign("A1B2:broken", "secret"), false, 3,
       "container A1B2:broken can't be read"},
      {"a container that cannot be read", sign("A1B2:folder", "secret"), false, 3,
       "container A1B2:folder can't be read"},
      {"a wrong password", sign("A1B2:le-77", "wrong"), false, 4, "wrong password for A1B2:le-77"},
      {"a certificate that cannot be read", U8(3) + Part("A1B2:locked"), false, 6,
       "the certificate of A1B2:locked can't be read"},
      {"a certificate that cannot be stored", U8(4) + Part(locked_cert) + Part("A1B2:locked") + Part("secret"), false,
       255, "can't store locked.cer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AnswerReader answer{service.Exchange(c.request, c.half_close)};
    EXPECT_EQ(answer.Int(1), static_cast<std::uint64_t>(c.status)) << ::testing::PrintToString(answer.bytes);
    EXPECT_THAT(answer.Part(), HasSubstr(c.message));
    EXPECT_TRUE(answer.AtEnd()) << "a status and its message, nothing else";
  }
  // And the service still serves.
  AnswerReader fine{service.Exchange(U8(1))};
  EXPECT_EQ(fine.Int(1), 0u);
  EXPECT_EQ(fine.Int(4), 4u) << "le-77, locked, broken and folder";
}

// Requests that announce a part and then send nothing hold no memory on the length's word and do
// not keep others from being answered. Under this small heap, buffers made for the announced
// lengths do not fit: the stalled requests would be answered with an out-of-memory error.
TEST_F(StandinWireTest, StalledRequestsHoldNoMemoryAndStopNoOne) {
  using testing::I32;
  using testing::U8;
  MakeContainer(tokens, "A1B2", "le-77", "secret");
  StandinService service(work.path(), {.max_heap = "-Xmx64m"});
  std::vector<int> stalled;
  xctx::Defer close_stalled([&stalled] {
    for (int fd : stalled) {
      if (fd >= 0) ::close(fd);
    }
  });
  for (int i = 0; i < 48; ++i) stalled.push_back(service.Send(U8(6) + I32(4 << 20)));

  AnswerReader fine{service.Exchange(U8(1))};
  EXPECT_EQ(fine.Int(1), 0u) << ::testing::PrintToString(fine.bytes);
  EXPECT_EQ(fine.Int(4), 1u);

  // Each stalled request, once its peer ends it, is a request cut short.
  int cut_short = 0;
  for (int& fd : stalled) {
    AnswerReader answer{StandinService::Receive(std::exchange(fd, -1), true)};
    if (answer.Int(1) == 2 && answer.Part() == "the request ends early" && answer.AtEnd()) {
      ++cut_short;
    } else {
      ADD_FAILURE() << ::testing::PrintToString(answer.bytes);
    }
  }
  EXPECT_EQ(cut_short, 48);
}

// A service that ends before it announces a port is reported at once, with what it said.
TEST_F(StandinWireTest, AServiceThatEndsEarlyIsReportedAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  try {
    StandinService service(work.path(), {.main_class = "tarvelo.standin.corvik.NoSuchService"});
    FAIL() << "a port from a service that does not exist";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("NoSuchService"));
    EXPECT_THAT(e.what(), HasSubstr("exit status 1"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_F(StandinWireTest, AttributeCertificatesOfTheHolderAreTakenAndOthersPassedOver) {
  using testing::Part;
  using testing::U8;
  MakeContainer(tokens, "A1B2", "le-77", "secret");
  StandinService service(work.path());
  const std::string holder = Read(tokens / "A1B2/le-77.cer");
  AnswerReader cert{service.Exchange(U8(3) + Part("A1B2:le-77"))};
  ASSERT_EQ(cert.Int(1), 0u);
  const std::string serial = cert.Part();
  ASSERT_FALSE(serial.empty());
  std::string lower_serial = serial;
  std::transform(lower_serial.begin(), lower_serial.end(), lower_serial.begin(), ::tolower);

  const std::string data =
      "AC-0|1700000000|1900000000|ABCDEF|Role: another holder's\n"
      "AC-1|1700000000|1900000000|" +
      serial +
      "|Role: signer\n"
      "no attribute certificate\n"
      "AC-9|soon|1900000000|" +
      serial +
      "|Role: bad validity\n"
      "AC-2|-5|253402300799|" +
      lower_serial + "|Role: second\n";
  AnswerReader attrs{service.Exchange(U8(5) + Part(data) + Part(holder))};
  ASSERT_EQ(attrs.Int(1), 0u) << ::testing::PrintToString(attrs.bytes);
  ASSERT_EQ(attrs.Int(4), 2u);
  EXPECT_EQ(attrs.Part(), "AC-1");
  EXPECT_EQ(attrs.Int(8), 1700000000u);
  EXPECT_EQ(attrs.Int(8), 1900000000u);
  EXPECT_EQ(attrs.Part(), "Role: signer");
  EXPECT_EQ(attrs.Part(), "AC-1|1700000000|1900000000|" + serial + "|Role: signer");
  EXPECT_EQ(attrs.Part(), "AC-2");
  EXPECT_EQ(static_cast<std::int64_t>(attrs.Int(8)), -5);
  EXPECT_EQ(attrs.Int(8), 253402300799u);
  EXPECT_EQ(attrs.Part(), "Role: second");
  EXPECT_EQ(attrs.Part(), "AC-2|-5|253402300799|" + lower_serial + "|Role: second");
  EXPECT_TRUE(attrs.AtEnd());

  // None of the holder's: that is the error.
  AnswerReader none{service.Exchange(U8(5) + Part("AC-0|1700000000|1900000000|ABCDEF|Role: other\n") + Part(holder))};
  EXPECT_EQ(none.Int(1), 8u);
  EXPECT_THAT(none.Part(), HasSubstr("no attribute certificate of holder " + serial));
  EXPECT_TRUE(none.AtEnd());
}

}  // namespace
}  // namespace tarvelo::corvik
