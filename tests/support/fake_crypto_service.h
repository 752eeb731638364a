#pragma once

// An in-process stand-in for the crypto service's TCP side, driven by a test's handler: it
// reads each request as the protocol lays it out and writes back whatever bytes the handler
// returns.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commons/async.h"

namespace tarvelo::testing {

struct CryptoRequest {
  std::uint8_t op = 0;
  std::vector<std::string> parts;
  std::string raw;  // every byte received
};

struct CryptoReply {
  std::string bytes;
  bool hang = false;   // never answer; wait until the client closes
  bool reset = false;  // after the bytes, reset the connection instead of ending it
};

struct FakeCryptoServiceOptions {
  // The listener defers each connection until its first data: until the client writes, the
  // service's side is a half-open request of the listener.
  bool defer_accept = false;
};

class FakeCryptoService {
 public:
  using Handler = std::function<CryptoReply(const CryptoRequest&)>;
  FakeCryptoService(asio::io_context& io, Handler handler, FakeCryptoServiceOptions options = {});
  ~FakeCryptoService();

  std::string host() const;
  const std::vector<CryptoRequest>& requests() const;
  // How many connections the client has closed so far.
  int closed_connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Response pieces.
std::string U8(int v);
std::string I32(std::int32_t v);
std::string I64(std::int64_t v);
std::string Part(const std::string& data);

}  // namespace tarvelo::testing
