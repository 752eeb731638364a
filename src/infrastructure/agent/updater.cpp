#include "infrastructure/agent/updater.h"

#include <signal.h>

#include <algorithm>
#include <boost/asio/experimental/parallel_group.hpp>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "build_config.h"
#include "commons/xchan/select.h"
#include "commons/xctx/spawn.h"
#include "commons/xproc/child.h"
#include "commons/xproc/fork_exec.h"
#include "commons/xthread/blocking.h"
#include "domain/events.h"
#include "infrastructure/util/files.h"
#include "infrastructure/util/signature.h"

extern char** environ;

namespace tarvelo::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStableVersionPath = "/tarvelo/agent/stable-version";
constexpr std::string_view kLatestVersionPath = "/tarvelo/agent/latest-version";
constexpr int kCheckAttempts = 3;
// A version text is a line of a few dozen bytes; the downloads' limit is for builds.
constexpr std::size_t kMaxVersionBody = 256;
// A raw Ed25519 signature is 64 bytes; anything much larger is not one and is not read whole.
constexpr std::size_t kMaxSignatureBody = 4096;
// How much of the trial's standard error is kept: the first line is all that is looked at.
constexpr std::size_t kMaxTrialOutput = 4096;

// A duration the way Go prints one ("1s", "10ms", "1.5µs", "1m30s"), the form the log line
// has always had.
std::string GoDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  const std::string sign = n < 0 ? "-" : "";
  std::string text;  // built from the right
  // Moves the last prec digits of v into text as a fraction without trailing zeros.
  auto fraction = [&text](std::uint64_t v, int prec) {
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const char digit = static_cast<char>('0' + v % 10);
      print = print || digit != '0';
      if (print) digits.insert(digits.begin(), digit);
      v /= 10;
    }
    if (print) text.insert(0, "." + digits);
    return v;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000'000'000) {
    const bool micro = u < 1000'000;
    text = micro ? "\u00b5s" : "ms";
    u = fraction(u, micro ? 3 : 6);
    return sign + std::to_string(u) + text;
  }
  text = "s";
  u = fraction(u, 9);
  text.insert(0, std::to_string(u % 60));
  u /= 60;
  if (u > 0) {
    text.insert(0, std::to_string(u % 60) + "m");
    u /= 60;
    if (u > 0) text.insert(0, std::to_string(u) + "h");
  }
  return sign + text;
}

// The store is only ever asked over TLS: what it answers is run as the agent.
Result<std::string> StoreURL(const std::string& base, std::string_view path) {
  constexpr std::string_view kHttps = "https://";
  const bool https = base.size() >= kHttps.size() &&
                     std::equal(kHttps.begin(), kHttps.end(), base.begin(),
                                [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
  if (!https) {
    const auto scheme_end = base.find("://");
    const std::string scheme = scheme_end == std::string::npos ? std::string("none") : base.substr(0, scheme_end);
    return xerror::New("the download store must be reached over https, its url has the scheme " + scheme);
  }
  return base + std::string(path);
}

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Reads one output stream of child to its end, keeping at most keep bytes of it.
Task<std::string> ReadToEnd(std::shared_ptr<xproc::Child> child, bool from_stderr, std::size_t keep) {
  std::string kept;
  for (;;) {
    auto read = from_stderr ? child->ReadStderr() : child->ReadStdout();
    std::string chunk = co_await std::move(read);
    if (chunk.empty()) co_return kept;
    kept.append(chunk, 0, std::min(chunk.size(), keep - kept.size()));
  }
}

struct TrialOutcome {
  std::string first_line;  // of the standard error
  Err exit;                // how it ended
};

// Both streams are read to their end, so that a chatty build cannot block on a full pipe, then
// the exit is awaited.
Task<TrialOutcome> RunTrial(std::shared_ptr<xproc::Child> child) {
  auto ex = co_await asio::this_coro::executor;
  auto errors = asio::co_spawn(ex, ReadToEnd(child, true, kMaxTrialOutput), asio::deferred);
  auto output = asio::co_spawn(ex, ReadToEnd(child, false, 0), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(errors), std::move(output));
  auto both = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, errors_ex, errors_text, output_ex, output_text] = co_await std::move(both);
  (void)order;
  (void)output_text;
  if (errors_ex) std::rethrow_exception(errors_ex);
  if (output_ex) std::rethrow_exception(output_ex);
  // Cut short (time limit or the run's end): the caller kills the build, so its exit is not
  // waited for here.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return TrialOutcome{};
  auto wait = child->Wait();
  Err exit = co_await std::move(wait);
  co_return TrialOutcome{errors_text.substr(0, errors_text.find('\n')), std::move(exit)};
}

}  // namespace

