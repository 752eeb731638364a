#pragma once

// Shared pieces of the WebSocket transport's tests: a recording session, loop helpers, the raw
// Python peer and test certificates.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "commons/xchan/event.h"
#include "commons/xwebsocket/websocket.h"
#include "support/process.h"

namespace tarvelo::xwebsocket::testing {

using namespace std::chrono_literals;
using tarvelo::testing::Child;
using tarvelo::testing::ProcessOptions;
using tarvelo::testing::TempDir;

// Runs io until pred holds or limit passes; whether pred holds.
inline bool RunUntil(asio::io_context& io, const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  io.restart();
  auto work = asio::make_work_guard(io);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
  return pred();
}

// Runs io for a while (for checks that something does not happen).
inline void RunFor(asio::io_context& io, std::chrono::milliseconds period) {
  RunUntil(
      io, [] { return false; }, period);
}

// A session that keeps what it reads, optionally echoes it, and records every Close call. The
// first Close closes the connection, as the links' sessions do.
class RecordingSession final : public WSSession {
 public:
  RecordingSession(std::shared_ptr<Conn> conn, bool echo, bool reads = true)
      : conn_(std::move(conn)), echo_(echo), reads_(reads) {}

  Task<Err> Consume() override {
    if (!reads_) {
      // Never reads: waits until closed.
      auto ex = co_await asio::this_coro::executor;
      stop_ = std::make_shared<xchan::Event>(ex);
      if (!conn_closed_) co_await stop_->AsyncWait(asio::as_tuple(asio::use_awaitable));
      co_return xerror::New("closed without reading");
    }
    auto got = co_await conn_->Read();
    if (!got) co_return got.error();
    received.push_back(*got);
    if (echo_) {
      // The write is named first: its payload parameter is built in the call.
      auto writing = conn_->Write(*got);
      if (Err err = co_await std::move(writing)) co_return err;
    }
    co_return nullptr;
  }

  void Close(Err cause) override {
    closes.push_back(cause ? ErrText(cause) : "<nil>");
    if (conn_closed_) return;
    conn_closed_ = true;
    conn_->Close();
    if (stop_) stop_->Set();
  }

  const std::shared_ptr<Conn>& conn() const { return conn_; }

  std::vector<std::string> received;
  std::vector<std::string> closes;

 private:
  std::shared_ptr<Conn> conn_;
  bool echo_;
  bool reads_;
  bool conn_closed_ = false;
  std::shared_ptr<xchan::Event> stop_;
};

// A factory that keeps every session it makes.
struct Sessions {
  std::vector<std::shared_ptr<RecordingSession>> made;
  WSSessionFactoryFunc Factory(bool echo, bool reads = true) {
    return [this, echo, reads](xctx::Ctx, std::shared_ptr<Conn> conn) {
      auto s = std::make_shared<RecordingSession>(std::move(conn), echo, reads);
      made.push_back(s);
      return s;
    };
  }
};

// The raw WebSocket peer in Python, serving MODE on a loopback port.
class Peer {
 public:
  explicit Peer(const std::string& mode, const std::string& cert = "", const std::string& key = "",
                const std::string& host = "127.0.0.1", int port = 0) {
    ProcessOptions o;
    o.argv = {"/usr/bin/python3", WS_PEER_SCRIPT, mode, "--host", host, "--port", std::to_string(port)};
    if (!cert.empty()) o.argv.insert(o.argv.end(), {"--tls-cert", cert, "--tls-key", key});
    child_ = std::make_unique<Child>(o);
    if (!child_->WaitForOutput("\n")) throw std::runtime_error("peer did not start: " + child_->Output());
    auto at = child_->Output().find("port=");
    if (at == std::string::npos) throw std::runtime_error("peer did not start: " + child_->Output());
    port_ = std::stoi(child_->Output().substr(at + 5));
  }
  int port() const { return port_; }
  bool WaitFor(const std::string& text) { return child_->WaitForOutput(text, 5s); }
  const std::string& Output() const { return child_->Output(); }

  // The lines printed so far that start with prefix, in order.
  std::vector<std::string> Lines(const std::string& prefix) const {
    std::vector<std::string> out;
    const std::string& all = child_->Output();
    for (std::size_t at = 0; at < all.size();) {
      std::size_t end = all.find('\n', at);
      if (end == std::string::npos) break;  // a line still being written
      if (all.compare(at, prefix.size(), prefix) == 0) out.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  // Whether at least count such lines came within a few seconds.
  bool WaitForLines(const std::string& prefix, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (Lines(prefix).size() < count && std::chrono::steady_clock::now() < deadline) {
      child_->WaitForOutput("\x01not printed", 20ms);  // reads what comes within that time
    }
    return Lines(prefix).size() >= count;
  }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// A self-signed certificate and its key in dir, valid for the given subjectAltName entries
// ("IP:127.0.0.1,DNS:signing.example").
struct TestCertificate {
  std::string cert;
  std::string key;
};
inline TestCertificate MakeCertificate(const TempDir& dir, const std::string& name, const std::string& alt_names) {
  TestCertificate c{dir.path() + "/" + name + ".pem", dir.path() + "/" + name + "-key.pem"};
  tarvelo::testing::MakeSelfSignedCertificate(c.key, c.cert, "/CN=test peer", alt_names);
  return c;
}

// Options for NewClient.
inline ClientOption WithCa(std::string ca_file) {
  return [ca_file](ClientSettings& s) { s.ca_file = ca_file; };
}
inline ClientOption WithDial(DialFunc dial) {
  return [dial](ClientSettings& s) { s.dial = dial; };
}

}  // namespace tarvelo::xwebsocket::testing
