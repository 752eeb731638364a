#include "support/fake_crypto_service.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "commons/xctx/spawn.h"

namespace tarvelo::testing {

using asio::ip::tcp;

std::string U8(int v) { return std::string(1, static_cast<char>(v)); }
std::string I32(std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8), static_cast<char>(u)};
}
std::string I64(std::int64_t v) { return I32(static_cast<std::int32_t>(v >> 32)) + I32(static_cast<std::int32_t>(v)); }
std::string Part(const std::string& data) { return I32(static_cast<std::int32_t>(data.size())) + data; }

struct FakeCryptoService::Impl {
  Impl(asio::io_context& io, Handler h)
      : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}), handler(std::move(h)) {}
  tcp::acceptor acceptor;
  Handler handler;
  std::vector<CryptoRequest> requests;
  int closed = 0;
};

namespace {

int PartsOf(std::uint8_t op) {
  switch (op) {
    case 1: return 0;
    case 2: return 4;
    case 3: return 1;
    case 4: return 3;
    default: return 2;
  }
}

Task<void> Serve(std::shared_ptr<FakeCryptoService::Impl> impl, tcp::socket socket) {
  CryptoRequest request;
  auto read = [&](size_t n) -> Task<std::string> {
    std::string out(n, '\0');
    if (n) co_await asio::async_read(socket, asio::buffer(out), asio::use_awaitable);
    request.raw += out;
    co_return out;
  };
  try {
    request.op = static_cast<std::uint8_t>((co_await read(1))[0]);
    for (int i = 0; i < PartsOf(request.op); ++i) {
      std::string len = co_await read(4);
      auto n = (std::uint32_t(std::uint8_t(len[0])) << 24) | (std::uint32_t(std::uint8_t(len[1])) << 16) |
               (std::uint32_t(std::uint8_t(len[2])) << 8) | std::uint32_t(std::uint8_t(len[3]));
      request.parts.push_back(co_await read(n));
    }
    impl->requests.push_back(request);
    CryptoReply reply = impl->handler(request);
    if (!reply.bytes.empty()) co_await asio::async_write(socket, asio::buffer(reply.bytes), asio::use_awaitable);
    error_code ignored;
    if (reply.reset) {
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      co_return;
    }
    // The reply is all there is: a client that wants more sees the end of the stream.
    if (!reply.hang) socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Wait for the client to close (it must, after the response).
    char byte;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) ++impl->closed;
  } catch (const std::exception&) {
    ++impl->closed;
  }
}

Task<void> Accept(std::shared_ptr<FakeCryptoService::Impl> impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    xctx::Go(impl->acceptor.get_executor(), "fake crypto service connection", Serve(impl, std::move(socket)));
  }
}

}  // namespace

FakeCryptoService::FakeCryptoService(asio::io_context& io, Handler handler, FakeCryptoServiceOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(handler))) {
  if (options.defer_accept) {
    using DeferAccept = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_DEFER_ACCEPT>;
    impl_->acceptor.set_option(DeferAccept(5));
  }
  xctx::Go(io.get_executor(), "fake crypto service", Accept(impl_));
}

FakeCryptoService::~FakeCryptoService() {
  error_code ignored;
  impl_->acceptor.close(ignored);
}

std::string FakeCryptoService::host() const {
  return "127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}
const std::vector<CryptoRequest>& FakeCryptoService::requests() const { return impl_->requests; }
int FakeCryptoService::closed_connections() const { return impl_->closed; }

}  // namespace tarvelo::testing
