#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_config.h"
#include "infrastructure/agentui/package.h"
#include "infrastructure/corvik/package.h"
#include "support/fake_progress.h"
#include "support/loop.h"
#include "support/store.h"

namespace tarvelo {
namespace {

using ::testing::ElementsAre;
using testing::FakeProgress;
using ::testing::IsEmpty;
using testing::RunFor;
using ::testing::StartsWith;
using testing::TempDir;

TEST(PackageSpecsTest, ThePinnedPackages) {
  struct Row {
    util::PackageSpec spec;
    std::string folder, version, path, step, prefix, status_prefix, begins, failed, done, unzip_failed, ok;
    std::string key;
  };
  for (const auto& r : std::vector<Row>{
           {agentui::UIPackage(), "agent-ui", "1.3.13", "/tarvelo/agent-ui/agent-ui-1.3.13-linux-x64.zip", "UI",
            "update ui error", "can't get agent-ui zip, http status is ", "Start download UI update ...",
            "Download UI update failed: ", "UI update downloaded", "Unzip UI update failed: ", "UI update: OK", ""},
           {corvik::CorvikPackage(), "corvik-agent", "0.9.0", "/tarvelo/corvik-agent/corvik-agent-0.9.0-linux-x64.zip",
            "Corvik", "update corvik error", "can't get corvik zip, http status is ",
            "Start download Corvik update ...", "Corvik update failed: ", "Corvik update downloaded",
            "Unzip corvik update failed: ", "Corvik update: OK", ""},
           {corvik::OrvaJCEProvPackage(), "orvajceprov", "1.4.3", "/tarvelo/orvajceprov/orvajceprov-1.4.3-linux.zip",
            "OrvaJCEProv", "update OrvaJCEProv error", "can't get orvajceprov zip, http status is ",
            "Start download OrvaJCEProv update ...", "OrvaJCEProv update failed: ", "OrvaJCEProv update downloaded",
            "Unzip OrvaJCEProv update failed: ", "OrvaJCEProv update: OK", "OrvaJCEProv"},
       }) {
    SCOPED_TRACE(r.folder);
    EXPECT_EQ(r.spec.folder, r.folder);
    EXPECT_EQ(r.spec.pinned_version, r.version);
    EXPECT_EQ(r.spec.download_path, r.path);
    EXPECT_EQ(r.spec.step_name, r.step);
    EXPECT_EQ(r.spec.write_test_prefix, r.prefix);
    EXPECT_EQ(r.spec.write_test_first, r.folder == "corvik-agent");
    EXPECT_EQ(r.spec.status_error_prefix, r.status_prefix);
    EXPECT_EQ(r.spec.lines.download_begins, r.begins);
    EXPECT_EQ(r.spec.lines.download_failed, r.failed);
    EXPECT_EQ(r.spec.lines.download_done, r.done);
    EXPECT_EQ(r.spec.lines.unzip_failed, r.unzip_failed);
    EXPECT_EQ(r.spec.lines.all_done, r.ok);
    EXPECT_EQ(r.spec.properties_key, r.key);
  }
  EXPECT_THAT(std::string(build::kStoreUrl), StartsWith("https://"));
}

struct PackageChecksTest : ::testing::Test {
  asio::io_context io;
  xctx::Ctx ctx = xctx::Context::Background(io.get_executor());
  TempDir work;
  FakeProgress progress;

  util::PackageEnv Env(const std::string& store_url) {
    util::PackageEnv env;
    env.store_url = store_url;
    env.http.proxy = xproxy::Config{};
    env.exe_dir = work.path();
    env.work_dir = work.path();
    return env;
  }
};

TEST_F(PackageChecksTest, CorvikRunsTheWriteTestBeforeItsStep) {
  auto env = Env("http://127.0.0.1:1");
  env.exe_dir = work.path() + "/missing";
  auto err = RunFor(io, corvik::downloadCorvikIfNeeded(ctx, progress, env));
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(ErrText(*err), StartsWith("update corvik error, нет прав на запись в текущую директорию: "));
  EXPECT_THAT(progress.events, IsEmpty());

  auto provider_err = RunFor(io, corvik::updateOrvaJCEProvIfNeeded(ctx, progress, env));
  EXPECT_THAT(ErrText(provider_err.value_or(nullptr)),
              StartsWith("update OrvaJCEProv error, нет прав на запись в текущую директорию: "));
  EXPECT_THAT(progress.events,
              ElementsAre("step:OrvaJCEProv", "Start download OrvaJCEProv update ...",
                          StartsWith("OrvaJCEProv update failed: update OrvaJCEProv error"), "complete"));
}

TEST_F(PackageChecksTest, AnArchiveWithoutAPinnedDigestIsNeverUnpacked) {
  if (!build::kUiSha256.empty()) GTEST_SKIP() << "this build pins a digest";
  testing::TestStore store;
  store.Put(agentui::UIPackage().download_path, "whatever");
  auto err = RunFor(io, agentui::downloadUIfNeeded(ctx, progress, Env(store.base_url())));
  EXPECT_EQ(ErrText(err.value_or(nullptr)), "agent-ui archive has no pinned SHA-256 digest in this build");
  EXPECT_FALSE(std::filesystem::exists(work.path() + "/agent-ui"));
}

}  // namespace
}  // namespace tarvelo
