#pragma once

// The one writer of a connection's messages: writers take turns in the order they asked, and
// each message is logged as it goes. Close does not wait for a turn, so a write in progress fails
// on the closed connection instead of holding a close up. Loop thread only.

#include <boost/asio/experimental/channel.hpp>
#include <memory>
#include <string>

#include "commons/async.h"
#include "commons/xerror/error.h"
#include "commons/xlog/logger.h"
#include "commons/xwebsocket/websocket.h"

namespace tarvelo::xwebsocket {

class MessageWriter {
 public:
  // name begins every line: "<name> write <type>: <text>".
  MessageWriter(asio::any_io_executor ex, std::shared_ptr<xlog::Logger> log, std::shared_ptr<Conn> conn,
                std::string name);

  // Waits for its turn, logs the message's line, and writes payload as one message. The error
  // that must close the session: the write's own, or "<name> write <type>: cancelled while
  // waiting to write" when the wait was cancelled and nothing was sent.
  Task<Err> Write(std::string type, std::string text, std::string payload);

 private:
  std::shared_ptr<xlog::Logger> log_;
  std::shared_ptr<Conn> conn_;
  std::string name_;
  // A writer holds the turn by filling the one slot, and frees it by emptying it.
  asio::experimental::channel<void(error_code)> turn_;
};

}  // namespace tarvelo::xwebsocket
