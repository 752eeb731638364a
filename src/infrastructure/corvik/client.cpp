#include "infrastructure/corvik/client.h"

#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <map>
#include <optional>
#include <string_view>

#include "commons/xctx/spawn.h"
#include "commons/xpeer/peer.h"

namespace tarvelo::corvik {
namespace {

using asio::ip::tcp;
using domain::AttrCertificate;
using domain::Certificate;
using key::Bytes;

enum Op : std::uint8_t {
  kEnumerate = 1,
  kSign = 2,
  kGetCertificate = 3,
  kImportCertificate = 4,
  kExtractAttrCertificates = 5,
  kValidate = 6,
};

const std::map<int, std::string>& StatusNames() {
  static const std::map<int, std::string> names = {
      {1, "UNKNOWN"},
      {2, "ILLEGAL_ARGUMENT"},
      {3, "CONTAINER_NOT_FOUND"},
      {4, "CONTAINER_PASSWORD_INVALID"},
      {5, "NO_SIGNER_KEY"},
      {6, "NO_SIGNER_CERTIFICATE"},
      {7, "INVALID_SIGNER_CERTIFICATE"},
      {8, "INVALID_SIGNER_ATTRIBUTE_CERTIFICATE"},
      {9, "VALIDATION"},
      {255, "SYSTEM_ERROR"},
  };
  return names;
}

// The big-endian number in the n bytes at p.
std::uint64_t BigEndian(const unsigned char* p, size_t n) {
  std::uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// The elements of a response, read from a byte source in chunks as the data arrives, so that a
// length announced by the service never decides how much memory is taken before the bytes are
// really there.
class Reader {
 public:
  static constexpr size_t kChunk = 64 * 1024;
  // Most responses fit in the first read's buffer; one that fills it is read on in whole chunks.
  // Taking a whole chunk for every response cost more than reading a short one.
  static constexpr size_t kFirstChunk = 4 * 1024;

  explicit Reader(std::shared_ptr<ByteSource> source) : source_(std::move(source)) {}

  // Whether a read of the source itself failed (rather than the response being wrong).
  bool source_failed() const { return source_failed_; }

  Task<Result<std::uint8_t>> ReadByte() {
    auto out = co_await ReadExact(1);
    if (!out) co_return out.error();
    co_return static_cast<std::uint8_t>((*out)[0]);
  }

  Task<Result<std::int64_t>> ReadInt(size_t size) {
    auto out = co_await ReadExact(size);
    if (!out) co_return out.error();
    const std::uint64_t v = BigEndian(reinterpret_cast<const unsigned char*>(out->data()), out->size());
    if (size == 4) co_return static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
    co_return static_cast<std::int64_t>(v);
  }

  Task<Result<std::int32_t>> ReadCount(std::string what) {
    auto n = co_await ReadInt(4);
    if (!n) co_return n.error();
    if (*n < 0) co_return xerror::New("crypto service sent a negative " + what + ": " + std::to_string(*n));
    co_return static_cast<std::int32_t>(*n);
  }

  Task<Result<std::string>> ReadPart() {
    if (auto part = BufferedPart()) co_return std::string(*part);
    std::string what = "length";
    auto n = co_await ReadCount(std::move(what));
    if (!n) co_return n.error();
    co_return co_await ReadExact(static_cast<size_t>(*n));
  }

  Task<Result<Bytes>> ReadBytesPart() {
    if (auto buffered = BufferedPart()) co_return Bytes(buffered->begin(), buffered->end());
    auto part = co_await ReadPart();
    if (!part) co_return part.error();
    co_return Bytes(part->begin(), part->end());
  }

  // Whole seconds since 1970, every signed 64-bit count as it is.
  Task<Result<domain::Time>> ReadTime() {
    auto secs = co_await ReadInt(8);
    if (!secs) co_return secs.error();
    co_return domain::Time(std::chrono::seconds(*secs));
  }

  Task<Result<Certificate>> ReadCertificate() {
    Certificate c;
    // The parts in wire order; the first failure ends the read with no partial record.
    auto serial = co_await ReadPart();
    if (!serial) co_return serial.error();
    c.Serial = std::move(*serial);
    const std::array<domain::Time*, 2> times = {&c.ValidSince, &c.ValidUntil};
    for (domain::Time* t : times) {
      auto v = co_await ReadTime();
      if (!v) co_return v.error();
      *t = *v;
    }
    const std::array<std::string*, 12> texts = {
        &c.IdentityDocumentData, &c.Name,         &c.Surname, &c.Patronymic, &c.UPN,
        &c.CommonName,           &c.Organization, &c.Country, &c.Locality,   &c.Address,
        &c.OrganizationalUnit,   &c.Profession};
    for (std::string* text : texts) {
      auto v = co_await ReadPart();
      if (!v) co_return v.error();
      *text = std::move(*v);
    }
    auto bytes = co_await ReadBytesPart();
    if (!bytes) co_return bytes.error();
    c.Bytes = std::move(*bytes);
    co_return c;
  }

  Task<Result<AttrCertificate>> ReadAttrCertificate() {
    AttrCertificate a;
    auto serial = co_await ReadPart();
    if (!serial) co_return serial.error();
    a.Serial = std::move(*serial);
    const std::array<domain::Time*, 2> times = {&a.ValidSince, &a.ValidUntil};
    for (domain::Time* t : times) {
      auto v = co_await ReadTime();
      if (!v) co_return v.error();
      *t = *v;
    }
    auto subject = co_await ReadPart();
    if (!subject) co_return subject.error();
    a.Subject = std::move(*subject);
    auto bytes = co_await ReadBytesPart();
    if (!bytes) co_return bytes.error();
    a.Bytes = std::move(*bytes);
    co_return a;
  }

  Task<Result<std::vector<key::KeyContainerID>>> ReadKeyContainerIDs() {
    std::string what = "count";
    auto count = co_await ReadCount(std::move(what));
    if (!count) co_return count.error();
    std::vector<key::KeyContainerID> ids;
    for (std::int32_t i = 0; i < *count; ++i) {
      auto text = co_await ReadPart();
      if (!text) co_return text.error();
      auto id = domain::NewKeyContainerID(*text);
      if (!id) co_return id.error();
      ids.push_back(std::move(*id));
    }
    co_return ids;
  }

  Task<Result<std::vector<AttrCertificate>>> ReadAttrCertificates() {
    std::string what = "count";
    auto count = co_await ReadCount(std::move(what));
    if (!count) co_return count.error();
    std::vector<AttrCertificate> certs;
    for (std::int32_t i = 0; i < *count; ++i) {
      auto a = co_await ReadAttrCertificate();
      if (!a) co_return a.error();
      certs.push_back(std::move(*a));
    }
    co_return certs;
  }

  // The error for a non-zero status.
  Task<Err> ReadError(std::uint8_t status) {
    auto name = StatusNames().find(status);
    if (name == StatusNames().end()) co_return xerror::New("unknown status " + std::to_string(status));
    auto message = co_await ReadPart();
    if (!message) co_return Wrap("can't read error message from connection: ", message.error());
    co_return std::make_shared<key::CryptoError>(name->second, std::move(*message));
  }

  // The content that follows status 0, into the field of response that op fills (the response
  // is filled in place: it is large, and moving it through every task costs).
  Task<Err> ReadContent(std::uint8_t op, Response& response) {
    switch (op) {
      case kEnumerate: {
        auto v = co_await ReadKeyContainerIDs();
        if (!v) co_return v.error();
        response.ids = std::move(*v);
        break;
      }
      case kSign:
      case kValidate: {
        auto v = co_await ReadBytesPart();
        if (!v) co_return v.error();
        response.bytes = std::move(*v);
        break;
      }
      case kGetCertificate:
      case kImportCertificate: {
        auto v = co_await ReadCertificate();
        if (!v) co_return v.error();
        response.certificate = std::move(*v);
        break;
      }
      case kExtractAttrCertificates: {
        auto v = co_await ReadAttrCertificates();
        if (!v) co_return v.error();
        response.attr_certs = std::move(*v);
        break;
      }
      default: co_return xerror::New("no response layout for operation " + std::to_string(op));
    }
    co_return nullptr;
  }

 private:
  // A part whose length and data the last read brought already, taken without a read or a task
  // of its own (a short response arrives whole); nothing when it is not all there or its
  // length is bad, which the reading of the part then finds as always.
  std::optional<std::string_view> BufferedPart() {
    if (filled_ - pos_ < 4) return std::nullopt;
    const auto n = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(BigEndian(reinterpret_cast<const unsigned char*>(buffer_.get() + pos_), 4)));
    if (n < 0 || filled_ - pos_ - 4 < static_cast<size_t>(n)) return std::nullopt;
    std::string_view part(buffer_.get() + pos_ + 4, static_cast<size_t>(n));
    pos_ += 4 + static_cast<size_t>(n);
    return part;
  }

  Task<Result<std::string>> ReadExact(size_t n) {
    std::string out;
    out.reserve(std::min(n, kChunk));
    while (out.size() < n) {
      if (pos_ == filled_) {
        // Never cleared: what a read fills is all that is looked at, and clearing a whole chunk
        // costs more than a short response takes to arrive.
        if (!buffer_ || (filled_ == capacity_ && capacity_ < kChunk)) {
          capacity_ = buffer_ ? kChunk : kFirstChunk;
          buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
        }
        pos_ = filled_ = 0;
        auto got = co_await source_->ReadSome(std::span<char>(buffer_.get(), capacity_));
        if (!got) {
          source_failed_ = true;
          co_return got.error();
        }
        filled_ = std::min(*got, kChunk);
        // The end of the stream: "EOF" before an element has begun, else "unexpected EOF".
        if (*got == 0) co_return xerror::New(out.empty() ? "EOF" : "unexpected EOF");
      }
      size_t take = std::min(n - out.size(), filled_ - pos_);
      out.append(buffer_.get() + pos_, take);
      pos_ += take;
    }
    co_return out;
  }

  std::shared_ptr<ByteSource> source_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t pos_ = 0;     // the next unread byte of buffer_
  size_t filled_ = 0;  // how much of buffer_ the last read filled
  bool source_failed_ = false;
};

// An I/O failure after the caller's context ended comes from the connection being closed for
// it: the caller learns that it was cancelled.
Err AfterCancel(const xctx::Ctx& ctx, Err io_error) {
  if (!ctx->IsDone()) return io_error;
  return Wrap(ErrText(io_error) + ": ", ctx->Error());
}

class SocketSource final : public ByteSource {
 public:
  explicit SocketSource(std::shared_ptr<tcp::socket> socket) : socket_(std::move(socket)) {}

