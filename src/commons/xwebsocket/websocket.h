#pragma once

// The WebSocket transport of both message links: a client that dials (through an HTTP proxy
// chosen from the environment when one applies) and a server that accepts. It knows nothing of
// message contents: each connection is handed to a session made by the caller's factory, and
// one consumer task per connection calls the session's Consume until it fails, then Close.
//
// Beast, OpenSSL and the HTTP parser stay inside this unit's .cpp files; this header shows plain
// types only. Loop thread only.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commons/async.h"
#include "commons/xctx/context.h"
#include "commons/xctx/task_group.h"
#include "commons/xerror/error.h"
#include "commons/xlog/logger.h"
#include "commons/xproxy/proxy.h"

namespace tarvelo::xwebsocket {

// The largest message either link reads; a larger one fails the read and closes the
// connection. Sign requests, signatures and certificates are a few kilobytes at most.
inline constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;
// The write limit of every connection: a peer that does not take a message within it is gone.
inline constexpr std::chrono::seconds kWriteTimeout{1};
// How long a whole client open (connects, the proxy's CONNECT, TLS, the WebSocket handshake)
// may take before it fails.
inline constexpr std::chrono::seconds kOpenTimeout{30};
// How long an accepted connection may take to finish its handshake. A client on this machine
// sends its request as soon as it has connected and is answered within milliseconds; the limit
// only matters to peers that connect and say nothing.
inline constexpr std::chrono::seconds kServerHandshakeTimeout{3};
// How many accepted connections may wait for their handshake at once. Each holds a descriptor,
// which the rest of the process needs too.
inline constexpr std::size_t kMaxUnfinishedHandshakes = 16;

// A connection as a session sees it (the connWithTimeout of the design: no read deadline, a
// write limit). One task reads; the session serialises its writes, so at most one Read and one
// Write are in flight. Close may be called at any time, from any loop task, any number of times.
class Conn {
 public:
  virtual ~Conn() = default;
  // The payload of the next binary message. Text messages are skipped; pings are answered and a
  // close frame is echoed while reading. Fails when the peer closes, the connection breaks, the
  // message exceeds the read limit, or Close is called.
  virtual Task<Result<std::string>> Read() = 0;
  // Sends payload as one final binary frame (masked on the client side). Fails when the write
  // does not finish within the write limit, which also closes the connection.
  virtual Task<Err> Write(std::string payload) = 0;
  // Closes the connection at once; a waiting Read or Write fails. Only the first call acts.
  virtual void Close() = 0;
  virtual std::string LocalAddr() const = 0;   // host:port
  virtual std::string RemoteAddr() const = 0;  // host:port
  // "local > remote", for log lines about the connection.
  std::string Name() const { return LocalAddr() + " > " + RemoteAddr(); }
};

// What every per-connection session implements.
class WSSession {
 public:
  virtual ~WSSession() = default;
  // Reads and handles exactly one incoming message; an error ends the connection.
  virtual Task<Err> Consume() = 0;
  // Closes the session with its cause (null: an ordinary close). Called at least once per
  // session, possibly again from other tasks; only the first call has an effect.
  virtual void Close(Err cause) = 0;
};

// Called once per established connection, before any message is read.
using WSSessionFactoryFunc = std::function<std::shared_ptr<WSSession>(xctx::Ctx ctx, std::shared_ptr<Conn> conn)>;

// Opens a plain TCP connection: (context, network "tcp", "host:port") -> connected socket.
using DialFunc =
    std::function<Task<Result<asio::ip::tcp::socket>>(xctx::Ctx ctx, std::string network, std::string address)>;

// A direct TCP dialler with keep-alive on, bound to the context.
DialFunc TcpDialer();

// A dialler that tunnels through the HTTP proxy the environment names for the target (read
// once, now), and dials directly otherwise. Proxy credentials never appear in an error text.
DialFunc ProxyAwareDial(DialFunc forward);
DialFunc ProxyAwareDial(DialFunc forward, xproxy::Config config);

// The client's dial settings, which a ClientOption may adjust. A zero limit means none.
struct ClientSettings {
  DialFunc dial;  // ProxyAwareDial(TcpDialer()) by default
  std::chrono::steady_clock::duration open_timeout = kOpenTimeout;
  std::string ca_file;  // empty: the system's trusted roots
  std::size_t read_limit = kMaxMessageBytes;
  std::chrono::steady_clock::duration write_timeout = kWriteTimeout;
};
using ClientOption = std::function<void(ClientSettings&)>;

// Dials url (ws or wss), hands the connection to factory and starts the session's consumer and
// watcher tasks (the watcher closes the session with the context's error when ctx ends). The
// whole open is bound to ctx and to the open limit: its end fails the open with an error that
// wraps the context's error, the limit with "websocket open did not finish within <limit>: "
// and the text of the step it cut short. An open that ends as it finishes fails as well: no
// session is made on a connection that is already closed. The TLS settings of each CA file are
// read once, off the loop, and shared. log receives what escapes a task (a bug).
Task<Result<std::shared_ptr<WSSession>>> NewClient(xctx::Ctx ctx, std::string url, WSSessionFactoryFunc factory,
                                                   std::vector<ClientOption> opts = {},
                                                   std::shared_ptr<xlog::Logger> log = nullptr);

// What a server's connection check sees of a connection before its upgrade.
struct UpgradeRequest {
  int socket_fd = -1;       // the accepted socket, for a check of the peer's user
  std::string name;         // the connection name, "local > remote"
  std::string host;         // the Host header, empty when absent
  bool has_origin = false;  // whether an Origin header was sent
  std::string origin;       // the Origin header
};
// Null accepts the connection; an error refuses it with 403 and is logged with the name.
using ConnectionCheck = std::function<Err(const UpgradeRequest&)>;

// A zero limit means none.
struct ServerOptions {
  ConnectionCheck check;  // none: every connection is accepted
  std::chrono::steady_clock::duration handshake_timeout = kServerHandshakeTimeout;
  // With this many connections waiting for their handshake, a new connection cuts the oldest
  // one's handshake short: a flood of peers that never finish holds at most this many
  // descriptors, and a client that finishes promptly is still served in its midst.
  std::size_t max_unfinished_handshakes = kMaxUnfinishedHandshakes;
  std::size_t read_limit = kMaxMessageBytes;
  std::chrono::steady_clock::duration write_timeout = kWriteTimeout;
  // Pauses after temporary accept errors: from the first, doubling up to the last.
  std::chrono::steady_clock::duration accept_backoff_min = std::chrono::milliseconds(5);
  std::chrono::steady_clock::duration accept_backoff_max = std::chrono::seconds(1);
};

namespace detail {
struct SessionTable;
}

struct Server {
  asio::ip::tcp::endpoint ListenAddr;
  int ListenPort() const { return ListenAddr.port(); }
  // The numbers of the sessions live now, in ascending order.
  std::vector<std::uint64_t> SessionIds() const;

  std::shared_ptr<const detail::SessionTable> table;
};

// Listens on listen_addr ("host:port" with an IP address, "localhost" or nothing as the host),
// logs "simple websocket is listening on <addr>", and adds the accept task to group. Each
// accepted connection does its handshake in a task of its own under the handshake limit and the
// cap on unfinished handshakes, so a slow peer holds up nobody; sessions are therefore numbered
// 1, 2, 3 … in the order their handshakes complete, which for peers that open one after another
// is the order they connected. A closed session's number is not reused. The handshake answer
// carries no Server header. When ctx ends the listener closes and every live session is closed
// once with the context's error.
Result<Server> StartServer(xctx::Ctx ctx, std::shared_ptr<xlog::Logger> log, xctx::TaskGroup& group,
                           std::string listen_addr, WSSessionFactoryFunc factory, ServerOptions options = {});

}  // namespace tarvelo::xwebsocket
