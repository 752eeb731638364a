#include "infrastructure/corvik/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

#include "commons/xpeer/peer.h"
#include "support/fake_crypto_service.h"
#include "support/loop.h"
#include "support/process.h"

namespace tarvelo::corvik {
namespace {

using namespace std::chrono_literals;
using testing::CryptoReply;
using testing::CryptoRequest;
using ::testing::ElementsAre;
using testing::FakeCryptoService;
using ::testing::HasSubstr;
using testing::I32;
using testing::I64;
using ::testing::IsEmpty;
using testing::Part;
using testing::RunFor;
using testing::U8;

std::string CertificatePart(std::int64_t since, std::int64_t until) {
  std::string out = Part("0A1B");
  out += I64(since) + I64(until);
  for (const char* text : {"passport 4509 123456", "Anna", "Petrova", "Sergeevna", "anna@alpha.example", "Anna Petrova",
                           "Alpha", "RU", "Moscow", "Tverskaya 1", "Board", "Director"}) {
    out += Part(text);
  }
  return out + Part(std::string("\x30\x82\x01\x00", 4));
}

struct ClientTest : ::testing::Test {
  asio::io_context io;
  xctx::Ctx ctx = xctx::Context::Background(io.get_executor());
  CryptoReply reply;
  FakeCryptoService service{io, [this](const CryptoRequest&) { return reply; }};
  Client client{service.host()};

  template <class T>
  T Run(Task<T> task) {
    auto r = RunFor(io, std::move(task), 5s);
    testing::Drain(io);
    return r ? std::move(*r) : T(xerror::New("did not finish"));
  }
};

TEST_F(ClientTest, RequestLayouts) {
  key::KeyContainerID id{"A1B2", "le-77"};
  struct Case {
    std::string what;
    std::function<Task<Err>()> call;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"enumerate", [&]() -> Task<Err> { co_return (co_await client.EnumerateKeyContainers(ctx)).error(); }, U8(1)},
      {"sign without attribute certificate",
       [&]() -> Task<Err> {
         key::GenerateSignatureRequest request{id, domain::Secret("pw"), {1, 2, 3}, {}};
         co_return (co_await client.GenerateSignature(ctx, request)).error();
       },
       U8(2) + Part("\1\2\3") + Part("A1B2:le-77") + Part("pw") + I32(0)},
      {"sign with attribute certificate",
       [&]() -> Task<Err> {
         key::GenerateSignatureRequest request{id, domain::Secret("pw"), {9}, {7, 7}};
         co_return (co_await client.GenerateSignature(ctx, request)).error();
       },
       U8(2) + Part("\t") + Part("A1B2:le-77") + Part("pw") + Part("\7\7")},
      {"certificate",
       [&]() -> Task<Err> {
         const std::string container = "A1B2:le-77";
         co_return (co_await client.GetCertificate(ctx, container)).error();
       },
       U8(3) + Part("A1B2:le-77")},
      {"import",
       [&]() -> Task<Err> {
         key::ImportCertificateRequest request{id, domain::Secret(""), {5}};
         co_return (co_await client.ImportCertificate(ctx, request)).error();
       },
       U8(4) + Part("\5") + Part("A1B2:le-77") + I32(0)},
      {"extract",
       [&]() -> Task<Err> {
         key::Bytes data, holder{8};
         co_return (co_await client.ExtractAttrCertificates(ctx, data, holder)).error();
       },
       U8(5) + I32(0) + Part("\x08")},
      {"validate",
       [&]() -> Task<Err> {
         key::ValidateSignatureRequest request{{1}, {2}};
         co_return (co_await client.ValidateSignature(ctx, request)).error();
       },
       U8(6) + Part("\1") + Part("\2")},
  };
  reply.bytes = U8(1) + Part("no");  // the response does not matter here
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    auto call = cases[i].call;
    Run(call());
    ASSERT_EQ(service.requests().size(), i + 1);
    EXPECT_EQ(service.requests()[i].raw, cases[i].raw);
  }
  EXPECT_EQ(service.closed_connections(), static_cast<int>(cases.size())) << "one connection per operation, closed";
}

