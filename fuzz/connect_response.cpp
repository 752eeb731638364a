// Reads each input as a proxy's answer to CONNECT, fed through an in-memory stream. The first
// two bytes are the schedule, the rest is what the proxy sends:
//   byte 0  the most bytes one read hands out: 1 + (byte mod 64)
//   byte 1  the read that fails, counted from 1 (0: none)
//
// Every run ends with its result in hand once the loop runs out of work and throws nothing. A
// failed read ends the run in that read's error. A status comes only from a whole header (one
// ending in an empty line) and is what its three digits say (000 to 999, so that "020" is a
// status of its own and no 200); the same bytes cut anywhere before the header's end give an
// error. A status other than 200 does not depend on how the bytes come in; a 200 is given only
// when nothing follows the header in the read that completed it.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "commons/xwebsocket/connect_response.h"
#include "finding.h"

namespace {

using tarvelo::fuzz::Fail;

using namespace tarvelo;
using xwebsocket::kConnectReadBuffer;

const Err& InjectedFailure() {
  static const Err failure = xerror::New("injected read failure");
  return failure;
}

struct Source {
  std::string_view data;
  size_t most = 0;
  int fail_at = 0;
  int reads = 0;
  size_t pos = 0;
  bool ended = false;
};

Task<Result<size_t>> ReadFrom(std::shared_ptr<Source> source, char* out, size_t size) {
  if (source->ended) Fail("a read after the end or a failure");
  if (size == 0) Fail("a read of zero bytes");
  if (++source->reads == source->fail_at) {
    source->ended = true;
    co_return InjectedFailure();
  }
  size_t n = std::min({size, source->most, source->data.size() - source->pos});
  std::memcpy(out, source->data.data() + source->pos, n);
  source->pos += n;
  if (n == 0) source->ended = true;
  co_return n;
}

struct Outcome {
  Result<int> result;
  size_t consumed = 0;  // how far the reads got
  int reads = 0;
};

Outcome Run(std::string_view data, size_t most, int fail_at) {
  static asio::io_context io;
  io.restart();
  auto source = std::make_shared<Source>();
  source->data = data;
  source->most = most;
  source->fail_at = fail_at;
  xwebsocket::ReadSomeFunc read = [source](char* out, size_t size) { return ReadFrom(source, out, size); };
  std::optional<Result<int>> result;
  asio::co_spawn(io, xwebsocket::ReadConnectResponse(read), [&](std::exception_ptr e, Result<int> r) {
    if (e) Fail("an exception escaped");
    result.emplace(std::move(r));
  });
  io.run();
  if (!result) Fail("the run did not end");
  if (!result->ok() && !result->error()) Fail("a null error");
  return {std::move(*result), source->pos, source->reads};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzz::target = "connect response fuzzer";
  fuzz::input = std::string_view(reinterpret_cast<const char*>(data), size);
  const size_t most = 1 + data[0] % 64;
  const int fail_at = data[1];
  const std::string_view answer = fuzz::input.substr(2);

  auto run = Run(answer, most, fail_at);
  if (fail_at != 0 && run.reads >= fail_at && run.result.error() != InjectedFailure()) {
    Fail("a failed read did not end the run with its error");
  }
  if (!run.result.ok()) return 0;

  const int status = *run.result;
  if (status < 0 || status > 999) Fail("status out of range: " + std::to_string(status));
  const size_t end = answer.find("\r\n\r\n");
  if (end == std::string_view::npos || end + 4 > run.consumed) Fail("a status without a whole header");
  if (status == 200 && run.consumed != end + 4) Fail("a 200 with bytes behind its header");

  // The same answer in one piece per read buffer and without failures.
  auto whole = Run(answer, kConnectReadBuffer, 0);
  if (status != 200 && (!whole.result.ok() || *whole.result != status)) Fail("the status depends on the reads");

  // Cut anywhere before the header's end: an error.
  if (end < 1024) {
    for (size_t cut = 0; cut < end + 4; ++cut) {
      auto partial = Run(answer.substr(0, cut), most, 0);
      if (partial.result.ok()) Fail("a status from a cut header at " + std::to_string(cut));
    }
  }
  return 0;
}
