/*
 * Runs the agent's updater against a local TLS store, checking how it learns of a newer version,
 * fetches and tries that build, and ends the run for a restart. A test puts version texts, builds
 * and signatures into the store, drives the updater's coroutines on the fixture's io_context, then
 * compares the store's request list, the recorded log lines, the progress events and the file
 * written in the agent's folder. The builds are shell scripts that report how they were started,
 * and the signatures come from the openssl tool. A version must first be found by a check before a
 * download has anything to fetch, so the download tests begin with a helper that does this. Log,
 * store and progress keep growing through a test, so table-driven cases compare against counts
 * taken beforehand or clear the events.
 */
#include "infrastructure/agent/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "commons/msgbus/bus.h"
#include "commons/xthread/blocking.h"
#include "domain/events.h"
#include "support/fake_progress.h"
#include "support/loop.h"
#include "support/process.h"
#include "support/recording_logger.h"
#include "support/store.h"

namespace tarvelo::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::RunFor;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TestStore;

constexpr char kRunning[] = "0.14.25";
constexpr char kNext[] = "0.14.26";
constexpr char kStablePath[] = "/tarvelo/agent/stable-version";
constexpr char kLatestPath[] = "/tarvelo/agent/latest-version";
// Holds the same number as kNext; the two must change together, or the store would serve a build
// under a path that the updater does not ask for.
constexpr char kNextBuildPath[] = "/tarvelo/agent/agent-0.14.26-linux-x64";

// Dereferences the parse result unchecked, so the text must be a valid version.
util::SemVer Version(const std::string& text) { return *util::ParseSemVer(text); }

// A file that cannot be opened gives an empty string rather than an error, so a comparison with
// the expected content then fails.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stand-in for an agent build: answers "-h" the way the agent does, and notes how it was
// started (its argument, its folder and its own mode) beside itself.
std::string BuildScript(const std::string& first_line, int status = 0, const std::string& extra = "") {
  // The script writes trial.log before it runs extra, so even a build that hangs or kills itself
  // there leaves the note. The version line goes to standard error after extra. Because first_line
  // stands between single quotes it must not contain one, and extra must end with a line break.
  return "#!/bin/sh\n"
         "echo \"$1 $(pwd) $(stat -c %a \"$0\")\" > \"$(dirname \"$0\")/trial.log\"\n" +
         extra + "echo '" + first_line + "' >&2\necho 'Usage of agent:' >&2\nexit " + std::to_string(status) + "\n";
}

// An Ed25519 key pair (or one of another algorithm) made with the openssl tool, signing files
// the way a release is signed.
class ReleaseKey {
 public:
  explicit ReleaseKey(const std::string& algorithm = "ed25519") {
    Run({"openssl", "genpkey", "-algorithm", algorithm, "-out", key_});
    Run({"openssl", "pkey", "-in", key_, "-pubout", "-out", dir_.path() + "/public.pem"});
    public_pem_ = Slurp(dir_.path() + "/public.pem");
  }
  const std::string& public_pem() const { return public_pem_; }
  // With -rawin openssl signs the message itself, not a digest prepared by the caller. The
  // temporary stream is closed at the end of its statement, so the message is fully on disk before
  // openssl reads it. The result is the raw signature: 64 bytes for Ed25519.
  std::string Sign(const std::string& content) const {
    const std::string in = dir_.path() + "/message", out = dir_.path() + "/message.sig";
    std::ofstream(in, std::ios::binary) << content;
    Run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key_, "-in", in, "-out", out});
    return Slurp(out);
  }

 private:
  // Returns void because ASSERT_EQ needs that. A failure is recorded and leaves this function
  // alone; the constructor or Sign that called it goes on.
  static void Run(std::vector<std::string> argv) {
    argv[0] = "/usr/bin/" + argv[0];
    auto r = testing::RunProcess({.argv = argv});
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // Must stay declared before key_, whose initializer takes its path from this folder; members are
  // initialized in the order of declaration.
  TempDir dir_;
  std::string key_ = dir_.path() + "/private.pem";
  std::string public_pem_;
};

// GoogleTest builds a new fixture for each test, so store, log and progress start afresh there,
// but they are shared by the cases looped over inside one test. io comes first because ctx takes
// its executor, and it is destroyed after the members declared below it.
struct UpdaterTest : ::testing::Test {
  asio::io_context io;
  xctx::Ctx ctx = xctx::Context::Background(io.get_executor());
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<testing::FakeProgress> progress = std::make_shared<testing::FakeProgress>();
  TempDir exe_dir;
  TestStore store{/*tls=*/true};