TEST_F(ClientTest, StatusesBecomeCryptoErrors) {
  struct Case {
    int status;
    std::string code;
  };
  for (const auto& c : std::vector<Case>{{1, "UNKNOWN"},
                                         {2, "ILLEGAL_ARGUMENT"},
                                         {3, "CONTAINER_NOT_FOUND"},
                                         {4, "CONTAINER_PASSWORD_INVALID"},
                                         {5, "NO_SIGNER_KEY"},
                                         {6, "NO_SIGNER_CERTIFICATE"},
                                         {7, "INVALID_SIGNER_CERTIFICATE"},
                                         {8, "INVALID_SIGNER_ATTRIBUTE_CERTIFICATE"},
                                         {9, "VALIDATION"},
                                         {255, "SYSTEM_ERROR"}}) {
    reply.bytes = U8(c.status) + Part("what went wrong");
    auto r = Run(client.GetCertificate(ctx, "a:b"));
    auto crypto = As<key::CryptoError>(r.error());
    ASSERT_NE(crypto, nullptr) << c.status;
    EXPECT_EQ(crypto->Code, c.code);
    EXPECT_EQ(crypto->Message, "what went wrong");
    EXPECT_EQ(ErrText(r.error()), "crypto error: " + c.code + "(what went wrong)");
  }
  reply.bytes = U8(4) + I32(0);
  EXPECT_EQ(ErrText(Run(client.GetCertificate(ctx, "a:b")).error()), "crypto error: CONTAINER_PASSWORD_INVALID()");

  for (int status : {10, 254}) {
    reply.bytes = U8(status) + Part("not read");
    auto r = Run(client.GetCertificate(ctx, "a:b"));
    EXPECT_EQ(ErrText(r.error()), "unknown status " + std::to_string(status));
    EXPECT_EQ(As<key::CryptoError>(r.error()), nullptr);
  }
  reply.bytes = U8(3) + I32(20) + "short";
  EXPECT_EQ(ErrText(Run(client.GetCertificate(ctx, "a:b")).error()),
            "can't read error message from connection: unexpected EOF");
}

TEST_F(ClientTest, Enumeration) {
  reply.bytes = U8(0) + I32(2) + Part("A1:B2") + Part(":");
  auto ids = Run(client.EnumerateKeyContainers(ctx));
  ASSERT_TRUE(ids.ok()) << ErrText(ids.error());
  EXPECT_THAT(*ids, ElementsAre(key::KeyContainerID{"A1", "B2"}, key::KeyContainerID{"", ""}));

  reply.bytes = U8(0) + I32(0);
  ids = Run(client.EnumerateKeyContainers(ctx));
  ASSERT_TRUE(ids.ok());
  EXPECT_THAT(*ids, IsEmpty());

  for (std::string bad : {"a:b:c", "abc"}) {
    reply.bytes = U8(0) + I32(2) + Part("ok:1") + Part(bad);
    EXPECT_EQ(ErrText(Run(client.EnumerateKeyContainers(ctx)).error()), "invalid format of key container ID: " + bad);
  }
  reply.bytes = U8(0) + I32(-1);
  EXPECT_THAT(ErrText(Run(client.EnumerateKeyContainers(ctx)).error()), HasSubstr("negative count"));
}

