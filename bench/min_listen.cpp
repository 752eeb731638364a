// The floor of the start budget: the least a Boost.Asio program does from its exec to a loopback
// port taking connections. It binds 127.0.0.1:PORT the way the agent binds its UI port (address
// reuse on, the system's largest backlog), listens, then waits: each connection is closed at once,
// SIGTERM or SIGINT ends it.
//
//   min_listen PORT

#include <boost/asio.hpp>
// The project compiles Asio separately; this program stands alone with its own copy.
#include <boost/asio/impl/src.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace asio = boost::asio;
using asio::ip::tcp;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  char* end = nullptr;
  const unsigned long port = std::strtoul(argv[1], &end, 10);
  if (*end != '\0' || port == 0 || port > 65535) {
    std::fprintf(stderr, "not a port: %s\n", argv[1]);
    return 2;
  }
  asio::io_context io;
  tcp::acceptor acceptor(io);
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "listen on 127.0.0.1:%lu: %s\n", port, ec.message().c_str());
    return 1;
  }
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](const boost::system::error_code& error, tcp::socket) {
      if (!error) accept();  // the connection closes as its socket goes
    });
  };
  accept();
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  io.run();
  return 0;
}
