#pragma once

// The crypto service's request protocol: one TCP connection per operation, one request and
// one response on it, big-endian integers, length-prefixed parts. The client holds no state
// that changes, so any number of operations may run at once. Cancelling the caller's context
// closes the connection at once.

#include <string>
#include <vector>

#include "commons/async.h"
#include "commons/xctx/context.h"
#include "domain/key/crypto.h"

namespace tarvelo::corvik {

class Client {
 public:
  // host is "127.0.0.1:<port>". Unless check_peer_user is off, every connection is refused
  // when its other end belongs to another user of the machine (a password is about to go
  // over it).
  explicit Client(std::string host, bool check_peer_user = true)
      : host_(std::move(host)), check_peer_user_(check_peer_user) {}

  const std::string& host() const { return host_; }

  Task<Result<std::vector<key::KeyContainerID>>> EnumerateKeyContainers(xctx::Ctx ctx) const;
  Task<Result<key::Bytes>> GenerateSignature(xctx::Ctx ctx, key::GenerateSignatureRequest request) const;
  Task<Result<domain::Certificate>> GetCertificate(xctx::Ctx ctx, std::string container) const;
  Task<Result<domain::Certificate>> ImportCertificate(xctx::Ctx ctx, key::ImportCertificateRequest request) const;
  Task<Result<std::vector<domain::AttrCertificate>>> ExtractAttrCertificates(xctx::Ctx ctx, key::Bytes data,
                                                                             key::Bytes holder) const;
  Task<Result<key::Bytes>> ValidateSignature(xctx::Ctx ctx, key::ValidateSignatureRequest request) const;

 private:
  std::string host_;
  bool check_peer_user_;
};

}  // namespace tarvelo::corvik
