#include "infrastructure/corvik/corvik.h"

#include "build_config.h"
#include "commons/xchan/select.h"
#include "commons/xctx/spawn.h"
#include "infrastructure/corvik/package.h"
#include "infrastructure/corvik/provider_home.h"

namespace tarvelo::corvik {

CorvikOptions ProductionOptions(std::string store_url) {
  CorvikOptions o;
  o.packages = util::ProductionPackageEnv(std::move(store_url));
  o.provider_package = OrvaJCEProvPackage();
  o.corvik_package = CorvikPackage();
  o.main_class = std::string(build::kCorvikMainClass);
  return o;
}

Task<Result<std::shared_ptr<Corvik>>> Corvik::New(xctx::Ctx ctx, std::shared_ptr<xlog::Logger> log,
                                                  domain::ProgressIndicator& progress, bool validate_signature,
                                                  CorvikOptions options, std::shared_ptr<Launcher>* launcher_out) {
  auto ex = co_await asio::this_coro::executor;
  auto home = co_await NewOrvaJCEProv(ctx, progress, options.provider_package, options.packages);
  if (!home) co_return home.error();

  auto events = xchan::Safe<std::string>::Make(ex);
  LauncherConfig config{.work_dir = options.packages.work_dir,
                        .home_path = *home,
                        .main_class = options.main_class,
                        .start_limit = options.start_limit,
                        .check_peer_user = options.check_peer_user};
  auto launcher = std::make_shared<Launcher>(ctx, events, std::move(config), log);
  if (launcher_out) *launcher_out = launcher;
  auto corvik = std::make_shared<Corvik>(log, events, launcher, *home, validate_signature);

  if (Err err = co_await downloadCorvikIfNeeded(ctx, progress, options.packages, options.corvik_package)) {
    co_return err;
  }
  xctx::Go(ex, "Corvik event processor", eventProcessor(ctx, log, events), log);
  auto client = co_await launcher->startIfNeeded();
  if (!client) co_return client.error();
  co_return corvik;
}

Task<void> Corvik::eventProcessor(xctx::Ctx ctx, std::shared_ptr<xlog::Logger> log, Events events) {
  xchan::Receiver<std::string> rx(events);
  xchan::Event stop = ctx->Done();
  while (!ctx->IsDone()) {
    auto line = co_await xchan::ReceiveUntil(rx, stop);
    if (line) {
      log->Log(*line);
    } else if (rx.IsClosed()) {
      // Nothing more can arrive; the stop line still waits for the context.
      co_await ctx->Wait();
    }
  }
  log->Log("Corvik stop by context: " + ErrText(ctx->Error()));
  // Later reports find nobody listening and are dropped rather than waiting for ever.
  events->Close();
}

// One operation on the running service, started first when none runs. A dial that finds nothing
// listening on a service that has ended, though its end has not been seen yet (it was killed a
// moment ago), reached nothing: the service is started afresh and the operation made once
// more, rather than failing every operation until the end is seen.
template <class T, class... Params, class... Args>
Task<Result<T>> Corvik::OnService(Task<Result<T>> (Client::*op)(xctx::Ctx, Params...) const, xctx::Ctx ctx,
                                  Args... args) {
  for (int tries = 2;; --tries) {
    auto client = launcher_->Running();
    if (!client) {
      auto started = co_await launcher_->startIfNeeded();
      if (!started) co_return started.error();
      client = std::move(*started);
    }
    auto call = ((*client).*op)(ctx, args...);
    auto result = co_await std::move(call);
    // A caller that has gone meanwhile would start a service for nobody.
    if (result.ok() || tries == 1 || ctx->IsDone() || !Is(result.error(), ErrNothingListens())) co_return result;
    auto discard = launcher_->Discard(client);
    if (!co_await std::move(discard) || ctx->IsDone()) co_return result;
    if (log_) log_->Log("Corvik has ended, starting it again: " + ErrText(result.error()));
  }
}

Task<Result<std::vector<key::KeyContainerID>>> Corvik::EnumerateKeyContainers(xctx::Ctx ctx) {
  return OnService(&Client::EnumerateKeyContainers, std::move(ctx));
}

Task<Result<std::vector<domain::AttrCertificate>>> Corvik::ExtractAttrCertificates(xctx::Ctx ctx, key::Bytes data,
                                                                                   key::Bytes holder) {
  return OnService(&Client::ExtractAttrCertificates, std::move(ctx), std::move(data), std::move(holder));
}

Task<Result<key::Bytes>> Corvik::GenerateSignature(xctx::Ctx ctx, key::GenerateSignatureRequest request) {
  return OnService(&Client::GenerateSignature, std::move(ctx), std::move(request));
}

Task<Result<domain::Certificate>> Corvik::GetCertificate(xctx::Ctx ctx, std::string container) {
  return OnService(&Client::GetCertificate, std::move(ctx), std::move(container));
}

Task<Result<domain::Certificate>> Corvik::ImportCertificate(xctx::Ctx ctx, key::ImportCertificateRequest request) {
  return OnService(&Client::ImportCertificate, std::move(ctx), std::move(request));
}

Task<Err> Corvik::ValidateSignature(xctx::Ctx ctx, key::ValidateSignatureRequest request) {
  if (!validate_signature_) co_return nullptr;
  auto call = OnService(&Client::ValidateSignature, std::move(ctx), std::move(request));
  auto result = co_await std::move(call);
  co_return result.error();
}

}  // namespace tarvelo::corvik
