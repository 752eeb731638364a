#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "build_config.h"
#include "commons/async.h"
#include "commons/xctx/context.h"
#include "commons/xerror/error.h"
#include "commons/xproxy/proxy.h"

namespace tarvelo::util {

struct HttpOptions {
  // Trusted roots instead of the system's (a test store's own authority). Peers are always
  // verified.
  std::string ca_file;
  // Trusted roots in PEM text, in place of the system's (a store the build pins its roots for).
  std::string ca_pem;
  // Connecting, the TLS handshake included.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  int max_redirects = 10;
  // A transfer that averages less than one byte a second over this long fails; zero waits for
  // ever. It is a rate, not a limit on the whole: a store that trickles a byte now and then never
  // trips it, so a transfer that must end gives total_timeout too.
  std::chrono::milliseconds stall_timeout{0};
  // The whole transfer (each hop of a redirect chain) fails after this long, however it is
  // going; zero waits for ever.
  std::chrono::milliseconds total_timeout{0};
  // The environment's proxy settings when absent.
  std::optional<xproxy::Config> proxy;
  // A successful answer (status below 300) whose body is larger fails the request, before
  // reading when its length is announced. The body is held in memory, so nothing grows beyond.
  std::size_t max_body = build::kMaxDownloadBytes;
  // Only the status of any other answer matters: its body is cut to this size and the rest is
  // never read, so an endless error page cannot hold a transfer.
  std::size_t max_error_body = build::kMaxErrorBodyBytes;
};

struct HttpResponse {
  int status = 0;
  // "404 Not Found": the server's reason phrase when it sent a short printable one, else the
  // registered phrase for the code (HTTP/2 sends none).
  std::string status_text;
  std::string body;
};

// GET url with the whole body in memory. Transfers run on a thread of their own and never
// block the loop; cancelling ctx aborts the transfer at once. Redirects are followed up to
// options.max_redirects, never from https to http. A status of 400 or above is a response,
// not an error. User information in the URL or the proxy's URL never appears in an error text.
Task<Result<HttpResponse>> HttpGet(xctx::Ctx ctx, std::string url, HttpOptions options = {});

}  // namespace tarvelo::util
