#include "domain/key/key.h"

#include <set>

#include <fmt/format.h>

#include "commons/xchan/select.h"

namespace tarvelo::key {

using namespace domain;

namespace {

Err IllegalState(std::string message) { return NewError("ILLEGAL_STATE", std::move(message)); }

}  // namespace

Task<std::shared_ptr<Key>> Key::ConnectKey(xctx::Ctx ctx, std::string token_serial, std::string container_name,
                                           std::shared_ptr<Crypto> crypto, std::shared_ptr<msgbus::Bus> bus) {
  auto key = std::make_shared<Key>(KeyContainerID{std::move(token_serial), std::move(container_name)}, crypto, bus);
  auto cert = co_await crypto->GetCertificate(ctx, key->id_.String());
  if (cert) key->cert_ = std::make_shared<const Certificate>(std::move(*cert));
  key->ctx_ = ctx->Child();
  asio::co_spawn(ctx->executor(), key->EventLoop(key->ctx_), [key](std::exception_ptr) { key->ctx_->Cancel(); });
  co_return key;
}

Task<void> Key::EventLoop(xctx::Ctx ctx) {
  auto self = shared_from_this();
  Publish(*bus_, EventKeyConnected{id_, cert_});
  auto sub = bus_->Subscribe("Key " + id_.String(), KeyFilter(id_));
  while (!ctx->IsDone()) {
    auto [order, recv_ec, message, done_ec] =
        co_await xchan::Select(sub.rx.AsyncReceive(asio::deferred), ctx->AsyncWait(asio::deferred));
    (void)order;
    (void)done_ec;
    if (!recv_ec)
      co_await Handle(std::move(message), ctx);
    else if (sub.rx.IsClosed())
      break;
  }
  sub.unsubscribe();
  for (auto& [req_id, request] : sign_requests_) PublishSignError(req_id, ErrKeyDisconnected);
  sign_requests_.clear();
  Publish(*bus_, EventKeyDisconnected{id_});
}

Task<void> Key::Handle(msgbus::Message message, xctx::Ctx ctx) {
  if (auto* e = message.As<EventSignRequested>()) {
    sign_requests_[e->ReqID] = SignRequest{e->Digests, e->AttrCertSerial, e->Signatures};
  } else if (auto* e = message.As<EventSignConfirmed>()) {
    co_await Sign(e->ReqID, e->Password, ctx);
  } else if (auto* e = message.As<EventSignError>()) {
    sign_requests_.erase(e->ReqID);
  } else if (auto* e = message.As<EventCertImportRequested>()) {
    co_await ImportCertificate(*e, ctx);
  } else if (auto* e = message.As<EventCertImported>()) {
    cert_ = e->Cert;
  } else if (auto* e = message.As<EventAttrCertImportRequested>()) {
    co_await ExtractAttrCertificates(e->Data, ctx);
  } else if (auto* e = message.As<EventAttrCertImported>()) {
    if (e->AttrCert) attr_certs_[e->AttrCert->Serial] = e->AttrCert->Bytes;
  } else if (auto* e = message.As<EventSessionOpened>()) {
    for (const auto& attr : e->AttrCerts) {
      if (attr) attr_certs_[attr->Serial] = attr->Bytes;
    }
  } else if (message.Is<EventSessionClosed>()) {
    attr_certs_.clear();
    // The requests go when these errors come back through the subscription.
    for (auto& [req_id, request] : sign_requests_) PublishSignError(req_id, ErrSessionClosed);
  }
}

void Key::PublishSignError(const std::string& req_id, Err err) {
  Publish(*bus_, EventSignError{.KeyID = id_, .ReqID = req_id, .Err = std::move(err), .GotFromServer = false});
}

Task<void> Key::Sign(std::string req_id, Secret password, xctx::Ctx ctx) {
  auto it = sign_requests_.find(req_id);
  if (it == sign_requests_.end()) {
    PublishSignError(req_id, IllegalState(fmt::format("sign request with id {} not found", req_id)));
    co_return;
  }
  SignRequest request = it->second;
  Bytes attr_cert;
  if (!request.attr_cert_serial.empty()) {
    auto attr = attr_certs_.find(request.attr_cert_serial);
    if (attr == attr_certs_.end()) {
      PublishSignError(req_id,
                       IllegalState(fmt::format("attribute certificate {} not found", request.attr_cert_serial)));
      co_return;
    }
    attr_cert = attr->second;
  }
  auto signatures = co_await SignDigests(std::move(request), std::move(attr_cert), std::move(password), ctx);
  if (!signatures) {
    PublishSignError(req_id, signatures.error());
    co_return;
  }
  Publish(*bus_, EventSignGenerated{id_, req_id, std::move(*signatures)});
  sign_requests_.erase(req_id);
}

Task<Result<std::vector<Bytes>>> Key::SignDigests(SignRequest request, Bytes attr_cert, Secret password,
                                                  xctx::Ctx ctx) {
  const bool validate = !request.signatures.empty();
  // One signature to check per digest: a shorter list cannot be signed as asked.
  if (validate && request.signatures.size() < request.digests.size()) {
    co_return IllegalState(fmt::format("sign request has {} signatures for {} digests", request.signatures.size(),
                                       request.digests.size()));
  }
  std::vector<Bytes> signatures;
  for (size_t i = 0; i < request.digests.size(); ++i) {
    if (validate) {
      ValidateSignatureRequest check{request.digests[i], request.signatures[i]};
      if (Err err = co_await crypto_->ValidateSignature(ctx, std::move(check))) co_return err;
    }
    GenerateSignatureRequest sign{id_, password, request.digests[i], attr_cert};
    auto signature = co_await crypto_->GenerateSignature(ctx, std::move(sign));
    if (!signature) co_return signature.error();
    signatures.push_back(std::move(*signature));
  }
  co_return signatures;
}

Task<void> Key::ImportCertificate(const EventCertImportRequested& event, xctx::Ctx ctx) {
  ImportCertificateRequest request{id_, event.Password, event.Bytes};
  auto cert = co_await crypto_->ImportCertificate(ctx, std::move(request));
  if (!cert) {
    Publish(*bus_, EventCertImportError{id_, cert.error()});
    co_return;
  }
  Publish(*bus_, EventCertImported{id_, std::make_shared<const Certificate>(std::move(*cert))});
}

Task<void> Key::ExtractAttrCertificates(Bytes data, xctx::Ctx ctx) {
  if (!cert_) {
    Publish(*bus_, EventAttrCertImportError{id_, IllegalState("no certificate on the key")});
    co_return;
  }
  auto certs = co_await crypto_->ExtractAttrCertificates(ctx, std::move(data), cert_->Bytes);
  if (!certs) {
    Publish(*bus_, EventAttrCertImportError{id_, certs.error()});
    co_return;
  }
  if (certs->empty()) {
    Publish(*bus_,
            EventAttrCertImportError{id_, IllegalState("no attr certs found for holder certificate " + cert_->Serial)});
    co_return;
  }
  for (auto& attr : *certs) Publish(*bus_, EventAttrCertReadyForImport{id_, std::move(attr.Bytes)});
}

namespace {

Task<void> Refresh(xctx::Ctx ctx, std::shared_ptr<xlog::Logger> log, std::shared_ptr<Crypto> crypto,
                   std::shared_ptr<msgbus::Bus> bus, std::map<KeyContainerID, std::shared_ptr<Key>>& connected) {
  auto ids = co_await crypto->EnumerateKeyContainers(ctx);
  if (!ids) {
    log->Log("can't enumerate containers: " + ErrText(ids.error()));
    co_return;
  }
  std::set<KeyContainerID> stale;
  for (auto& [id, key] : connected) stale.insert(id);
  for (const auto& id : *ids) {
    if (connected.count(id)) {
      stale.erase(id);
      continue;
    }
    connected[id] = co_await Key::ConnectKey(ctx, id.TokenSerial, id.ContainerName, crypto, bus);
  }
  for (const auto& id : stale) {
    connected[id]->Disconnect();
    connected.erase(id);
  }
}

Task<void> Watch(xctx::Ctx ctx, std::shared_ptr<xlog::Logger> log, std::shared_ptr<Crypto> crypto,
                 std::shared_ptr<msgbus::Bus> bus) {
  // Owned by this task alone; the keys' contexts derive from ctx and end with it.
  std::map<KeyContainerID, std::shared_ptr<Key>> connected;
  auto sub = bus->Subscribe("Key watcher", msgbus::TypeFilter<EventRefreshKeysRequested>());
  Publish(*bus, EventRefreshKeysRequested{});
  while (!ctx->IsDone()) {
    auto [order, recv_ec, message, done_ec] =
        co_await xchan::Select(sub.rx.AsyncReceive(asio::deferred), ctx->AsyncWait(asio::deferred));
    (void)order;
    (void)message;
    (void)done_ec;
    if (!recv_ec)
      co_await Refresh(ctx, log, crypto, bus, connected);
    else if (sub.rx.IsClosed())
      break;
  }
  sub.unsubscribe();
}

}  // namespace

void StartWatcher(xctx::Ctx ctx, std::shared_ptr<xlog::Logger> log, std::shared_ptr<Crypto> crypto,
                  std::shared_ptr<msgbus::Bus> bus) {
  asio::co_spawn(ctx->executor(), Watch(ctx, std::move(log), std::move(crypto), std::move(bus)),
                 [](std::exception_ptr) {});
}

}  // namespace tarvelo::key
