#include "domain/key/key.h"

#include <set>

#include <fmt/format.h>

#include "commons/xchan/select.h"
#include "commons/xctx/spawn.h"

namespace tarvelo::key {

using namespace domain;

namespace {

Err IllegalState(std::string message) { return NewError("ILLEGAL_STATE", std::move(message)); }

}  // namespace

Task<std::shared_ptr<Key>> Key::ConnectKey(xctx::Ctx ctx, std::string token_serial, std::string container_name,
                                           std::shared_ptr<Crypto> crypto, std::shared_ptr<msgbus::Bus> bus,
                                           std::shared_ptr<xlog::Logger> log) {
  auto key = std::make_shared<Key>(ctx->executor(), KeyContainerID{std::move(token_serial), std::move(container_name)},
                                   crypto, bus);
  std::string container = key->id_.String();
  auto get_certificate = crypto->GetCertificate(ctx, std::move(container));
  auto cert = co_await std::move(get_certificate);
  if (cert) key->cert_ = std::make_shared<const Certificate>(std::move(*cert));
  key->ctx_ = ctx->Child();
  std::string task_name = "Key " + key->id_.String();
  auto run = Run(key, key->ctx_);
  xctx::Go(ctx->executor(), std::move(task_name), std::move(run), std::move(log));
  co_return key;
}

Task<void> Key::Run(std::shared_ptr<Key> self, xctx::Ctx ctx) {
  // However the loop ends, the key's context ends with it and the key counts as finished.
  xctx::Defer finish([&self, &ctx] {
    ctx->Cancel();
    self->finished_.Set();
  });
  auto loop = self->EventLoop(ctx);
  co_await std::move(loop);
}

Task<void> Key::EventLoop(xctx::Ctx ctx) {
  Publish(*bus_, EventKeyConnected{id_, cert_});
  auto sub = bus_->Subscribe("Key " + id_.String(), KeyFilter(id_));
  // However the loop ends (the key's context, or a handler that throws), the key's requests end
  // and the rest of the agent hears the goodbye after them.
  xctx::Defer wind_down([this, &sub] {
    sub.Unsubscribe();
    EndRequests(ErrKeyDisconnected);
    Publish(*bus_, EventKeyDisconnected{id_});
  });
  auto rx = sub.rx();
  xchan::Event stop = ctx->Done();
  while (!ctx->IsDone()) {
    auto receive = xchan::ReceiveUntil(rx, stop);
    auto message = co_await std::move(receive);
    if (message) {
      auto handle = Handle(std::move(*message), ctx);
      co_await std::move(handle);
    } else if (rx.IsClosed()) {
      break;
    }
  }
}

Task<void> Key::Handle(msgbus::Message message, xctx::Ctx ctx) {
  if (auto* e = message.As<EventSignRequested>()) {
    sign_requests_[e->ReqID] = SignRequest{e->Digests, e->AttrCertSerial, e->Signatures};
  } else if (auto* e = message.As<EventSignConfirmed>()) {
    auto sign = Sign(e->ReqID, e->Password, ctx);
    co_await std::move(sign);
  } else if (auto* e = message.As<EventSignError>()) {
    sign_requests_.erase(e->ReqID);
  } else if (auto* e = message.As<EventSignVerified>()) {
    // The server's verdict ends a request however it got there; a later close must not end it again.
    sign_requests_.erase(e->ReqID);
  } else if (auto* e = message.As<EventCertImportRequested>()) {
    auto import = ImportCertificate(e->Password, e->Bytes, ctx);
    co_await std::move(import);
  } else if (auto* e = message.As<EventCertImported>()) {
    cert_ = e->Cert;
  } else if (auto* e = message.As<EventAttrCertImportRequested>()) {
    auto extract = ExtractAttrCertificates(e->Data, ctx);
    co_await std::move(extract);
  } else if (auto* e = message.As<EventAttrCertImported>()) {
    if (e->AttrCert) attr_certs_[e->AttrCert->Serial] = e->AttrCert->Bytes;
  } else if (auto* e = message.As<EventSessionOpened>()) {
    for (const auto& attr : e->AttrCerts) {
      if (attr) attr_certs_[attr->Serial] = attr->Bytes;
    }
  } else if (message.Is<EventSessionClosed>()) {
    attr_certs_.clear();
    EndRequests(ErrSessionClosed);
  } else if (auto* e = message.As<EventSessionOpenError>()) {
    // The connection of an open in progress is gone, and with it the requests it brought (its
    // session authentication). Other open errors (a refused dial, "already opened") have no
    // bearing on the requests.
    if (tarvelo::Is(e->Err, ErrSessionClosed)) EndRequests(ErrSessionClosed);
  }
}

void Key::PublishSignError(const std::string& req_id, Err err) {
  Publish(*bus_, EventSignError{.KeyID = id_, .ReqID = req_id, .Err = std::move(err), .GotFromServer = false});
}

// Gone at once, not when the errors come back: a close in between would end them a second time.
void Key::EndRequests(const Err& err) {
  auto requests = std::move(sign_requests_);
  sign_requests_.clear();
  for (const auto& [req_id, request] : requests) PublishSignError(req_id, err);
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
      // Gone at once, like any request that has its outcome.
      sign_requests_.erase(it);
      PublishSignError(req_id,
                       IllegalState(fmt::format("attribute certificate {} not found", request.attr_cert_serial)));
      co_return;
    }
    attr_cert = attr->second;
  }
  auto sign_digests = SignDigests(std::move(request), std::move(attr_cert), std::move(password), ctx);
  auto signatures = co_await std::move(sign_digests);
  if (!signatures) {
    // A call cut short by the key's end is not the request's outcome: the wind-down ends it once,
    // with KEY_DISCONNECTED.
    if (ctx->IsDone()) co_return;
    // Gone at once, not when the error comes back: a close in between would end it a second time.
    sign_requests_.erase(req_id);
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
      auto validate_signature = crypto_->ValidateSignature(ctx, std::move(check));
      if (Err err = co_await std::move(validate_signature)) co_return err;
    }
    GenerateSignatureRequest sign{id_, password, request.digests[i], attr_cert};
    auto generate_signature = crypto_->GenerateSignature(ctx, std::move(sign));
    auto signature = co_await std::move(generate_signature);
    if (!signature) co_return signature.error();
    signatures.push_back(std::move(*signature));
  }
  co_return signatures;
}

