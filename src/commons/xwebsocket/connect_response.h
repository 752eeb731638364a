#pragma once

// Reading a proxy's answer to CONNECT. Kept apart from the dialler so that the reader of these
// outside bytes can be fuzzed on its own.

#include <cstddef>
#include <functional>

#include "commons/async.h"
#include "commons/xerror/error.h"

namespace tarvelo::xwebsocket {

// The answer is read through a buffer of this size.
inline constexpr std::size_t kConnectReadBuffer = 4096;
// The largest status line and header accepted from a proxy.
inline constexpr std::size_t kConnectHeaderLimit = 16 * 1024;

// Reads at most size bytes into data: how many (0 at the end of the stream), or the error.
using ReadSomeFunc = std::function<Task<Result<std::size_t>>(char* data, std::size_t size)>;

// The status code of the proxy's answer, read up to the end of its header and no further (a
// CONNECT answer has no body the client waits for). Fails when the stream fails or ends before a
// whole header, when the header is malformed or over kConnectHeaderLimit, and when a 200 comes
// with more bytes behind it: nothing may come through the tunnel before the client speaks, and
// bytes read here would be lost to the tunnel.
Task<Result<int>> ReadConnectResponse(ReadSomeFunc read_some);

}  // namespace tarvelo::xwebsocket
