/*
 * Runs one UI connection as a session between the transport and the coordinator. The first Consume
 * hands the session over; after that each call reads one message, decodes it and passes the
 * command through a channel to the coordinator. In the other direction the coordinator calls one
 * method per event or result, which builds a protobuf message and leaves encoding, logging and
 * sending to write. Both directions share the connection and the closed flag, and Close ends them
 * together. StartUIServer wires the connection check and the session factory into the WebSocket
 * server.
 */
#include "infrastructure/uiws/session.h"

#include "commons/xchan/select.h"
#include "commons/xctx/spawn.h"
#include "commons/xutf8/utf8.h"
#include "infrastructure/uiws/check.h"
#include "infrastructure/uiws/codec.h"
#include "infrastructure/uiws/mapping.h"
#include "infrastructure/uiws/uiws.h"

namespace tarvelo::uiws {
namespace {

// A template because the generated messages have no common base that offers mutable_error(). That
// call alone would mark the field as present, so it is made only for a real error and success
// leaves the field out.
template <class M>
void SetError(M& m, const Err& err) {
  if (auto dto = TranslateErrorToDTO(err)) *m.mutable_error() = std::move(*dto);
}

}  // namespace

const Err& ErrConsumerChannelClosed() {
  static const Err err = xerror::New("consumer channel closed");
  return err;
}

// Members are initialised in the order of their declaration, and writer_ reads the members log_
// and conn_ because the parameters have been moved from by then. Declaring writer_ ahead of them
// would hand it members not yet built. ex is copied until its last use, where it is moved.
UISession::UISession(std::shared_ptr<xlog::Logger> log, asio::any_io_executor ex,
                     std::shared_ptr<xwebsocket::Conn> conn, UISessionFactoryFunc ui_session_factory)
    : log_(std::move(log)),
      conn_(std::move(conn)),
      writer_(ex, log_, conn_, "UI session"),
      consumer_ch_(xchan::Safe<ui::Command>::Make(ex)),
      closed_ev_(std::move(ex)),
      ui_session_factory_(std::move(ui_session_factory)) {}

Task<Err> UISession::Consume() {
  // Keeps the session alive across the suspensions below; it requires that a shared_ptr already
  // owns the session.
  auto self = shared_from_this();
  if (!handed_over_) {
    // Set before the first suspension, so the hand-over is attempted once whatever its outcome.
    handed_over_ = true;
    // The factory stays in a local until the hand-over ends: if it is a coroutine lambda, its
    // captures live in this object and are used while it runs. The member is cleared explicitly
    // because a moved-from std::function has an unspecified value.
    UISessionFactoryFunc factory = std::move(ui_session_factory_);
    ui_session_factory_ = nullptr;
    // Closed before its first read (the server shutting down): the coordinator never sees it.
    if (closed_) co_return ErrConsumerChannelClosed();
    // The coordinator may take a while to take the session; a close meanwhile withdraws it, so
    // that the coordinator is never handed a session that has already ended.
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<ui::Session> session = self;
    // Both operations are deferred, so nothing starts until Select launches them together. Index 0
    // is the hand-over and index 1 the wait for closing.
    auto handover = asio::co_spawn(ex, factory(std::move(session)), asio::deferred);
    auto closed = closed_ev_.AsyncWait(asio::deferred);
    auto [order, failure, refused, closed_ec] = co_await xchan::Select(std::move(handover), std::move(closed));
    (void)closed_ec;
    // order[0] tells which finished first. This test comes before the one on failure because a
    // cancelled hand-over may itself end with an exception, which would otherwise hide the plain
    // "closed" error.
    if (order[0] == 1) co_return ErrConsumerChannelClosed();
    if (failure) std::rethrow_exception(failure);
    // A coordinator that has stopped never takes the session: the connection ends now instead of
    // waiting for a reader that will not come.
    if (refused) co_return refused;
    // Closed while being taken (a duplicate that the coordinator refused): nothing more is read.
    if (closed_) co_return ErrConsumerChannelClosed();
  }
  auto payload = co_await conn_->Read();
  if (!payload.ok()) co_return payload.error();
  auto command = DecodeCommand(*payload);
  // Undecodable bytes and messages that are not commands end the connection; they are not skipped.
  if (!command.ok()) co_return command.error();
  // Waits until the coordinator takes the command: the UI is never more than one command ahead.
  const bool taken = co_await consumer_ch_->Send(std::move(*command));
  // Not taken means the channel was closed, either by Close here or by the coordinator from its
  // side.
  if (!taken) co_return ErrConsumerChannelClosed();
  co_return nullptr;
}

void UISession::Close(Err reason) {
  // A flag of its own rather than the channel's: the coordinator may close the channel from its
  // side, and the connection must still be closed (and the close logged) once.
  if (closed_) return;
  // Set before the calls below, so a Close reached through any of them returns at once.
  closed_ = true;
  // Wakes a Consume still waiting in its hand-over.
  closed_ev_.Set();
  consumer_ch_->Close();
  conn_->Close();
  // The reason may repeat what the UI sent (an unknown type URL of up to the read limit).
  log_->Log("Closed UI session by:" + (reason ? xutf8::ForLog(ErrText(reason)) : std::string("<nil>")));
}

xchan::Receiver<ui::Command> UISession::ConsumerCh() { return xchan::Receiver<ui::Command>(consumer_ch_); }

// Parameters are taken by value, here and in the methods below, because the coroutine can outlive
// the caller's temporaries. No self is held: write takes one when it starts, and nothing of the
// session is used after it. The caller must keep the session alive until then. Failures are not
// returned; they show as a closed session.
Task<void> UISession::AccessConfirmed(ui::KeyContainerID key_id, domain::Client client) {
  auto m = std::make_shared<agent::AccessConfirmedEvent>();
  *m->mutable_key_id() = KeyIDDomainToDTO(key_id);
  m->mutable_client()->set_id(std::move(client.ID));
  m->mutable_client()->set_name(std::move(client.Name));
  auto w = write(std::move(m));
  co_await std::move(w);
}

Task<void> UISession::AccessRefused(ui::KeyContainerID key_id, std::string client_id) {
  auto m = std::make_shared<agent::AccessRefusedEvent>();
  *m->mutable_key_id() = KeyIDDomainToDTO(key_id);
  m->set_client_id(std::move(client_id));
  auto w = write(std::move(m));
  co_await std::move(w);
}

Task<void> UISession::AccessTokenReleased(ui::KeyContainerID key_id) {
  auto m = std::make_shared<agent::AccessTokenReleased>();
  *m->mutable_key_id() = KeyIDDomainToDTO(key_id);
  auto w = write(std::move(m));
  co_await std::move(w);
}

Task<void> UISession::BindKeyByCredentialsResult(ui::KeyContainerID key_id, Err err) {
  auto m = std::make_shared<agent::BindKeyByCredentialsResult>();
  *m->mutable_key_id() = KeyIDDomainToDTO(key_id);
  SetError(*m, err);
  auto w = write(std::move(m));
  co_await std::move(w);
}

Task<void> UISession::CloseSessionResult(ui::KeyContainerID key_id, Err err) {
  auto m = std::make_shared<agent::CloseSessionResult>();
  *m->mutable_key_id() = KeyIDDomainToDTO(key_id);
  SetError(*m, err);
  auto w = write(std::move(m));
  co_await std::move(w);
}

Task<void> UISession::FullState(std::vector<ui::KeyState> keys, std::vector<ui::SignRequest> requests,
                                ui::InstanceInfo info) {
  auto m = std::make_shared<agent::FullState>();
  for (const ui::KeyState& k : keys) *m->add_keys() = KeyStateDomainToDTO(k);
  for (const ui::SignRequest& r : requests) *m->add_sign_requests() = SignRequestDomainToDTO(r);
  *m->mutable_instance_info() = InstanceInfoDomainToDTO(info);
  auto w = write(std::move(m));
  co_await std::move(w);
}

// Token and error are filled in independently: the token passed in is sent even when err is set.
Task<void> UISession::GenerateAccessTokenResult(ui::KeyContainerID key_id, ui::Secret token, Err err) {
  auto m = std::make_shared<agent::GenerateAccessTokenResult>();
  *m->mutable_key_id() = KeyIDDomainToDTO(key_id);
  m->set_token(token.Reveal());  // to the UI, which shows it; the write log masks it
  SetError(*m, err);
  auto w = write(std::move(m));
  co_await std::move(w);
}

Task<void> UISession::ImportCertificateResult(ui::KeyContainerID key_id, ui::CertRef cert, Err err) {
  auto m = std::make_shared<agent::ImportCertificateResult>();
  *m->mutable_key_id() = KeyIDDomainToDTO(key_id);
  SetError(*m, err);
  if (auto dto = CertDomainToDTO(cert.get())) *m->mutable_cert() = std::move(*dto);
  auto w = write(std::move(m));
  co_await std::move(w);
}

Task<void> UISession::KeyConnectedEvent(ui::KeyContainerID key_id, ui::CertRef cert) {
  auto m = std::make_shared<agent::KeyConnectedEvent>();
  *m->mutable_key_id() = KeyIDDomainToDTO(key_id);
  if (auto dto = CertDomainToDTO(cert.get())) *m->mutable_cert() = std::move(*dto);
  auto w = write(std::move(m));
  co_await std::move(w);
}

Task<void> UISession::KeyDisconnectedEvent(ui::KeyContainerID key_id) {
  auto m = std::make_shared<agent::KeyDisconnectedEvent>();
  *m->mutable_key_id() = KeyIDDomainToDTO(key_id);
  auto w = write(std::move(m));
  co_await std::move(w);
}

Task<void> UISession::OpenSessionResult(ui::KeyContainerID key_id, ui::KeyState state, Err err) {
  auto m = std::make_shared<agent::OpenSessionResult>();
  *m->mutable_key_id() = KeyIDDomainToDTO(key_id);
  *m->mutable_state() = KeyStateDomainToDTO(state);  // present even when every field is empty
  SetError(*m, err);
  auto w = write(std::move(m));
  co_await std::move(w);
}

// Gathers the arguments into a record so that the same mapper serves this message and the request
// list in FullState, keeping the two forms identical.
Task<void> UISession::SignRequest(std::string req_id, ui::KeyContainerID key_id, domain::SignType type,
                                  std::string client_id, std::vector<ui::Bytes> digests, std::string description,
                                  std::string attr_cert_serial) {
  ui::SignRequest request;
  request.ReqID = std::move(req_id);
  request.KeyID = std::move(key_id);
  request.Type = std::move(type);
  request.ClientID = std::move(client_id);
  request.Digests = std::move(digests);
  request.Description = std::move(description);
  request.AttrCertSerial = std::move(attr_cert_serial);
  auto m = std::make_shared<agent::SignRequest>(SignRequestDomainToDTO(request));
  auto w = write(std::move(m));
  co_await std::move(w);
}

Task<void> UISession::SignResult(std::string req_id, Err err) {
  auto m = std::make_shared<agent::SignResult>();
  m->set_req_id(std::move(req_id));
  SetError(*m, err);
  auto w = write(std::move(m));
  co_await std::move(w);
}

Task<void> UISession::UpdateFound(std::string version) {
  auto m = std::make_shared<agent::UpdateFoundEvent>();
  m->set_version(std::move(version));
  auto w = write(std::move(m));
  co_await std::move(w);
}

Task<void> UISession::UploadAttrCertResult(ui::KeyContainerID key_id, ui::AttrCertRef attr_cert, Err err) {
  auto m = std::make_shared<agent::UploadAttrCertResult>();
  *m->mutable_key_id() = KeyIDDomainToDTO(key_id);
  if (auto dto = AttrCertDomainToDTO(attr_cert.get())) *m->mutable_attr_cert() = std::move(*dto);
  SetError(*m, err);
  auto w = write(std::move(m));
  co_await std::move(w);
}

// m is shared so that it lives as long as this coroutine, and self does the same for the session
// while the write waits its turn. Encoding comes first, so a message that cannot be encoded never
// reaches the writer; it closes the session, since the UI would otherwise miss it unnoticed.
Task<void> UISession::write(std::shared_ptr<const google::protobuf::Message> m) {
  auto self = shared_from_this();
  auto bytes = MarshalProtoMessage(*m);
  if (!bytes.ok()) {
    Close(bytes.error());
    co_return;
  }
  auto sent = writer_.Write(TypeName(m.get()), WriteLogText(*m), std::move(*bytes));
  // A write that fails because the session was closed meanwhile calls Close again, which then does
  // nothing and logs no second reason.
  if (Err err = co_await std::move(sent)) Close(err);
}

xwebsocket::WSSessionFactoryFunc NewSessionFactory(
    std::shared_ptr<xlog::Logger> log, std::function<Task<Err>(std::shared_ptr<ui::Session>)> ui_session_factory) {
  // UISession requires a logger, so null is replaced before the lambda captures it.
  if (!log) log = std::make_shared<xlog::StderrLogger>();
  // The factory is copied into each session, so a session dropping its own after the hand-over
  // does not affect later connections.
  return [log, ui_session_factory](xctx::Ctx ctx, std::shared_ptr<xwebsocket::Conn> conn) {
    // The context only lends its executor: the session lives as long as its connection.
    return std::shared_ptr<xwebsocket::WSSession>(
        std::make_shared<UISession>(log, ctx->executor(), std::move(conn), ui_session_factory));
  };
}

Result<xwebsocket::Server> StartUIServer(xctx::Ctx ctx, std::shared_ptr<xlog::Logger> log, xctx::TaskGroup& group,
                                         std::string listen_addr,
                                         std::function<Task<Err>(std::shared_ptr<ui::Session>)> ui_session_factory) {
  if (!log) log = std::make_shared<xlog::StderrLogger>();
  xwebsocket::ServerOptions options;
  options.check = UIConnectionCheck();
  // log is copied here because the next statement moves it; sessions and server thus write to the
  // same logger.
  auto factory = NewSessionFactory(log, std::move(ui_session_factory));
  return xwebsocket::StartServer(std::move(ctx), std::move(log), group, std::move(listen_addr), std::move(factory),
                                 std::move(options));
}

}  // namespace tarvelo::uiws
