#include "infrastructure/serverws/session.h"

#include "agentgw/agentgw.pb.h"
#include "commons/xctx/spawn.h"
#include "commons/xutf8/utf8.h"
#include "infrastructure/serverws/codec.h"

namespace tarvelo::serverws {

const Err& ErrConsumerChannelClosed() {
  static const Err err = xerror::New("consumer channel closed");
  return err;
}

ServerSession::ServerSession(std::shared_ptr<xlog::Logger> log, asio::any_io_executor ex,
                             std::shared_ptr<xwebsocket::Conn> conn)
    : log_(std::move(log)),
      conn_(std::move(conn)),
      writer_(ex, log_, conn_, "Server session"),
      consumer_ch_(xchan::Safe<server::Record>::Make(std::move(ex))) {}

Task<Err> ServerSession::Consume() {
  auto self = shared_from_this();
  auto payload = co_await conn_->Read();
  if (!payload.ok()) co_return payload.error();
  auto record = DecodeRecord(*payload);
  if (!record.ok()) co_return record.error();
  // Waits until the key session takes the record: the server's order is kept without a queue.
  const bool taken = co_await consumer_ch_->Send(std::move(*record));
  if (!taken) co_return ErrConsumerChannelClosed();
  co_return nullptr;
}

void ServerSession::Close(Err cause) {
  // A flag of its own rather than the channel's: the owner may close the channel from its side,
  // and the connection must still be closed (and the close logged) once.
  if (closed_) return;
  closed_ = true;
  consumer_ch_->Close();
  conn_->Close();
  // The cause may repeat what the server sent (an unknown type URL of up to the read limit).
  log_->Log("Closed server session by:" + (cause ? xutf8::ForLog(ErrText(cause)) : std::string("<nil>")));
}

xchan::Receiver<server::Record> ServerSession::ConsumerCh() { return xchan::Receiver<server::Record>(consumer_ch_); }

Task<void> ServerSession::BindKeyByCredentialsCommand(std::string email, domain::Secret password) {
  auto m = std::make_shared<agentgw::BindKeyByCredentialsCommand>();
  m->set_email(std::move(email));
  m->set_password(password.Reveal());  // to the wire only; the write log leaves it out
  co_await write(std::move(m));
}

Task<void> ServerSession::GenerateAccessTokenCommand() {
  auto m = std::make_shared<agentgw::GenerateAccessTokenCommand>();
  co_await write(std::move(m));
}

Task<void> ServerSession::SignAnswer(std::string req_id, bool sign, std::vector<domain::Bytes> signatures) {
  auto m = std::make_shared<agentgw::SignAnswer>();
  m->set_req_id(std::move(req_id));
  m->set_sign(sign);
  for (const domain::Bytes& s : signatures) m->add_signatures(std::string(s.begin(), s.end()));
  co_await write(std::move(m));
}

Task<void> ServerSession::UploadAttrCertCommand(domain::Bytes attr_cert) {
  auto m = std::make_shared<agentgw::UploadAttrCertCommand>();
  m->set_attr_cert_bytes(std::string(attr_cert.begin(), attr_cert.end()));
  co_await write(std::move(m));
}

Task<void> ServerSession::Version(std::string version) {
  auto m = std::make_shared<agentgw::Version>();
  m->set_version(std::move(version));
  co_await write(std::move(m));
}

Task<void> ServerSession::write(std::shared_ptr<const google::protobuf::Message> m) {
  auto self = shared_from_this();
  auto bytes = MarshalProtoMessage(*m);
  if (!bytes.ok()) {
    Close(bytes.error());
    co_return;
  }
  auto sent = writer_.Write(TypeName(m.get()), WriteLogText(*m), std::move(*bytes));
  if (Err err = co_await std::move(sent)) Close(err);
}

}  // namespace tarvelo::serverws
