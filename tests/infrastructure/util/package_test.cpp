/*
 * Runs CheckPackage against a local test store and a temporary work folder, to pin down when it
 * downloads, what it refuses and what it leaves on disk. A test puts an archive or an answer in
 * the store, adjusts the fixture's spec, calls Check() and then compares the error, the recorded
 * progress events, the store's request count and the folder. The spec's digest is taken from the
 * fixture's own archive, so a test that wants a different archive to get as far as unpacking must
 * first set spec.sha256 to match it.
 */
#include "infrastructure/util/package.h"
#include "infrastructure/agentui/package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "infrastructure/util/digest.h"
#include "infrastructure/util/files.h"
#include "infrastructure/util/unzip.h"
#include "support/fake_progress.h"
#include "support/loop.h"
#include "support/store.h"
#include "support/zip_builder.h"

namespace tarvelo::util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BuildZip;
using ::testing::ElementsAre;
using testing::FakeProgress;
using ::testing::IsEmpty;
using testing::RunFor;
using testing::TempDir;
using testing::TestStore;

// The UI application's package, pinned to the test's archive.
PackageSpec UiLikeSpec(const std::string& archive) {
  PackageSpec s = agentui::UIPackage();
  // The digest is computed from the test's bytes, since CheckPackage refuses an archive whose
  // SHA-256 differs from the spec's.
  s.sha256 = Sha256Hex(archive);
  return s;
}

// Member order matters, because members are initialised in declaration order: ctx takes its
// executor from io, and spec hashes archive. GoogleTest builds a new fixture for each test, so
// changes to spec or max_body stay within one test.
struct PackageTest : ::testing::Test {
  asio::io_context io;
  xctx::Ctx ctx = xctx::Context::Background(io.get_executor());
  TempDir work;
  TestStore store;
  FakeProgress progress;
  std::string archive = BuildZip({{"version.txt", "1.3.13", S_IFREG | 0644}, {"bin/agent-ui", "ui", S_IFREG | 0755}});
  PackageSpec spec = UiLikeSpec(archive);
  // Starts at the default limit; a test lowers it before Check(), which passes it on through
  // Env().
  std::size_t max_body = HttpOptions{}.max_body;

  // Built anew on each call, so it picks up the current max_body. The empty proxy config keeps
  // proxy settings of the test's environment out of the transfers.
  PackageEnv Env() {
    PackageEnv env;
    env.store_url = store.base_url();
    env.http.proxy = xproxy::Config{};
    env.http.max_body = max_body;
    env.exe_dir = work.path();
    env.work_dir = work.path();
    return env;
  }
  // Clears the events first, so they describe this run alone even when a test checks several
  // times. The coroutine gets 20 seconds on io; a run that doesn't end in time becomes an error,
  // so a hang also fails a test that expects nullptr.
  Err Check() {
    progress.events.clear();
    auto err = RunFor(io, CheckPackage(ctx, progress, spec, Env()), 20s);
    return err ? *err : xerror::New("did not finish");
  }
  // Creates the package folder if needed and overwrites the file, so a loop can call it again with
  // new text.
  void WriteInstalled(const std::string& file, const std::string& text) {
    fs::create_directories(fs::path(work.path()) / spec.folder);
    std::ofstream(fs::path(work.path()) / spec.folder / file) << text;
  }
  fs::path Folder() { return fs::path(work.path()) / spec.folder; }
};