  UpdaterOptions Options() {
    UpdaterOptions o;
    o.store_url = store.base_url();
    o.http.ca_file = store.ca_file();
    o.http.proxy = xproxy::Config{};  // the test's environment must not matter
    o.exe_dir = exe_dir.path();
    // Keeps the retries of a failing check short; the pause also appears in the retry log lines,
    // which the check test compares word for word.
    o.retry_pause = 10ms;
    o.try_limit = 5s;
    return o;
  }
  std::unique_ptr<Updater> Make(UpdaterOptions o, bool stable = true) {
    return std::make_unique<Updater>(progress, stable, Version(kRunning), std::move(o));
  }
  // Running out of the 20s becomes an error of its own, so a hung check shows up in the test's
  // result instead of blocking it.
  Result<bool> Check(Updater& u) {
    auto r = RunFor(io, u.checkLatestVersion(ctx, log), 20s);
    if (!r) return xerror::New("did not finish");
    return std::move(*r);
  }
  // A download that does not finish in 20s also reads as false, so tests expecting false look at
  // the log, the events or the elapsed time as well.
  bool Download(Updater& u) { return RunFor(io, u.DownloadUpdateIfExists(ctx, log), 20s).value_or(false); }
  // Runs the loop until pred holds; false when limit passed first.
  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // An io_context that ran out of work is stopped, and would return at once from run_one_for
    // without this restart.
    io.restart();
    while (!pred() && std::chrono::steady_clock::now() < deadline) io.run_one_for(20ms);
    // Asked once more, so a condition met by the last handler before the deadline still counts.
    return pred();
  }
  size_t Lines(const std::string& line) const {
    auto lines = log->Lines();
    return std::count(lines.begin(), lines.end(), line);
  }
  fs::path NewAgent() const { return fs::path(exe_dir.path()) / "agent.new"; }
};

// Each case uses a new updater on the shared store and log. The expected retries and requests are
// therefore compared with just the part added since the case began.
TEST_F(UpdaterTest, CheckReadsTheChannelsVersionStrictlyAndRetries) {
  struct Case {
    std::string name;
    bool stable = true;
    std::string stable_text, latest_text;
    std::string store_suffix;  // after the store's base url
    std::string store_url;     // in place of the store's
    // Held in nanoseconds so that a case can ask for a fraction of a millisecond: 1500us must be
    // logged as "1.5ms".
    std::chrono::nanoseconds pause = 10ms;
    bool found = false;
    // A prefix, because the tail of a transport error depends on the system's own wording.
    std::string error;  // what the error starts with; empty for none
    std::vector<std::string> retries;
    // Until something newer is found, the updater reports the running version as the latest.
    std::string latest = kRunning;
    std::vector<std::string> requests;
  };
  // Three attempts give two such lines: the last failure is returned as the error and not logged
  // as a retry.
  const std::string retry1 = "get latest agent version failed. Attempt 1 failed; retrying in ";
  const std::string retry2 = "get latest agent version failed. Attempt 2 failed; retrying in ";
  // Transport failures, a 503 and an oversized answer (300 bytes against 256) are tried three
  // times, while a malformed version text is final after one request and plain http is refused
  // before any. Versions compare by number, not as text: 0.9.30 is older than 0.14.25 since 9 is
  // less than 14. The transport case lists no requests because it talks to port 1 instead of the
  // store.
  for (const auto& c : std::vector<Case>{
           {.name = "newer", .stable_text = kNext, .found = true, .latest = kNext, .requests = {kStablePath}},
           {.name = "same", .stable_text = kRunning, .requests = {kStablePath}},
           {.name = "older", .stable_text = "0.9.30", .requests = {kStablePath}},
           {.name = "line break",
           .stable_text = "0.14.26\n",
           .error = "invalid semantic version: \"0.14.26\n\"",
           .requests = {kStablePath}},
           {.name = "dev channel",
           .stable = false,
           .stable_text = kRunning,
           .latest_text = "0.15.0-rc.1",
           .found = true,
           .latest = "0.15.0-rc.1",
           .requests = {kLatestPath}},
           {.name = "503",
           .store_suffix = "/status/503",
           .error = "can't get latest agent version, http status is 503 Service Unavailable",
           .retries = {retry1 + "10ms...\n", retry2 + "10ms...\n"},
           .requests = {"/status/503" + std::string(kStablePath), "/status/503" + std::string(kStablePath),
                        "/status/503" + std::string(kStablePath)}},
           {.name = "transport",
           .store_url = "https://127.0.0.1:1",
           .pause = 1500us,
           .error = "Get \"https://127.0.0.1:1" + std::string(kStablePath) + "\": ",
           .retries = {retry1 + "1.5ms...\n", retry2 + "1.5ms...\n"}},
           {.name = "version text beyond its small limit",
           .stable_text = std::string(300, '1'),
           .error = "Get \"" + store.base_url() + kStablePath +
                    "\": response body of 300 bytes exceeds the limit of 256 bytes",
           .retries = {retry1 + "10ms...\n", retry2 + "10ms...\n"},
           .requests = {kStablePath, kStablePath, kStablePath}},
           {.name = "plain http",
           .store_url = "http://127.0.0.1:1",
           .error = "the download store must be reached over https"},
       }) {
    SCOPED_TRACE(c.name);
    // Both channels are overwritten for each case, so no version text is left from the one before.
    store.Put(kStablePath, c.stable_text);
    store.Put(kLatestPath, c.latest_text);
    auto o = Options();
    o.store_url = c.store_url.empty() ? store.base_url() + c.store_suffix : c.store_url;
    o.retry_pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(c.pause);
    auto u = Make(o, c.stable);
    // Marks where this case's share of the request list and of the log begins.
    const size_t before = store.Requests().size(), lines_before = log->Lines().size();

    auto r = Check(*u);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << ErrText(r.error());
      EXPECT_EQ(*r, c.found);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(ErrText(r.error()), StartsWith(c.error));
    }
    EXPECT_EQ(u->GetLatestVersion(), c.latest);
    auto lines = log->Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + lines_before, lines.end()), c.retries);
    auto requests = store.Requests();
    EXPECT_EQ(std::vector<std::string>(requests.begin() + before, requests.end()), c.requests);
  }
}