TEST_F(ClientTest, CertificatesAndAttributeCertificates) {
  reply.bytes = U8(0) + CertificatePart(0, -86400);
  auto cert = Run(client.GetCertificate(ctx, "a:b"));
  ASSERT_TRUE(cert.ok()) << ErrText(cert.error());
  EXPECT_EQ(cert->Serial, "0A1B");
  EXPECT_EQ(cert->ValidSince, domain::Time{});
  EXPECT_EQ(cert->ValidUntil, domain::Time{} - 24h);
  EXPECT_EQ(cert->IdentityDocumentData, "passport 4509 123456");
  EXPECT_EQ(cert->Name, "Anna");
  EXPECT_EQ(cert->Surname, "Petrova");
  EXPECT_EQ(cert->Patronymic, "Sergeevna");
  EXPECT_EQ(cert->UPN, "anna@alpha.example");
  EXPECT_EQ(cert->CommonName, "Anna Petrova");
  EXPECT_EQ(cert->Organization, "Alpha");
  EXPECT_EQ(cert->Country, "RU");
  EXPECT_EQ(cert->Locality, "Moscow");
  EXPECT_EQ(cert->Address, "Tverskaya 1");
  EXPECT_EQ(cert->OrganizationalUnit, "Board");
  EXPECT_EQ(cert->Profession, "Director");
  EXPECT_EQ(cert->Bytes, (key::Bytes{0x30, 0x82, 0x01, 0x00}));

  // Cut anywhere inside the certificate: an error and no partial record.
  std::string full = U8(0) + CertificatePart(1, 2);
  for (size_t cut : {size_t{3}, size_t{12}, full.size() / 2, full.size() - 1}) {
    reply.bytes = full.substr(0, cut);
    auto r = Run(client.GetCertificate(ctx, "a:b"));
    EXPECT_FALSE(r.ok()) << cut;
  }

  reply.bytes = U8(0) + I32(2) + Part("s1") + I64(10) + I64(20) + Part("Role A") + Part("ac1") + Part("s2") + I64(30) +
                I64(40) + Part("Role B") + I32(0);
  auto attrs = Run(client.ExtractAttrCertificates(ctx, {1}, {2}));
  ASSERT_TRUE(attrs.ok()) << ErrText(attrs.error());
  ASSERT_EQ(attrs->size(), 2u);
  EXPECT_EQ((*attrs)[0].Serial, "s1");
  EXPECT_EQ((*attrs)[0].ValidUntil, domain::Time{} + 20s);
  EXPECT_EQ((*attrs)[0].Subject, "Role A");
  EXPECT_EQ((*attrs)[0].Bytes, (key::Bytes{'a', 'c', '1'}));
  EXPECT_TRUE((*attrs)[1].Bytes.empty());
}

// Validity times are any signed 64-bit count of seconds; each is read back exactly, far dates
// and both extremes included.
TEST_F(ClientTest, FarValidityTimesAreReadExactly) {
  constexpr std::int64_t kLastSecondOf9999 = 253402300799;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t since, until;
    std::string until_text;
  };
  for (const auto& c : std::vector<Case>{{0, kLastSecondOf9999, "9999-12-31T23:59:59Z"},
                                         {kMin, kMax, "292277026596-12-04T15:30:07Z"},
                                         {kMax, kMin, "-292277022657-01-27T08:29:52Z"}}) {
    SCOPED_TRACE(c.until_text);
    reply.bytes = U8(0) + CertificatePart(c.since, c.until);
    auto cert = Run(client.GetCertificate(ctx, "a:b"));
    ASSERT_TRUE(cert.ok()) << ErrText(cert.error());
    EXPECT_EQ(cert->ValidSince.time_since_epoch().count(), c.since);
    EXPECT_EQ(cert->ValidUntil.time_since_epoch().count(), c.until);
    std::string text;
    domain::AppendText(text, cert->ValidUntil);
    EXPECT_EQ(text, c.until_text);

    reply.bytes = U8(0) + I32(1) + Part("s") + I64(c.since) + I64(c.until) + Part("Role") + Part("ac");
    auto attrs = Run(client.ExtractAttrCertificates(ctx, {1}, {2}));
    ASSERT_TRUE(attrs.ok()) << ErrText(attrs.error());
    ASSERT_EQ(attrs->size(), 1u);
    EXPECT_EQ((*attrs)[0].ValidSince.time_since_epoch().count(), c.since);
    EXPECT_EQ((*attrs)[0].ValidUntil.time_since_epoch().count(), c.until);
  }
}

