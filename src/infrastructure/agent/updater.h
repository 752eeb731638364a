#pragma once

// The agent's own updates: the newest version of its channel in the download store, and the
// download of that version's executable as "agent.new" beside the running agent.

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>

#include "commons/msgbus/bus.h"
#include "commons/xctx/context.h"
#include "commons/xctx/task_group.h"
#include "commons/xlog/logger.h"
#include "domain/progress.h"
#include "domain/ui/session.h"
#include "infrastructure/util/http.h"
#include "infrastructure/util/semver.h"

namespace tarvelo::agent {

struct UpdaterOptions {
  std::string store_url;  // base URL of the download store; only https is accepted
  // A store that stops sending gives up after stall_timeout, so it cannot hold a run.
  util::HttpOptions http{.stall_timeout = std::chrono::seconds(60)};
  // The download of a build ends after this long however it is going: stall_timeout alone lets
  // a store that trickles a byte now and then hold it for ever.
  std::chrono::steady_clock::duration download_limit = std::chrono::minutes(30);
  // The running agent's folder: the write test runs here, "agent.new" is written and started here.
  std::filesystem::path exe_dir;
  // Ed25519 public key (PEM) that signs releases; empty: updates are taken without a signature.
  std::string release_public_key_pem;
  std::chrono::steady_clock::duration check_interval = std::chrono::hours(1);
  std::chrono::steady_clock::duration retry_pause = std::chrono::seconds(1);
  // How long the new build may take to answer "-h" before it counts as broken.
  std::chrono::steady_clock::duration try_limit = std::chrono::seconds(10);
  // Versions refused before the updater was made (one whose switch-over failed, as start-up
  // found it recorded): never downloaded, as if they had failed verification here.
  std::set<std::string> refused_versions;
};

// How the locator ends a run so that the next one downloads the update: "restart for update".
const Err& ErrRestartForUpdate();

// The built-in store, trusted roots and release key, with the running agent's folder.
UpdaterOptions ProductionUpdaterOptions(std::string store_url);

// One per process, kept across runs of the main body. GetLatestVersion may be called from any
// thread; everything else runs on the loop.
class Updater : public ui::UpdateInfo {
 public:
  Updater(std::shared_ptr<domain::ProgressIndicator> progress, bool stableOnly, util::SemVer current,
          UpdaterOptions options);

  // Checks the store once, then starts the locator as a task of group: it ends the group with
  // "restart for update" when an hourly check finds a newer version or the UI asks for an update
  // (a request made during the first check counts too), and ends when ctx or the group does.
  Task<void> StartLatestVersionLocator(xctx::Ctx ctx, std::shared_ptr<xlog::Logger> log, xctx::TaskGroup& group,
                                       std::shared_ptr<msgbus::Bus> bus);

  // Downloads a known newer version, verifies it and tries it; true once "agent.new" is ready to
  // be started. A version that fails verification or the trial is not downloaded again. Bound to
  // ctx: pass the run's, so that the end of the run ends the download and the trial too.
  Task<bool> DownloadUpdateIfExists(xctx::Ctx ctx, std::shared_ptr<xlog::Logger> log);

  std::string GetLatestVersion() const override;

  // Where a downloaded update is written and started from.
  std::filesystem::path NewAgentPath() const { return options_.exe_dir / "agent.new"; }

  Task<Result<bool>> checkLatestVersion(xctx::Ctx ctx, std::shared_ptr<xlog::Logger> log);
  Task<Err> downloadUpdate(xctx::Ctx ctx, std::string version);

 private:
  Task<Err> Locate(xctx::Ctx ctx, xctx::Ctx group_ctx, std::shared_ptr<xlog::Logger> log,
                   std::shared_ptr<msgbus::Bus> bus, msgbus::Subscription sub);
  // A failed step of a download; refuse tells whether the failure condemns this build rather
  // than the way to the store or the state of this machine.
  struct Verdict {
    Err err;
    bool refuse = false;
  };
  // The store's detached signature of the executable at url; only a signature the store says
  // is not there (404, 410) or one that does not verify condemns the build.
  Task<Verdict> VerifySignature(xctx::Ctx ctx, std::string url, std::shared_ptr<const std::string> executable);
  // Runs the written build with "-h": it must end well within the time limit and name version.
  Task<Verdict> TryNewAgent(xctx::Ctx ctx, std::string version);
  // Whether the newest known version is newer than the running one and refused.
  bool OnlyUpdateRefused() const;
  bool IsRefused(const std::string& version) const;
  void Refuse(const std::string& version);

  std::shared_ptr<domain::ProgressIndicator> progress_;
  const bool stableOnly_;
  const util::SemVer current_;
  const UpdaterOptions options_;

  mutable std::shared_mutex mx_;
  util::SemVer version_;
  bool hasUpdate_ = false;
  std::set<std::string> refused_;  // versions that failed verification or the trial; under mx_
};

}  // namespace tarvelo::agent
