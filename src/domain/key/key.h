#pragma once

// Key: the actor for one connected key container. It keeps the key's pending sign requests and
// usable attribute certificates, signs digest by digest through Crypto, and talks to the rest
// of the agent only through bus events about its key. One task per key owns all of its state.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/msgbus/bus.h"
#include "commons/xchan/event.h"
#include "commons/xctx/context.h"
#include "commons/xlog/logger.h"
#include "domain/events.h"
#include "domain/key/crypto.h"

namespace tarvelo::key {

class Key : public std::enable_shared_from_this<Key> {
 public:
  // Reads the key's certificate (a failure leaves it absent, silently) and starts the key's task
  // under a context derived from ctx. log receives an exception that escapes the task (a bug).
  static Task<std::shared_ptr<Key>> ConnectKey(xctx::Ctx ctx, std::string token_serial, std::string container_name,
                                               std::shared_ptr<Crypto> crypto, std::shared_ptr<msgbus::Bus> bus,
                                               std::shared_ptr<xlog::Logger> log);

  // Ends the key: pending requests fail with KEY_DISCONNECTED, then EventKeyDisconnected. The
  // task winds down on its own; Finished tells when it is through.
  void Disconnect() { ctx_->Cancel(); }

  // Set when the key's task has ended, EventKeyDisconnected published (also when the task failed).
  const xchan::Event& Finished() const { return finished_; }

  const KeyContainerID& id() const { return id_; }

  Key(asio::any_io_executor ex, KeyContainerID id, std::shared_ptr<Crypto> crypto, std::shared_ptr<msgbus::Bus> bus)
      : id_(std::move(id)), crypto_(std::move(crypto)), bus_(std::move(bus)), finished_(std::move(ex)) {}

 private:
  struct SignRequest {
    std::vector<Bytes> digests;
    std::string attr_cert_serial;
    std::vector<Bytes> signatures;  // empty: nothing to validate
  };

  // Holds the key for as long as its loop runs.
  static Task<void> Run(std::shared_ptr<Key> self, xctx::Ctx ctx);
  Task<void> EventLoop(xctx::Ctx ctx);
  Task<void> Handle(msgbus::Message message, xctx::Ctx ctx);
  Task<void> Sign(std::string req_id, domain::Secret password, xctx::Ctx ctx);
  Task<Result<std::vector<Bytes>>> SignDigests(SignRequest request, Bytes attr_cert, domain::Secret password,
                                               xctx::Ctx ctx);
  Task<void> ImportCertificate(domain::Secret password, Bytes data, xctx::Ctx ctx);
  Task<void> ExtractAttrCertificates(Bytes data, xctx::Ctx ctx);
  void PublishSignError(const std::string& req_id, Err err);
  // Publishes err for every pending request and forgets them all.
  void EndRequests(const Err& err);

  KeyContainerID id_;
  std::shared_ptr<Crypto> crypto_;
  std::shared_ptr<msgbus::Bus> bus_;
  xctx::Ctx ctx_;
  xchan::Event finished_;
  domain::CertRef cert_;
  std::map<std::string, Bytes> attr_certs_;
  std::map<std::string, SignRequest> sign_requests_;
};

// Keeps one Key for every container the crypto service lists: lists at start and on every
// EventRefreshKeysRequested, connects new containers in list order and disconnects the ones no
// longer listed. A failed listing is logged and changes nothing. A container listed again while
// its previous actor is still winding down gets its new actor only after the old one has
// finished, so every subscriber sees the old EventKeyDisconnected before the new
// EventKeyConnected.
void StartWatcher(xctx::Ctx ctx, std::shared_ptr<xlog::Logger> log, std::shared_ptr<Crypto> crypto,
                  std::shared_ptr<msgbus::Bus> bus);

}  // namespace tarvelo::key