// The virtual memory this process uses now, in bytes.
rlim_t AddressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
  }
  return 0;
}

// Under a memory limit far below the announced length: taking memory on the service's word
// would fail the allocation (and the child) instead of reading what really comes.
void ReadAHugeAnnouncedLengthUnderAMemoryLimit() {
  const rlim_t in_use = AddressSpaceInUse();
  if (in_use == 0) std::_Exit(3);
  const rlimit limit{in_use + (rlim_t{512} << 20), in_use + (rlim_t{512} << 20)};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
  asio::io_context io;
  auto ctx = xctx::Context::Background(io.get_executor());
  FakeCryptoService service(
      io, [](const CryptoRequest&) { return CryptoReply{U8(0) + I32(0x7fffffff) + "only a few bytes"}; });
  Client client(service.host());
  auto r = RunFor(io, client.GenerateSignature(ctx, {}));
  const bool as_expected = r && ErrText(r->error()) == "unexpected EOF";
  if (!as_expected) std::fprintf(stderr, "got: %s\n", r ? ErrText(r->error()).c_str() : "nothing");
  std::_Exit(as_expected ? 0 : 1);
}

TEST(ClientMemoryTest, AHugeAnnouncedLengthTakesNoMemoryBeforeItsBytesArrive) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space than any limit would leave";
#endif
  // A fresh process for the limit: the child re-runs this test alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ReadAHugeAnnouncedLengthUnderAMemoryLimit(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ClientTest, BadLengthsAndShortReplies) {
  reply.bytes = U8(0) + I32(-5);
  EXPECT_THAT(ErrText(Run(client.GenerateSignature(ctx, {})).error()), HasSubstr("negative length"));
  // A huge announced length with little behind it: an error (no allocation either, which the
  // memory test above shows).
  reply.bytes = U8(0) + I32(0x7fffffff) + "only a few bytes";
  EXPECT_EQ(ErrText(Run(client.GenerateSignature(ctx, {})).error()), "unexpected EOF");
  reply.bytes = "";
  EXPECT_EQ(ErrText(Run(client.GenerateSignature(ctx, {})).error()), "EOF");
  reply.bytes = U8(0) + Part("sig");
  auto sig = Run(client.GenerateSignature(ctx, {}));
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(*sig, (key::Bytes{'s', 'i', 'g'}));
  reply.bytes = U8(0) + I32(0);
  auto empty = Run(client.ValidateSignature(ctx, {}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(ClientTest, CancellingWhileTheServiceIsSilentClosesTheConnection) {
  reply.hang = true;
  asio::steady_timer timer(io, 100ms);
  timer.async_wait([this](error_code) { ctx->Cancel(); });
  auto start = std::chrono::steady_clock::now();
  auto r = Run(client.GetCertificate(ctx, "a:b"));
  EXPECT_TRUE(Is(r.error(), xctx::Canceled())) << ErrText(r.error());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  testing::Drain(io);
  EXPECT_EQ(service.closed_connections(), 1);
}

// A failed read is returned with the system's own text, nothing added.
TEST_F(ClientTest, ReadFailureIsReturnedAsItIs) {
  reply.reset = true;
  auto r = Run(client.GetCertificate(ctx, "a:b"));
  EXPECT_EQ(ErrText(r.error()), std::strerror(ECONNRESET));
}

TEST_F(ClientTest, DialFailureIsReturnedAsItIs) {
  Client nowhere("127.0.0.1:1");
  auto r = Run(nowhere.EnumerateKeyContainers(ctx));
  EXPECT_THAT(ErrText(r.error()), HasSubstr("dial tcp 127.0.0.1:1: "));
}

// Only a plain decimal port from 1 to 65535 is dialled; anything else is refused before any
// connection (a port taken modulo 65536 would dial somebody else).
TEST_F(ClientTest, OnlyARealPortIsDialled) {
  for (const std::string port : {"0", "70000", "65536", "+1", "-1", " 1", "1 ", "0x10", "", "1:2"}) {
    const std::string host = "127.0.0.1:" + port;
    SCOPED_TRACE(host);
    Client client(host);
    EXPECT_EQ(ErrText(Run(client.EnumerateKeyContainers(ctx)).error()), "bad crypto service address " + host);
  }
  EXPECT_EQ(ErrText(Run(Client("127.0.0.1").EnumerateKeyContainers(ctx)).error()),
            "bad crypto service address 127.0.0.1");
  EXPECT_THAT(ErrText(Run(Client("127.0.0.1:65535").EnumerateKeyContainers(ctx)).error()),
              ::testing::Not(HasSubstr("bad crypto service address")));
}

// A listening socket on loopback with a port of its own; it never accepts by itself.
struct LoopbackListener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;

  LoopbackListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  ~LoopbackListener() { ::close(fd); }

  // A blocking connection to it, held in its backlog until accepted; -1 on failure.
  int Connect() const {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(c);
      return -1;
    }
    return c;
  }

  // The check the crypto client makes of a connection c to this listener's port.
  Err Check(int c, const std::string& what) const {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return xpeer::CheckDialledPeerIsUser(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, ::geteuid(), what);
  }
};

