// The crypto facade against the Java stand-in crypto service, downloaded from a loopback store
// and started for real.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "domain/events.h"
#include "domain/key/key.h"
#include "infrastructure/corvik/corvik.h"
#include "infrastructure/util/digest.h"
#include "support/event_recorder.h"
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

const fs::path kStandin = STANDIN_DIR;
const std::string kCorvikZip = "/tarvelo/corvik-agent/corvik-agent-0.9.0-linux-x64.zip";
const std::string kProviderZip = "/tarvelo/orvajceprov/orvajceprov-1.4.3-linux.zip";

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void MakeContainer(const fs::path& tokens, const std::string& serial, const std::string& name,
                   const std::string& password) {
  testing::ProcessOptions o;
  o.argv = {"/bin/bash",
            std::string(TARVELO_SOURCE_DIR) + "/tools/crypto-service/make-container.sh",
            tokens.string(),
            serial,
            name,
            password};
  auto r = testing::RunProcess(o, 60s);
  ASSERT_EQ(r.status, 0) << r.output;
}

key::Bytes Digest(char fill) { return key::Bytes(32, static_cast<std::uint8_t>(fill)); }

struct StandinTest : ::testing::Test {
  asio::io_context io;
  xctx::Ctx ctx = xctx::Context::Background(io.get_executor());
  testing::TempDir work;
  testing::TestStore store;
  testing::FakeProgress progress;
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();

  void SetUp() override {
    store.Put(kCorvikZip, Read(kStandin / "store" / kCorvikZip.substr(1)));
    store.Put(kProviderZip, Read(kStandin / "store" / kProviderZip.substr(1)));
  }
  void TearDown() override {
    ctx->Cancel();
    for (int i = 0; i < 100; ++i) testing::Drain(io), ::usleep(10000);
  }
  CorvikOptions Options() {
    CorvikOptions o = ProductionOptions();
    o.packages.store_url = store.base_url();
    o.packages.http.proxy = xproxy::Config{};
    o.packages.exe_dir = work.path();
    o.packages.work_dir = work.path();
    o.corvik_package.sha256 = util::Sha256Hex(Read(kStandin / "store" / kCorvikZip.substr(1)));
    o.provider_package.sha256 = util::Sha256Hex(Read(kStandin / "store" / kProviderZip.substr(1)));
    return o;
  }
  std::shared_ptr<Corvik> NewCorvik() {
    auto r = RunFor(io, Corvik::New(ctx, log, progress, true, Options()), 60s);
    if (!r || !r->ok()) {
      ADD_FAILURE() << "New failed: " << (r ? ErrText(r->error()) : "did not finish");
      return nullptr;
    }
    return **r;
  }
  template <class T>
  T Do(Task<T> task) {
    auto r = RunFor(io, std::move(task), 30s);
    return r ? std::move(*r) : T(xerror::New("did not finish"));
  }
  // The crypto service's process: its working folder is ours.
  pid_t ServicePid() {
    const fs::path dir = fs::path(work.path()) / "corvik-agent";
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      if (fs::read_symlink(e.path() / "cwd", ec) == dir) return std::stoi(e.path().filename().string());
    }
    return -1;
  }
};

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

  std::string line = "AC-1|1700000000|1900000000|" + cert->Serial + "|Role: signer";
  auto attrs = Do(corvik->ExtractAttrCertificates(ctx, key::Bytes(line.begin(), line.end()), cert->Bytes));
  ASSERT_TRUE(attrs.ok()) << ErrText(attrs.error());
  ASSERT_EQ(attrs->size(), 1u);
  EXPECT_EQ((*attrs)[0].Serial, "AC-1");
  EXPECT_EQ((*attrs)[0].Subject, "Role: signer");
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

}  // namespace
}  // namespace tarvelo::corvik
