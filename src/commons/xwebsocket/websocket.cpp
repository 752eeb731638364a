#include "commons/xwebsocket/websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <map>
#include <mutex>
#include <string_view>

#include "commons/xchan/select.h"
#include "commons/xctx/spawn.h"
#include "commons/xthread/blocking.h"
#include "commons/xwebsocket/internal.h"

namespace tarvelo::xwebsocket {

namespace detail {

// The live sessions of a server by number. Loop thread only, so no lock: the accept task and
// the connection tasks take turns on the one loop.
struct SessionTable {
  std::map<std::uint64_t, std::shared_ptr<WSSession>> sessions;
  std::uint64_t counter = 0;
  bool dropped = false;  // set once at shutdown, after every session was closed

  // The connections still in their handshake, oldest first by the order they were accepted.
  struct Handshake {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<bool> cut;  // set when a newer connection cut this handshake short
  };
  std::map<std::uint64_t, Handshake> handshaking;
  std::uint64_t accepted = 0;
};

}  // namespace detail

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;

// What a handshake may read is far below this; more is taken as frame data.
constexpr std::size_t kMaxRecorded = 64 * 1024;
// The largest handshake request the server reads.
constexpr std::size_t kMaxRequestHeader = 8 * 1024;
// How long the closing handshake (the echo of a peer's close frame and the teardown) may take.
constexpr std::chrono::seconds kCloseTimeout{5};

void LogLine(const std::shared_ptr<xlog::Logger>& log, const std::string& text) {
  if (log)
    log->Log(text);
  else
    xlog::WriteStderrLine(text);
}

// Under the WebSocket stream: passes everything through and, while asked to, keeps a copy of what
// the reads bring or holds back what the writes send. Beast keeps the bytes that came with the
// server's handshake response in a buffer of its own with no way to look at it; recording shows
// them. Beast writes its own handshake answer with a Server header naming it and its version,
// which it puts back even when a decorator removes it; holding lets the answer go out without it.
template <class Next>
class Recorder {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit Recorder(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  void StartRecording() {
    recording_ = true;
    recorded_.clear();
    overflowed_ = false;
  }
  void StopRecording() { recording_ = false; }
  void Forget() { std::string().swap(recorded_); }
  const std::string& recorded() const { return recorded_; }
  bool overflowed() const { return overflowed_; }

  // Until TakeHeld, writes complete at once without reaching the connection.
  void HoldWrites() {
    holding_ = true;
    held_.clear();
  }
  std::string TakeHeld() {
    holding_ = false;
    return std::exchange(held_, std::string());
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(ReadOp<Buffers>{this, buffers}, token, next_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(WriteOp<Buffers>{this, buffers}, token, next_);
  }

 private:
  template <class Buffers>
  struct ReadOp {
    Recorder* recorder;
    Buffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t got = 0) {
      if (!started) {
        started = true;
        recorder->next_.async_read_some(buffers, std::move(self));
        return;
      }
      if (recorder->recording_) recorder->Keep(buffers, got);
      self.complete(ec, got);
    }
  };

  template <class Buffers>
  struct WriteOp {
    Recorder* recorder;
    Buffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t sent = 0) {
      if (!started) {
        started = true;
        if (!recorder->holding_) {
          recorder->next_.async_write_some(buffers, std::move(self));
          return;
        }
        const std::size_t size = asio::buffer_size(buffers);
        const std::size_t at = recorder->held_.size();
        recorder->held_.resize(at + size);
        asio::buffer_copy(asio::buffer(recorder->held_.data() + at, size), buffers);
        // Completes later, as a write on the connection would, never inside the call.
        auto ex = recorder->next_.get_executor();
        asio::post(ex, asio::append(std::move(self), error_code{}, size));
        return;
      }
      self.complete(ec, sent);
    }
  };