// A check answers true when it learns of something newer than it already knew, not whenever an
// update is waiting. The second check therefore gives false although 0.14.26 has not been
// downloaded yet.
TEST_F(UpdaterTest, AFoundUpdateStaysPendingWhenTheStoreRepeatsIt) {
  store.Put(kStablePath, kNext);
  auto u = Make(Options());
  ASSERT_TRUE(*Check(*u));
  auto again = Check(*u);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again) << "nothing newer than what is already known";
  store.Put(kStablePath, kRunning);
  ASSERT_FALSE(*Check(*u));
  EXPECT_EQ(u->GetLatestVersion(), kNext) << "an older answer never replaces a newer known version";
  // Still pending: a download is attempted (and fails here, as the store has no build).
  EXPECT_FALSE(Download(*u));
  // Tells the two kinds of false apart: with nothing pending the download would have logged this
  // line instead of asking the store and getting a 404.
  EXPECT_EQ(Lines("no update found for agent"), 0u);
  EXPECT_THAT(progress->events,
              Contains("download agent update error: can't download agent, http status is 404 Not Found"));
}

TEST_F(UpdaterTest, LocatorFindsANewerVersionOnItsOwnSchedule) {
  // The trailing space makes the text an invalid version, so checks fail until the store gets a
  // proper one further down.
  store.Put(kStablePath, "0.14.26 ");
  auto o = Options();
  o.check_interval = 20ms;
  auto u = Make(o);
  auto bus = msgbus::NewBus(io.get_executor(), log);
  // Subscribed before the locator starts, so the event cannot be published ahead of the
  // subscription.
  auto found = bus->Subscribe("test", msgbus::TypeFilter<domain::EventUpdateFound>());
  xctx::TaskGroup group(ctx);
  // Starting includes the first check and succeeds even though that check fails; the scheduled
  // checks then go on in the group.
  ASSERT_TRUE(RunFor(io, u->StartLatestVersionLocator(ctx, log, group, bus), 20s));
  auto lines = log->Lines();
  // The first check's failure has its own prefix, "check agent update error"; scheduled ones log
  // "check update error", which is how the wait below knows that the schedule is running.
  EXPECT_THAT(lines, Contains(StartsWith("check agent update error: ")));
  // A failed scheduled check only waits for the next one.
  ASSERT_TRUE(RunUntil([&] {
    auto all = log->Lines();
    return std::any_of(all.begin(), all.end(), [](auto& l) { return l.starts_with("check update error: "); });
  }));
  store.Put(kStablePath, kNext);
  // Finding the update ends the group's run with an error, and that is what Wait hands back.
  auto err = RunFor(io, group.Wait(), 20s);
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrText(*err), "restart for update");
  // Callers can compare with the error value itself, so matching text alone would not be enough.
  EXPECT_EQ(*err, ErrRestartForUpdate());
  auto message = RunFor(io, found.rx().Receive());
  ASSERT_TRUE(message && *message);
  ASSERT_TRUE((*message)->Is<domain::EventUpdateFound>());
  EXPECT_EQ((*message)->As<domain::EventUpdateFound>()->Version, kNext);
  EXPECT_EQ(Lines("Unsubscribe: Updater"), 1u);
}

TEST_F(UpdaterTest, LocatorEndsTheRunOnRequestBusEndAndCancellation) {
  struct Case {
    std::string name;
    std::function<void(msgbus::Bus&, xctx::TaskGroup&)> act;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"update requested",
            [](msgbus::Bus&bus, xctx::TaskGroup&) { domain::Publish(bus, domain::PerformUpdateRequested{}); },
            "restart for update"},
           {"bus closed", [](msgbus::Bus&bus, xctx::TaskGroup&) { bus.Close(); }, "update requests channel closed"},
           {"run cancelled", [](msgbus::Bus&, xctx::TaskGroup&group) { group.Cancel(); }, "context canceled"},
       }) {
    SCOPED_TRACE(c.name);
    store.Put(kStablePath, kRunning);
    auto u = Make(Options());  // the hourly check never comes
    auto test_log = std::make_shared<testing::RecordingLogger>();
    // Lines() reads the fixture's log, so replacing it makes the counts below start from zero in
    // each case.
    log = test_log;
    auto bus = msgbus::NewBus(io.get_executor(), log);
    auto run = xctx::Context::Background(io.get_executor());
    xctx::TaskGroup group(run);
    // Runs under the group's own context, so that cancelling the group reaches the locator; the
    // download further down uses the fixture's ctx, which stays live.
    ASSERT_TRUE(RunFor(io, u->StartLatestVersionLocator(group.Context(), log, group, bus), 20s));
    c.act(*bus, group);
    auto err = RunFor(io, group.Wait(), 10s);
    ASSERT_TRUE(err);
    EXPECT_EQ(ErrText(*err), c.error);
    EXPECT_EQ(Lines("Unsubscribe: Updater"), 1u);
    // A request changes nothing else: the next run finds nothing to download.
    EXPECT_EQ(u->GetLatestVersion(), kRunning);
    // The store named the running version, so nothing is pending even after an explicit request
    // for an update.
    EXPECT_FALSE(Download(*u));
    EXPECT_EQ(Lines("no update found for agent"), 1u);
    EXPECT_THAT(progress->events, IsEmpty());
  }
}

