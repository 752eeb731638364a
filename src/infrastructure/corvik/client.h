#pragma once

// The crypto service's request protocol: one TCP connection per operation, one request and
// one response on it, big-endian integers, length-prefixed parts. The client holds no state
// that changes, so any number of operations may run at once. Cancelling the caller's context
// closes the connection at once.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/async.h"
#include "commons/xctx/context.h"
#include "domain/key/crypto.h"

namespace tarvelo::corvik {

// Where a response is read from: the connection in production, a fake in tests and fuzzing.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads some bytes into buffer: how many (0 only at the end of the stream), or the read's
  // own error.
  virtual Task<Result<size_t>> ReadSome(std::span<char> buffer) = 0;
};

// A successful response's content; only the field of its operation is filled.
struct Response {
  std::vector<key::KeyContainerID> ids;             // 1: the key containers
  key::Bytes bytes;                                 // 2: the signature; 6: what validation gives
  domain::Certificate certificate;                  // 3 and 4
  std::vector<domain::AttrCertificate> attr_certs;  // 5
};

// Reads the response to operation op: the status byte and what follows it. Lengths and counts
// from the source never decide an allocation before their bytes have arrived. A failed read
// ends it with that read's error; when ctx (the caller's context) has ended by then, the error
// says so and keeps the cancellation findable, since the connection was closed for it. What
// the service did answer (a CryptoError above all) keeps its own error.
Task<Result<Response>> ReadResponse(xctx::Ctx ctx, std::shared_ptr<ByteSource> source, std::uint8_t op);

// The cause of an operation whose dial was refused: no service listens on the port, so nothing
// of the operation reached one and it may be made again on another.
const Err& ErrNothingListens();

// A port number written as a plain decimal from 1 to 65535 (no sign, blank or leading zero).
std::optional<std::uint16_t> ParsePort(std::string_view text);

class Client {
 public:
  // host is "127.0.0.1:<port>". Unless check_peer_user is off, every connection is refused
  // when its other end belongs to another user of the machine than the one who made the
  // client (a password is about to go over it).
  explicit Client(std::string host, bool check_peer_user = true);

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
  uid_t user_;
};

}  // namespace tarvelo::corvik