// A failed write is returned with the system's own text, nothing added: the service takes the
// connection and resets it, unread, once the request has begun to arrive, while the client is
// still writing a part of several megabytes.
TEST(ClientWriteTest, WriteFailureIsReturnedAsItIs) {
  LoopbackListener listener;
  ASSERT_NE(listener.port, 0) << std::strerror(errno);
  std::thread service([fd = listener.fd] {
    pollfd incoming{fd, POLLIN, 0};
    if (::poll(&incoming, 1, 5000) != 1) return;
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    pollfd data{c, POLLIN, 0};
    ::poll(&data, 1, 5000);
    const linger reset{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(c);
  });
  asio::io_context io;
  auto ctx = xctx::Context::Background(io.get_executor());
  Client client("127.0.0.1:" + std::to_string(listener.port));
  key::ValidateSignatureRequest request{key::Bytes(16 << 20, 7), {}};
  auto r = RunFor(io, client.ValidateSignature(ctx, request));
  service.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ErrText(r->error()), std::strerror(ECONNRESET));
}

// A response fed from memory: in pieces of at most `piece` bytes, then the end of the stream;
// the read numbered fail_at (from 1) fails with `failure` instead; the read that hands out the
// last byte first cancels cancel_with_last, when set.
class FakeSource final : public ByteSource {
 public:
  FakeSource(std::string bytes, size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}

  int fail_at = 0;
  Err failure = xerror::New("injected read failure");
  xctx::Ctx cancel_with_last;
  int reads = 0;

  Task<Result<size_t>> ReadSome(std::span<char> buffer) override {
    ++reads;
    if (reads == fail_at) co_return failure;
    size_t n = std::min({piece_, buffer.size(), bytes_.size() - pos_});
    std::memcpy(buffer.data(), bytes_.data() + pos_, n);
    pos_ += n;
    if (n > 0 && pos_ == bytes_.size() && cancel_with_last) cancel_with_last->Cancel();
    co_return n;
  }

 private:
  std::string bytes_;
  size_t piece_;
  size_t pos_ = 0;
};

struct ResponseCase {
  std::string what;
  std::uint8_t op;
  std::string bytes;
  bool crypto_error = false;  // the whole response is a service error
};

