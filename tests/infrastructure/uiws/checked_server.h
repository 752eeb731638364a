#pragma once

// A WebSocket server with a connection check, served on a loop thread of its own so that the
// test's thread is free to block on raw sockets, client programs and a browser. Its sessions
// echo what they read. And a raw client that sends an upgrade request with any headers. Every
// wait is bounded.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commons/xctx/context.h"
#include "commons/xctx/spawn.h"
#include "commons/xctx/task_group.h"
#include "commons/xlog/logger.h"
#include "commons/xwebsocket/websocket.h"

namespace tarvelo::uiws::testing {

using namespace std::chrono_literals;

// Keeps every line and lets another thread wait for lines.
class WaitableLog final : public xlog::Logger {
 public:
  void Log(std::string_view text) override {
    std::lock_guard lock(mx_);
    lines_.emplace_back(text);
    changed_.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mx_);
    return lines_;
  }
  // Waits until count lines containing text have been logged; whether they have.
  bool WaitFor(const std::string& text, size_t count = 1, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mx_);
    return changed_.wait_for(lock, limit, [&] { return CountLocked(text) >= count; });
  }
  // How many lines contain text.
  size_t Count(const std::string& text) const {
    std::lock_guard lock(mx_);
    return CountLocked(text);
  }

 private:
  size_t CountLocked(const std::string& text) const {
    return static_cast<size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
  }

  mutable std::mutex mx_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class EchoSession final : public xwebsocket::WSSession {
 public:
  explicit EchoSession(std::shared_ptr<xwebsocket::Conn> conn) : conn_(std::move(conn)) {}
  Task<Err> Consume() override {
    auto got = co_await conn_->Read();
    if (!got) co_return got.error();
    auto echo = conn_->Write(std::move(*got));
    co_return co_await std::move(echo);
  }
  void Close(Err) override { conn_->Close(); }

 private:
  std::shared_ptr<xwebsocket::Conn> conn_;
};

// A blocking loopback client (IPv4 or IPv6) with every wait bounded.
class RawClient {
 public:
  explicit RawClient(int port, int family = AF_INET) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_storage server{};
    socklen_t len;
    if (family == AF_INET6) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(server);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(static_cast<uint16_t>(port));
      in6.sin6_addr = in6addr_loopback;
      len = sizeof in6;
    } else {
      auto& in4 = reinterpret_cast<sockaddr_in&>(server);
      in4.sin_family = AF_INET;
      in4.sin_port = htons(static_cast<uint16_t>(port));
      in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof in4;
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&server), len) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
  }
  ~RawClient() { ::close(fd_); }

  // The server's name for this connection, as its log lines show it.
  std::string Name(int server_port) const {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    if (local.ss_family == AF_INET6) {
      const int port = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
      return "[::1]:" + std::to_string(server_port) + " > [::1]:" + std::to_string(port);
    }
    const int port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    return "127.0.0.1:" + std::to_string(server_port) + " > 127.0.0.1:" + std::to_string(port);
  }

  // Sends an upgrade request with the extra header lines and returns the answer's status line.
  std::string Upgrade(const std::string& headers) {
    const std::string request =
        "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
        headers + "\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return "send failed";
    }
    std::string answer;
    char buf[1024];
    while (answer.find("\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    return answer.substr(0, answer.find("\r\n"));
  }

 private:
  int fd_;
};

class CheckedServer {
 public:
  // Listens on listen_addr (by default 127.0.0.1 with a port the system chooses); a null check
  // accepts everyone.
  explicit CheckedServer(xwebsocket::ConnectionCheck check, const std::string& listen_addr = "127.0.0.1:0") {
    xwebsocket::ServerOptions options;
    options.check = std::move(check);
    auto factory = [this](xctx::Ctx, std::shared_ptr<xwebsocket::Conn> conn) {
      ++sessions_;
      return std::make_shared<EchoSession>(std::move(conn));
    };
    auto started = xwebsocket::StartServer(group_->Context(), log_, *group_, listen_addr, factory, options);
    if (!started) {
      ADD_FAILURE() << ErrText(started.error());
      return;
    }
    port_ = started->ListenPort();
    loop_ = std::thread([this] { io_.run(); });
  }

  ~CheckedServer() {
    if (!loop_.joinable()) return;
    asio::post(io_, [this] {
      root_->Cancel();
      xctx::Go(io_.get_executor(), "test server stop", Stop());
    });
    loop_.join();
  }

  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Sessions() const { return sessions_.load(); }
  WaitableLog& log() { return *log_; }

 private:
  Task<void> Stop() {
    co_await group_->Wait();
    work_.reset();
    io_.stop();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  xctx::Ctx root_ = xctx::Context::Background(io_.get_executor());
  std::unique_ptr<xctx::TaskGroup> group_ = std::make_unique<xctx::TaskGroup>(root_);
  std::shared_ptr<WaitableLog> log_ = std::make_shared<WaitableLog>();
  std::atomic<int> sessions_{0};
  int port_ = 0;
  std::thread loop_;
};

}  // namespace tarvelo::uiws::testing
