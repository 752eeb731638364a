// Reads each input as the crypto service's answer to one operation, fed through a fake
// connection that hands the bytes out in pieces and may fail a read. The first three bytes are
// the schedule, the rest is what the service sends:
//   byte 0  the operation: the low four bits when 1 to 6, else 1 + (them mod 6);
//           0x10: every read completes after a turn of the loop;
//           0x20: the caller's context ends at the failing read (with none, at the first read);
//           0x40: the pieces vary in size up to the bound of byte 2
//   byte 1  the read that fails, counted from 1 (0: none)
//   byte 2  the most bytes one read hands out (0: as many as the reader asks for)
//
// Every run ends with its result in hand once the loop runs out of work, throws nothing, and
// gives a value or a non-null error. No read follows a failed read or the end of the stream, and
// none asks for zero bytes. A failed read ends the run in an error that keeps the read's own
// error findable, or the cancellation when the context ended first. Without a failed read,
// the pieces and the cancellation change nothing. A complete answer (a value, or a named
// service error) written back in the wire format is exactly the bytes it was read from, and the
// same bytes cut short anywhere give an error ending in "EOF". scripts/fuzz.sh runs this target
// under a malloc limit far below the largest length a peer can announce.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "finding.h"
#include "infrastructure/corvik/client.h"

namespace {

using tarvelo::fuzz::Fail;

using namespace tarvelo;
using corvik::Response;

const Err& InjectedFailure() {
  static const Err failure = xerror::New("injected read failure");
  return failure;
}

struct Schedule {
  std::uint8_t op = 1;
  bool yield = false;
  bool cancel = false;
  bool vary = false;
  int fail_at = 0;   // 0: no read fails
  size_t piece = 0;  // 0: no bound
};

class FakeSource final : public corvik::ByteSource {
 public:
  FakeSource(std::string_view bytes, Schedule schedule, xctx::Ctx ctx)
      : bytes_(bytes), schedule_(schedule), ctx_(std::move(ctx)) {}

  bool failed = false;
  bool ended = false;
  int reads = 0;
  size_t delivered = 0;

  Task<Result<size_t>> ReadSome(std::span<char> buffer) override {
    if (failed) Fail("a read after a failed read");
    if (ended) Fail("a read after the end of the stream");
    if (buffer.empty()) Fail("a read of zero bytes, which would pass for the end of the stream");
    ++reads;
    if (schedule_.yield) {
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
    }
    if (schedule_.cancel && reads == std::max(schedule_.fail_at, 1)) ctx_->Cancel();
    if (reads == schedule_.fail_at) {
      failed = true;
      co_return InjectedFailure();
    }
    size_t n = std::min(buffer.size(), bytes_.size() - delivered);
    if (schedule_.piece > 0) {
      const size_t bound = schedule_.vary ? 1 + (static_cast<size_t>(reads) * 37) % schedule_.piece : schedule_.piece;
      n = std::min(n, bound);
    }
    if (n > 0) std::memcpy(buffer.data(), bytes_.data() + delivered, n);
    delivered += n;
    if (n == 0) ended = true;
    co_return n;
  }

 private:
  std::string_view bytes_;
  Schedule schedule_;
  xctx::Ctx ctx_;
};

struct Outcome {
  Result<Response> result;
  bool failed = false;  // a read failed
  bool cancelled = false;
  int reads = 0;
  size_t delivered = 0;
};

Outcome Run(std::string_view bytes, Schedule schedule) {
  static asio::io_context io;
  io.restart();
  auto ctx = xctx::Context::Background(io.get_executor());
  auto source = std::make_shared<FakeSource>(bytes, schedule, ctx);
  std::optional<Result<Response>> result;
  std::exception_ptr thrown;
  asio::co_spawn(io, corvik::ReadResponse(ctx, source, schedule.op), [&](std::exception_ptr e, Result<Response> r) {
    thrown = e;
    result = std::move(r);
  });
  io.run();
  if (thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      Fail(std::string("an exception: ") + e.what());
    } catch (...) {
      Fail("an exception of no standard type");
    }
  }
  if (!result) Fail("the loop ran out of work before the reading ended");
  if (!result->ok() && !result->error()) Fail("neither a value nor an error");
  return Outcome{std::move(*result), source->failed, ctx->IsDone(), source->reads, source->delivered};
}

