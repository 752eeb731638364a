#include "infrastructure/corvik/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
      {"certificate", [&]() -> Task<Err> { co_return (co_await client.GetCertificate(ctx, "A1B2:le-77")).error(); },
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

TEST_F(ClientTest, BadLengthsAndShortReplies) {
  reply.bytes = U8(0) + I32(-5);
  EXPECT_THAT(ErrText(Run(client.GenerateSignature(ctx, {})).error()), HasSubstr("negative length"));
  // A huge announced length with little behind it: an error, not a huge allocation.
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

TEST_F(ClientTest, DialFailureIsReturnedAsItIs) {
  Client nowhere("127.0.0.1:1");
  auto r = Run(nowhere.EnumerateKeyContainers(ctx));
  EXPECT_THAT(ErrText(r.error()), HasSubstr("dial tcp 127.0.0.1:1: "));
}

// A service port taken over by another user of the machine is refused before anything,
// the password above all, is written to it.
TEST(ClientPeerTest, AListenerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a listener as another user needs root";
  testing::ProcessOptions o;
  o.argv = {"/usr/bin/setpriv",
            "--reuid=65534",
            "--regid=65534",
            "--clear-groups",
            "/usr/bin/python3",
            "-c",
            "import socket,sys\n"
            "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(5)\n"
            "print('port=%d' % s.getsockname()[1], flush=True)\n"
            "c,_=s.accept(); data=c.recv(100); print('got=%d' % len(data), flush=True)\n"
            "import time; time.sleep(30)\n"};
  testing::Child listener(o);
  ASSERT_TRUE(listener.WaitForOutput("\n")) << listener.Output();
  const std::string port = listener.Output().substr(listener.Output().find('=') + 1);
  asio::io_context io;
  auto ctx = xctx::Context::Background(io.get_executor());
  Client client("127.0.0.1:" + port.substr(0, port.find('\n')));
  auto r = RunFor(io, client.GenerateSignature(ctx, {{"T", "C"}, domain::Secret("secret-password"), {1}, {}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(ErrText(r->error()), HasSubstr("belongs to another user (uid 65534)"));
  EXPECT_FALSE(listener.WaitForOutput("got=", 500ms)) << "nothing may be sent: " << listener.Output();
}

}  // namespace
}  // namespace tarvelo::corvik