// Adds a release key and a shortcut to an updater that has an update pending. Generating the key
// starts openssl for each test built on this fixture, signed or not.
struct UpdateDownloadTest : UpdaterTest {
  ReleaseKey key;
  // Makes an updater that knows of the next version.
  std::unique_ptr<Updater> Knowing(UpdaterOptions o) {
    // The version must be in the store before the check, which is what makes the update pending.
    // EXPECT is used because ASSERT cannot leave a function that returns a value.
    store.Put(kStablePath, kNext);
    auto u = Make(std::move(o));
    auto found = Check(*u);
    EXPECT_TRUE(found.ok() && *found);
    return u;
  }
  // Counts exact paths: neither the ".sig" request nor one made through a prefix such as "/stall"
  // is included.
  size_t BuildRequests() const {
    auto r = store.Requests();
    return std::count(r.begin(), r.end(), kNextBuildPath);
  }
};

TEST_F(UpdateDownloadTest, NothingKnownNothingDownloaded) {
  auto u = Make(Options());
  EXPECT_FALSE(Download(*u));
  // Demands this single line and no other, so a silent attempt at a check or download would show.
  EXPECT_THAT(log->Lines(), ElementsAre("no update found for agent"));
  EXPECT_THAT(progress->events, IsEmpty());
  // Without a check beforehand, the download does not ask the store for a version on its own.
  EXPECT_THAT(store.Requests(), IsEmpty());
}

TEST_F(UpdateDownloadTest, AGoodBuildIsWrittenBesideTheAgentAndTried) {
  const std::string build = BuildScript("Version: 0.14.26, git commit: abc, build time: now");
  store.Put(kNextBuildPath, build);
  // The signature is there in both rounds; the request count at the end shows that it is fetched
  // just when a release key is set.
  store.Put(std::string(kNextBuildPath) + ".sig", key.Sign(build));
  for (bool signed_updates : {false, true}) {
    SCOPED_TRACE(signed_updates ? "signed" : "unsigned");
    auto o = Options();
    if (signed_updates) o.release_public_key_pem = key.public_pem();
    auto u = Knowing(o);
    // Even a loose creation mask gives the build to its owner only.
    const mode_t mask = ::umask(0);
    // The mask belongs to the whole process, so it is put back right after this call, before an
    // ASSERT can leave the test.
    const bool downloaded = Download(*u);
    ::umask(mask);
    ASSERT_TRUE(downloaded) << ::testing::PrintToString(log->Lines());
    EXPECT_EQ(u->NewAgentPath(), NewAgent());
    EXPECT_EQ(Slurp(NewAgent()), build);
    struct stat st {};
    ASSERT_EQ(::stat(NewAgent().c_str(), &st), 0);
    // The mask 07777 includes the setuid, setgid and sticky bits, so none of those may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Tried from the agent's folder with "-h", already executable for its owner only.
    EXPECT_EQ(Slurp(fs::path(exe_dir.path()) / "trial.log"), "-h " + exe_dir.path() + " 700\n");
    EXPECT_THAT(
        progress->events,
        ElementsAre("step:Main module", "New agent with version 0.14.26 found, start downloading...", "complete"));
    EXPECT_THAT(log->Lines(), Contains("New agent with version 0.14.26 found, start downloading..."));
    EXPECT_THAT(log->Lines(), Contains("download new agent with version 0.14.26 done"));
    auto requests = store.Requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), std::string(kNextBuildPath) + ".sig"),
              signed_updates ? 1 : 0);
    // The next round expects exactly three events, and a file that the next download has written
    // itself.
    progress->events.clear();
    fs::remove(NewAgent());
  }
}