std::vector<ResponseCase> ResponseCases() {
  std::string attr = Part("s1") + I64(10) + I64(253402300799) + Part("Role A") + Part("ac1");
  return {
      {"enumerate", 1, U8(0) + I32(2) + Part("A1:B2") + Part(":")},
      {"sign", 2, U8(0) + Part("sig")},
      {"certificate", 3, U8(0) + CertificatePart(1, 253402300799)},
      {"import", 4, U8(0) + CertificatePart(-1, 2)},
      {"extract", 5, U8(0) + I32(2) + attr + attr},
      {"validate", 6, U8(0) + I32(0)},
      {"service error", 3, U8(4) + Part("wrong password"), true},
  };
}

struct ResponseReadingTest : ::testing::Test {
  asio::io_context io;
  xctx::Ctx ctx = xctx::Context::Background(io.get_executor());

  Result<Response> Read(std::shared_ptr<FakeSource> source, std::uint8_t op) {
    auto r = RunFor(io, ReadResponse(ctx, source, op), 5s);
    return r ? std::move(*r) : Result<Response>(xerror::New("hung"));
  }
};

// Fault injection from outside: the response cut at every offset, and the n-th read failed for
// every n. Every run ends in an error (the read's own, or the end of the stream), never in a
// hang or a throw, and the whole response reads fine.
TEST_F(ResponseReadingTest, EveryCutAndEveryFailedReadEndsInAnError) {
  for (const auto& c : ResponseCases()) {
    SCOPED_TRACE(c.what);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      auto whole = Read(std::make_shared<FakeSource>(c.bytes, piece), c.op);
      if (c.crypto_error) {
        auto crypto = As<key::CryptoError>(whole.error());
        ASSERT_NE(crypto, nullptr) << ErrText(whole.error());
        EXPECT_EQ(crypto->Message, "wrong password");
      } else {
        ASSERT_TRUE(whole.ok()) << ErrText(whole.error());
      }
    }

    for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
      auto r = Read(std::make_shared<FakeSource>(c.bytes.substr(0, cut), 3), c.op);
      ASSERT_FALSE(r.ok()) << "cut at " << cut;
      EXPECT_EQ(As<key::CryptoError>(r.error()), nullptr) << "cut at " << cut;
      EXPECT_THAT(ErrText(r.error()), ::testing::EndsWith("EOF")) << "cut at " << cut;
    }

    // One byte per read: every element boundary meets a failing read once.
    int failed_runs = 0;
    for (int n = 1;; ++n) {
      auto source = std::make_shared<FakeSource>(c.bytes, 1);
      source->fail_at = n;
      auto r = Read(source, c.op);
      if (source->reads < n) {
        // Read to the end without meeting the failure: the response is whole.
        EXPECT_TRUE(r.ok() || As<key::CryptoError>(r.error())) << ErrText(r.error());
        break;
      }
      ++failed_runs;
      ASSERT_FALSE(r.ok()) << "read " << n;
      EXPECT_TRUE(Is(r.error(), source->failure)) << "read " << n << ": " << ErrText(r.error());
      EXPECT_EQ(source->reads, n) << "nothing is read after a failed read";
    }
    EXPECT_EQ(failed_runs, static_cast<int>(c.bytes.size())) << "one read per byte, nothing read past the response";
  }
}

// The caller's cancellation that comes in the same turn as the last bytes of the answer does
// not hide the answer: what the service said keeps its own error. A read that fails once the
// caller has gone says so.
TEST_F(ResponseReadingTest, AnAnswerThatArrivesWithTheCancellationKeepsItsError) {
  auto source = std::make_shared<FakeSource>(U8(3) + Part("gone"), 1 << 20);
  source->cancel_with_last = ctx;
  auto r = Read(source, 3);
  ASSERT_TRUE(ctx->IsDone());
  auto crypto = As<key::CryptoError>(r.error());
  ASSERT_NE(crypto, nullptr) << ErrText(r.error());
  EXPECT_EQ(crypto->Code, "CONTAINER_NOT_FOUND");
  EXPECT_EQ(ErrText(r.error()), "crypto error: CONTAINER_NOT_FOUND(gone)");

  ctx = xctx::Context::Background(io.get_executor());
  source = std::make_shared<FakeSource>(U8(0) + Part("sig"), 1 << 20);
  source->cancel_with_last = ctx;
  auto sig = Read(source, 2);
  ASSERT_TRUE(sig.ok()) << ErrText(sig.error());
  EXPECT_EQ(sig->bytes, (key::Bytes{'s', 'i', 'g'}));

  ctx = xctx::Context::Background(io.get_executor());
  ctx->Cancel();
  source = std::make_shared<FakeSource>(U8(0) + Part("sig"), 2);
  source->fail_at = 2;
  auto failed = Read(source, 2);
  EXPECT_TRUE(Is(failed.error(), xctx::Canceled())) << ErrText(failed.error());
  EXPECT_EQ(ErrText(failed.error()), "injected read failure: context canceled");
}