  template <class Buffers>
  void Keep(const Buffers& buffers, std::size_t got) {
    std::size_t take = std::min(got, kMaxRecorded - recorded_.size());
    if (take < got) overflowed_ = true;
    std::size_t at = recorded_.size();
    recorded_.resize(at + take);
    asio::buffer_copy(asio::buffer(recorded_.data() + at, take), buffers, take);
  }

  Next next_;
  bool recording_ = false;
  bool overflowed_ = false;
  std::string recorded_;
  bool holding_ = false;
  std::string held_;
};

// Beast tears a connection down through these, found by argument-dependent lookup.
template <class Next>
void teardown(beast::role_type role, Recorder<Next>& stream, error_code& ec) {
  using beast::teardown;
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, Recorder<Next>& stream, Handler&& handler) {
  using beast::async_teardown;
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// Whether bytes beyond the handshake response were read with it.
bool FrameDataBehindResponse(const std::string& recorded, bool overflowed) {
  if (overflowed) return true;
  http::response_parser<http::empty_body> parser;
  parser.eager(false);
  parser.header_limit(static_cast<std::uint32_t>(kMaxRecorded));
  error_code ec;
  std::size_t used = parser.put(asio::buffer(recorded), ec);
  return ec || !parser.is_header_done() || used < recorded.size();
}

const Err& ClosedConnection() {
  static const Err err = xerror::New("use of closed network connection");
  return err;
}

// The peer's close frame as an error: its code and, when there is one, its reason (control
// characters replaced, since the text ends up in log lines).
Err CloseFrameError(const websocket::close_reason& reason) {
  // A close frame may carry no code at all; RFC 6455 names that case 1005.
  if (reason.code == websocket::close_code::none) return xerror::New("websocket: close 1005 (no status)");
  std::string text = "websocket: close " + std::to_string(reason.code);
  if (!reason.reason.empty()) {
    std::string why(reason.reason.data(), reason.reason.size());
    std::replace_if(
        why.begin(), why.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }, '?');
    text += ": " + why;
  }
  return xerror::New(text);
}

struct ConnSettings {
  std::size_t read_limit;
  std::chrono::steady_clock::duration write_timeout;
};

template <class Next>
class ConnImpl final : public Conn, public std::enable_shared_from_this<ConnImpl<Next>> {
 public:
  // keep holds what the stream needs to outlive it (the TLS context).
  template <class... Args>
  ConnImpl(ConnSettings settings, std::shared_ptr<void> keep, Args&&... args)
      : keep_(std::move(keep)),
        ws_(std::forward<Args>(args)...),
        write_timer_(ws_.get_executor()),
        settings_(settings) {
    auto& socket = beast::get_lowest_layer(ws_);
    error_code ec;
    local_ = internal::EndpointText(socket.local_endpoint(ec));
    remote_ = internal::EndpointText(socket.remote_endpoint(ec));
  }

  websocket::stream<Next>& ws() { return ws_; }

  // After the opening handshake: every message one final binary frame, the read limit, and a
  // limit on a closing handshake so that a peer that never finishes one cannot hold the read.
  void Opened() {
    ws_.read_message_max(settings_.read_limit);
    ws_.auto_fragment(false);
    ws_.binary(true);
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kCloseTimeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
  }

  Task<Result<std::string>> Read() override {
    auto self = this->shared_from_this();
    for (;;) {
      if (closed_) co_return ClosedError();
      beast::flat_buffer buffer;
      auto [ec, got] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)got;
      if (closed_) co_return ClosedError();
      if (ec == websocket::error::closed) co_return CloseFrameError(ws_.reason());
      if (ec) co_return xerror::New(ec.message());
      // Text and other non-binary messages carry nothing for the links.
      if (ws_.got_binary()) co_return beast::buffers_to_string(buffer.data());
    }
  }