// A version that an earlier process refused at the switch-over is not fetched again, or the old
// agent would hand over to it, fall back, and start again without end.
TEST_F(UpdateDownloadTest, AVersionRefusedByAnEarlierProcessIsNotFetched) {
  // This build would pass its trial, so the missing request below is due to refused_versions
  // alone.
  store.Put(kNextBuildPath, BuildScript("Version: 0.14.26, git commit: abc, build time: now"));
  auto o = Options();
  o.refused_versions = {"0.14.26"};
  auto u = Knowing(o);
  EXPECT_FALSE(Download(*u));
  EXPECT_EQ(BuildRequests(), 0u);
  EXPECT_FALSE(fs::exists(NewAgent()));
  EXPECT_THAT(log->Lines(), Contains("agent version 0.14.26 was refused earlier; going on with version 0.14.25"));
}

// Each case downloads twice with one updater. The first attempt must fail with the expected error
// and leave no file; the second must be skipped without a request or a new progress event.
TEST_F(UpdateDownloadTest, ABuildThatFailsVerificationOrItsTrialIsRefusedForGood) {
  ReleaseKey other;
  ReleaseKey ed448("ed448");
  struct Case {
    std::string name;
    std::string build = BuildScript("Version: 0.14.26, git commit: abc, build time: now");
    // "good", "other key", "short"; "none" only first, while the store has no signature yet.
    std::string signature = "good";
    std::string public_pem;  // in place of the key's
    std::chrono::milliseconds try_limit = 5s;
    std::string error;
  };
  // The order matters for the first case: it needs a store without a signature, and the later ones
  // overwrite the signature but do not remove it.
  for (const auto& c : std::vector<Case>{
           {.name = "signature missing",
    .signature = "none",
    .error = "agent signature is missing, http status is 404 Not Found"},
           {.name = "signed by another key",
           .signature = "other key",
           .error = "agent signature refused: signature does not match the release key"},
           {.name = "signature cut short",
           .signature = "short",
           .error = "agent signature refused: signature has 63 bytes, an Ed25519 signature has 64"},
           {.name = "unreadable release key",
           .public_pem = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
           .error = "agent signature refused: release public key cannot be read: "},
           {.name = "release key of another algorithm",
           .public_pem = ed448.public_pem(),
           .error = "agent signature refused: release public key is not an Ed25519 key"},
           {.name = "not a program",
           .build = "Version: 0.14.26, but no program\n",
           .error = "new agent 0.14.26 could not be started: fork/exec "},
           {.name = "killed",
           .build = BuildScript("Version: 0.14.26, x", 0, "kill -9 $$\n"),
           .error = "new agent 0.14.26 failed on -h: signal: killed"},
           {.name = "names another version",
           .build = BuildScript("Version: 0.14.25, git commit: abc, build time: then"),
           .error = "new agent 0.14.26 does not name its version on -h, its first line is \"Version: 0.14.25, git "
                    "commit: abc, build time: then\""},
           {.name = "fails",
           .build = BuildScript("Version: 0.14.26, x", 1),
           .error = "new agent 0.14.26 failed on -h: exit status 1"},
           {.name = "hangs",
           .build = BuildScript("Version: 0.14.26, x", 0, "sleep 5\n"),
           .try_limit = 300ms,
           .error = "new agent 0.14.26 did not answer -h within 300ms"},
       }) {
    SCOPED_TRACE(c.name);
    store.Put(kNextBuildPath, c.build);
    const std::string sig_path = std::string(kNextBuildPath) + ".sig";
    // Signs the case's own build, even a broken one, so that it passes verification and fails in
    // the trial that the case is about.
    if (c.signature == "good") store.Put(sig_path, key.Sign(c.build));
    if (c.signature == "other key") store.Put(sig_path, other.Sign(c.build));
    // Drops the first byte, leaving 63 of 64, so the length is refused before the signature can be
    // compared.
    if (c.signature == "short") store.Put(sig_path, key.Sign(c.build).substr(1));
    auto o = Options();
    o.release_public_key_pem = c.public_pem.empty() ? key.public_pem() : c.public_pem;
    o.try_limit = c.try_limit;
    auto u = Knowing(o);
    // Whatever an earlier run left there does not survive a refused download.
    std::ofstream(NewAgent()) << "left over";
    progress->events.clear();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Download(*u));
    // Less than the 5s for which the hanging script sleeps: the trial has to be cut off at its
    // 300ms limit, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_FALSE(fs::exists(NewAgent()));
    // The step, the announcement, the error and "complete"; a failed download still closes its
    // progress.
    ASSERT_EQ(progress->events.size(), 4u);
    EXPECT_THAT(progress->events[2], StartsWith("download agent update error: " + c.error));
    EXPECT_EQ(progress->events[3], "complete");
    EXPECT_THAT(log->Lines(), Contains(progress->events[2]));

    // Not asked for again by this process, and the running version goes on.
    const size_t builds = BuildRequests();
    EXPECT_FALSE(Download(*u));
    EXPECT_EQ(BuildRequests(), builds);
    EXPECT_THAT(log->Lines(), Contains("agent version 0.14.26 was refused earlier; going on with version 0.14.25"));
    // Still the four events of the first attempt: skipping a refused version shows nothing to the
    // user.
    EXPECT_EQ(progress->events.size(), 4u);
  }
}

