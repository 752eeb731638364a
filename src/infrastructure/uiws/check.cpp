#include "infrastructure/uiws/check.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>

#include "commons/xpeer/peer.h"
#include "commons/xutf8/utf8.h"

namespace tarvelo::uiws {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

Err Refused(const std::string& why) { return xerror::New("UI connection refused: " + why); }

// A header's value for the log, in quotes: it comes from whoever connected, so nothing of it may
// break the line or speak to a terminal, and a long value is cut.
std::string Quoted(std::string_view text) {
  constexpr size_t kShown = 128;
  return xutf8::QuoteForLog(text, kShown);
}

bool IsScheme(std::string_view s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// The schemes refused in Origin, and only these. What a browser sends is the page's own origin:
// http and https for every page from the web; "null" for an opaque one (a sandboxed frame, a
// data: URL, a page loaded from a file); an extension's own scheme for an extension's pages
// and background scripts; an isolated web app, installed in a Chromium browser, is web content
// under a scheme of its own. ws and wss are the web's schemes too: no page has them, but a client
// that sends one claims a place on the web, and the UI application never does. Anything else
// is sent only by a program the user runs: an application shell names its pages file:// or by
// a scheme of its own. The list stays a refusal list because such a scheme cannot be known in
// advance.
constexpr std::array<std::string_view, 5> kWebSchemes = {"http", "https", "ws", "wss", "isolated-app"};
constexpr std::array<std::string_view, 5> kExtensionSchemes = {
    "chrome-extension",      // Chromium and the browsers made from it
    "moz-extension",         // Firefox
    "safari-web-extension",  // Safari
    "safari-extension",      // Safari's extensions of the older kind
    "ms-browser-extension",  // the old Edge
};

int LocalPort(int socket_fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return -1;
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
  return -1;
}

}  // namespace

Err CheckHost(std::string_view host, int port) {
  if (host.empty()) return Refused("no Host header");
  const std::string wanted = ":" + std::to_string(port);
  const std::string lower = Lower(host);
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (lower == std::string(name) + wanted) return nullptr;
  }
  return Refused("Host " + Quoted(host) + " is not 127.0.0.1, localhost or [::1] with port " + std::to_string(port));
}

Err CheckOrigin(bool has_origin, std::string_view origin) {
  if (!has_origin) return nullptr;
  const std::string lower = Lower(origin);
  if (lower == "null") return Refused("Origin " + Quoted(origin) + " belongs to a web page (an opaque origin)");
  const auto colon = lower.find(':');
  const std::string_view scheme = std::string_view(lower).substr(0, colon);
  if (colon == std::string::npos || !IsScheme(scheme)) return Refused("Origin " + Quoted(origin) + " is not an origin");
  if (std::find(kWebSchemes.begin(), kWebSchemes.end(), scheme) != kWebSchemes.end()) {
    return Refused("Origin " + Quoted(origin) + " belongs to a web page");
  }
  if (std::find(kExtensionSchemes.begin(), kExtensionSchemes.end(), scheme) != kExtensionSchemes.end()) {
    return Refused("Origin " + Quoted(origin) + " belongs to a browser extension");
  }
  return nullptr;
}

xwebsocket::ConnectionCheck UIConnectionCheck() {
  return [](const xwebsocket::UpgradeRequest& request) -> Err {
    // The port the connection came in on is the listening port, known here even when the
    // listener asked the system for a free one.
    const int port = LocalPort(request.socket_fd);
    if (port < 0) return Refused("can't read the connection's port");
    if (Err err = CheckHost(request.host, port)) return err;
    if (Err err = CheckOrigin(request.has_origin, request.origin)) return err;
    auto uid = xpeer::AcceptedPeerUid(request.socket_fd);
    if (!uid) return Wrap("UI connection refused: can't tell the client's user: ", uid.error());
    if (*uid != ::geteuid()) return Refused("the client belongs to another user (uid " + std::to_string(*uid) + ")");
    return nullptr;
  };
}

}  // namespace tarvelo::uiws
