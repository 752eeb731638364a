// The client's dialling: plain TCP bound to a context, and the tunnel through an HTTP proxy.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/version.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <vector>

#include "commons/xchan/select.h"
#include "commons/xctx/spawn.h"
#include "commons/xwebsocket/connect_response.h"
#include "commons/xwebsocket/internal.h"
#include "commons/xwebsocket/websocket.h"

namespace tarvelo::xwebsocket {

namespace internal {

void SetConnectionOptions(asio::ip::tcp::socket& socket) {
  error_code ignored;
  // Every message is one write; Nagle would hold a second small message back for the peer's
  // delayed acknowledgement (40 ms here) whenever two go out in a row.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  // This switch turns probing on; the two TCP values below only set its timing.
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int seconds = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof(seconds));
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof(seconds));
}

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  // Without brackets the port's colon could not be told from the address's own: ::1 with port 80
  // becomes "[::1]:80".
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

std::string DurationText(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Whole seconds read shorter: 2000 ms gives "2s", 1500 ms gives "1500ms". The cast above drops
  // any fraction of a millisecond.
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

Result<HostPort> SplitHostPort(const std::string& address) {
  const std::string prefix = "address " + address + ": ";
  HostPort out;
  std::string rest;
  // The brackets allow colons in the host: "[::1]:443" gives host "::1" and port "443".
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string::npos) return xerror::New(prefix + "missing ']' in address");
    out.host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return xerror::New(prefix + "missing port in address");
    rest.erase(0, 1);
    if (rest.find(':') != std::string::npos) return xerror::New(prefix + "too many colons in address");
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return xerror::New(prefix + "missing port in address");
    // A first colon that is not the last means an IPv6 address without brackets, where the port
    // could not be told apart. An empty host or port passes here; ParsePort refuses the empty
    // port.
    if (address.find(':') != colon) return xerror::New(prefix + "too many colons in address");
    out.host = address.substr(0, colon);
    rest = address.substr(colon + 1);
  }
  out.port = rest;
  return out;
}

