#include "infrastructure/corvik/client.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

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

// One exchange: a connection, the request, and a reader over the response. Reads go in
// chunks as the data arrives, so a length announced by the service never decides how much
// memory is taken before the bytes are really there.
class Exchange {
 public:
  static constexpr size_t kChunk = 64 * 1024;

  explicit Exchange(std::shared_ptr<tcp::socket> socket) : socket_(std::move(socket)) {}

  // The operation code and the parts, each as a 4-byte length and its data; written at once.
  Task<Err> Write(std::uint8_t op, std::vector<std::string_view> parts) {
    std::vector<std::array<std::uint8_t, 4>> lengths(parts.size());
    std::vector<asio::const_buffer> buffers{asio::buffer(&op, 1)};
    for (size_t i = 0; i < parts.size(); ++i) {
      auto n = static_cast<std::uint32_t>(parts[i].size());
      lengths[i] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
      buffers.push_back(asio::buffer(lengths[i]));
      if (n > 0) buffers.push_back(asio::buffer(parts[i].data(), parts[i].size()));
    }
    auto [ec, written] = co_await asio::async_write(*socket_, buffers, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (ec) co_return xerror::New("write: " + ec.message());
    co_return nullptr;
  }

  Task<Result<std::uint8_t>> ReadByte() {
    std::string out;
    if (Err err = co_await ReadExact(1, out)) co_return err;
    co_return static_cast<std::uint8_t>(out[0]);
  }

  Task<Result<std::int64_t>> ReadInt(size_t size) {
    std::string out;
    if (Err err = co_await ReadExact(size, out)) co_return err;
    std::uint64_t v = 0;
    for (unsigned char c : out) v = (v << 8) | c;
    if (size == 4) co_return static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
    co_return static_cast<std::int64_t>(v);
  }

  Task<Result<std::int32_t>> ReadCount(const char* what) {
    auto n = co_await ReadInt(4);
    if (!n) co_return n.error();
    if (*n < 0)
      co_return xerror::New("crypto service sent a negative " + std::string(what) + ": " + std::to_string(*n));
    co_return static_cast<std::int32_t>(*n);
  }

  Task<Result<std::string>> ReadPart() {
    auto n = co_await ReadCount("length");
    if (!n) co_return n.error();
    std::string out;
    if (Err err = co_await ReadExact(static_cast<size_t>(*n), out)) co_return err;
    co_return out;
  }

  Task<Result<Bytes>> ReadBytesPart() {
    auto part = co_await ReadPart();
    if (!part) co_return part.error();
    co_return Bytes(part->begin(), part->end());
  }

  Task<Result<domain::Time>> ReadTime() {
    auto secs = co_await ReadInt(8);
    if (!secs) co_return secs.error();
    co_return domain::Time(std::chrono::seconds(*secs));
  }

  Task<Result<Certificate>> ReadCertificate() {
    Certificate c;
    // The parts in wire order; the first failure ends the read with no partial record.
    for (std::string* text : {&c.Serial}) {
      auto v = co_await ReadPart();
      if (!v) co_return v.error();
      *text = std::move(*v);
    }
    for (domain::Time* t : {&c.ValidSince, &c.ValidUntil}) {
      auto v = co_await ReadTime();
      if (!v) co_return v.error();
      *t = *v;
    }
    for (std::string* text :
         {&c.IdentityDocumentData, &c.Name, &c.Surname, &c.Patronymic, &c.UPN, &c.CommonName, &c.Organization,
          &c.Country, &c.Locality, &c.Address, &c.OrganizationalUnit, &c.Profession}) {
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
    for (domain::Time* t : {&a.ValidSince, &a.ValidUntil}) {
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
    auto count = co_await ReadCount("count");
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
    auto count = co_await ReadCount("count");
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

 private:
  Task<Err> ReadExact(size_t n, std::string& out) {
    out.clear();
    out.reserve(std::min(n, kChunk));
    while (out.size() < n) {
      if (pos_ == buffer_.size()) {
        buffer_.resize(kChunk);
        pos_ = 0;
        auto [ec, got] = co_await socket_->async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
        buffer_.resize(got);
        if (ec == asio::error::eof) co_return xerror::New(out.empty() && got == 0 ? "EOF" : "unexpected EOF");
        if (ec) co_return xerror::New("read: " + ec.message());
      }
      size_t take = std::min(n - out.size(), buffer_.size() - pos_);
      out.append(buffer_.data() + pos_, take);
      pos_ += take;
    }
    co_return nullptr;
  }

  std::shared_ptr<tcp::socket> socket_;
  std::string buffer_;
  size_t pos_ = 0;
};

// Closes the socket when the scope ends: on the way out of the operation, or at once when the
// caller's context is cancelled while the operation waits on the network.
Task<void> CloseWhenDone(xctx::Ctx scope, std::shared_ptr<tcp::socket> socket) {
  co_await scope->Wait();
  error_code ignored;
  socket->close(ignored);
}

using Body = std::function<Task<Err>(Exchange&)>;

// Dials, writes the request, reads the status and lets body read the rest.
Task<Err> Run(std::string host, bool check_peer, xctx::Ctx ctx, std::uint8_t op, std::vector<std::string> parts,
              Body body) {
  auto ex = co_await asio::this_coro::executor;
  auto scope = ctx->Child();
  struct EndScope {
    xctx::Ctx scope;
    ~EndScope() { scope->Cancel(); }
  } end_scope{scope};

  auto colon = host.rfind(':');
  error_code ec;
  auto address = asio::ip::make_address(host.substr(0, colon), ec);
  if (colon == std::string::npos || ec) co_return xerror::New("bad crypto service address " + host);
  const auto port = static_cast<unsigned short>(std::atoi(host.c_str() + colon + 1));

  auto socket = std::make_shared<tcp::socket>(ex);
  asio::co_spawn(ex, CloseWhenDone(scope, socket), asio::detached);
  auto [connect_ec] = co_await socket->async_connect({address, port}, asio::as_tuple(asio::use_awaitable));
  if (scope->IsDone()) co_return Wrap("dial tcp " + host + ": ", ctx->Error());
  if (connect_ec) co_return xerror::New("dial tcp " + host + ": " + connect_ec.message());
  socket->set_option(tcp::no_delay(true), ec);
  if (check_peer) {
    if (Err err = xpeer::CheckPeerIsOwnUser(socket->native_handle(), "crypto service at " + host)) co_return err;
  }

  Exchange exchange(socket);
  std::vector<std::string_view> views(parts.begin(), parts.end());
  Err err = co_await exchange.Write(op, views);
  if (!err) {
    auto status = co_await exchange.ReadByte();
    if (!status)
      err = status.error();
    else if (*status != 0)
      err = co_await exchange.ReadError(*status);
    else
      err = co_await body(exchange);
  }
  if (err && ctx->IsDone()) co_return Wrap(ErrText(err) + ": ", ctx->Error());
  co_return err;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One operation: the request parts out, then the result as read reads it. (The request parts
// and the body are named before they are awaited: GCC 12 destroys temporaries of a co_await
// expression twice.)
template <class T>
Task<Result<T>> Call(std::string host, bool check_peer, xctx::Ctx ctx, std::uint8_t op, std::vector<std::string> parts,
                     Task<Result<T>> (Exchange::*read)()) {
  std::optional<T> result;
  Body body = [&result, read](Exchange& x) -> Task<Err> {
    auto r = co_await (x.*read)();
    if (!r) co_return r.error();
    result = std::move(*r);
    co_return nullptr;
  };
  Err err = co_await Run(std::move(host), check_peer, std::move(ctx), op, std::move(parts), std::move(body));
  if (err) co_return err;
  co_return std::move(*result);
}

}  // namespace

Task<Result<std::vector<key::KeyContainerID>>> Client::EnumerateKeyContainers(xctx::Ctx ctx) const {
  std::vector<std::string> parts;
  co_return co_await Call(host_, check_peer_user_, ctx, kEnumerate, std::move(parts), &Exchange::ReadKeyContainerIDs);
}

Task<Result<Bytes>> Client::GenerateSignature(xctx::Ctx ctx, key::GenerateSignatureRequest r) const {
  std::vector<std::string> parts{Str(r.Digest), r.KeyContainerID.String(), r.KeyContainerPassword.Reveal(),
                                 Str(r.AttrCert)};
  co_return co_await Call(host_, check_peer_user_, ctx, kSign, std::move(parts), &Exchange::ReadBytesPart);
}

Task<Result<Certificate>> Client::GetCertificate(xctx::Ctx ctx, std::string container) const {
  std::vector<std::string> parts{std::move(container)};
  co_return co_await Call(host_, check_peer_user_, ctx, kGetCertificate, std::move(parts), &Exchange::ReadCertificate);
}

Task<Result<Certificate>> Client::ImportCertificate(xctx::Ctx ctx, key::ImportCertificateRequest r) const {
  std::vector<std::string> parts{Str(r.Data), r.KeyContainerID.String(), r.KeyContainerPassword.Reveal()};
  co_return co_await Call(host_, check_peer_user_, ctx, kImportCertificate, std::move(parts),
                          &Exchange::ReadCertificate);
}

Task<Result<std::vector<AttrCertificate>>> Client::ExtractAttrCertificates(xctx::Ctx ctx, Bytes data,
                                                                           Bytes holder) const {
  std::vector<std::string> parts{Str(data), Str(holder)};
  co_return co_await Call(host_, check_peer_user_, ctx, kExtractAttrCertificates, std::move(parts),
                          &Exchange::ReadAttrCertificates);
}

Task<Result<Bytes>> Client::ValidateSignature(xctx::Ctx ctx, key::ValidateSignatureRequest r) const {
  std::vector<std::string> parts{Str(r.Data), Str(r.Signature)};
  co_return co_await Call(host_, check_peer_user_, ctx, kValidate, std::move(parts), &Exchange::ReadBytesPart);
}

}  // namespace tarvelo::corvik
