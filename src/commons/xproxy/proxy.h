#pragma once

// Proxy selection from the environment, with the usual conventions of HTTP_PROXY, HTTPS_PROXY
// and NO_PROXY. Every outgoing link of the agent asks this one rule.

#include <optional>
#include <string>
#include <string_view>

namespace tarvelo::xproxy {

struct Config {
  std::string http_proxy;   // for http targets
  std::string https_proxy;  // for https targets (no fallback to http_proxy)
  std::string no_proxy;     // hosts, domain suffixes, IP addresses and ranges reached directly; "*" for all

  // Each variable in upper case when set and not empty, else in lower case.
  static Config FromEnvironment();
};

// The proxy URL for target_url ("http://" added to a value without a scheme), or nothing for
// a direct connection: no proxy for the target's scheme, an unparsable proxy value, a host
// listed in no_proxy, or localhost and loopback addresses, which are always reached directly.
std::optional<std::string> ProxyFor(const Config& config, std::string_view target_url);

}  // namespace tarvelo::xproxy