// A service port taken over by another user of the machine is refused before anything,
// the password above all, is written to it; also while the other side is still a half-open
// request of its listener (a listener that defers accepting until data arrives), for which
// the kernel reports no owner (uid 0, which would pass for root), and when the port is taken
// by an IPv6 listener that takes IPv4 connections too.
TEST(ClientPeerTest, AListenerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a listener as another user needs root";
  struct Case {
    std::string what, before_listen;
  };
  for (const auto& c : std::vector<Case>{
           {"plain listener", ""},
           {"deferring listener", "s.setsockopt(socket.IPPROTO_TCP, socket.TCP_DEFER_ACCEPT, 5)\n"},
           {"dual-stack listener",
            "s.close(); s=socket.socket(socket.AF_INET6)\n"
            "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0); s.bind(('::', 0))\n"},
       }) {
    SCOPED_TRACE(c.what);
    testing::Child listener(testing::ListenerOfAnotherUser(c.before_listen));
    ASSERT_TRUE(listener.WaitForOutput("\n")) << listener.Output();
    asio::io_context io;
    auto ctx = xctx::Context::Background(io.get_executor());
    Client client("127.0.0.1:" + testing::ListenerPort(listener));
    auto r = RunFor(io, client.GenerateSignature(ctx, {{"T", "C"}, domain::Secret("secret-password"), {1}, {}}));
    ASSERT_TRUE(r.has_value());
    EXPECT_THAT(ErrText(r->error()), HasSubstr("belongs to another user (uid 65534)"));
    // The connection is closed once the operation is over: the listener sees its end, and not
    // one byte before it.
    testing::Drain(io);
    ASSERT_TRUE(listener.WaitForOutput(";")) << listener.Output();
    EXPECT_THAT(listener.Output(), HasSubstr("got=0;")) << "nothing may be sent";
  }
}

// Many operations against a service of our own, with a plain listener and with one that
// defers accepting (so that the check always meets the half-open request): none is refused.
// Run as a user other than root when the test runs as root, where uid 0 would pass anyway.
void ManyOperationsAgainstOurOwnService() {
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                           ::setresuid(65534, 65534, 65534) != 0)) {
    std::_Exit(3);
  }
  asio::io_context io;
  auto ctx = xctx::Context::Background(io.get_executor());
  for (bool defer : {false, true}) {
    FakeCryptoService service(
        io, [](const CryptoRequest&) { return CryptoReply{U8(0) + Part("sig")}; },
        testing::FakeCryptoServiceOptions{.defer_accept = defer});
    Client client(service.host());
    for (int i = 0; i < 300; ++i) {
      auto r = RunFor(io, client.GenerateSignature(ctx, {}));
      if (!r || !r->ok()) {
        std::fprintf(stderr, "operation %d (defer %d): %s\n", i, defer, r ? ErrText(r->error()).c_str() : "hung");
        std::_Exit(1);
      }
    }
    testing::Drain(io);
  }
  std::_Exit(0);
}

TEST(ClientPeerTest, OurOwnServiceIsNeverRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ManyOperationsAgainstOurOwnService(), ::testing::ExitedWithCode(0), "");
}

