#pragma once

// Corvik: the crypto operations for the key logic. Creating it installs the provider and the
// crypto service packages, prepares the provider home and starts the service; each operation
// makes sure the service runs and then performs one request. Loop thread only.

#include <memory>

#include "commons/xlog/logger.h"
#include "domain/key/crypto.h"
#include "domain/progress.h"
#include "infrastructure/corvik/launcher.h"
#include "infrastructure/util/package.h"

namespace tarvelo::corvik {

struct CorvikOptions {
  util::PackageEnv packages;  // store and folders
  util::PackageSpec provider_package;
  util::PackageSpec corvik_package;
  std::string main_class;  // the crypto service's entry point
  std::chrono::steady_clock::duration start_limit = std::chrono::seconds(30);
  bool check_peer_user = true;
};
// The pinned packages from the store at store_url (the settings' StoreURL).
CorvikOptions ProductionOptions(std::string store_url);

class Corvik final : public key::Crypto, public std::enable_shared_from_this<Corvik> {
 public:
  // ctx is the lifetime of the agent's run: when it ends the service is killed and the event
  // task writes its last line. launcher, when given, receives the service's launcher as soon as
  // it is made, so that even a creation that fails after starting the service can be waited
  // for (its Stopped()).
  static Task<Result<std::shared_ptr<Corvik>>> New(xctx::Ctx ctx, std::shared_ptr<xlog::Logger> log,
                                                   domain::ProgressIndicator& progress, bool validate_signature,
                                                   CorvikOptions options,
                                                   std::shared_ptr<Launcher>* launcher = nullptr);

  Task<Result<std::vector<key::KeyContainerID>>> EnumerateKeyContainers(xctx::Ctx ctx) override;
  Task<Result<std::vector<domain::AttrCertificate>>> ExtractAttrCertificates(xctx::Ctx ctx, key::Bytes data,
                                                                             key::Bytes holder) override;
  Task<Result<key::Bytes>> GenerateSignature(xctx::Ctx ctx, key::GenerateSignatureRequest request) override;
  Task<Result<domain::Certificate>> GetCertificate(xctx::Ctx ctx, std::string container) override;
  Task<Result<domain::Certificate>> ImportCertificate(xctx::Ctx ctx, key::ImportCertificateRequest request) override;
  Task<Err> ValidateSignature(xctx::Ctx ctx, key::ValidateSignatureRequest request) override;

  const std::string& provider_home() const { return home_; }

  // Completes once the facade's context has ended and its crypto service is gone (killed and
  // reaped).
  Task<void> Stopped() { return launcher_->Stopped(); }

  Corvik(std::shared_ptr<xlog::Logger> log, Events events, std::shared_ptr<Launcher> launcher, std::string home,
         bool validate_signature)
      : log_(std::move(log)),
        events_(std::move(events)),
        launcher_(std::move(launcher)),
        home_(std::move(home)),
        validate_signature_(validate_signature) {}

 private:
  static Task<void> eventProcessor(xctx::Ctx ctx, std::shared_ptr<xlog::Logger> log, Events events);
  template <class T, class... Params, class... Args>
  Task<Result<T>> OnService(Task<Result<T>> (Client::*op)(xctx::Ctx, Params...) const, xctx::Ctx ctx, Args... args);

  std::shared_ptr<xlog::Logger> log_;
  Events events_;
  std::shared_ptr<Launcher> launcher_;
  std::string home_;
  bool validate_signature_;
};

}  // namespace tarvelo::corvik