  Task<Err> Write(std::string payload) override {
    auto self = this->shared_from_this();
    if (closed_) co_return ClosedConnection();
    const std::uint64_t write = ++writes_;
    active_write_ = write;
    // A timer of our own that closes the connection: an expiry on the stream itself would also
    // end the read that is waiting at the same time.
    if (settings_.write_timeout.count() > 0) {
      write_timer_.expires_after(settings_.write_timeout);
      write_timer_.async_wait([weak = this->weak_from_this(), write](error_code ec) {
        auto conn = weak.lock();
        if (ec || !conn || conn->active_write_ != write) return;
        conn->timed_out_write_ = write;
        conn->Close();
      });
    }
    auto [ec, sent] = co_await ws_.async_write(asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
    (void)sent;
    active_write_ = 0;
    write_timer_.cancel();
    if (timed_out_write_ == write) co_return WriteTimedOut();
    if (closed_) co_return ClosedConnection();
    if (ec) co_return xerror::New(ec.message());
    co_return nullptr;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    write_timer_.cancel();
    auto& socket = beast::get_lowest_layer(ws_);
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  Err WriteTimedOut() const {
    return xerror::New("websocket write: i/o timeout after " + internal::DurationText(settings_.write_timeout));
  }

  // Why a read finds the connection closed. The write limit closes the whole connection, and the
  // read waiting meanwhile usually learns of it before the write does: it names the time-out, so
  // that whoever ends the session on the read's error logs the cause, not its consequence.
  Err ClosedError() const { return timed_out_write_ ? WriteTimedOut() : ClosedConnection(); }

  std::shared_ptr<void> keep_;
  websocket::stream<Next> ws_;
  asio::steady_timer write_timer_;
  ConnSettings settings_;
  std::string local_;
  std::string remote_;
  bool closed_ = false;
  std::uint64_t writes_ = 0;
  std::uint64_t active_write_ = 0;
  std::uint64_t timed_out_write_ = 0;
};

// Ends scope with the limit unless it ended before.
Task<void> LimitOpen(xctx::Ctx scope, std::chrono::steady_clock::duration limit, std::shared_ptr<bool> timed_out) {
  auto sleep = xctx::SleepFor(scope, limit);
  if (co_await std::move(sleep)) {
    *timed_out = true;
    scope->Cancel();
  }
}

// Closes the connection when scope ends before the open finished: that ends a handshake that
// waits on the peer.
Task<void> CloseUnlessOpened(xctx::Ctx scope, std::weak_ptr<Conn> conn, std::shared_ptr<bool> opened) {
  co_await scope->Wait();
  if (*opened) co_return;
  if (auto c = conn.lock()) c->Close();
}

// ---- client ----

struct Target {
  bool secure = false;
  std::string host_port;    // what the dial function gets
  std::string host_header;  // host and port as the URL writes them
  std::string tls_host;     // the name or address the server's certificate must carry
  std::string resource;     // path and query
};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The URL's own text is never quoted back: it may carry user information.
Result<Target> ParseTarget(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return xerror::New("malformed websocket URL: " + u.error().message());
  const std::string scheme = Lower(std::string(u->scheme()));
  if (scheme != "ws" && scheme != "wss") return xerror::New("unexpected websocket scheme: \"" + scheme + "\"");
  if (u->encoded_host().empty()) return xerror::New("malformed websocket URL: no host");
  Target t;
  t.secure = scheme == "wss";
  std::string port = u->has_port() && !u->port().empty() ? std::string(u->port()) : (t.secure ? "443" : "80");
  t.host_port = std::string(u->encoded_host()) + ":" + port;
  t.host_header = u->encoded_host_and_port();
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4: t.tls_host = u->host_ipv4_address().to_string(); break;
    case boost::urls::host_type::ipv6: t.tls_host = u->host_ipv6_address().to_string(); break;
    default: t.tls_host = Lower(u->host()); break;
  }
  t.resource = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.resource += "?" + std::string(u->encoded_query());
  return t;
}

Result<std::shared_ptr<ssl::context>> NewClientTlsContext(const std::string& ca_file) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  error_code ec;
  if (ca_file.empty())
    context->set_default_verify_paths(ec);
  else
    context->load_verify_file(ca_file, ec);
  if (ec) return xerror::New("tls: can't load the trusted certificates: " + ec.message());
  context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return xerror::New("tls: " + ec.message());
  return context;
}

