#include "support/tinyproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarvelo::testing {
namespace {

// A port the system has just handed out and taken back.
int FreePort(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  socklen_t size = sizeof(sa);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port on " + address);
  }
  ::close(fd);
  return ntohs(sa.sin_port);
}

}  // namespace

Tinyproxy::Tinyproxy(const TinyproxyOptions& options) : log_(dir_.path() + "/tinyproxy.log") {
  port_ = FreePort(options.listen);
  const std::string config = dir_.path() + "/tinyproxy.conf";
  {
    std::ofstream out(config);
    out << "Port " << port_ << "\nListen " << options.listen << "\nTimeout 30\nMaxClients 16\n"
        << "Allow 127.0.0.1\nLogLevel Info\nLogFile \"" << log_ << "\"\n";
    if (!options.user.empty()) out << "BasicAuth " << options.user << " " << options.password << "\n";
    for (int p : options.connect_ports) out << "ConnectPort " << p << "\n";
  }
  ProcessOptions o;
  o.argv = {"/usr/bin/tinyproxy", "-d", "-c", config};
  child_ = std::make_unique<Child>(o);
  // It accepts once it says so; the log file is the only place it says it.
  for (int i = 0; i < 500; ++i) {
    if (Log().find("Accepting connections") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("tinyproxy did not start: " + Log() + child_->Output());
}

Tinyproxy::~Tinyproxy() {
  child_->Signal(SIGTERM);
  child_->Wait();
}

std::string Tinyproxy::Url(const std::string& userinfo) const {
  return "http://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port_);
}

std::string Tinyproxy::Log() const {
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int Tinyproxy::ConnectRequests(const std::string& target) const {
  std::istringstream lines(Log());
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Request (file descriptor") != std::string::npos &&
        line.find("CONNECT " + target + " ") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

}  // namespace tarvelo::testing
