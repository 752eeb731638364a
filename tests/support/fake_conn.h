#pragma once

// An in-memory WebSocket connection for session tests: the test pushes incoming messages and
// sees what was written. A write can be made to fail, or to take a few turns of the loop so that
// writers overlap if nothing serialises them. Loop thread only.

#include <algorithm>
#include <boost/asio/experimental/channel.hpp>
#include <memory>
#include <string>
#include <vector>

#include "commons/async.h"
#include "commons/xctx/spawn.h"
#include "commons/xlog/logger.h"
#include "commons/xwebsocket/websocket.h"

namespace tarvelo::testing {

class FakeConn final : public xwebsocket::Conn {
 public:
  explicit FakeConn(asio::any_io_executor ex) : incoming_(ex, 64) {}

  // Queues one incoming binary message for Read.
  void Push(std::string payload) { incoming_.try_send(error_code{}, std::move(payload)); }

  // The next write fails with err (and closes the connection, as a real write time-out does).
  void FailNextWrite(Err err) { write_failure_ = std::move(err); }
  // Every write takes this many turns of the loop before it completes.
  void SetWriteTurns(int turns) { write_turns_ = turns; }

  Task<Result<std::string>> Read() override {
    if (closed_) co_return ClosedError();
    auto [ec, payload] = co_await incoming_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || closed_) co_return ClosedError();
    ++reads_;
    co_return payload;
  }

  Task<Err> Write(std::string payload) override {
    if (closed_) co_return ClosedError();
    ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    // Half of the frame now, the rest after the pauses: overlapping writers would interleave.
    const std::size_t half = payload.size() / 2;
    wire_.append(payload, 0, half);
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < write_turns_; ++i) co_await asio::post(ex, asio::use_awaitable);
    --in_flight_;
    if (write_failure_) {
      Err err = std::move(write_failure_);
      write_failure_ = nullptr;
      Close();
      co_return err;
    }
    wire_.append(payload, half);
    written_.push_back(std::move(payload));
    co_return nullptr;
  }

  void Close() override {
    ++close_calls_;
    if (closed_) return;
    closed_ = true;
    incoming_.cancel();
    incoming_.close();
  }

  std::string LocalAddr() const override { return "127.0.0.1:50000"; }
  std::string RemoteAddr() const override { return "127.0.0.1:443"; }

  bool closed() const { return closed_; }
  int close_calls() const { return close_calls_; }
  // Each completed write's payload, in order.
  const std::vector<std::string>& written() const { return written_; }
  // Every byte written, as a peer would see the stream.
  const std::string& wire() const { return wire_; }
  int max_in_flight() const { return max_in_flight_; }
  // How many pushed messages Read has taken.
  int reads() const { return reads_; }

  static const Err& ClosedError() {
    static const Err err = xerror::New("use of closed network connection");
    return err;
  }

 private:
  asio::experimental::channel<void(error_code, std::string)> incoming_;
  Err write_failure_;
  int write_turns_ = 0;
  bool closed_ = false;
  int close_calls_ = 0;
  int reads_ = 0;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  std::vector<std::string> written_;
  std::string wire_;
};

// The transport's consumer task for one session: Consume until it fails, then Close with that
// error. Start it once; the struct must outlive the task.
struct ConsumerRun {
  Err end;  // the error that ended the consumer
  bool done = false;

  void Start(asio::any_io_executor ex, std::shared_ptr<xwebsocket::WSSession> session) {
    xctx::Go(std::move(ex), "consumer", Run(this, std::move(session)));
  }

 private:
  static Task<void> Run(ConsumerRun* run, std::shared_ptr<xwebsocket::WSSession> session) {
    for (;;) {
      Err err = co_await session->Consume();
      if (err) {
        run->end = err;
        session->Close(err);
        break;
      }
    }
    run->done = true;
  }
};

// The lines that begin with prefix, in order.
inline std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

}  // namespace tarvelo::testing
