#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "commons/async.h"
#include "commons/xctx/context.h"
#include "commons/xerror/error.h"
#include "commons/xproxy/proxy.h"

namespace tarvelo::util {

struct HttpOptions {
  // Trusted roots instead of the system's (a test store's own authority). Peers are always
  // verified.
  std::string ca_file;
  // Connecting, the TLS handshake included.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  int max_redirects = 10;
  // The environment's proxy settings when absent.
  std::optional<xproxy::Config> proxy;
};

struct HttpResponse {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  std::string body;
};

// GET url with the whole body in memory. Transfers run on a thread of their own and never
// block the loop; cancelling ctx aborts the transfer at once. Redirects are followed up to
// options.max_redirects, never from https to http. A status of 400 or above is a response,
// not an error.
Task<Result<HttpResponse>> HttpGet(xctx::Ctx ctx, std::string url, HttpOptions options = {});

}  // namespace tarvelo::util