// The client's TLS settings by CA file ("" for the system's roots). Reading the roots takes
// long enough to stall a loop, so each is read once, on the blocking worker, and the settings are
// shared by every later connection of every loop: nothing changes an SSL_CTX once it is set up,
// and OpenSSL lets connections on several threads share one. A failed read is not kept, so a CA
// file that is put right is read at the next open.
class TlsContexts {
 public:
  // Never destroyed: an SSL_CTX freed after OpenSSL's own exit handlers ran would crash the exit.
  static TlsContexts& Instance() {
    static auto* instance = new TlsContexts;
    return *instance;
  }

  std::shared_ptr<ssl::context> Find(const std::string& ca_file) {
    std::lock_guard lock(mutex_);
    auto it = built_.find(ca_file);
    return it == built_.end() ? nullptr : it->second;
  }

  // Blocks while it reads the certificates, unless an earlier call for ca_file already did.
  Result<std::shared_ptr<ssl::context>> Build(const std::string& ca_file) {
    // One build at a time: two opens that both missed the table read the file once.
    std::lock_guard building(build_mutex_);
    if (auto found = Find(ca_file)) return found;
    auto built = NewClientTlsContext(ca_file);
    if (!built) return built.error();
    std::lock_guard lock(mutex_);
    built_.emplace(ca_file, *built);
    return built;
  }

 private:
  std::mutex build_mutex_;
  std::mutex mutex_;  // guards built_
  std::map<std::string, std::shared_ptr<ssl::context>> built_;
};

Task<Result<std::shared_ptr<ssl::context>>> ClientTlsContext(std::string ca_file) {
  if (auto found = TlsContexts::Instance().Find(ca_file)) co_return found;
  auto build = [ca_file] { return TlsContexts::Instance().Build(ca_file); };
  auto building = xthread::RunBlocking(std::move(build));
  co_return co_await std::move(building);
}

// What stopped a handshake: the end of the open's scope when that came first (the closer closed
// the connection under it, and the I/O error only says "canceled"), else its own error.
Err StageError(const xctx::Ctx& scope, const std::string& stage, Err err) {
  return scope->IsDone() ? Wrap(stage + ": ", scope->Error()) : err;
}

using PlainClient = ConnImpl<Recorder<tcp::socket>>;
using TlsClient = ConnImpl<Recorder<ssl::stream<tcp::socket>>>;

Task<Err> TlsHandshake(std::shared_ptr<TlsClient> conn, Target target) {
  auto& tls = conn->ws().next_layer().next_layer();
  SSL* handle = tls.native_handle();
  error_code not_ip;
  asio::ip::make_address(target.tls_host, not_ip);
  if (not_ip) {
    SSL_set_tlsext_host_name(handle, target.tls_host.c_str());
    SSL_set1_host(handle, target.tls_host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), target.tls_host.c_str());
  }
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return nullptr;
  std::string text = "tls handshake: " + ec.message();
  if (long verify = SSL_get_verify_result(handle); verify != X509_V_OK) {
    text += ": " + std::string(X509_verify_cert_error_string(verify));
  }
  co_return xerror::New(text);
}

template <class Next>
Task<Err> ClientHandshake(std::shared_ptr<ConnImpl<Recorder<Next>>> conn, Target target) {
  auto& ws = conn->ws();
  ws.next_layer().StartRecording();
  auto [ec] = co_await ws.async_handshake(target.host_header, target.resource, asio::as_tuple(asio::use_awaitable));
  ws.next_layer().StopRecording();
  if (ec) co_return xerror::New(ec.message());
  // Frames the server sent with its response would sit unseen in Beast's buffer.
  if (FrameDataBehindResponse(ws.next_layer().recorded(), ws.next_layer().overflowed())) {
    co_return xerror::New("some frame data got in handshake buffer");
  }
  ws.next_layer().Forget();
  conn->Opened();
  co_return nullptr;
}

