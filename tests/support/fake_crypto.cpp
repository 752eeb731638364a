#include "support/fake_crypto.h"

#include "commons/xchan/select.h"

namespace tarvelo::testing {
namespace {
std::string Text(const key::Bytes& b) { return std::string(b.begin(), b.end()); }
}  // namespace

int FakeCrypto::Count(const std::string& prefix) const {
  int n = 0;
  for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
  return n;
}

Task<Err> FakeCrypto::Pass(xctx::Ctx ctx) {
  if (auto h = hold; h && calls.back().rfind(hold_calls, 0) == 0) {
    co_await h->AsyncWait(asio::as_tuple(asio::use_awaitable));
    if (ctx->IsDone()) co_return xerror::New("read: Operation canceled");
  }
  if (!gate) co_return nullptr;
  auto g = gate;
  auto gate_wait = g->AsyncWait(asio::deferred);
  auto done_wait = ctx->AsyncWait(asio::deferred);
  co_await xchan::Select(std::move(gate_wait), std::move(done_wait));
  if (!g->IsSet()) co_return xerror::New("read: Operation canceled");
  co_return nullptr;
}

Task<Result<std::vector<key::KeyContainerID>>> FakeCrypto::EnumerateKeyContainers(xctx::Ctx ctx) {
  calls.push_back("enumerate");
  if (Err err = co_await Pass(ctx)) co_return err;
  co_return enumerate();
}

Task<Result<std::vector<domain::AttrCertificate>>> FakeCrypto::ExtractAttrCertificates(xctx::Ctx ctx, key::Bytes data,
                                                                                       key::Bytes holder) {
  calls.push_back("extract " + Text(holder));
  if (Err err = co_await Pass(ctx)) co_return err;
  co_return extract(data, holder);
}

Task<Result<key::Bytes>> FakeCrypto::GenerateSignature(xctx::Ctx ctx, key::GenerateSignatureRequest request) {
  calls.push_back("sign " + Text(request.Digest) + (request.AttrCert.empty() ? "" : " with " + Text(request.AttrCert)));
  if (Err err = co_await Pass(ctx)) co_return err;
  co_return sign(request);
}

Task<Result<domain::Certificate>> FakeCrypto::GetCertificate(xctx::Ctx ctx, std::string container) {
  calls.push_back("cert " + container);
  if (Err err = co_await Pass(ctx)) co_return err;
  co_return certificate(container);
}

Task<Result<domain::Certificate>> FakeCrypto::ImportCertificate(xctx::Ctx ctx, key::ImportCertificateRequest request) {
  calls.push_back("import " + request.KeyContainerID.String());
  if (Err err = co_await Pass(ctx)) co_return err;
  co_return import(request);
}

Task<Err> FakeCrypto::ValidateSignature(xctx::Ctx ctx, key::ValidateSignatureRequest request) {
  calls.push_back("validate " + Text(request.Data));
  if (Err err = co_await Pass(ctx)) co_return err;
  co_return validate(request);
}

}  // namespace tarvelo::testing
