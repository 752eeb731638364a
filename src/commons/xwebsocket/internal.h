#pragma once

// Small helpers shared by the dialler and the WebSocket adapter.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "commons/async.h"
#include "commons/xerror/error.h"

namespace tarvelo::xwebsocket::internal {

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port" split in two; the errors name the address.
Result<HostPort> SplitHostPort(const std::string& address);
// A port number in plain decimal.
Result<std::uint16_t> ParsePort(const std::string& address, const std::string& text);

// No Nagle delay, and keep-alive on with a 15-second idle time and probe interval, so that a peer
// that vanished without a word is noticed by the next write or read. Errors are ignored: the
// options are a help.
void SetConnectionOptions(asio::ip::tcp::socket& socket);

// "host:port", with an IPv6 address in brackets.
std::string EndpointText(const asio::ip::tcp::endpoint& endpoint);

// "1s", "1500ms": a limit as error texts name it.
std::string DurationText(std::chrono::steady_clock::duration d);

}  // namespace tarvelo::xwebsocket::internal