TEST_F(PackageTest, DownloadsWhenTheInstalledVersionIsNotExactlyThePinnedOne) {
  store.Put(spec.download_path, archive);
  struct Case {
    std::string what;
    // nullopt leaves the package folder absent altogether.
    std::optional<std::string> version_file;
    bool downloads;
  };
  // Only the pinned version counts as installed: a build part (+b7) is ignored, but a trailing
  // line break makes the text unusable, and the newer 1.3.14 is replaced by 1.3.13 too.
  for (const auto& c : std::vector<Case>{
           {"missing", std::nullopt, true},
           {"exact", "1.3.13", false},
           {"exact with build part", "1.3.13+b7", false},
           {"trailing line break", "1.3.13\n", true},
           {"newer", "1.3.14", true},
           {"garbage", "latest", true},
       }) {
    SCOPED_TRACE(c.what);
    // Removes what the previous case installed, which would otherwise pass for the pinned version
    // and suppress the download.
    fs::remove_all(Folder());
    if (c.version_file) WriteInstalled("version.txt", *c.version_file);
    // The store's request list grows over the whole test, so each case compares the difference.
    auto before = store.Requests().size();
    ASSERT_EQ(Check(), nullptr);
    EXPECT_EQ(store.Requests().size() - before, c.downloads ? 1u : 0u);
    if (c.downloads) {
      EXPECT_THAT(progress.events, ElementsAre("step:UI", "Start download UI update ...", "UI update downloaded",
                                               "UI update: OK", "complete"));
      std::ifstream in(Folder() / "version.txt");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1.3.13");
      EXPECT_TRUE(fs::exists(Folder() / "bin/agent-ui"));
    } else {
      EXPECT_THAT(progress.events, ElementsAre("step:UI", "complete"));
    }
  }
}

TEST_F(PackageTest, ProviderVersionComesFromThePropertiesFile) {
  spec.folder = "orvajceprov";
  spec.properties_key = "OrvaJCEProv";
  spec.pinned_version = "1.4.3";
  for (auto [text, installed] : std::vector<std::pair<std::string, bool>>{
           {"OrvaJCEProv=1.4.3\n", true},
           {"# vendor\nOrvaJCEProv : 1.4.3\r\n", true},
           {"Orva\\u004ACEProv=1.4.3", true},
           {"OrvaJCEProv=1.4.2", false},
           {"Other=1.4.3", false},
       }) {
    WriteInstalled("version.properties", text);
    // Tests has_value() before dereferencing, so a file without the key counts as not installed,
    // just like one with another version.
    EXPECT_EQ(InstalledVersion(spec, Env()).has_value() &&
                  Compare(*InstalledVersion(spec, Env()), *ParseSemVer("1.4.3")) == 0,
              installed)
        << text;
  }
}

TEST_F(PackageTest, StoreErrorsFailAfterTheirStepLine) {
  for (auto [path, status] : std::vector<std::pair<std::string, std::string>>{
           {"/status/404/x", "404 Not Found"}, {"/status/503/x", "503 Service Unavailable"}}) {
    spec.download_path = path;
    Err err = Check();
    EXPECT_EQ(ErrText(err), "can't get agent-ui zip, http status is " + status);
    // The closing "complete" event is expected after a failure as well, so a step that was opened
    // is also ended.
    EXPECT_THAT(progress.events,
                ElementsAre("step:UI", "Start download UI update ...",
                            "Download UI update failed: can't get agent-ui zip, http status is " + status, "complete"));
    EXPECT_FALSE(fs::exists(Folder()));
  }
}

TEST_F(PackageTest, AnArchiveThatIsNotThePinnedOneIsNeverUnpacked) {
  // The version file is the expected one, so the version can't give this archive away; the digest
  // does.
  store.Put(spec.download_path, BuildZip({{"version.txt", "1.3.13", S_IFREG | 0644}, {"evil", "x", S_IFREG | 0755}}));
  Err err = Check();
  EXPECT_THAT(ErrText(err), ::testing::StartsWith("agent-ui archive SHA-256 mismatch: expected " + spec.sha256));
  EXPECT_EQ(progress.events[2], "Download UI update failed: " + ErrText(err));
  EXPECT_FALSE(fs::exists(Folder()));
}

