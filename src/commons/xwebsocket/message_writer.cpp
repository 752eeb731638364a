/*
 * Serialises the writes of one connection through a one-slot channel: Write fills the slot to take
 * its turn, logs, passes the payload on and empties the slot for the next writer.
 */
#include "commons/xwebsocket/message_writer.h"

#include <boost/asio/experimental/channel_error.hpp>

#include "commons/xctx/spawn.h"

namespace tarvelo::xwebsocket {

MessageWriter::MessageWriter(asio::any_io_executor ex, std::shared_ptr<xlog::Logger> log, std::shared_ptr<Conn> conn,
                             std::string name)
    : log_(std::move(log)), conn_(std::move(conn)), name_(std::move(name)), turn_(std::move(ex), 1) {}

Task<Err> MessageWriter::Write(std::string type, std::string text, std::string payload) {
  const error_code none;
  auto [wait_ec] = co_await turn_.async_send(none, asio::as_tuple(asio::use_awaitable));
  if (wait_ec) co_return xerror::New(name_ + " write " + type + ": cancelled while waiting to write");
  // Set up only after the wait succeeded: a cancelled writer holds no turn and must not empty
  // another's slot.
  xctx::Defer free_turn([this] { turn_.try_receive([](error_code) {}); });

  log_->Log(name_ + " write " + type + ": " + text);
  co_return co_await conn_->Write(std::move(payload));
}

}  // namespace tarvelo::xwebsocket
