#include "infrastructure/util/signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <climits>
#include <memory>
#include <string>

namespace tarvelo::util {
namespace {

constexpr std::size_t kEd25519SignatureSize = 64;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* md) const { EVP_MD_CTX_free(md); }
};

// The oldest reason OpenSSL queued on this thread, and an empty queue afterwards, so that a
// later call on the same thread (a TLS transfer) does not find our leftovers.
std::string TakeOpenSslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown reason";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

Err VerifyEd25519(std::string_view public_key_pem, std::string_view message, std::string_view signature) {
  if (public_key_pem.size() > INT_MAX) return xerror::New("release public key is too large");
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  if (!bio) return xerror::New("release public key: " + TakeOpenSslReason());
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return xerror::New("release public key cannot be read: " + TakeOpenSslReason());
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return xerror::New("release public key is not an Ed25519 key");
  if (signature.size() != kEd25519SignatureSize) {
    return xerror::New("signature has " + std::to_string(signature.size()) + " bytes, an Ed25519 signature has " +
                       std::to_string(kEd25519SignatureSize));
  }
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself: no digest is named, and the whole message goes in one call.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return xerror::New("signature check could not start: " + TakeOpenSslReason());
  }
  const int verified =
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
  if (verified == 1) return nullptr;
  const std::string reason = TakeOpenSslReason();
  if (verified == 0) return xerror::New("signature does not match the release key");
  return xerror::New("signature check failed: " + reason);
}

}  // namespace tarvelo::util