Task<Result<std::shared_ptr<Conn>>> Open(xctx::Ctx scope, Target target, ClientSettings settings,
                                         std::shared_ptr<bool> opened, std::shared_ptr<xlog::Logger> log) {
  auto ex = co_await asio::this_coro::executor;
  // Before the dial, so that no connection waits while the certificates are read.
  std::shared_ptr<ssl::context> tls_context;
  if (target.secure) {
    auto getting = ClientTlsContext(settings.ca_file);
    auto got = co_await std::move(getting);
    if (!got) co_return got.error();
    tls_context = std::move(*got);
  }
  std::string network = "tcp";
  std::string address = target.host_port;
  auto dialing = settings.dial(scope, std::move(network), std::move(address));
  auto dialed = co_await std::move(dialing);
  if (!dialed) co_return dialed.error();
  internal::SetConnectionOptions(*dialed);
  const ConnSettings conn_settings{settings.read_limit, settings.write_timeout};

  if (!target.secure) {
    auto conn = std::make_shared<PlainClient>(conn_settings, nullptr, std::move(*dialed));
    xctx::Go(ex, "websocket open closer", CloseUnlessOpened(scope, conn, opened), log);
    auto handshake = ClientHandshake(conn, target);
    Err err = co_await std::move(handshake);
    if (err) {
      conn->Close();
      co_return StageError(scope, "websocket handshake", err);
    }
    *opened = true;
    co_return std::shared_ptr<Conn>(conn);
  }

  auto conn = std::make_shared<TlsClient>(conn_settings, tls_context, std::move(*dialed), *tls_context);
  xctx::Go(ex, "websocket open closer", CloseUnlessOpened(scope, conn, opened), log);
  auto tls_handshake = TlsHandshake(conn, target);
  Err err = co_await std::move(tls_handshake);
  err = StageError(scope, "tls handshake", err);
  if (!err) {
    auto handshake = ClientHandshake(conn, target);
    err = co_await std::move(handshake);
    err = StageError(scope, "websocket handshake", err);
  }
  if (err) {
    conn->Close();
    co_return err;
  }
  *opened = true;
  co_return std::shared_ptr<Conn>(conn);
}

// Closes the session with the context's error when the context ends first.
Task<void> Watch(xctx::Ctx ctx, std::shared_ptr<WSSession> session, std::shared_ptr<xchan::Event> finished) {
  auto ended = ctx->AsyncWait(asio::deferred);
  auto consumed = finished->AsyncWait(asio::deferred);
  auto [order, ended_ec, consumed_ec] = co_await xchan::Select(std::move(ended), std::move(consumed));
  (void)ended_ec;
  (void)consumed_ec;
  if (order[0] == 0 && ctx->IsDone()) session->Close(ctx->Error());
}

Task<void> ConsumeUntilError(std::shared_ptr<WSSession> session, std::shared_ptr<xchan::Event> finished) {
  xctx::Defer signal([finished] { finished->Set(); });
  for (;;) {
    Err err = co_await session->Consume();
    if (err) {
      session->Close(err);
      co_return;
    }
  }
}

// ---- server ----

bool IsTemporary(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO: return true;
    default: return false;
  }
}

using ServerConn = ConnImpl<Recorder<tcp::socket>>;

// An HTTP answer without its Server header lines: the server does not tell peers what it runs
// on. The answer may come after an interim "100 Continue", a head without a body.
std::string WithoutServerHeader(const std::string& answer) {
  constexpr std::string_view kName = "server:";
  std::string out;
  out.reserve(answer.size());
  std::size_t at = 0;
  for (bool interim = true; interim;) {
    const std::size_t head_end = answer.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    // "HTTP/1.1 100 ...": the status code's three digits after the version.
    const std::string code = at + 12 <= head_end ? answer.substr(at + 9, 3) : "";
    interim = code.size() == 3 && code[0] == '1' && code != "101";
    while (at < head_end + 2) {
      const std::size_t line_end = answer.find("\r\n", at);
      const std::string_view line(answer.data() + at, line_end - at);
      if (Lower(std::string(line.substr(0, kName.size()))) != kName) out.append(line).append("\r\n");
      at = line_end + 2;
    }
    out.append("\r\n");  // the empty line that ends the head
    at += 2;
  }
  out.append(answer, at, std::string::npos);
  return out;
}

