#pragma once

// A Crypto for domain tests: records every call in order, answers from the test's functions,
// and can hold a call until the test lets it go.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commons/xchan/event.h"
#include "domain/key/crypto.h"

namespace tarvelo::testing {

class FakeCrypto final : public key::Crypto {
 public:
  explicit FakeCrypto(asio::any_io_executor ex) : ex_(ex) {}

  std::vector<std::string> calls;  // "enumerate", "cert A:B", "sign <digest>", "validate <digest>", ...
  std::function<Result<std::vector<key::KeyContainerID>>()> enumerate = [] {
    return Result<std::vector<key::KeyContainerID>>(std::vector<key::KeyContainerID>{});
  };
  std::function<Result<domain::Certificate>(const std::string&)> certificate = [](const std::string& id) {
    return Result<domain::Certificate>(domain::Certificate{.Serial = "cert-of-" + id});
  };
  std::function<Result<key::Bytes>(const key::GenerateSignatureRequest&)> sign =
      [](const key::GenerateSignatureRequest& r) {
        key::Bytes sig = r.Digest;
        sig.insert(sig.begin(), 's');
        return Result<key::Bytes>(sig);
      };
  std::function<Err(const key::ValidateSignatureRequest&)> validate = [](const key::ValidateSignatureRequest&) {
    return Err();
  };
  std::function<Result<domain::Certificate>(const key::ImportCertificateRequest&)> import =
      [](const key::ImportCertificateRequest&) {
        return Result<domain::Certificate>(domain::Certificate{.Serial = "imported"});
      };
  std::function<Result<std::vector<domain::AttrCertificate>>(const key::Bytes&, const key::Bytes&)> extract =
      [](const key::Bytes&, const key::Bytes&) {
        return Result<std::vector<domain::AttrCertificate>>(std::vector<domain::AttrCertificate>{});
      };
  // When set, every call waits for it before answering (or for its context to end).
  std::shared_ptr<xchan::Event> gate;
  // When set, every call whose record starts with hold_calls waits for it even past its
  // context's end: a call whose abort takes a while, as a real connection's close does.
  std::shared_ptr<xchan::Event> hold;
  std::string hold_calls;

  int Count(const std::string& prefix) const;

  Task<Result<std::vector<key::KeyContainerID>>> EnumerateKeyContainers(xctx::Ctx ctx) override;
  Task<Result<std::vector<domain::AttrCertificate>>> ExtractAttrCertificates(xctx::Ctx ctx, key::Bytes data,
                                                                             key::Bytes holder) override;
  Task<Result<key::Bytes>> GenerateSignature(xctx::Ctx ctx, key::GenerateSignatureRequest request) override;
  Task<Result<domain::Certificate>> GetCertificate(xctx::Ctx ctx, std::string container) override;
  Task<Result<domain::Certificate>> ImportCertificate(xctx::Ctx ctx, key::ImportCertificateRequest request) override;
  Task<Err> ValidateSignature(xctx::Ctx ctx, key::ValidateSignatureRequest request) override;

 private:
  Task<Err> Pass(xctx::Ctx ctx);
  asio::any_io_executor ex_;
};

}  // namespace tarvelo::testing
