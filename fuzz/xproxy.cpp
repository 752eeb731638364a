// Asks the proxy rule about a fuzzed target under fuzzed HTTP_PROXY, HTTPS_PROXY and NO_PROXY
// values (the input's first lines, in that order; the fourth is the target, the fifth one more
// NO_PROXY entry). The answer is the variable of the target's own scheme, as written (its scheme
// in lower case) or with "http://" before it; the other variable never matters; more NO_PROXY
// entries never add a proxy, "*" removes it, and loopback targets never get one.

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>

#include "commons/xproxy/proxy.h"

namespace {

using tarvelo::xproxy::Config;
using tarvelo::xproxy::ProxyFor;

[[noreturn]] void Fail(const char* what, const Config& c, std::string_view target) {
  std::fprintf(stderr, "xproxy fuzzer: %s\n  HTTP_PROXY=%s\n  HTTPS_PROXY=%s\n  NO_PROXY=%s\n  target=%.*s\n", what,
               c.http_proxy.c_str(), c.https_proxy.c_str(), c.no_proxy.c_str(), static_cast<int>(target.size()),
               target.data());
  std::abort();
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// The value with the part before its first ':' in lower case.
std::string LowerScheme(std::string value) {
  const auto colon = std::min(value.find(':'), value.size());
  std::transform(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(colon), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value;
}

std::string Line(std::string_view& input) {
  auto eol = input.find('\n');
  std::string line(input.substr(0, eol));
  input.remove_prefix(eol == std::string_view::npos ? input.size() : eol + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Config config;
  config.http_proxy = Line(input);
  config.https_proxy = Line(input);
  config.no_proxy = Line(input);
  const std::string target = Line(input);
  const std::string extra = Line(input);

  const std::optional<std::string> proxy = ProxyFor(config, target);

  const bool https = StartsWithNoCase(target, "https:");
  const bool http = StartsWithNoCase(target, "http:");
  if (proxy) {
    if (!http && !https) Fail("a proxy for a scheme other than http and https", config, target);
    const std::string& value = https ? config.https_proxy : config.http_proxy;
    if (*proxy != LowerScheme(value) && *proxy != "http://" + value) {
      Fail("a proxy not from the scheme's variable", config, target);
    }
    auto url = boost::urls::parse_uri(*proxy);
    if (!url || url->encoded_host().empty()) Fail("a proxy without a host", config, target);
  }

  Config other = config;
  (https ? other.http_proxy : other.https_proxy) = extra;
  if (ProxyFor(other, target) != proxy) Fail("the other scheme's variable mattered", other, target);

  Config more = config;
  more.no_proxy += "," + extra;
  if (!proxy && ProxyFor(more, target)) Fail("a NO_PROXY entry added a proxy", more, target);
  more.no_proxy = config.no_proxy + ",*";
  if (ProxyFor(more, target)) Fail("a proxy despite NO_PROXY=*", more, target);

  static constexpr std::array<std::string_view, 6> kLoopback = {
      "http://localhost/",         "https://LOCALHOST:8443/x", "http://127.0.0.1:8080/",
      "https://127.255.255.254/?", "http://[::1]:80/",         "https://[::ffff:127.0.0.1]/"};
  for (std::string_view loopback : kLoopback) {
    if (ProxyFor(config, loopback)) Fail("a proxy for a loopback target", config, loopback);
  }
  return 0;
}
