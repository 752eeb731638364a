#pragma once

// One connected UI application: the transport's consumer task reads and hands each UI command
// over to the coordinator, the coordinator's task sends, and either of them (or the transport at
// shutdown) closes. Loop thread only. Close may come from any of these tasks, any number of
// times: the first call closes the channel of commands and the connection and logs the reason;
// later calls do nothing. Writes are serialised by a one-slot lock; Close does not take it, so a
// write in progress fails on the closed connection instead of holding the close up.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commons/async.h"
#include "commons/xchan/event.h"
#include "commons/xchan/safe.h"
#include "commons/xlog/logger.h"
#include "commons/xwebsocket/message_writer.h"
#include "commons/xwebsocket/websocket.h"
#include "domain/ui/session.h"

namespace google::protobuf {
class Message;
}

namespace tarvelo::uiws {

// Hands a new session to the coordinator; returns once it has taken it, or with an error when it
// never will (it has stopped).
using UISessionFactoryFunc = std::function<Task<Err>(std::shared_ptr<ui::Session>)>;

// "consumer channel closed": the coordinator stopped taking commands.
const Err& ErrConsumerChannelClosed();

class UISession final : public ui::Session,
                        public xwebsocket::WSSession,
                        public std::enable_shared_from_this<UISession> {
 public:
  // log must not be null. The session is handed to ui_session_factory at the start of the first
  // Consume, before anything is read: the transport makes sessions synchronously and cannot wait
  // for the coordinator there.
  UISession(std::shared_ptr<xlog::Logger> log, asio::any_io_executor ex, std::shared_ptr<xwebsocket::Conn> conn,
            UISessionFactoryFunc ui_session_factory);

  // One UI message: read, decode, map, hand over; the error that ends the connection. The first
  // call hands the session to the coordinator first, and fails with its error if it refuses. A
  // session closed before or while it is being handed over is withdrawn (the hand-over is
  // cancelled) and fails with "consumer channel closed".
  Task<Err> Consume() override;
  void Close(Err reason) override;
  xchan::Receiver<ui::Command> ConsumerCh() override;

  Task<void> AccessConfirmed(ui::KeyContainerID key_id, domain::Client client) override;
  Task<void> AccessRefused(ui::KeyContainerID key_id, std::string client_id) override;
  Task<void> AccessTokenReleased(ui::KeyContainerID key_id) override;
  Task<void> BindKeyByCredentialsResult(ui::KeyContainerID key_id, Err err) override;
  Task<void> CloseSessionResult(ui::KeyContainerID key_id, Err err) override;
  Task<void> FullState(std::vector<ui::KeyState> keys, std::vector<ui::SignRequest> requests,
                       ui::InstanceInfo info) override;
  Task<void> GenerateAccessTokenResult(ui::KeyContainerID key_id, ui::Secret token, Err err) override;
  Task<void> ImportCertificateResult(ui::KeyContainerID key_id, ui::CertRef cert, Err err) override;
  Task<void> KeyConnectedEvent(ui::KeyContainerID key_id, ui::CertRef cert) override;
  Task<void> KeyDisconnectedEvent(ui::KeyContainerID key_id) override;
  Task<void> OpenSessionResult(ui::KeyContainerID key_id, ui::KeyState state, Err err) override;
  Task<void> SignRequest(std::string req_id, ui::KeyContainerID key_id, domain::SignType type, std::string client_id,
                         std::vector<ui::Bytes> digests, std::string description,
                         std::string attr_cert_serial) override;
  Task<void> SignResult(std::string req_id, Err err) override;
  Task<void> UpdateFound(std::string version) override;
  Task<void> UploadAttrCertResult(ui::KeyContainerID key_id, ui::AttrCertRef attr_cert, Err err) override;

 private:
  // Encodes m and writes it as one frame in its turn; any failure closes the session.
  Task<void> write(std::shared_ptr<const google::protobuf::Message> m);

  std::shared_ptr<xlog::Logger> log_;
  std::shared_ptr<xwebsocket::Conn> conn_;
  xwebsocket::MessageWriter writer_;
  std::shared_ptr<xchan::Safe<ui::Command>> consumer_ch_;
  xchan::Event closed_ev_;  // set by the first Close, for a hand-over still waiting
  // Until the hand-over; dropped afterwards so that the session holds no reference to the
  // coordinator.
  UISessionFactoryFunc ui_session_factory_;
  bool handed_over_ = false;
  bool closed_ = false;
};

}  // namespace tarvelo::uiws