// SIGTERM must end the agent whatever the update is doing; a build whose trial the run's end cut
// short is not held against it.
TEST_F(UpdateDownloadTest, TheRunsEndCutsTheDownloadShortWithoutRefusingTheBuild) {
  const std::string build = BuildScript("Version: 0.14.26, x", 0, "sleep 5\n");
  store.Put(kNextBuildPath, build);
  auto o = Options();
  // Far longer than the script's sleep and the test's own bound, so the trial's limit cannot be
  // what ends it.
  o.try_limit = 60s;
  auto u = Knowing(o);
  asio::steady_timer timer(io, 300ms);
  timer.async_wait([this](error_code) { ctx->Cancel(); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Download(*u));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_FALSE(fs::exists(NewAgent()));
  EXPECT_THAT(progress->events,
              ElementsAre("step:Main module", "New agent with version 0.14.26 found, start downloading...",
                          "download agent update error: context canceled", "complete"));

  // A cancelled context stays cancelled, so the second attempt needs a new one. The updater is the
  // same, which shows that it still holds the version as pending and not as refused.
  ctx = xctx::Context::Background(io.get_executor());
  store.Put(kNextBuildPath, BuildScript("Version: 0.14.26, x"));
  EXPECT_TRUE(Download(*u)) << "the next run tries the same version again";
  EXPECT_EQ(BuildRequests(), 2u);
}

// Calls downloadUpdate directly, without a check, to show that it enforces https and the version
// order by itself.
TEST_F(UpdateDownloadTest, OnlyANewerBuildOverTlsIsFetched) {
  // Serves the newer version and a working build without TLS, so the address scheme is the one
  // thing to object to.
  TestStore plain;
  plain.Put(kStablePath, kNext);
  plain.Put(kNextBuildPath, BuildScript("Version: 0.14.26, x"));
  auto o = Options();
  auto u = Knowing(o);
  auto over_http = Options();
  over_http.store_url = plain.base_url();
  auto http_updater = Make(over_http);

  // RunFor wraps the result once more: the outer value says that the call finished, the inner one
  // that it failed.
  auto err = RunFor(io, http_updater->downloadUpdate(ctx, kNext), 20s);
  ASSERT_TRUE(err && *err);
  EXPECT_THAT(ErrText(*err), HasSubstr("must be reached over https"));
  EXPECT_THAT(plain.Requests(), IsEmpty());

  // One equal and one older version: equal does not count as newer, so the running build is not
  // fetched again.
  for (const std::string v : {kRunning, "0.14.24"}) {
    auto same = RunFor(io, u->downloadUpdate(ctx, v), 20s);
    ASSERT_TRUE(same && *same);
    EXPECT_EQ(ErrText(*same), "version " + v + " is not newer than the running version 0.14.25");
  }
  EXPECT_EQ(BuildRequests(), 0u);
  EXPECT_FALSE(fs::exists(NewAgent()));
}

TEST_F(UpdateDownloadTest, TheWriteTestRunsInTheAgentsFolder) {
  auto o = Options();
  // A folder that does not exist makes the write test fail, and the request count shows that it
  // comes before the build is fetched.
  o.exe_dir = exe_dir.path() + "/missing";
  auto u = Knowing(o);
  EXPECT_FALSE(Download(*u));
  ASSERT_EQ(progress->events.size(), 4u);
  EXPECT_THAT(progress->events[2], StartsWith("download agent update error: update agent error, "));
  EXPECT_EQ(BuildRequests(), 0u);
}

// Failures of the way to the store or of this machine say nothing about the build: the next
// attempt asks for it again.
TEST_F(UpdateDownloadTest, TemporaryFailuresDoNotRefuseTheBuild) {
  const std::string build = BuildScript("Version: 0.14.26, x");
  const std::string sig_path = std::string(kNextBuildPath) + ".sig";
  struct Case {
    std::string name;
    std::string sig_status;  // the store's answer for the signature; empty: the signature
    std::size_t max_body = 1 << 20;
    bool huge_environment = false;  // beyond what exec takes for one variable (E2BIG)
    std::string error;
  };
  std::vector<Case> cases;
  // 404 is left out on purpose: a signature that is missing refuses the build for good, as the
  // test of refused builds shows.
  for (const std::string status : {"401 Unauthorized", "403 Forbidden", "408 Request Timeout", "429 Too Many Requests",
                                   "500 Internal Server Error", "503 Service Unavailable"}) {
    // The store is given just the number, "401" from "401 Unauthorized", while the error must
    // carry the full status text.
    cases.push_back({.name = status,
                     .sig_status = status.substr(0, 3),
                     .error = "can't download agent signature, http status is " + status});
  }
  // One byte less than the build needs, the smallest excess that must be reported.
  cases.push_back({.name = "build beyond the size limit",
                   .max_body = build.size() - 1,
                   .error = "Get \"" + store.base_url() + kNextBuildPath + "\": response body of " +
                            std::to_string(build.size()) + " bytes exceeds the limit of " +
                            std::to_string(build.size() - 1) + " bytes"});
  cases.push_back({.name = "exec short of room",
                   .huge_environment = true,
                   .error = "new agent 0.14.26 could not be started: fork/exec "});
  store.Put(kNextBuildPath, build);
  store.Put(sig_path, key.Sign(build));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A ".status" entry beside a path makes the store answer that path with the given status, so
    // the one from the previous case has to go first.
    store.Remove(sig_path + ".status");
    if (!c.sig_status.empty()) store.Put(sig_path + ".status", c.sig_status);
    auto o = Options();
    o.release_public_key_pem = key.public_pem();
    o.http.max_body = c.max_body;
    auto u = Knowing(o);
    std::ofstream(NewAgent()) << "left over";
    // 200 KiB in one variable is more than Linux takes for a single exec string (128 KiB with 4
    // KiB pages), so starting the trial fails although the build is good. Set after openssl has
    // made the signature, and unset at the end of the case, so that other programs can still be
    // started.
    if (c.huge_environment) ::setenv("TARVELO_TEST_HUGE", std::string(200 * 1024, 'h').c_str(), 1);
    progress->events.clear();
    const size_t builds = BuildRequests();
    EXPECT_FALSE(Download(*u));
    EXPECT_FALSE(fs::exists(NewAgent()));
    ASSERT_EQ(progress->events.size(), 4u);
    EXPECT_THAT(progress->events[2], StartsWith("download agent update error: " + c.error));
    // Asked for again: not refused.
    EXPECT_FALSE(Download(*u));
    EXPECT_EQ(BuildRequests(), builds + 2);
    EXPECT_THAT(log->Lines(), Not(Contains(HasSubstr("was refused earlier"))));
    ::unsetenv("TARVELO_TEST_HUGE");
  }
}