const Err& ErrRestartForUpdate() {
  static const Err err = xerror::New("restart for update");
  return err;
}

UpdaterOptions ProductionUpdaterOptions(std::string store_url) {
  UpdaterOptions options;
  options.store_url = std::move(store_url);
  options.http.ca_pem = std::string(build::kStoreCaPem);
  options.release_public_key_pem = std::string(build::kReleasePublicKeyPem);
  options.exe_dir = util::ExecutableDir();
  return options;
}

Updater::Updater(std::shared_ptr<domain::ProgressIndicator> progress, bool stableOnly, util::SemVer current,
                 UpdaterOptions options)
    : progress_(std::move(progress)),
      stableOnly_(stableOnly),
      current_(current),
      options_(std::move(options)),
      version_(std::move(current)),
      refused_(options_.refused_versions) {}

std::string Updater::GetLatestVersion() const {
  std::shared_lock lock(mx_);
  return version_.String();
}

bool Updater::IsRefused(const std::string& version) const {
  std::shared_lock lock(mx_);
  return refused_.count(version) > 0;
}

void Updater::Refuse(const std::string& version) {
  std::unique_lock lock(mx_);
  refused_.insert(version);
}

Task<Result<bool>> Updater::checkLatestVersion(xctx::Ctx ctx, std::shared_ptr<xlog::Logger> log) {
  auto url = StoreURL(options_.store_url, stableOnly_ ? kStableVersionPath : kLatestVersionPath);
  if (!url) co_return url.error();
  auto ex = co_await asio::this_coro::executor;
  util::HttpOptions http = options_.http;
  http.max_body = kMaxVersionBody;
  Result<util::HttpResponse> answer;
  for (int attempt = 1;; ++attempt) {
    auto get = util::HttpGet(ctx, *url, http);
    answer = co_await std::move(get);
    if (answer && answer->status < 400) break;
    if (attempt == kCheckAttempts) {
      if (!answer) co_return answer.error();
      co_return xerror::New("can't get latest agent version, http status is " + answer->status_text);
    }
    log->Log("get latest agent version failed. Attempt " + std::to_string(attempt) + " failed; retrying in " +
             GoDuration(options_.retry_pause) + "...\n");
    // The pause is short and bounded, and it is not cut by the cancellation: the attempts of a
    // cancelled check fail at once anyway.
    asio::steady_timer pause(ex, options_.retry_pause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  auto parsed = util::ParseSemVer(answer->body);
  if (!parsed) co_return parsed.error();
  std::unique_lock lock(mx_);
  // Only a newer version replaces the known one, so a pending update stays pending when a later
  // check sees the same version again.
  if (util::Compare(*parsed, version_) <= 0) co_return false;
  version_ = std::move(*parsed);
  hasUpdate_ = true;
  co_return true;
}

Task<void> Updater::StartLatestVersionLocator(xctx::Ctx ctx, std::shared_ptr<xlog::Logger> log, xctx::TaskGroup& group,
                                              std::shared_ptr<msgbus::Bus> bus) {
  // Subscribed before the first check, so that a request made while it runs is not missed.
  auto sub = bus->Subscribe("Updater", msgbus::TypeFilter<domain::PerformUpdateRequested>());
  auto check = checkLatestVersion(ctx, log);
  auto found = co_await std::move(check);
  if (!found) log->Log("check agent update error: " + ErrText(found.error()));
  group.Go(Locate(ctx, group.Context(), std::move(log), std::move(bus), std::move(sub)));
}

Task<Err> Updater::Locate(xctx::Ctx ctx, xctx::Ctx group_ctx, std::shared_ptr<xlog::Logger> log,
                          std::shared_ptr<msgbus::Bus> bus, msgbus::Subscription sub) {
  auto ex = co_await asio::this_coro::executor;
  const xchan::Receiver<msgbus::Message> rx = sub.rx();
  asio::steady_timer timer(ex);
  for (;;) {
    timer.expires_after(options_.check_interval);
    auto tick = timer.async_wait(asio::deferred);
    auto receive = rx.AsyncReceive(asio::deferred);
    auto ended = ctx->AsyncWait(asio::deferred);
    auto group_ended = group_ctx->AsyncWait(asio::deferred);
    auto [order, tick_ec, receive_ec, message, end_ec, group_end_ec] =
        co_await xchan::Select(std::move(tick), std::move(receive), std::move(ended), std::move(group_ended));
    (void)tick_ec;
    (void)message;
    (void)end_ec;
    (void)group_end_ec;
    // The run is ending: whatever else arrived in the same turn no longer matters.
    if (ctx->IsDone() || group_ctx->IsDone()) {
      sub.Unsubscribe();
      co_return xctx::Canceled();
    }
    if (!receive_ec) {
      // A restart for a refused version would end the user's session for nothing: the next run
      // checks the store, finds the same version, does not download it again and carries on
      // where this run is. So with nothing but a refused version known, only a newer one that
      // the store names now ends the run.
      if (OnlyUpdateRefused()) {
        auto recheck = checkLatestVersion(ctx, log);
        auto newer = co_await std::move(recheck);
        if (!newer) log->Log("check update error: " + ErrText(newer.error()));
        if (!newer || !*newer) {
          log->Log("update requested, but agent version " + GetLatestVersion() +
                   " was refused; going on with version " + current_.String());
          continue;
        }
      }
      sub.Unsubscribe();
      co_return ErrRestartForUpdate();
    }
    if (order[0] == 1) {
      sub.Unsubscribe();
      co_return xerror::New("update requests channel closed");
    }
    auto check = checkLatestVersion(ctx, log);
    auto found = co_await std::move(check);
    if (!found) {
      log->Log("check update error: " + ErrText(found.error()));
      continue;
    }
    if (!*found) continue;
    domain::Publish(*bus, domain::EventUpdateFound{GetLatestVersion()});
    sub.Unsubscribe();
    co_return ErrRestartForUpdate();
  }
}

Task<bool> Updater::DownloadUpdateIfExists(xctx::Ctx ctx, std::shared_ptr<xlog::Logger> log) {
  bool has_update = false;
  std::string version;
  {
    std::shared_lock lock(mx_);
    has_update = hasUpdate_;
    version = version_.String();
  }
  if (!has_update) {
    log->Log("no update found for agent");
    co_return false;
  }
  if (IsRefused(version)) {
    log->Log("agent version " + version + " was refused earlier; going on with version " + current_.String());
    co_return false;
  }
  domain::ProgressStep& step = progress_->NewStep("Main module");
  xctx::Defer complete([&step] { step.Complete(); });
  const std::string found = "New agent with version " + version + " found, start downloading...";
  log->Log(found);
  step.Log(found);
  auto download = downloadUpdate(ctx, version);
  if (Err err = co_await std::move(download)) {
    const std::string text = "download agent update error: " + err->Text();
    log->Log(text);
    step.Log(text);
    co_return false;
  }
  log->Log("download new agent with version " + version + " done");
  co_return true;
}

Task<Err> Updater::downloadUpdate(xctx::Ctx ctx, std::string version) {
  if (Err err = util::CheckPermissions(options_.exe_dir, "update agent error")) co_return err;
  // Whatever an earlier attempt left is not this download: only a build that passes every check
  // below may stand as "agent.new".
  const fs::path target = NewAgentPath();
  std::error_code ec;
  fs::remove(target, ec);
  if (ec) co_return util::PathError("remove", target, ec.value());

  auto parsed = util::ParseSemVer(version);
  if (!parsed) co_return parsed.error();
  if (util::Compare(*parsed, current_) <= 0) {
    co_return xerror::New("version " + version + " is not newer than the running version " + current_.String());
  }
  if (IsRefused(version)) co_return xerror::New("version " + version + " was refused earlier");
  auto url = StoreURL(options_.store_url, "/tarvelo/agent/agent-" + version + "-linux-x64");
  if (!url) co_return url.error();

  util::HttpOptions http = options_.http;
  http.total_timeout = std::chrono::ceil<std::chrono::milliseconds>(options_.download_limit);
  auto get = util::HttpGet(ctx, *url, http);
  auto answer = co_await std::move(get);
  if (!answer) co_return answer.error();
  if (answer->status >= 400) co_return xerror::New("can't download agent, http status is " + answer->status_text);
  // Up to the download limit of bytes: hashed and written off the loop, shared with that work.
  auto body = std::make_shared<const std::string>(std::move(answer->body));

  if (!options_.release_public_key_pem.empty()) {
    auto verify = VerifySignature(ctx, *url, body);
    Verdict checked = co_await std::move(verify);
    if (checked.err) {
      if (checked.refuse) Refuse(version);
      co_return checked.err;
    }
  }

  // Written beside its place and renamed into it: a crash never leaves half a build there.
  auto write = xthread::RunBlocking([target, body] { return util::WriteFile(target, *body, 0600); });
  if (Err err = co_await std::move(write)) co_return err;
  auto trial = TryNewAgent(ctx, version);
  Verdict tried = co_await std::move(trial);
  if (tried.err) {
    fs::remove(target, ec);
    // A trial cut short by the end of the run says nothing about the build.
    if (tried.refuse && !ctx->IsDone()) Refuse(version);
    co_return tried.err;
  }
  co_return nullptr;
}

Task<Updater::Verdict> Updater::VerifySignature(xctx::Ctx ctx, std::string url,
                                                std::shared_ptr<const std::string> executable) {
  util::HttpOptions http = options_.http;
  http.max_body = kMaxSignatureBody;
  http.total_timeout = std::chrono::ceil<std::chrono::milliseconds>(options_.download_limit);
  auto get = util::HttpGet(ctx, url + ".sig", http);
  auto answer = co_await std::move(get);
  // The way to the store failed, not the build: the next run may try again.
  if (!answer) co_return Verdict{Wrap("can't download agent signature: ", answer.error()), false};
  // Only the store's word that the signature is not there condemns the build; a busy, throttled,
  // refusing or failing store (408, 429, 401, 403, 5xx...) may answer otherwise next time.
  if (answer->status == 404 || answer->status == 410) {
    co_return Verdict{xerror::New("agent signature is missing, http status is " + answer->status_text), true};
  }
  if (answer->status >= 400) {
    co_return Verdict{xerror::New("can't download agent signature, http status is " + answer->status_text), false};
  }
  // Hashes the whole build: off the loop.
  auto verify = xthread::RunBlocking([key = options_.release_public_key_pem, executable, signature = answer->body] {
    return util::VerifyEd25519(key, *executable, signature);
  });
  if (Err err = co_await std::move(verify)) co_return Verdict{Wrap("agent signature refused: ", err), true};
  co_return Verdict{};
}

bool Updater::OnlyUpdateRefused() const {
  std::shared_lock lock(mx_);
  return hasUpdate_ && refused_.count(version_.String()) > 0;
}

Task<Updater::Verdict> Updater::TryNewAgent(xctx::Ctx ctx, std::string version) {
  const fs::path program = NewAgentPath();
  std::error_code ec;
  // 0700: it must be run to be tried (and is started from here once tried).
  fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add, ec);
  // Failures of this machine (here and in starting the build) say nothing about the build.
  if (ec) co_return Verdict{util::PathError("chmod", program, ec.value()), false};

  auto ex = co_await asio::this_coro::executor;
  const xproc::ChildOptions options{.program = program.string(),
                                    .args = {"-h"},
                                    .env = OwnEnvironment(),
                                    .dir = options_.exe_dir.string(),
                                    .parent_death_signal = SIGKILL};
  auto started = xproc::Child::Start(ex, options);
  if (!started) {
    // Only an executable the system will not run (not a program of this machine, or not one
    // it may execute) is the build's fault; a lack of processes or descriptors is not.
    auto system = As<xproc::SystemError>(started.error());
    const bool not_runnable = system && (system->code() == ENOEXEC || system->code() == EACCES);
    co_return Verdict{Wrap("new agent " + version + " could not be started: ", started.error()), not_runnable};
  }
  std::shared_ptr<xproc::Child> child = std::move(*started);

  asio::steady_timer limit(ex, options_.try_limit);
  auto trial = asio::co_spawn(ex, RunTrial(child), asio::deferred);
  auto timeout = limit.async_wait(asio::deferred);
  auto ended = ctx->AsyncWait(asio::deferred);
  auto [order, trial_ex, outcome, timeout_ec, end_ec] =
      co_await xchan::Select(std::move(trial), std::move(timeout), std::move(ended));
  (void)timeout_ec;
  (void)end_ec;
  // A build that is still running (or left a process holding its output) is not waited for.
  child->Kill();
  if (order[0] == 2) co_return Verdict{ctx->Error(), false};
  if (order[0] == 1) {
    co_return Verdict{
        xerror::New("new agent " + version + " did not answer -h within " + GoDuration(options_.try_limit)), true};
  }
  if (trial_ex) std::rethrow_exception(trial_ex);
  if (outcome.exit) co_return Verdict{Wrap("new agent " + version + " failed on -h: ", outcome.exit), true};
  const std::string expected = "Version: " + version + ",";
  if (!outcome.first_line.starts_with(expected)) {
    co_return Verdict{xerror::New("new agent " + version + " does not name its version on -h, its first line is \"" +
                                  outcome.first_line + "\""),
                      true};
  }
  co_return Verdict{};
}

}  // namespace tarvelo::agent