Result<std::uint16_t> ParsePort(const std::string& address, const std::string& text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so end must reach the end of the
  // text: "80x" is refused. The length limit also refuses padded forms such as "000080", although
  // "00080" gives 80.
  if (text.empty() || text.size() > 5 || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return xerror::New("address " + address + ": invalid port");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace internal

namespace {

using asio::ip::tcp;
namespace http = boost::beast::http;

// Shared by RunLookup and LookUp through a shared_ptr, so that a lookup whose caller has stopped
// waiting still has a place to write its result. The other fields may be read only once done is
// set.
struct Lookup {
  explicit Lookup(asio::any_io_executor ex) : done(std::move(ex)) {}
  xchan::Event done;
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
};

// host and port are taken by value because the task may outlive the caller that started it.
Task<void> RunLookup(std::shared_ptr<Lookup> lookup, std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [ec, results] =
      co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, asio::as_tuple(asio::use_awaitable));
  lookup->ec = ec;
  for (const auto& entry : results) lookup->endpoints.push_back(entry.endpoint());
  // Set comes last: it wakes LookUp, which reads ec and endpoints straight away.
  lookup->done.Set();
}

// The resolver cannot be cancelled once the system lookup runs, so the lookup runs as a task of
// its own and the caller stops waiting for it when the context ends.
Task<Result<std::vector<tcp::endpoint>>> LookUp(xctx::Ctx ctx, std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(ex);
  xctx::Go(ex, "host lookup", RunLookup(lookup, host, port));
  auto found = lookup->done.AsyncWait(asio::deferred);
  auto ended = ctx->AsyncWait(asio::deferred);
  co_await xchan::Select(std::move(found), std::move(ended));
  // The event is asked, not which wait ended first, so a result that is already there is used even
  // if the context has ended too.
  if (!lookup->done.IsSet()) co_return ctx->Error();
  if (lookup->ec) co_return xerror::New("lookup " + host + ": " + lookup->ec.message());
  if (lookup->endpoints.empty()) co_return xerror::New("lookup " + host + ": no such host");
  co_return std::move(lookup->endpoints);
}

// Connects to a literal address directly, or looks the host up and tries its endpoints one after
// another in the order the lookup gave them. The first connection wins; if all fail, the caller
// gets the error of the last attempt.
Task<Result<tcp::socket>> DialTcp(xctx::Ctx ctx, std::string network, std::string address) {
  if (network != "tcp") co_return xerror::New("dial " + network + ": unknown network " + network);
  auto host_port = internal::SplitHostPort(address);
  if (!host_port) co_return Wrap("dial tcp: ", host_port.error());
  auto port = internal::ParsePort(address, host_port->port);
  if (!port) co_return Wrap("dial tcp: ", port.error());

  std::vector<tcp::endpoint> endpoints;
  error_code not_ip;
  // A host that does not parse as an IP address is no error here; it is a name to look up.
  auto ip = asio::ip::make_address(host_port->host, not_ip);
  if (!not_ip) {
    endpoints.emplace_back(ip, *port);
  } else {
    auto looking = LookUp(ctx, host_port->host, host_port->port);
    auto found = co_await std::move(looking);
    if (!found) co_return Wrap("dial tcp: ", found.error());
    endpoints = std::move(*found);
  }

  auto ex = co_await asio::this_coro::executor;
  Err last;
  for (const auto& endpoint : endpoints) {
    // Stops the remaining endpoints from being tried once nobody waits for the connection.
    if (ctx->IsDone()) break;
    tcp::socket socket(ex);
    auto connect = socket.async_connect(endpoint, asio::deferred);
    auto ended = ctx->AsyncWait(asio::deferred);
    auto [order, connect_ec, ended_ec] = co_await xchan::Select(std::move(connect), std::move(ended));
    (void)order;
    (void)ended_ec;
    // The context is checked before the connect result, so a connection made just as the context
    // ended is dropped too; the socket closes when it leaves scope.
    if (ctx->IsDone()) break;
    if (!connect_ec) {
      internal::SetConnectionOptions(socket);
      co_return std::move(socket);
    }
    // Each failure replaces the one before it, so only the last endpoint is named to the caller.
    last = xerror::New("dial tcp " + internal::EndpointText(endpoint) + ": " + connect_ec.message());
  }
  // Without an ended context last is set here: endpoints holds at least one entry, as LookUp fails
  // on an empty result, and every failed attempt fills it.
  if (ctx->IsDone()) co_return Wrap("dial tcp " + address + ": ", ctx->Error());
  co_return last;
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes gives four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts matter where char is signed: a byte from 0x80 up would otherwise become negative
    // and spill ones over the other bits.
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over, and padding fills the group to four characters: "M" gives
  // "TQ==", "Ma" gives "TWE=".
  if (std::size_t left = in.size() - i; left > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Closing makes a read or write still pending on the socket finish with an error, which is how the
// closer below wakes a stuck exchange. Errors are dropped, so closing a socket twice does no harm.
void CloseSocket(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Adapts the socket to ReadSomeFunc, which reports the end of the stream as 0 bytes and not as an
// error. Taking the shared_ptr by value keeps the socket alive while the read is pending.
Task<Result<std::size_t>> ReadSocket(std::shared_ptr<tcp::socket> socket, char* data, std::size_t size) {
  auto [ec, got] = co_await socket->async_read_some(asio::buffer(data, size), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return xerror::New(ec.message());
  co_return got;
}

// Closes the proxy connection when the context ends while the CONNECT exchange still runs.
Task<void> CloseUnlessFinished(xctx::Ctx scope, std::shared_ptr<tcp::socket> socket, std::shared_ptr<bool> finished) {
  // The scope ends with the caller's context, or when DialThroughProxy returns and cancels it, so
  // this task does not outlast the dial for long.
  co_await scope->Wait();
  if (!*finished) CloseSocket(*socket);
}

// What failed an exchange: the context's end when it closed the connection, else the I/O error.
Err ExchangeError(const xctx::Ctx& ctx, Err io_error) { return ctx->IsDone() ? ctx->Error() : io_error; }

// Picks a proxy for the address, connects to it through forward, and exchanges CONNECT for a
// tunnel, which is returned as a plain socket. Without a proxy, forward dials the address itself.
// Every failure after the proxy connection is made closes the socket before returning.
Task<Result<tcp::socket>> DialThroughProxy(DialFunc forward, xproxy::Config config, xctx::Ctx ctx, std::string network,
                                           std::string address) {
  // Exactly one colon is accepted, so an IPv6 address is refused here even in brackets.
  if (std::count(address.begin(), address.end(), ':') != 1) {
    co_return xerror::New("invalid address format in dial func, should be host:port");
  }
  // A dial address carries no scheme, so the port decides which proxy setting applies:
  // "example.org:443" uses https_proxy, "example.org:8443" uses http_proxy.
  const std::string scheme = address.substr(address.find(':') + 1) == "443" ? "https" : "http";
  const std::string full = scheme + "://" + address;
  if (auto parsed = boost::urls::parse_uri(full); !parsed) {
    co_return xerror::New("can't parse full address url: " + parsed.error().message());
  }
  // Every scheme is taken as written, so that a proxy this dialler cannot use fails the dial
  // below instead of being skipped for a direct connection the user did not ask for.
  auto proxy = xproxy::ProxyForAnyScheme(config, full);
  if (!proxy) {
    auto direct = forward(ctx, network, address);
    co_return co_await std::move(direct);
  }
  // The proxy URL keeps its user information: nothing below quotes it.
  auto proxy_url = boost::urls::parse_uri(*proxy);
  if (!proxy_url) co_return xerror::New("error during proxy selection: " + proxy_url.error().message());
  // Checked before anything is dialled: an https or socks5 proxy fails the call without a
  // connection.
  if (proxy_url->scheme() != "http") {
    co_return xerror::New("only http proxy type supported for web socket connection, but got " +
                          std::string(proxy_url->scheme()));
  }

  std::string proxy_network = "tcp";
  std::string proxy_address(proxy_url->encoded_host_and_port());
  auto dialing = forward(ctx, proxy_network, proxy_address);
  auto dialed = co_await std::move(dialing);
  if (!dialed) co_return Wrap("can't connect to proxy: ", dialed.error());
  // Shared because the closer task and the read callback each hold the socket alongside this
  // coroutine.
  auto socket = std::make_shared<tcp::socket>(std::move(*dialed));

  auto ex = co_await asio::this_coro::executor;
  auto scope = ctx->Child();
  auto finished = std::make_shared<bool>(false);
  // Cancels the scope on every way out, which wakes the closer and lets it release its share of
  // the socket.
  xctx::Defer end_scope([scope] { scope->Cancel(); });
  xctx::Go(ex, "proxy exchange closer", CloseUnlessFinished(scope, socket, finished));

  // CONNECT takes the bare host:port as its target instead of a path; 11 is Beast's way of writing
  // HTTP/1.1.
  http::request<http::empty_body> request{http::verb::connect, address, 11};
  request.set(http::field::host, address);
  request.set(http::field::user_agent, BOOST_BEAST_VERSION_STRING);
  if (proxy_url->has_password()) {
    // Percent escapes are the URL's spelling, not part of the user name or password.
    std::string credentials = proxy_url->user() + ":" + proxy_url->password();
    request.set(http::field::proxy_authorization, "Basic " + Base64(credentials));
  }
  auto [write_ec, written] = co_await http::async_write(*socket, request, asio::as_tuple(asio::use_awaitable));
  (void)written;
  // When the closer shut the socket, the write fails with a mere I/O error; ExchangeError puts the
  // context's own error in its place.
  if (write_ec) {
    CloseSocket(*socket);
    co_return Wrap("can't write CONNECT request to proxy conection: ",
                   ExchangeError(ctx, xerror::New(write_ec.message())));
  }

  ReadSomeFunc read_some = [socket](char* data, std::size_t size) { return ReadSocket(socket, data, size); };
  auto reading = ReadConnectResponse(std::move(read_some));
  auto status = co_await std::move(reading);
  if (!status) {
    CloseSocket(*socket);
    co_return Wrap("can't read CONNECT response from proxy: ", ExchangeError(ctx, status.error()));
  }
  // Any other status is a refusal, other 2xx codes included.
  if (*status != 200) {
    CloseSocket(*socket);
    co_return xerror::New("connect server using proxy error, status code [" + std::to_string(*status) + "]");
  }
  // The context may have ended after the last read succeeded, before the closer had its turn to
  // run, so it is asked once more before the socket is handed over.
  if (ctx->IsDone()) {
    CloseSocket(*socket);
    co_return Wrap("can't read CONNECT response from proxy: ", ctx->Error());
  }
  *finished = true;
  // finished has to be set before this return: leaving the function cancels the scope and wakes
  // the closer, which must then leave the socket alone. ReadConnectResponse fails a 200 with bytes
  // behind its header, so the new owner misses nothing from the tunnel.
  co_return std::move(*socket);
}

}  // namespace

DialFunc TcpDialer() {
  return [](xctx::Ctx ctx, std::string network, std::string address) {
    return DialTcp(std::move(ctx), std::move(network), std::move(address));
  };
}

// The environment is read once, when the dialler is made; later changes to the variables do not
// reach it.
DialFunc ProxyAwareDial(DialFunc forward) {
  return ProxyAwareDial(std::move(forward), xproxy::Config::FromEnvironment());
}

// Each dial gets its own copies of forward and config, so a dial still running does not depend on
// the returned function staying alive.
DialFunc ProxyAwareDial(DialFunc forward, xproxy::Config config) {
  return [forward = std::move(forward), config = std::move(config)](xctx::Ctx ctx, std::string network,
                                                                    std::string address) {
    return DialThroughProxy(forward, config, std::move(ctx), std::move(network), std::move(address));
  };
}

}  // namespace tarvelo::xwebsocket