Task<void> Key::ImportCertificate(Secret password, Bytes data, xctx::Ctx ctx) {
  ImportCertificateRequest request{id_, std::move(password), std::move(data)};
  auto import = crypto_->ImportCertificate(ctx, std::move(request));
  auto cert = co_await std::move(import);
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
  auto extract = crypto_->ExtractAttrCertificates(ctx, std::move(data), cert_->Bytes);
  auto certs = co_await std::move(extract);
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

// The watcher's state, touched by its one task only.
class Watcher {
 public:
  Watcher(xctx::Ctx ctx, std::shared_ptr<xlog::Logger> log, std::shared_ptr<Crypto> crypto,
          std::shared_ptr<msgbus::Bus> bus)
      : ctx_(std::move(ctx)), log_(std::move(log)), crypto_(std::move(crypto)), bus_(std::move(bus)) {}

  Task<void> Run() {
    auto sub = bus_->Subscribe("Key watcher", msgbus::TypeFilter<EventRefreshKeysRequested>());
    Publish(*bus_, EventRefreshKeysRequested{});
    auto rx = sub.rx();
    xchan::Event stop = ctx_->Done();
    while (!ctx_->IsDone()) {
      auto receive = xchan::ReceiveUntil(rx, stop);
      auto message = co_await std::move(receive);
      if (message)
        co_await Refresh();
      else if (rx.IsClosed())
        break;
    }
    // The keys' contexts derive from ctx_ and end with it.
    sub.Unsubscribe();
  }

 private:
  Task<void> Refresh() {
    auto enumerate = crypto_->EnumerateKeyContainers(ctx_);
    auto ids = co_await std::move(enumerate);
    if (!ids) {
      log_->Log("can't enumerate containers: " + ErrText(ids.error()));
      co_return;
    }
    std::erase_if(ending_, [](const auto& entry) { return entry.second->Finished().IsSet(); });
    // An actor whose loop failed has finished while still listed: connect the key afresh.
    std::erase_if(connected_, [](const auto& entry) { return entry.second->Finished().IsSet(); });
    std::set<KeyContainerID> stale;
    for (auto& [id, key] : connected_) stale.insert(id);
    for (const auto& id : *ids) {
      if (connected_.count(id)) {
        stale.erase(id);
        continue;
      }
      auto previous_finished = PreviousActorFinished(id);
      if (!co_await std::move(previous_finished)) co_return;
      auto connect = Key::ConnectKey(ctx_, id.TokenSerial, id.ContainerName, crypto_, bus_, log_);
      auto key = co_await std::move(connect);
      connected_[id] = std::move(key);
    }
    for (const auto& id : stale) {
      auto key = std::move(connected_[id]);
      connected_.erase(id);
      key->Disconnect();
      ending_[id] = std::move(key);
    }
  }

  // Waits until the previous actor of id, if one is still winding down, has finished; false
  // when the watcher's context ended first.
  Task<bool> PreviousActorFinished(KeyContainerID id) {
    auto previous = ending_.find(id);
    if (previous == ending_.end()) co_return !ctx_->IsDone();
    xchan::Event finished = previous->second->Finished();
    xchan::Event stop = ctx_->Done();
    auto finished_wait = finished.AsyncWait(asio::deferred);
    auto stop_wait = stop.AsyncWait(asio::deferred);
    co_await xchan::Select(std::move(finished_wait), std::move(stop_wait));
    if (finished.IsSet()) ending_.erase(id);
    co_return !ctx_->IsDone();
  }

  xctx::Ctx ctx_;
  std::shared_ptr<xlog::Logger> log_;
  std::shared_ptr<Crypto> crypto_;
  std::shared_ptr<msgbus::Bus> bus_;
  std::map<KeyContainerID, std::shared_ptr<Key>> connected_;
  // Disconnected keys whose tasks may still be winding down.
  std::map<KeyContainerID, std::shared_ptr<Key>> ending_;
};

Task<void> Watch(std::shared_ptr<Watcher> watcher) { co_await watcher->Run(); }

}  // namespace

void StartWatcher(xctx::Ctx ctx, std::shared_ptr<xlog::Logger> log, std::shared_ptr<Crypto> crypto,
                  std::shared_ptr<msgbus::Bus> bus) {
  auto ex = ctx->executor();
  auto watcher = std::make_shared<Watcher>(std::move(ctx), log, std::move(crypto), std::move(bus));
  xctx::Go(std::move(ex), "Key watcher", Watch(std::move(watcher)), std::move(log));
}

}  // namespace tarvelo::key