Task<Err> ServerHandshake(std::shared_ptr<ServerConn> conn, std::string name, ConnectionCheck check) {
  auto& ws = conn->ws();
  beast::flat_buffer buffer(kMaxRequestHeader);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHeader));
  auto [read_ec, read] =
      co_await http::async_read(ws.next_layer(), buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)read;
  if (read_ec) co_return xerror::New(read_ec.message());
  // A client waits for the answer before it sends frames; bytes here would be lost.
  if (buffer.size() != 0) co_return xerror::New("data behind the handshake request");
  auto request = parser.release();
  if (check) {
    // The descriptor is taken now, not at accept: a connection cut while its request was on the
    // way has closed it, and its number may already belong to a newer connection.
    auto& socket = beast::get_lowest_layer(ws);
    if (!socket.is_open()) co_return xerror::New("use of closed network connection");
    UpgradeRequest upgrade;
    upgrade.socket_fd = socket.native_handle();
    upgrade.name = name;
    upgrade.host = std::string(request[http::field::host]);
    upgrade.has_origin = request.find(http::field::origin) != request.end();
    upgrade.origin = std::string(request[http::field::origin]);
    if (Err refused = check(upgrade)) {
      http::response<http::string_body> answer{http::status::forbidden, 11};
      answer.set(http::field::content_type, "text/plain");
      answer.body() = "Forbidden\n";
      answer.keep_alive(false);
      answer.prepare_payload();
      co_await http::async_write(ws.next_layer(), answer, asio::as_tuple(asio::use_awaitable));
      co_return refused;
    }
  }
  // Beast's answer, a 101 or the refusal of a malformed request, is held back and sent without
  // the Server header that Beast always adds.
  ws.next_layer().HoldWrites();
  auto [accept_ec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  const std::string answer = WithoutServerHeader(ws.next_layer().TakeHeld());
  auto [write_ec, written] = co_await asio::async_write(ws.next_layer().next_layer(), asio::buffer(answer),
                                                        asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (accept_ec) co_return xerror::New(accept_ec.message());
  if (write_ec) co_return xerror::New(write_ec.message());
  conn->Opened();
  co_return nullptr;
}

// One accepted connection: its handshake under the limit, then its session's consumer. The
// connection is in table->handshaking under ticket until its handshake ends.
Task<void> ServeConnection(xctx::Ctx ctx, std::shared_ptr<xlog::Logger> log, std::shared_ptr<ServerConn> conn,
                           std::uint64_t ticket, std::shared_ptr<bool> cut, std::shared_ptr<detail::SessionTable> table,
                           WSSessionFactoryFunc factory, ServerOptions options) {
  auto ex = co_await asio::this_coro::executor;
  const std::string name = conn->Name();
  {
    auto scope = ctx->Child();
    xctx::Defer end_scope([scope] { scope->Cancel(); });
    xctx::Defer unlist([table, ticket] { table->handshaking.erase(ticket); });
    auto timed_out = std::make_shared<bool>(false);
    auto opened = std::make_shared<bool>(false);
    if (options.handshake_timeout.count() > 0) {
      xctx::Go(ex, "websocket handshake limit", LimitOpen(scope, options.handshake_timeout, timed_out), log);
    }
    xctx::Go(ex, "websocket handshake closer", CloseUnlessOpened(scope, conn, opened), log);
    auto handshake = ServerHandshake(conn, name, options.check);
    Err err = co_await std::move(handshake);
    // A cut connection is closed, even when its handshake had just finished.
    if (*cut) {
      err = xerror::New("handshake cut short: " + std::to_string(options.max_unfinished_handshakes) +
                        " newer connections are waiting for theirs");
    } else if (err && *timed_out) {
      err = xerror::New("handshake did not finish within " + internal::DurationText(options.handshake_timeout));
    } else if (err && ctx->IsDone()) {
      err = ctx->Error();
    }
    if (err) {
      LogLine(log, name + ": upgrade error: " + ErrText(err));
      conn->Close();
      co_return;
    }
    *opened = true;
  }
  // The server is shutting down: its sessions were closed already, so no new one starts.
  if (ctx->IsDone() || table->dropped) {
    conn->Close();
    co_return;
  }
  auto session = factory(ctx, conn);
  if (!session) {
    conn->Close();
    co_return;
  }
  const std::uint64_t id = ++table->counter;
  table->sessions.emplace(id, session);
  for (;;) {
    Err err = co_await session->Consume();
    if (err) {
      session->Close(err);
      break;
    }
  }
  table->sessions.erase(id);
}

Task<void> CloseListenerWhenDone(xctx::Ctx ctx, std::shared_ptr<tcp::acceptor> acceptor) {
  co_await ctx->Wait();
  error_code ignored;
  acceptor->close(ignored);
}

Task<Err> AcceptLoop(xctx::Ctx ctx, std::shared_ptr<xlog::Logger> log, std::shared_ptr<tcp::acceptor> acceptor,
                     std::shared_ptr<detail::SessionTable> table, WSSessionFactoryFunc factory, ServerOptions options) {
  auto ex = co_await asio::this_coro::executor;
  error_code ignored;
  const std::string where = "accept tcp " + internal::EndpointText(acceptor->local_endpoint(ignored)) + ": ";
  auto pause = options.accept_backoff_min;
  Err accept_error;
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec && IsTemporary(ec) && !ctx->IsDone()) {
      // Out of descriptors or memory: pause, or the loop would spin and flood the log.
      LogLine(log, "accept tmp error: " + ec.message());
      auto sleep = xctx::SleepFor(ctx, pause);
      co_await std::move(sleep);
      pause = std::min(pause * 2, options.accept_backoff_max);
      continue;
    }
    if (ec) {
      bool closed = ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
      accept_error = xerror::New(where + (closed ? std::string("use of closed network connection") : ec.message()));
      break;
    }
    pause = options.accept_backoff_min;
    // At the cap the oldest unfinished handshake makes room: the peers that hold a place longest
    // are the ones that say nothing, while a real client finishes within milliseconds.
    if (options.max_unfinished_handshakes > 0) {
      while (table->handshaking.size() >= options.max_unfinished_handshakes) {
        auto oldest = table->handshaking.begin();
        *oldest->second.cut = true;
        oldest->second.conn->Close();
        table->handshaking.erase(oldest);
      }
    }
    internal::SetConnectionOptions(socket);
    const ConnSettings conn_settings{options.read_limit, options.write_timeout};
    auto conn = std::make_shared<ServerConn>(conn_settings, nullptr, std::move(socket));
    const std::uint64_t ticket = ++table->accepted;
    auto cut = std::make_shared<bool>(false);
    table->handshaking.emplace(ticket, detail::SessionTable::Handshake{conn, cut});
    xctx::Go(ex, "websocket connection",
             ServeConnection(ctx, log, std::move(conn), ticket, std::move(cut), table, factory, options), log);
  }
  acceptor->close(ignored);
  table->handshaking.clear();
  auto sessions = std::move(table->sessions);
  table->sessions.clear();
  table->dropped = true;
  for (auto& [id, session] : sessions) session->Close(ctx->Error());
  co_return accept_error;
}

