#pragma once

// The crypto facade over the Java stand-in crypto service, downloaded from a loopback store and
// started for real in a test's own folder; shared by the tests that need real signatures.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "infrastructure/corvik/corvik.h"
#include "infrastructure/util/digest.h"
#include "support/fake_progress.h"
#include "support/loop.h"
#include "support/process.h"
#include "support/recording_logger.h"
#include "support/store.h"

namespace tarvelo::corvik {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunFor;

inline const fs::path kStandin = STANDIN_DIR;
inline const std::string kCorvikZip = "/tarvelo/corvik-agent/corvik-agent-0.9.0-linux-x64.zip";
inline const std::string kProviderZip = "/tarvelo/orvajceprov/orvajceprov-1.4.3-linux.zip";

inline std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void MakeContainer(const fs::path& tokens, const std::string& serial, const std::string& name,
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
    // The run ends: its service process goes and its tasks finish.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      testing::Drain(io);
      if (io.stopped() && ServicePid() == -1) break;
      io.run_one_for(20ms);
    }
    EXPECT_EQ(ServicePid(), -1) << "the service outlived the run";
    EXPECT_TRUE(io.stopped()) << "a task still waits after the run ended";
  }
  CorvikOptions Options() {
    CorvikOptions o = ProductionOptions(store.base_url());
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

}  // namespace tarvelo::corvik
