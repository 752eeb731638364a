#pragma once

// One connection to the signing server: the transport's consumer task reads and hands each
// server message over as a record, the key session's task sends and closes, and the transport's
// watcher closes at shutdown. Loop thread only. Close may come from any of these tasks, any
// number of times: the first call closes the channel of records and the connection and logs the
// cause; later calls do nothing. Writes are serialised by a one-slot lock; Close does not take it,
// so a write in progress fails on the closed connection instead of holding the close up.

#include <memory>
#include <string>
#include <vector>

#include "commons/async.h"
#include "commons/xchan/safe.h"
#include "commons/xlog/logger.h"
#include "commons/xwebsocket/message_writer.h"
#include "commons/xwebsocket/websocket.h"
#include "domain/server/session.h"

namespace google::protobuf {
class Message;
}

namespace tarvelo::serverws {

// "consumer channel closed": the key session stopped taking records.
const Err& ErrConsumerChannelClosed();

class ServerSession final : public server::Session,
                            public xwebsocket::WSSession,
                            public std::enable_shared_from_this<ServerSession> {
 public:
  // log must not be null.
  ServerSession(std::shared_ptr<xlog::Logger> log, asio::any_io_executor ex, std::shared_ptr<xwebsocket::Conn> conn);

  // One server message: read, decode, map, hand over; the error that ends the connection.
  Task<Err> Consume() override;
  void Close(Err cause) override;
  xchan::Receiver<server::Record> ConsumerCh() override;

  Task<void> BindKeyByCredentialsCommand(std::string email, domain::Secret password) override;
  Task<void> GenerateAccessTokenCommand() override;
  Task<void> SignAnswer(std::string req_id, bool sign, std::vector<domain::Bytes> signatures) override;
  Task<void> UploadAttrCertCommand(domain::Bytes attr_cert) override;
  Task<void> Version(std::string version) override;

 private:
  // Encodes m and writes it as one frame in its turn; any failure closes the session.
  Task<void> write(std::shared_ptr<const google::protobuf::Message> m);

  std::shared_ptr<xlog::Logger> log_;
  std::shared_ptr<xwebsocket::Conn> conn_;
  xwebsocket::MessageWriter writer_;
  std::shared_ptr<xchan::Safe<server::Record>> consumer_ch_;
  bool closed_ = false;
};

}  // namespace tarvelo::serverws