Result<asio::ip::address> ListenHost(const std::string& host) {
  if (host.empty()) return asio::ip::address(asio::ip::address_v4::any());
  if (host == "localhost") return asio::ip::address(asio::ip::address_v4::loopback());
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return xerror::New("the host must be an IP address or localhost");
  return address;
}

}  // namespace

Task<Result<std::shared_ptr<WSSession>>> NewClient(xctx::Ctx ctx, std::string url, WSSessionFactoryFunc factory,
                                                   std::vector<ClientOption> opts, std::shared_ptr<xlog::Logger> log) {
  ClientSettings settings;
  settings.dial = ProxyAwareDial(TcpDialer());
  for (const auto& opt : opts) {
    if (opt) opt(settings);
  }
  auto target = ParseTarget(url);
  if (!target) co_return target.error();

  auto ex = co_await asio::this_coro::executor;
  // The whole open runs under its own scope, which ends with ctx or at the open limit.
  auto scope = ctx->Child();
  xctx::Defer end_scope([scope] { scope->Cancel(); });
  auto timed_out = std::make_shared<bool>(false);
  auto opened = std::make_shared<bool>(false);
  if (settings.open_timeout.count() > 0) {
    xctx::Go(ex, "websocket open limit", LimitOpen(scope, settings.open_timeout, timed_out), log);
  }
  auto opening = Open(scope, *target, settings, opened, log);
  auto conn = co_await std::move(opening);
  // An open that finished as its scope ended counts as ended: the closer may have closed the
  // connection under a handshake that had already succeeded, and no session starts on a
  // connection that is closed before its consumer ever reads.
  if (conn && scope->IsDone()) {
    (*conn)->Close();
    conn = scope->Error();
  }
  if (!conn) {
    if (ctx->IsDone()) co_return Wrap("websocket open: ", ctx->Error());
    if (*timed_out) {
      // The stage that was cut short names where the open hung. Its text only: its chain ends in
      // the scope's cancellation, which must not make a time-out look like the caller's own.
      co_return xerror::New("websocket open did not finish within " + internal::DurationText(settings.open_timeout) +
                            ": " + ErrText(conn.error()));
    }
    co_return conn.error();
  }

  auto session = factory(ctx, *conn);
  if (!session) {
    (*conn)->Close();
    co_return xerror::New("websocket session factory made no session");
  }
  auto finished = std::make_shared<xchan::Event>(ex);
  xctx::Go(ex, "websocket session watcher", Watch(ctx, session, finished), log);
  xctx::Go(ex, "websocket session consumer", ConsumeUntilError(session, finished), log);
  co_return session;
}