// A store that trickles or stalls cannot hold the download past its limit; nothing is written,
// and the build is asked for again next time.
TEST_F(UpdateDownloadTest, AStalledBuildEndsWithinTheDownloadLimit) {
  store.Put(kNextBuildPath, std::string(1 << 20, 'x'));
  auto o = Options();
  o.store_url = store.base_url() + "/stall";
  o.download_limit = 300ms;
  // Made without the usual check, which would go through the same stalling address.
  auto u = Make(o);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto start = std::chrono::steady_clock::now();
    auto err = RunFor(io, u->downloadUpdate(ctx, kNext), 20s);
    ASSERT_TRUE(err && *err);
    // The download's own limit must not look like the end of the run, which is reported as a
    // cancellation.
    EXPECT_FALSE(Is(*err, xctx::Canceled()));
    EXPECT_THAT(ErrText(*err), StartsWith("Get \"" + store.base_url() + "/stall" + kNextBuildPath + "\": "));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(fs::exists(NewAgent()));
  }
  auto requests = store.Requests();
  // One request per attempt, so the first stall did not get the version refused. Counted here by
  // hand because the path carries the "/stall" prefix.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/stall" + std::string(kNextBuildPath)), 2);
}

// The output of "-h" goes to standard error; a build that also fills its standard output (more
// than a pipe holds) must not block on it.
TEST_F(UpdateDownloadTest, AChattyBuildStillPassesItsTrial) {
  // 200000 bytes exceed the 64 KiB that a Linux pipe holds by default, and they are written before
  // the version line; a script blocked on them would not get to name its version.
  store.Put(kNextBuildPath, BuildScript("Version: 0.14.26, x", 0, "head -c 200000 /dev/zero\n"));
  auto u = Knowing(Options());
  EXPECT_TRUE(Download(*u)) << ::testing::PrintToString(log->Lines());
  EXPECT_TRUE(fs::exists(NewAgent()));
}

// Hashing and writing a build of up to hundreds of MiB must not stop the loop: both wait for
// the blocking worker, so with the worker held, the download cannot end however long the loop
// runs. Unsigned, only the writing is left; signed by another key, only the hashing.
TEST_F(UpdateDownloadTest, HashingAndWritingRunOffTheLoop) {
  ReleaseKey other;
  const std::string build = BuildScript("Version: 0.14.26, x");
  store.Put(kNextBuildPath, build);
  store.Put(std::string(kNextBuildPath) + ".sig", other.Sign(build));
  for (bool signed_updates : {false, true}) {
    SCOPED_TRACE(signed_updates ? "signed" : "unsigned");
    auto o = Options();
    if (signed_updates) o.release_public_key_pem = key.public_pem();
    auto u = Knowing(o);
    std::promise<void> release;
    auto held = release.get_future().share();
    // Occupies the blocking worker until the promise is set. The task holds its own copy of the
    // shared future.
    asio::post(asio::use_service<xthread::BlockingService>(io).pool(), [held] { held.wait(); });
    bool done = false, downloaded = false;
    // Spawned instead of run to its end, because the test must turn the loop while the download is
    // still pending. The callback writes to locals of this round, so the round has to see it
    // finish.
    asio::co_spawn(io, u->DownloadUpdateIfExists(ctx, log), [&](std::exception_ptr, bool r) {
      done = true;
      downloaded = r;
    });
    // Taken before the loop turns, so the download's request cannot have been counted yet.
    const size_t builds = BuildRequests();
    ASSERT_TRUE(RunUntil([&] { return BuildRequests() > builds; }));
    // The build has been asked for by now, and a further second on the loop gives its transfer
    // time to end; what remains waits for the held worker.
    EXPECT_FALSE(RunUntil([&] { return done; }, 1s)) << "finished with the worker held";
    EXPECT_FALSE(fs::exists(NewAgent()));
    release.set_value();
    ASSERT_TRUE(RunUntil([&] { return done; }));
    // The unsigned round ends with the build accepted, the signed one with a refusal, as the
    // store's signature is from the other key.
    EXPECT_EQ(downloaded, !signed_updates);
    fs::remove(NewAgent());
  }
}