  Task<Result<size_t>> ReadSome(std::span<char> buffer) override {
    auto socket = socket_;
    auto [ec, got] = co_await socket->async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return size_t{0};
    if (ec) co_return xerror::New(ec.message());
    co_return got;
  }

 private:
  std::shared_ptr<tcp::socket> socket_;
};

// "127.0.0.1:<port>".
Result<tcp::endpoint> ParseHost(const std::string& host) {
  auto bad = [&] { return xerror::New("bad crypto service address " + host); };
  auto colon = host.rfind(':');
  if (colon == std::string::npos) return bad();
  error_code ec;
  auto address = asio::ip::make_address(host.substr(0, colon), ec);
  if (ec) return bad();
  auto port = ParsePort(std::string_view(host).substr(colon + 1));
  if (!port) return bad();
  return tcp::endpoint(address, *port);
}

// Loopback segments carry far more than this (the device's MTU is 64 KiB).
constexpr size_t kOneSegment = 16 * 1024;

// One operation: dials, writes the request, reads the response, and returns the part of it
// that the operation gives. (Everything is named before it is awaited: GCC 12 destroys
// temporaries of a co_await expression twice.)
template <class T>
Task<Result<T>> Exchange(std::string host, bool check_peer, uid_t user, xctx::Ctx ctx, std::uint8_t op,
                         std::vector<std::string> parts, T Response::*field) {
  auto ex = co_await asio::this_coro::executor;
  auto endpoint = ParseHost(host);
  if (!endpoint) co_return endpoint.error();

  auto scope = ctx->Child();
  auto socket = std::make_shared<tcp::socket>(ex);
  auto close = [socket] {
    error_code ignored;
    socket->close(ignored);
  };
  // The connection is closed before the operation returns, whatever its way out.
  xctx::Defer end_scope([scope, close] {
    scope->Cancel();
    close();
  });
  // And at once when the caller's context is cancelled while the operation waits on the
  // network. A plain wait on the scope, not a task of its own: starting a task per operation
  // cost more than the rest of the operation's own work. The scope always ends, so the wait
  // always completes.
  scope->AsyncWait([close](error_code) { close(); });
  auto [connect_ec] = co_await socket->async_connect(*endpoint, asio::as_tuple(asio::use_awaitable));
  if (scope->IsDone()) co_return Wrap("dial tcp " + host + ": ", ctx->Error());
  if (connect_ec == asio::error::connection_refused) co_return Wrap("dial tcp " + host + ": ", ErrNothingListens());
  if (connect_ec) co_return xerror::New("dial tcp " + host + ": " + connect_ec.message());
  if (check_peer) {
    if (Err err = xpeer::CheckDialledPeerIsUser(socket->native_handle(), endpoint->data(), endpoint->size(), user,
                                                "crypto service at " + host)) {
      co_return err;
    }
  }

  // The operation code and the parts, each as a 4-byte length and its data; written at once.
  std::vector<std::array<std::uint8_t, 4>> lengths(parts.size());
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(1 + 2 * parts.size());
  buffers.push_back(asio::buffer(&op, 1));
  size_t total = 1;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto n = static_cast<std::uint32_t>(parts[i].size());
    total += 4 + n;
    lengths[i] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    buffers.push_back(asio::buffer(lengths[i]));
    if (n > 0) buffers.push_back(asio::buffer(parts[i].data(), parts[i].size()));
  }
  // A request that fits in one segment leaves at once whole, and Nagle's algorithm holds
  // nothing back; only the tail of a longer one could wait for an acknowledgement.
  if (total > kOneSegment) {
    error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
  }
  auto [write_ec, written] = co_await asio::async_write(*socket, buffers, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_ec) co_return AfterCancel(ctx, xerror::New(write_ec.message()));