std::string Int(std::uint64_t v, int size) {
  std::string out;
  for (int i = size - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

std::string Part(std::string_view data) { return Int(data.size(), 4) + std::string(data); }
std::string Part(const domain::Bytes& data) {
  return Part(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}
std::string Time(domain::Time t) { return Int(static_cast<std::uint64_t>(t.time_since_epoch().count()), 8); }

std::string CertificatePart(const domain::Certificate& c) {
  std::string out = Part(c.Serial) + Time(c.ValidSince) + Time(c.ValidUntil);
  for (const std::string* text :
       {&c.IdentityDocumentData, &c.Name, &c.Surname, &c.Patronymic, &c.UPN, &c.CommonName, &c.Organization, &c.Country,
        &c.Locality, &c.Address, &c.OrganizationalUnit, &c.Profession}) {
    out += Part(*text);
  }
  return out + Part(c.Bytes);
}

const std::map<std::string, int>& StatusOfCode() {
  static const std::map<std::string, int> statuses = {
      {"UNKNOWN", 1},
      {"ILLEGAL_ARGUMENT", 2},
      {"CONTAINER_NOT_FOUND", 3},
      {"CONTAINER_PASSWORD_INVALID", 4},
      {"NO_SIGNER_KEY", 5},
      {"NO_SIGNER_CERTIFICATE", 6},
      {"INVALID_SIGNER_CERTIFICATE", 7},
      {"INVALID_SIGNER_ATTRIBUTE_CERTIFICATE", 8},
      {"VALIDATION", 9},
      {"SYSTEM_ERROR", 255},
  };
  return statuses;
}

// A complete answer written back in the wire format; nothing for any other error.
std::optional<std::string> WriteBack(std::uint8_t op, const Result<Response>& result) {
  if (!result.ok()) {
    auto crypto = As<key::CryptoError>(result.error());
    if (!crypto) return std::nullopt;
    if (crypto != result.error()) Fail("a service error wrapped: " + ErrText(result.error()));
    auto status = StatusOfCode().find(crypto->Code);
    if (status == StatusOfCode().end()) Fail("a service error of no known code: " + crypto->Code);
    return Int(static_cast<std::uint64_t>(status->second), 1) + Part(crypto->Message);
  }
  const Response& r = *result;
  const bool ids = op == 1, bytes = op == 2 || op == 6, certificate = op == 3 || op == 4, attrs = op == 5;
  if ((!ids && !r.ids.empty()) || (!bytes && !r.bytes.empty()) || (!attrs && !r.attr_certs.empty()) ||
      (!certificate && CertificatePart(r.certificate) != CertificatePart(domain::Certificate{}))) {
    Fail("a field of another operation is filled");
  }
  std::string out = Int(0, 1);
  if (ids) {
    out += Int(r.ids.size(), 4);
    for (const auto& id : r.ids) out += Part(id.String());
  } else if (bytes) {
    out += Part(r.bytes);
  } else if (certificate) {
    out += CertificatePart(r.certificate);
  } else {
    out += Int(r.attr_certs.size(), 4);
    for (const auto& a : r.attr_certs) {
      out += Part(a.Serial) + Time(a.ValidSince) + Time(a.ValidUntil) + Part(a.Subject) + Part(a.Bytes);
    }
  }
  return out;
}

// What a result says, for comparing two runs.
std::string Describe(std::uint8_t op, const Result<Response>& result) {
  if (auto written = WriteBack(op, result)) return "answer " + *written;
  return "error " + ErrText(result.error());
}

bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  fuzz::target = "corvik response fuzzer";
  fuzz::input = std::string_view(reinterpret_cast<const char*>(data), size);
  Schedule schedule;
  const int low = data[0] & 0x0F;
  schedule.op = static_cast<std::uint8_t>(low >= 1 && low <= 6 ? low : 1 + low % 6);
  schedule.yield = (data[0] & 0x10) != 0;
  schedule.cancel = (data[0] & 0x20) != 0;
  schedule.vary = (data[0] & 0x40) != 0;
  schedule.fail_at = data[1];
  schedule.piece = data[2];
  const std::string_view bytes = fuzz::input.substr(3);
  const std::uint8_t op = schedule.op;

  Outcome run = Run(bytes, schedule);
  if (run.cancelled != (schedule.cancel && run.reads >= std::max(schedule.fail_at, 1))) {
    Fail("the context did not end as scheduled");
  }
  const Err err = run.result.error();
  if (run.failed) {
    if (run.result.ok()) Fail("a value in spite of a failed read");
    if (As<key::CryptoError>(err)) Fail("a service error in spite of a failed read: " + ErrText(err));
    // Once the context has ended, the cancellation is what stays findable (the connection was
    // closed for it), and the read's error is kept in the text.
    if (Is(err, xctx::Canceled()) != run.cancelled) {
      Fail("a failed read after the context ended must say so, and only then: " + ErrText(err));
    }
    if (run.cancelled ? ErrText(err).find(ErrText(InjectedFailure())) == std::string::npos
                      : !Is(err, InjectedFailure())) {
      Fail("the failed read's error is lost: " + ErrText(err));
    }
    return 0;
  }
  if (err && Is(err, xctx::Canceled())) Fail("a cancellation reported though no read failed: " + ErrText(err));

  // The same bytes in one-byte pieces (when few enough to be quick), nothing failed or cancelled.
  Schedule plain;
  plain.op = op;
  plain.piece = bytes.size() <= 256 ? 1 : 0;
  const Outcome reference = Run(bytes, plain);
  if (Describe(op, run.result) != Describe(op, reference.result)) {
    Fail("the pieces or the cancellation change the result: " + Describe(op, run.result) + " | " +
         Describe(op, reference.result));
  }

  const auto status = bytes.empty() ? -1 : static_cast<int>(static_cast<unsigned char>(bytes[0]));
  if (status >= 10 && status <= 254) {
    if (ErrText(reference.result.error()) != "unknown status " + std::to_string(status)) {
      Fail("status " + std::to_string(status) + " gives " + Describe(op, reference.result));
    }
    if (plain.piece == 1 && reference.delivered != 1) Fail("bytes read after an unknown status");
  }

  const std::optional<std::string> answer = WriteBack(op, reference.result);
  if (!answer) return 0;
  if (bytes.substr(0, answer->size()) != *answer) Fail("written back, the answer differs from what it was read from");
  if (plain.piece == 1 && reference.delivered != answer->size()) Fail("bytes read past the end of the answer");

  // Cut short: at both ends, in the middle and at a point the input chooses; everywhere when short.
  const size_t n = answer->size();
  std::vector<size_t> cuts = {0, n / 2, n - 1, data[1] * n / 256};
  if (n <= 64) {
    cuts.clear();
    for (size_t cut = 0; cut < n; ++cut) cuts.push_back(cut);
  }
  Schedule pieces = schedule;
  pieces.fail_at = 0;
  pieces.cancel = false;
  for (size_t cut : cuts) {
    const Outcome cut_run = Run(bytes.substr(0, cut), pieces);
    const Err cut_err = cut_run.result.error();
    if (cut_run.result.ok() || As<key::CryptoError>(cut_err) || !EndsWith(ErrText(cut_err), "EOF")) {
      Fail("cut at " + std::to_string(cut) + " of " + std::to_string(n) + ": " + Describe(op, cut_run.result));
    }
  }
  return 0;
}