TEST_F(UpdaterTest, ARequestMadeWhileTheFirstCheckStallsStillEndsTheRun) {
  store.Put(kStablePath, kNext);
  auto o = Options();
  o.store_url = store.base_url() + "/stall";
  // Ends each stalled attempt, so that the first check gives up and the start can complete.
  o.http.total_timeout = 200ms;
  auto u = Make(o);
  auto bus = msgbus::NewBus(io.get_executor(), log);
  xctx::TaskGroup group(ctx);
  bool started = false;
  asio::co_spawn(io, u->StartLatestVersionLocator(ctx, log, group, bus), [&](std::exception_ptr) { started = true; });
  // Waits until the store has seen the check, so that the request below is published in the middle
  // of it.
  ASSERT_TRUE(RunUntil([&] { return !store.Requests().empty(); }));
  EXPECT_FALSE(started);
  // Published before the start has completed, so the locator must already be subscribed while its
  // first check runs, or this request would be lost.
  domain::Publish(*bus, domain::PerformUpdateRequested{});
  ASSERT_TRUE(RunUntil([&] { return started; }));
  auto err = RunFor(io, group.Wait(), 10s);
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrText(*err), "restart for update");
}

// A request while the only newer version is one this process refused does not end the run: the
// next run would find and skip the same version. A newer one named by the store does.
TEST_F(UpdateDownloadTest, ARequestForARefusedVersionAloneDoesNotEndTheRun) {
  // Exit status 1 fails the trial, so the download below marks 0.14.26 as refused in this updater.
  store.Put(kNextBuildPath, BuildScript("Version: 0.14.26, x", 1));
  auto u = Knowing(Options());
  ASSERT_FALSE(Download(*u));
  auto bus = msgbus::NewBus(io.get_executor(), log);
  xctx::TaskGroup group(ctx);
  // The store still names 0.14.26, which is already known, so the first check finds nothing new
  // and the run goes on.
  ASSERT_TRUE(RunFor(io, u->StartLatestVersionLocator(ctx, log, group, bus), 20s));
  domain::Publish(*bus, domain::PerformUpdateRequested{});
  const std::string kept = "update requested, but agent version 0.14.26 was refused; going on with version 0.14.25";
  ASSERT_TRUE(RunUntil([&] { return Lines(kept) == 1; }));
  EXPECT_FALSE(group.Context()->IsDone());
  // The request itself makes the locator ask the store again: the scheduled check is too far off
  // to have brought 0.14.27.
  store.Put(kStablePath, "0.14.27");
  domain::Publish(*bus, domain::PerformUpdateRequested{});
  auto err = RunFor(io, group.Wait(), 10s);
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrText(*err), "restart for update");
  EXPECT_EQ(u->GetLatestVersion(), "0.14.27");
}

// GetLatestVersion is read from other threads (the UI's) while the loop checks the store.
TEST_F(UpdaterTest, TheLatestVersionIsReadFromAnotherThreadDuringChecks) {
  auto u = Make(Options());
  std::atomic<bool> stop{false};
  // Written by the reader thread alone and read here after the join, so it needs no lock.
  std::vector<std::string> seen;
  std::thread reader([&] {
    while (!stop) {
      std::string v = u->GetLatestVersion();
      // Notes changes of value, not each read, which keeps the list short however often the loop
      // turns.
      if (seen.empty() || seen.back() != v) seen.push_back(v);
      std::this_thread::yield();  // two cores: leave the loop its share
    }
  });
  // Rising versions, so each check has something new to find and changes the value under the
  // reader.
  for (const std::string v : {"0.14.26", "0.14.27", "0.15.0"}) {
    store.Put(kStablePath, v);
    auto found = Check(*u);
    EXPECT_TRUE(found.ok() && *found) << v;
  }
  stop = true;
  // Joined before seen is read; also, destroying a thread that is still joinable would end the
  // whole program.
  reader.join();
  for (const auto& v : seen) {
    // A read that mixed two versions would match none of these four.
    EXPECT_THAT(v, ::testing::AnyOf(kRunning, "0.14.26", "0.14.27", "0.15.0"));
  }
  EXPECT_EQ(u->GetLatestVersion(), "0.15.0");
}

}  // namespace
}  // namespace tarvelo::agent
