#include "commons/xproxy/proxy.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdlib>
#include <vector>

namespace tarvelo::xproxy {
namespace {

namespace ip = boost::asio::ip;

std::string Env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (!v || !*v) v = std::getenv(lower);
  return v ? v : "";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<ip::address> ParseIp(std::string_view s) {
  boost::system::error_code ec;
  auto addr = ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  return addr;
}

std::vector<unsigned char> Bytes(const ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

// Whether addr lies in prefix/bits.
bool InRange(const ip::address& addr, const ip::address& prefix, unsigned bits) {
  if (addr.is_v4() != prefix.is_v4()) return false;
  auto a = Bytes(addr);
  auto p = Bytes(prefix);
  if (bits > a.size() * 8) return false;
  for (unsigned i = 0; i < bits; ++i) {
    unsigned mask = 0x80u >> (i % 8);
    if ((a[i / 8] & mask) != (p[i / 8] & mask)) return false;
  }
  return true;
}

// host[:port] or [v6]:port; the port is empty when absent.
std::pair<std::string, std::string> SplitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return {std::string(s), ""};
    std::string host(s.substr(1, close - 1));
    auto rest = s.substr(close + 1);
    return {host, rest.size() > 1 && rest.front() == ':' ? std::string(rest.substr(1)) : ""};
  }
  auto colon = s.rfind(':');
  if (colon != std::string_view::npos && s.find(':') == colon) {
    return {std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
  }
  return {std::string(s), ""};
}

// "address/bits" with bits a plain decimal no wider than the address; anything else is nothing,
// so that a mistyped entry cannot turn into "/0" and send every host direct.
std::optional<std::pair<ip::address, unsigned>> ParseRange(std::string_view entry) {
  auto slash = entry.find('/');
  std::string_view addr_text = entry.substr(0, slash);
  std::string_view bits_text = entry.substr(slash + 1);
  if (addr_text.empty() || addr_text.find('%') != std::string_view::npos) return std::nullopt;
  if (bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  unsigned bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  }
  boost::system::error_code ec;
  auto addr = ip::make_address(std::string(addr_text), ec);
  if (ec) return std::nullopt;
  if (bits > (addr.is_v4() ? 32u : 128u)) return std::nullopt;
  // Hosts written as IPv4-mapped addresses are compared as IPv4 (ParseIp), so such a range is too.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped() && bits >= 96) {
    return std::pair<ip::address, unsigned>{ip::make_address_v4(ip::v4_mapped, addr.to_v6()), bits - 96};
  }
  return std::pair<ip::address, unsigned>{addr, bits};
}

bool Excluded(const std::string& no_proxy, const std::string& host, const std::string& port) {
  auto host_ip = ParseIp(host);
  std::string_view rest = no_proxy;
  for (;;) {
    auto comma = rest.find(',');
    std::string entry = Lower(Trim(rest.substr(0, comma)));
    if (!entry.empty()) {
      if (entry == "*") return true;
      if (entry.find('/') != std::string::npos) {
        auto range = ParseRange(entry);
        if (range && host_ip && InRange(*host_ip, range->first, range->second)) return true;
      } else {
        auto [ehost, eport] = SplitHostPort(entry);
        bool port_ok = eport.empty() || eport == port;
        if (auto eip = ParseIp(ehost)) {
          if (host_ip && *eip == *host_ip && port_ok) return true;
        } else if (!ehost.empty()) {
          // "example.com" matches itself and its subdomains; ".example.com" and
          // "*.example.com" only the subdomains.
          if (ehost.rfind("*.", 0) == 0) ehost.erase(0, 1);
          bool match_host = ehost.front() != '.';
          if (match_host) ehost = "." + ehost;
          bool suffix =
              host.size() >= ehost.size() && host.compare(host.size() - ehost.size(), ehost.size(), ehost) == 0;
          if ((suffix || (match_host && host == ehost.substr(1))) && port_ok) return true;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

enum class Parsed { kUsable, kUnknownScheme, kUnparsable };

Parsed ParseProxyUrl(const std::string& v) {
  auto u = boost::urls::parse_uri(v);
  if (!u || u->scheme().empty() || u->encoded_host().empty()) return Parsed::kUnparsable;
  // A proxy is an address and nothing more; a fragment or query here means a raw '#' or '?'
  // cut the value short (in a password, say), and its rest would be taken for the host.
  if (u->has_fragment() || u->has_query() || (!u->encoded_path().empty() && u->encoded_path() != "/")) {
    return Parsed::kUnparsable;
  }
  // The schemes the download client can speak; anything else would be a direct connection
  // in disguise or a failure with the proxy's URL in its text.
  const std::string scheme = Lower(u->scheme());
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return Parsed::kUnknownScheme;
  }
  return Parsed::kUsable;
}

// any_scheme keeps a proxy whose scheme the download client cannot speak, for a caller that
// refuses it with an error of its own.
std::optional<std::string> ParseProxy(const std::string& value, bool any_scheme) {
  if (value.empty()) return std::nullopt;
  switch (ParseProxyUrl(value)) {
    case Parsed::kUnknownScheme:
      if (!any_scheme) return std::nullopt;
      [[fallthrough]];
    case Parsed::kUsable: {
      // The scheme in lower case, so that users of the URL compare it plainly.
      const auto colon = value.find(':');
      return Lower(value.substr(0, colon)) + value.substr(colon);
    }
    case Parsed::kUnparsable: break;
  }
  // "host:port" parses as a URL with the scheme "host" and no host: read it as http. A value
  // that names a scheme and does not parse stays unusable, or "ftp://h:x" would become a proxy
  // at the host "ftp".
  if (value.find("://") != std::string::npos) return std::nullopt;
  if (ParseProxyUrl("http://" + value) == Parsed::kUsable) return "http://" + value;
  return std::nullopt;
}

std::optional<std::string> Select(const Config& config, std::string_view target_url, bool any_scheme) {
  auto target = boost::urls::parse_uri(target_url);
  if (!target) return std::nullopt;
  std::string scheme = Lower(target->scheme());
  const std::string* proxy_value = scheme == "https"  ? &config.https_proxy
                                   : scheme == "http" ? &config.http_proxy
                                                      : nullptr;
  if (!proxy_value) return std::nullopt;
  auto proxy = ParseProxy(*proxy_value, any_scheme);
  if (!proxy) return std::nullopt;

  std::string host;
  if (target->host_type() == boost::urls::host_type::ipv6)
    host = target->host_ipv6_address().to_string();
  else
    host = Lower(target->encoded_host());
  std::string port = target->has_port() ? std::string(target->port()) : (scheme == "https" ? "443" : "80");
  if (host == "localhost") return std::nullopt;
  if (auto addr = ParseIp(host); addr && addr->is_loopback()) return std::nullopt;
  if (Excluded(config.no_proxy, host, port)) return std::nullopt;
  return proxy;
}

}  // namespace

std::string RedactUserInfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    auto sep = text.find("://");
    if (sep == std::string_view::npos) break;
    out.append(text.substr(0, sep + 3));
    text.remove_prefix(sep + 3);
    // The authority ends where a URL's path, query or fragment starts, or where the URL ends in
    // running text. Quotes do not end it: "'" may stand in a password.
    auto end = text.find_first_of("/?#\" \t\r\n");
    auto authority = text.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      out.append("xxxxx");
      text.remove_prefix(at);
    }
  }
  out.append(text);
  return out;
}

Config Config::FromEnvironment() {
  return {Env("HTTP_PROXY", "http_proxy"), Env("HTTPS_PROXY", "https_proxy"), Env("NO_PROXY", "no_proxy")};
}

std::optional<std::string> ProxyFor(const Config& config, std::string_view target_url) {
  return Select(config, target_url, /*any_scheme=*/false);
}

std::optional<std::string> ProxyForAnyScheme(const Config& config, std::string_view target_url) {
  return Select(config, target_url, /*any_scheme=*/true);
}

}  // namespace tarvelo::xproxy