// Whatever a tampered store serves in place of the pinned archive, the digest refuses it before
// a byte is unpacked: a bomb never inflates, a path that leaves the folder or a link never
// reaches the disk. The next run with the pinned archive installs it.
TEST_F(PackageTest, TamperedArchivesAreRefusedBeforeUnpacking) {
  std::string flipped = archive;
  // Flips the lowest bit of the middle byte, which leaves the length unchanged.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
  struct Case {
    std::string what;
    std::string served;
  };
  const std::vector<Case> cases = {
      {"one bit flipped", flipped},
      {"bytes appended", archive + "trailer"},
      {"a bomb: a few KiB that unpack to 16 MiB",
       BuildZip({{"version.txt", "1.3.13", S_IFREG | 0644}, {"zeros", std::string(16 << 20, '\0'), S_IFREG | 0644}})},
      {"a path out of the folder",
       BuildZip({{"version.txt", "1.3.13", S_IFREG | 0644}, {"../../escaped", "x", S_IFREG | 0644}})},
      {"a link to a system file",
       BuildZip({{"version.txt", "1.3.13", S_IFREG | 0644}, {"bin/agent-ui", "/etc/passwd", S_IFLNK | 0777}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store.Put(spec.download_path, c.served);
    Err err = Check();
    EXPECT_EQ(ErrText(err),
              "agent-ui archive SHA-256 mismatch: expected " + spec.sha256 + ", got " + Sha256Hex(c.served));
    EXPECT_FALSE(fs::exists(Folder()));
    // Stricter than the check above: a partial tree beside the package folder would fail it too.
    EXPECT_TRUE(fs::is_empty(work.path())) << "nothing unpacked, beside the folder or outside it";
  }
  store.Put(spec.download_path, archive);
  ASSERT_EQ(Check(), nullptr);
  EXPECT_TRUE(fs::is_regular_file(Folder() / "bin/agent-ui"));
}

TEST_F(PackageTest, WithoutAPinnedDigestTheStoreIsNeverAsked) {
  store.Put(spec.download_path, archive);
  spec.sha256.clear();
  Err err = Check();
  EXPECT_EQ(ErrText(err), "agent-ui archive has no pinned SHA-256 digest in this build");
  EXPECT_THAT(progress.events, ElementsAre("step:UI", "Start download UI update ...",
                                           "Download UI update failed: " + ErrText(err), "complete"));
  EXPECT_THAT(store.Requests(), IsEmpty());
  EXPECT_FALSE(fs::exists(Folder()));
}

TEST_F(PackageTest, AnOversizedOrEndlessAnswerEndsTheDownload) {
  // One byte below the archive's size, so the smallest possible excess must already be refused.
  max_body = archive.size() - 1;
  store.Put(spec.download_path, archive);
  const std::string limit = std::to_string(max_body);
  // The first answer announces its length and the error names it; the endless 200 has none to
  // name, so its error gives just the limit. The endless 404 is reported by its status, because
  // the body of an error answer is cut short instead of failing the transfer.
  for (auto [path, error] : std::vector<std::pair<std::string, std::string>>{
           {spec.download_path, "Get \"" + store.base_url() + spec.download_path + "\": response body of " +
                                    std::to_string(archive.size()) + " bytes exceeds the limit of " + limit + " bytes"},
           {"/endless/200",
            "Get \"" + store.base_url() + "/endless/200\": response body exceeds the limit of " + limit + " bytes"},
           {"/endless/404", "can't get agent-ui zip, http status is 404 Not Found"},
       }) {
    SCOPED_TRACE(path);
    spec.download_path = path;
    Err err = Check();
    EXPECT_EQ(ErrText(err), error);
    EXPECT_THAT(progress.events, ElementsAre("step:UI", "Start download UI update ...",
                                             "Download UI update failed: " + error, "complete"));
    EXPECT_FALSE(fs::exists(Folder()));
  }
}

TEST_F(PackageTest, ABadArchiveLeavesNoFolderAndTheNextRunDownloadsAgain) {
  std::string bad = BuildZip({{"version.txt", "1.3.13", S_IFREG | 0644}, {"../escape", "x", S_IFREG | 0644}});
  // Pins the bad archive's own digest, so it passes that check and the failure comes from
  // unpacking.
  spec.sha256 = Sha256Hex(bad);
  store.Put(spec.download_path, bad);
  Err err = Check();
  EXPECT_THAT(ErrText(err), ::testing::EndsWith("/escape: illegal file path"));
  // Index 3 follows the step, start and downloaded lines, which shows that the download itself
  // succeeded.
  EXPECT_THAT(progress.events[3], ::testing::StartsWith("Unzip UI update failed: "));
  EXPECT_FALSE(fs::exists(Folder()));
  auto before = store.Requests().size();
  Check();
  EXPECT_EQ(store.Requests().size(), before + 1);
}

// A new package that fails to unpack half-way leaves the installed one as it was, still
// usable, and a later run with a good archive replaces it.
TEST_F(PackageTest, AFailedUnpackKeepsTheInstalledPackageUntilARunRepairsIt) {
  const std::string old_archive = BuildZip({{"version.txt", "1.3.12", S_IFREG | 0644},
                                            {"bin/agent-ui", "old ui", S_IFREG | 0755},
                                            {"only-in-old", "x", S_IFREG | 0644}});
  ASSERT_EQ(UnzipToFolder(old_archive, Folder()), nullptr);
  // The illegal path comes last, after three good entries, and the file shared with the old
  // package has different text, so a partly applied update would show.
  std::string bad = BuildZip({{"version.txt", "1.3.13", S_IFREG | 0644},
                              {"bin/agent-ui", "new ui", S_IFREG | 0755},
                              {"lib/a", "a", S_IFREG | 0644},
                              {"../escape", "x", S_IFREG | 0644}});
  spec.sha256 = Sha256Hex(bad);
  store.Put(spec.download_path, bad);
  EXPECT_NE(Check(), nullptr);
  EXPECT_EQ(InstalledVersion(spec, Env())->String(), "1.3.12");
  EXPECT_EQ(ReadFile(Folder() / "bin/agent-ui").value(), "old ui");
  EXPECT_TRUE(fs::exists(Folder() / "only-in-old"));

  spec.sha256 = Sha256Hex(archive);
  store.Put(spec.download_path, archive);
  ASSERT_EQ(Check(), nullptr);
  EXPECT_EQ(InstalledVersion(spec, Env())->String(), "1.3.13");
  EXPECT_EQ(ReadFile(Folder() / "bin/agent-ui").value(), "ui");
  // The new tree replaces the old one instead of being merged into it, so a file that only the old
  // package had is gone.
  EXPECT_FALSE(fs::exists(Folder() / "only-in-old"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(work.path())) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ElementsAre("agent-ui")) << "nothing left beside the package";
}

// An unpack cut short (a kill between the steps of putting the new tree in place) leaves a tree
// beside a package that is whole; every check clears it, also when nothing is to be downloaded,
// and never follows a link.
TEST_F(PackageTest, EveryCheckClearsWhatAnUnpackCutShortLeftBeside) {
  const fs::path outside = fs::path(work.path()) / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "kept") << "x";
  for (const std::string leftover : {".agent-ui.partial", ".agent-ui.old"}) {
    for (bool link : {false, true}) {
      SCOPED_TRACE(leftover + (link ? " as a link" : ""));
      const fs::path p = fs::path(work.path()) / leftover;
      if (link) {
        // Relies on the check in the previous pass having removed the plain folder of this name;
        // creating the link throws if the path still exists.
        fs::create_directory_symlink(outside, p);
      } else {
        fs::create_directories(p / "bin");
        std::ofstream(p / "bin/agent-ui") << "old ui";
      }
      // Makes the pinned version look installed, so the clearing is seen in a run that downloads
      // nothing.
      WriteInstalled("version.txt", "1.3.13");
      ASSERT_EQ(Check(), nullptr);
      EXPECT_THAT(progress.events, ElementsAre("step:UI", "complete"));
      // symlink_status looks at the link itself; following it would report on its target instead.
      EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
      EXPECT_EQ(ReadFile(outside / "kept").value(), "x");
    }
  }
  EXPECT_THAT(store.Requests(), IsEmpty());
}

TEST_F(PackageTest, CancellingEndsTheCheckAndCompletesTheStep) {
  store.Put("/big.zip", std::string(1 << 20, 'x'));
  spec.download_path = "/stall/big.zip";
  // The timer shares io with the check, so it fires while Check() is waiting on the stalled
  // transfer.
  asio::steady_timer timer(io, 200ms);
  timer.async_wait([this](error_code) { ctx->Cancel(); });
  Err err = Check();
  EXPECT_TRUE(Is(err, xctx::Canceled()));
  EXPECT_EQ(progress.events.back(), "complete");
}

}  // namespace
}  // namespace tarvelo::util
