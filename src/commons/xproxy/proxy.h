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
// a direct connection: no proxy for the target's scheme, an unparsable proxy value or one whose
// scheme is not http, https, socks5 or socks5h, a host listed in no_proxy, or localhost and
// loopback addresses, which are always reached directly. A no_proxy range ("10.0.0.0/8") that
// is not exactly an address and a decimal prefix length within its width matches nothing.
// The URL keeps its user information: whoever uses it must keep that out of texts.
std::optional<std::string> ProxyFor(const Config& config, std::string_view target_url);

// The same selection, except that a proxy value naming any scheme ("ftp://p:21",
// "socks4://p:1080") is returned with its scheme in lower case instead of being dropped: for a
// caller that supports fewer schemes than the download client and must refuse the others with an
// error rather than quietly connect directly.
std::optional<std::string> ProxyForAnyScheme(const Config& config, std::string_view target_url);

// text with the user information of every URL in it ("user:password@") replaced by "xxxxx@",
// for error texts that quote a URL.
std::string RedactUserInfo(std::string_view text);

}  // namespace tarvelo::xproxy
