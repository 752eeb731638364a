#pragma once

// A real HTTP proxy (Debian's tinyproxy) on a loopback port, started with a configuration of the
// test's own: Basic authentication when a user is given, clients from 127.0.0.1 only, CONNECT
// only to the listed ports, in the foreground with its log in a file. Stopped with the object.

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace tarvelo::testing {

struct TinyproxyOptions {
  std::string user;  // empty: no authentication
  std::string password;
  std::vector<int> connect_ports;  // the ports CONNECT may reach
  std::string listen = "127.0.0.1";
};

class Tinyproxy {
 public:
  // Throws std::runtime_error when the proxy does not start.
  explicit Tinyproxy(const TinyproxyOptions& options);
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  int port() const { return port_; }
  // "http://[user:password@]127.0.0.1:port", the credentials written as given.
  std::string Url(const std::string& userinfo = "") const;
  // The log so far.
  std::string Log() const;
  // How many CONNECT requests for target ("host:port") the log shows.
  int ConnectRequests(const std::string& target) const;

 private:
  TempDir dir_;
  std::string log_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

}  // namespace tarvelo::testing