  // Converted before the call, not inside the awaited expression.
  std::shared_ptr<ByteSource> source = std::make_shared<SocketSource>(socket);
  auto response = co_await ReadResponse(ctx, source, op);
  if (!response) co_return response.error();
  co_return std::move((*response).*field);
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

Task<Result<Response>> ReadResponse(xctx::Ctx ctx, std::shared_ptr<ByteSource> source, std::uint8_t op) {
  Reader reader(std::move(source));
  Response response;
  Err err;
  auto status = co_await reader.ReadByte();
  if (!status) {
    err = status.error();
  } else if (*status != 0) {
    err = co_await reader.ReadError(*status);
  } else {
    err = co_await reader.ReadContent(op, response);
  }
  if (err && reader.source_failed()) co_return AfterCancel(ctx, err);
  if (err) co_return err;
  co_return std::move(response);
}

Client::Client(std::string host, bool check_peer_user)
    : host_(std::move(host)), check_peer_user_(check_peer_user), user_(::geteuid()) {}

// The operations build their requests at once and hand back the exchange's own task: a task
// of their own around it would only pass its result on.
Task<Result<std::vector<key::KeyContainerID>>> Client::EnumerateKeyContainers(xctx::Ctx ctx) const {
  std::vector<std::string> parts;
  return Exchange(host_, check_peer_user_, user_, ctx, kEnumerate, std::move(parts), &Response::ids);
}

Task<Result<Bytes>> Client::GenerateSignature(xctx::Ctx ctx, key::GenerateSignatureRequest r) const {
  std::vector<std::string> parts{Str(r.Digest), r.KeyContainerID.String(), r.KeyContainerPassword.Reveal(),
                                 Str(r.AttrCert)};
  return Exchange(host_, check_peer_user_, user_, ctx, kSign, std::move(parts), &Response::bytes);
}

Task<Result<Certificate>> Client::GetCertificate(xctx::Ctx ctx, std::string container) const {
  std::vector<std::string> parts{std::move(container)};
  return Exchange(host_, check_peer_user_, user_, ctx, kGetCertificate, std::move(parts), &Response::certificate);
}

Task<Result<Certificate>> Client::ImportCertificate(xctx::Ctx ctx, key::ImportCertificateRequest r) const {
  std::vector<std::string> parts{Str(r.Data), r.KeyContainerID.String(), r.KeyContainerPassword.Reveal()};
  return Exchange(host_, check_peer_user_, user_, ctx, kImportCertificate, std::move(parts), &Response::certificate);
}

Task<Result<std::vector<AttrCertificate>>> Client::ExtractAttrCertificates(xctx::Ctx ctx, Bytes data,
                                                                           Bytes holder) const {
  std::vector<std::string> parts{Str(data), Str(holder)};
  return Exchange(host_, check_peer_user_, user_, ctx, kExtractAttrCertificates, std::move(parts),
                  &Response::attr_certs);
}

Task<Result<Bytes>> Client::ValidateSignature(xctx::Ctx ctx, key::ValidateSignatureRequest r) const {
  std::vector<std::string> parts{Str(r.Data), Str(r.Signature)};
  return Exchange(host_, check_peer_user_, user_, ctx, kValidate, std::move(parts), &Response::bytes);
}

const Err& ErrNothingListens() {
  static const Err err = xerror::New(asio::error::make_error_code(asio::error::connection_refused).message());
  return err;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5 || text[0] < '1' || text[0] > '9') return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace tarvelo::corvik
