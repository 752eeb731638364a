#pragma once

// What the key logic needs of the crypto service: the six operations, their request records
// and the service's own error.

#include <string>
#include <vector>

#include "commons/async.h"
#include "commons/xctx/context.h"
#include "commons/xerror/error.h"
#include "domain/records.h"

namespace tarvelo::key {

using domain::Bytes;
using domain::KeyContainerID;

struct GenerateSignatureRequest {
  domain::KeyContainerID KeyContainerID;
  domain::Secret KeyContainerPassword;
  Bytes Digest;
  Bytes AttrCert;  // empty: no attribute certificate
};

struct ImportCertificateRequest {
  domain::KeyContainerID KeyContainerID;
  domain::Secret KeyContainerPassword;
  Bytes Data;  // the certificate to import
};

struct ValidateSignatureRequest {
  Bytes Data;  // the digest the signature covers
  Bytes Signature;
};

// A failure the crypto service reported by name, such as "CONTAINER_PASSWORD_INVALID".
class CryptoError final : public ErrorValue {
 public:
  CryptoError(std::string code, std::string message) : Code(std::move(code)), Message(std::move(message)) {}
  // "crypto error: Code(Message)"
  std::string Text() const override { return "crypto error: " + Code + "(" + Message + ")"; }

  const std::string Code;
  const std::string Message;
};

// The crypto operations. Each is bounded by the caller's context; any number may run at once.
class Crypto {
 public:
  virtual ~Crypto() = default;
  virtual Task<Result<std::vector<KeyContainerID>>> EnumerateKeyContainers(xctx::Ctx ctx) = 0;
  virtual Task<Result<std::vector<domain::AttrCertificate>>> ExtractAttrCertificates(xctx::Ctx ctx, Bytes data,
                                                                                     Bytes holder_certificate) = 0;
  virtual Task<Result<Bytes>> GenerateSignature(xctx::Ctx ctx, GenerateSignatureRequest request) = 0;
  // container is the text form of a KeyContainerID.
  virtual Task<Result<domain::Certificate>> GetCertificate(xctx::Ctx ctx, std::string container) = 0;
  virtual Task<Result<domain::Certificate>> ImportCertificate(xctx::Ctx ctx, ImportCertificateRequest request) = 0;
  virtual Task<Err> ValidateSignature(xctx::Ctx ctx, ValidateSignatureRequest request) = 0;
};

}  // namespace tarvelo::key