Result<Server> StartServer(xctx::Ctx ctx, std::shared_ptr<xlog::Logger> log, xctx::TaskGroup& group,
                           std::string listen_addr, WSSessionFactoryFunc factory, ServerOptions options) {
  const std::string prefix = "listen tcp " + listen_addr + ": ";
  auto host_port = internal::SplitHostPort(listen_addr);
  if (!host_port) return Wrap("listen tcp: ", host_port.error());
  auto port = internal::ParsePort(listen_addr, host_port->port);
  if (!port) return Wrap("listen tcp: ", port.error());
  auto host = ListenHost(host_port->host);
  if (!host) return Wrap(prefix, host.error());

  tcp::endpoint endpoint(*host, *port);
  auto acceptor = std::make_shared<tcp::acceptor>(ctx->executor());
  error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return xerror::New(prefix + "socket: " + ec.message());
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor->bind(endpoint, ec);
  if (ec) return xerror::New(prefix + "bind: " + ec.message());
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return xerror::New(prefix + "listen: " + ec.message());
  auto bound = acceptor->local_endpoint(ec);
  if (ec) return xerror::New(prefix + ec.message());

  LogLine(log, "simple websocket is listening on " + internal::EndpointText(bound));
  auto table = std::make_shared<detail::SessionTable>();
  xctx::Go(ctx->executor(), "websocket listener closer", CloseListenerWhenDone(ctx, acceptor), log);
  group.Go(AcceptLoop(ctx, log, acceptor, table, std::move(factory), std::move(options)));
  return Server{bound, table};
}

std::vector<std::uint64_t> Server::SessionIds() const {
  std::vector<std::uint64_t> ids;
  if (table) {
    for (const auto& entry : table->sessions) ids.push_back(entry.first);
  }
  return ids;
}

}  // namespace tarvelo::xwebsocket