// Connections that our own listener has not accepted yet (they wait in its backlog): none is
// refused. Run as a user other than root, as above.
void ConnectionsNotYetAcceptedByOurOwnListener() {
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                           ::setresuid(65534, 65534, 65534) != 0)) {
    std::_Exit(3);
  }
  LoopbackListener listener;
  if (listener.port == 0) std::_Exit(4);
  for (int i = 0; i < 10; ++i) {
    int c = listener.Connect();
    if (c < 0) std::_Exit(5);
    Err err = listener.Check(c, "our listener");
    ::close(c);
    if (err) {
      std::fprintf(stderr, "connection %d: %s\n", i, ErrText(err).c_str());
      std::_Exit(1);
    }
  }
  std::_Exit(0);
}

TEST(ClientPeerTest, AConnectionNotYetAcceptedIsNotRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ConnectionsNotYetAcceptedByOurOwnListener(), ::testing::ExitedWithCode(0), "");
}

// A connection waiting in the backlog has no socket file, so what the kernel reports as its
// owner depends on the kernel (uid 0 on older ones, the listener's owner when the connection
// came in on newer ones); its owner is the listener's owner now. Changing the listener's owner
// between the connection and the check makes the two differ on any kernel.
TEST(ClientPeerTest, AConnectionNotYetAcceptedBelongsToItsListenersOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a socket's owner needs root";
  struct Case {
    std::string what;
    uid_t owner_at_connect, owner_at_check;
    std::string error;  // empty: accepted
  };
  for (const auto& c : std::vector<Case>{
           {"ours now", 65534, 0, ""},
           {"another user's now", 0, 65534, "our listener belongs to another user (uid 65534); refusing to talk to it"},
       }) {
    SCOPED_TRACE(c.what);
    LoopbackListener listener;
    ASSERT_NE(listener.port, 0) << std::strerror(errno);
    ASSERT_EQ(::fchown(listener.fd, c.owner_at_connect, static_cast<gid_t>(-1)), 0) << std::strerror(errno);
    int conn = listener.Connect();
    ASSERT_GE(conn, 0) << std::strerror(errno);
    ASSERT_EQ(::fchown(listener.fd, c.owner_at_check, static_cast<gid_t>(-1)), 0) << std::strerror(errno);
    EXPECT_EQ(ErrText(listener.Check(conn, "our listener")), c.error);
    ::close(conn);
  }
}

// A squatter bound to the loopback device (any user may bind to it) took our connection, then
// gave up its listener, and a listener of ours took the port: the connection is the
// squatter's, whatever now listens on the port.
TEST(ClientPeerTest, ASquatterBoundToTheLoopbackDeviceIsFoundBehindOurNewListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a socket's owner needs root";
  const int one = 1;
  LoopbackListener squatter;
  ASSERT_NE(squatter.port, 0) << std::strerror(errno);
  ASSERT_EQ(::setsockopt(squatter.fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3), 0) << std::strerror(errno);
  // What it accepts shares the port with a later listener that allows it too.
  ASSERT_EQ(::setsockopt(squatter.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  int conn = squatter.Connect();
  ASSERT_GE(conn, 0) << std::strerror(errno);
  int taken = ::accept4(squatter.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(taken, 0) << std::strerror(errno);
  ASSERT_EQ(::fchown(taken, 65534, static_cast<gid_t>(-1)), 0) << std::strerror(errno);
  ::close(squatter.fd);
  squatter.fd = -1;

  int ours = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::setsockopt(ours, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(squatter.port);
  ASSERT_EQ(::bind(ours, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(ours, 4), 0);
  EXPECT_EQ(ErrText(squatter.Check(conn, "the service")),
            "the service belongs to another user (uid 65534); refusing to talk to it");
  ::close(ours);
  ::close(taken);
  ::close(conn);
}

}  // namespace
}  // namespace tarvelo::corvik
