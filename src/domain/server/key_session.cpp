#include "domain/server/key_session.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "commons/xchan/select.h"
#include "commons/xctx/spawn.h"
#include "domain/events.h"

namespace tarvelo::server {

using namespace domain;

namespace {

// Live sign requests per connection: what a server asks beyond this is refused at once, so a
// flood of requests cannot grow the session's memory (or the user's list) without end.
constexpr size_t kMaxLiveRequests = 1024;
// How many ended request ids the session remembers to recognise a late event about them.
constexpr size_t kRememberedIds = 1024;

Err IllegalState(std::string message) { return NewError("ILLEGAL_STATE", std::move(message)); }

bool IsAuthentication(const SignType& type) {
  return type == kSignSessionAuth || type == kSignAccessByCredentialsConfirm;
}

// A bounded set of ids that forgets its oldest entries first.
class RecentIds {
 public:
  explicit RecentIds(size_t capacity) : capacity_(capacity) {}

  void Add(const std::string& id) {
    auto [it, added] = ids_.try_emplace(id, next_);
    if (!added) return;
    order_.emplace_back(id, next_++);
    while (order_.size() > capacity_) {
      auto& [oldest, seq] = order_.front();
      // An id erased and added again has a newer number; its stale entry only leaves the queue.
      if (auto found = ids_.find(oldest); found != ids_.end() && found->second == seq) ids_.erase(found);
      order_.pop_front();
    }
  }
  bool Contains(const std::string& id) const { return ids_.count(id) != 0; }
  void Erase(const std::string& id) { ids_.erase(id); }
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    for (const auto& [id, seq] : order_) {
      if (auto found = ids_.find(id); found != ids_.end() && found->second == seq) out.push_back(id);
    }
    ids_.clear();
    order_.clear();
    return out;
  }

 private:
  size_t capacity_;
  uint64_t next_ = 0;
  std::unordered_map<std::string, uint64_t> ids_;
  std::deque<std::pair<std::string, uint64_t>> order_;
};

// One call of OpenSession. The key session gives it up (a close request, the key's disconnect,
// its own end) by cancelling its context; a session that still arrives is closed with cause.
struct OpenAttempt {
  explicit OpenAttempt(xctx::Ctx c) : ctx(std::move(c)) {}
  xctx::Ctx ctx;
  bool abandoned = false;
  Err cause;
  // What the client handed back, from then on: giving the attempt up closes it with the cause
  // there and then, before the end of ctx can close it with a cause of its own.
  std::shared_ptr<Session> session;
};

struct OpenOutcome {
  std::shared_ptr<OpenAttempt> attempt;
  Result<std::shared_ptr<Session>> session;
};

using Outcomes = xchan::Safe<OpenOutcome>;

// The open phase, in a task of its own so that the key session keeps taking events: connect,
// send the version first, then hand the session over to the key session's loop.
Task<void> Open(std::shared_ptr<Client> client, std::shared_ptr<OpenAttempt> attempt, std::string version,
                std::shared_ptr<Outcomes> outcomes) {
  auto open = client->OpenSession(attempt->ctx);
  auto session = co_await std::move(open);
  if (session) attempt->session = *session;
  if (attempt->session && !attempt->abandoned) co_await attempt->session->Version(std::move(version));
  if (!attempt->abandoned) {
    OpenOutcome outcome{attempt, std::move(session)};
    if (co_await outcomes->Send(std::move(outcome))) co_return;
  }
  // Given up meanwhile, or the key session is gone: nobody will use this connection. (Giving up
  // has closed it already; a second close does nothing.)
  if (attempt->session) attempt->session->Close(attempt->abandoned ? attempt->cause : xctx::Canceled());
}

class KeySession {
 public:
  KeySession(xctx::Ctx ctx, KeyContainerID key, std::shared_ptr<msgbus::Bus> bus, std::shared_ptr<Client> client,
             KeySessionOptions options, msgbus::Subscription sub)
      : ctx_(std::move(ctx)),
        key_(std::move(key)),
        bus_(std::move(bus)),
        client_(std::move(client)),
        options_(std::move(options)),
        sub_(std::move(sub)),
        events_(sub_.rx()),
        outcomes_(Outcomes::Make(ctx_->executor())) {}

  // Holds the key session for as long as its loop runs.
  static Task<void> Run(std::shared_ptr<KeySession> self) {
    xctx::Defer finish([&self] { self->Finish(); });
    co_await self->EventLoop();
  }

 private:
  // How the key session answered an admitted request.
  enum class Answer { kNone, kSigned, kRefused };
  using Wake = std::variant<msgbus::Message, OpenOutcome, Record>;

  Task<void> EventLoop();
  Task<std::vector<Wake>> Next();
  Task<void> HandleEvent(msgbus::Message message);
  Task<void> HandleRecord(Record record);
  void HandleOutcome(OpenOutcome outcome);
  Task<void> Admit(SignRequest request);
  Task<void> Refuse(std::string req_id);
  void StartOpen();
  void Abandon(Err cause);
  void SessionEnded();
  void ReportGone();
  void DropRequests(bool hand_over);
  void EndForKey();
  void Finish();
  void PublishSignError(const std::string& req_id, Err err);
  bool Live(const std::string& req_id) const { return admitted_.count(req_id) != 0; }

  template <class Event>
  void Emit(Event event) {
    Publish(*bus_, std::move(event));
  }

  xctx::Ctx ctx_;
  KeyContainerID key_;
  std::shared_ptr<msgbus::Bus> bus_;
  std::shared_ptr<Client> client_;
  KeySessionOptions options_;
  msgbus::Subscription sub_;
  xchan::Receiver<msgbus::Message> events_;
  std::shared_ptr<Outcomes> outcomes_;

  SessionState state_{kClosed};
  // The open in progress (no session yet), or null.
  std::shared_ptr<OpenAttempt> opening_;
  std::shared_ptr<Session> session_;
  std::optional<xchan::Receiver<Record>> records_;
  xctx::Ctx connection_ctx_;
  bool close_requested_ = false;
  bool ended_ = false;

  // The authentication request passed on and without outcome; a flag of its own, since an
  // empty id is an id.
  std::optional<std::string> pending_auth_;
  // The requests admitted on the current connection whose server verdict has not come.
  std::map<std::string, Answer> admitted_;
  // Requests left to the key actor at a close (it ends its own on EventSessionClosed and on
  // EventSessionOpenError with SESSION_CLOSED) whose outcome has not been seen yet; if the key
  // goes first, the key session ends them. The server's requests under these ids are refused
  // meanwhile.
  RecentIds handed_over_{kMaxLiveRequests};
  // Requests with an outcome on the bus whose signature could still come late.
  RecentIds finished_{kRememberedIds};
};

Task<void> KeySession::EventLoop() {
  while (!ended_ && !ctx_->IsDone()) {
    if (records_ && records_->IsClosed()) {
      SessionEnded();
      continue;
    }
    auto woken = co_await Next();
    for (auto& wake : woken) {
      // Once the key has gone nothing more is handled; a session handed over in the same turn
      // was closed when its open was given up.
      if (ended_) break;
      if (auto* message = std::get_if<msgbus::Message>(&wake))
        co_await HandleEvent(std::move(*message));
      else if (auto* outcome = std::get_if<OpenOutcome>(&wake))
        HandleOutcome(std::move(*outcome));
      else
        co_await HandleRecord(std::move(std::get<Record>(wake)));
    }
    if (events_.IsClosed()) break;
  }
}

// Waits for a bus event, the end of an open, a server record (while there is a session) or the
// end of the run. Whatever completed in the same turn is returned too, in completion order.
Task<std::vector<KeySession::Wake>> KeySession::Next() {
  std::vector<Wake> woken;
  auto event = events_.AsyncReceive(asio::deferred);
  auto outcome = outcomes_->AsyncReceive(asio::deferred);
  auto done = ctx_->AsyncWait(asio::deferred);
  if (records_) {
    auto record = records_->AsyncReceive(asio::deferred);
    auto [order, event_ec, message, outcome_ec, opened, done_ec, record_ec, rec] =
        co_await xchan::Select(std::move(event), std::move(outcome), std::move(done), std::move(record));
    (void)done_ec;
    for (size_t i : order) {
      if (i == 0 && !event_ec) woken.emplace_back(std::move(message));
      if (i == 1 && !outcome_ec) woken.emplace_back(std::move(opened));
      if (i == 3 && !record_ec) woken.emplace_back(std::move(rec));
    }
  } else {
    auto [order, event_ec, message, outcome_ec, opened, done_ec] =
        co_await xchan::Select(std::move(event), std::move(outcome), std::move(done));
    (void)done_ec;
    for (size_t i : order) {
      if (i == 0 && !event_ec) woken.emplace_back(std::move(message));
      if (i == 1 && !outcome_ec) woken.emplace_back(std::move(opened));
    }
  }
  co_return woken;
}

Task<void> KeySession::HandleEvent(msgbus::Message message) {
  std::shared_ptr<Session> session = session_;
  if (message.Is<EventSessionOpenRequested>()) {
    if (state_ != kClosed) {
      Emit(EventSessionOpenError{key_, IllegalState("session already opened")});
      co_return;
    }
    StartOpen();
  } else if (message.Is<EventSessionCloseRequested>()) {
    if (state_ == kClosed) {
      Emit(EventSessionCloseError{key_, IllegalState("session already closed")});
    } else if (opening_) {
      // Not connected yet: the open is given up and the close is done.
      Abandon(nullptr);
      state_ = SessionState(kClosed);
      Emit(EventSessionClosed{key_});
    } else {
      // The state changes when the channel reports the close.
      close_requested_ = true;
      session->Close(nullptr);
    }
  } else if (auto* e = message.As<EventSignGenerated>()) {
    auto admitted = admitted_.find(e->ReqID);
    if (admitted != admitted_.end()) {
      // One answer per request: a second event about an answered request sends nothing.
      if (admitted->second != Answer::kNone) co_return;
      admitted->second = Answer::kSigned;
      std::string req_id = e->ReqID;
      std::vector<Bytes> signatures = e->Signatures;
      co_await session->SignAnswer(std::move(req_id), true, std::move(signatures));
      co_return;
    }
    // Its connection is gone. Unless its request has its outcome already, the signature is
    // the last word on it.
    if (finished_.Contains(e->ReqID)) co_return;
    handed_over_.Erase(e->ReqID);
    PublishSignError(e->ReqID, ErrSessionClosed);
  } else if (auto* e = message.As<EventSignError>()) {
    if (pending_auth_ == e->ReqID) pending_auth_.reset();
    handed_over_.Erase(e->ReqID);
    auto admitted = admitted_.find(e->ReqID);
    if (admitted == admitted_.end()) {
      finished_.Add(e->ReqID);
      co_return;
    }
    if (e->GotFromServer || admitted->second != Answer::kNone) co_return;
    admitted->second = Answer::kRefused;
    std::string req_id = e->ReqID;
    co_await Refuse(std::move(req_id));
  } else if (auto* e = message.As<EventSignVerified>()) {
    if (pending_auth_ == e->ReqID) pending_auth_.reset();
    handed_over_.Erase(e->ReqID);
    if (!Live(e->ReqID)) finished_.Add(e->ReqID);
  } else if (message.Is<EventAccessTokenGenerateRequested>()) {
    if (!session) {
      Emit(EventAccessTokenGenerateError{key_, ErrSessionClosed});
      co_return;
    }
    co_await session->GenerateAccessTokenCommand();
  } else if (auto* e = message.As<EventAttrCertReadyForImport>()) {
    if (!session) {
      Emit(EventAttrCertImportError{key_, ErrSessionClosed});
      co_return;
    }
    Bytes cert = e->CertBytes;
    co_await session->UploadAttrCertCommand(std::move(cert));
  } else if (auto* e = message.As<EventBindKeyByCredentialsRequested>()) {
    if (!session) {
      Emit(EventBindKeyByCredentialsError{key_, ErrSessionClosed});
      co_return;
    }
    std::string email = e->Email;
    Secret password = e->Password;
    co_await session->BindKeyByCredentialsCommand(std::move(email), std::move(password));
  } else if (message.Is<EventKeyDisconnected>()) {
    EndForKey();
  }
}

Task<void> KeySession::HandleRecord(Record record) {
  if (auto* r = std::get_if<SessionOpened>(&record)) {
    state_ = SessionState(kOpened);
    Emit(EventSessionOpened{key_, std::move(r->AttrCerts), std::move(r->Token), std::move(r->Clients)});
  } else if (auto* r = std::get_if<SignRequest>(&record)) {
    co_await Admit(std::move(*r));
  } else if (auto* r = std::get_if<SignResult>(&record)) {
    // The verdict is news only about a request passed on from this connection and not refused
    // here: one refused has had its outcome, one never passed on has nobody waiting for it.
    auto admitted = admitted_.find(r->ReqID);
    if (admitted == admitted_.end()) co_return;
    const Answer answer = admitted->second;
    admitted_.erase(admitted);
    if (pending_auth_ == r->ReqID) pending_auth_.reset();
    // Ended now: a signature still on its way must not be answered or reported after it.
    finished_.Add(r->ReqID);
    if (answer == Answer::kRefused) co_return;
    if (r->Err)
      Emit(EventSignError{.KeyID = key_, .ReqID = r->ReqID, .Err = r->Err, .GotFromServer = true});
    else
      Emit(EventSignVerified{key_, r->ReqID});
  } else if (auto* r = std::get_if<GenerateAccessTokenResult>(&record)) {
    if (r->Err)
      Emit(EventAccessTokenGenerateError{key_, r->Err});
    else
      Emit(EventAccessTokenGenerated{key_, std::move(r->Token)});
  } else if (std::holds_alternative<AccessTokenReleased>(record)) {
    Emit(EventAccessTokenReleased{key_});
  } else if (auto* r = std::get_if<UploadAttrCertResult>(&record)) {
    if (r->Err)
      Emit(EventAttrCertImportError{key_, r->Err});
    else if (!r->AttrCert)
      Emit(EventAttrCertImportError{key_, IllegalState("server confirmed the upload without a certificate")});
    else
      Emit(EventAttrCertImported{key_, std::move(r->AttrCert)});
  } else if (auto* r = std::get_if<AccessConfirmed>(&record)) {
    Emit(EventAccessConfirmed{key_, std::move(r->Client)});
  } else if (auto* r = std::get_if<AccessRefused>(&record)) {
    Emit(EventAccessRefused{key_, std::move(r->ClientID)});
  } else if (auto* r = std::get_if<BindKeyByCredentialsResult>(&record)) {
    if (r->Err)
      Emit(EventBindKeyByCredentialsError{key_, r->Err});
    else
      Emit(EventBindKeyByCredentialsSuccess{key_, std::move(r->Client)});
  }
}

Task<void> KeySession::Admit(SignRequest request) {
  // A repeat of a request still live: its one answer is still to come.
  if (Live(request.ReqID)) co_return;
  const bool authentication = IsAuthentication(request.Type);
  // While opening only the session's own authentication gets through; one authentication at a
  // time. An id that an earlier connection left to the key actor is refused until that request's
  // end has been seen, or the end would be taken for this request's: a late signature of the old
  // request would go to the server as this one's answer, and a late error would end this one in
  // the UI and refuse it to the server after the user may have answered. A refusal gives the
  // server a plain answer at once and keeps nothing waiting here; the old end comes soon, since
  // the key actor ends what it holds when it hears of the close.
  const bool admitted = (state_ == kOpened || request.Type == kSignSessionAuth) && !(authentication && pending_auth_) &&
                        !handed_over_.Contains(request.ReqID) && admitted_.size() < kMaxLiveRequests;
  if (!admitted) {
    co_await Refuse(std::move(request.ReqID));
    co_return;
  }
  if (authentication) pending_auth_ = request.ReqID;
  // Whatever the id meant on an earlier connection is over.
  admitted_[request.ReqID] = Answer::kNone;
  finished_.Erase(request.ReqID);
  Emit(EventSignRequested{.KeyID = key_,
                          .ReqID = std::move(request.ReqID),
                          .Type = std::move(request.Type),
                          .Digests = std::move(request.Digests),
                          .AttrCertSerial = std::move(request.AttrCertSerial),
                          .ClientID = std::move(request.ClientID),
                          .Description = std::move(request.Description),
                          .Signatures = std::move(request.Signatures)});
}

Task<void> KeySession::Refuse(std::string req_id) {
  std::shared_ptr<Session> session = session_;
  std::vector<Bytes> none;
  co_await session->SignAnswer(std::move(req_id), false, std::move(none));
}

void KeySession::StartOpen() {
  opening_ = std::make_shared<OpenAttempt>(ctx_->Child());
  state_ = SessionState(kOpening);
  std::string name = "Server key session open " + key_.String();
  xctx::Go(ctx_->executor(), std::move(name), Open(client_, opening_, options_.version, outcomes_), options_.log);
}

void KeySession::Abandon(Err cause) {
  opening_->abandoned = true;
  opening_->cause = std::move(cause);
  // Closed before the context ends: the transport would close it with the context's error.
  if (opening_->session) opening_->session->Close(opening_->cause);
  opening_->ctx->Cancel();
  opening_.reset();
}

void KeySession::HandleOutcome(OpenOutcome outcome) {
  if (outcome.attempt != opening_) {
    // Given up after its session was on its way: never kept.
    if (outcome.session) (*outcome.session)->Close(outcome.attempt->cause);
    return;
  }
  opening_.reset();
  if (!outcome.session) {
    outcome.attempt->ctx->Cancel();
    state_ = SessionState(kClosed);
    Emit(EventSessionOpenError{key_, outcome.session.error()});
    return;
  }
  session_ = *outcome.session;
  records_ = session_->ConsumerCh();
  connection_ctx_ = outcome.attempt->ctx;
}

// The channel reported the close: the connection is gone, whoever closed it.
void KeySession::SessionEnded() {
  session_.reset();
  records_.reset();
  connection_ctx_->Cancel();
  connection_ctx_.reset();
  ReportGone();
  close_requested_ = false;
  state_ = SessionState(kClosed);
}

// Tells the agent that the connection (or the open) is gone: as closed when it was open or the
// user asked, otherwise as a failed open. The key actor ends the requests it holds on either.
void KeySession::ReportGone() {
  if (state_ == kOpened || close_requested_)
    Emit(EventSessionClosed{key_});
  else
    Emit(EventSessionOpenError{key_, ErrSessionClosed});
  DropRequests(true);
}

// Forgets the requests of the connection. Those answered with a signature will never get their
// verdict and end here; those still unanswered are the key actor's to end (hand_over: the key
// session ends them should the key go first). A refused request has its outcome already.
void KeySession::DropRequests(bool hand_over) {
  for (const auto& [req_id, answer] : admitted_) {
    if (answer == Answer::kSigned)
      PublishSignError(req_id, ErrSessionClosed);
    else if (answer == Answer::kNone && hand_over)
      handed_over_.Add(req_id);
  }
  admitted_.clear();
  pending_auth_.reset();
}

void KeySession::EndForKey() {
  if (opening_) Abandon(ErrKeyDisconnected);
  if (session_) session_->Close(ErrKeyDisconnected);
  // The key actor has ended every request it held before saying goodbye; what it never took
  // ends here.
  for (const auto& [req_id, answer] : admitted_) {
    if (answer == Answer::kSigned)
      PublishSignError(req_id, ErrSessionClosed);
    else if (answer == Answer::kNone)
      PublishSignError(req_id, ErrKeyDisconnected);
  }
  for (const auto& req_id : handed_over_.Take()) PublishSignError(req_id, ErrKeyDisconnected);
  admitted_.clear();
  pending_auth_.reset();
  session_.reset();
  records_.reset();
  state_ = SessionState(kClosed);
  ended_ = true;
  sub_.Unsubscribe();
}

// The wind-down, however the loop ended: the key's goodbye, the end of the run, or a failure.
void KeySession::Finish() {
  // An open still running is given up; its session, should one come, is closed by the task.
  if (opening_) Abandon(xctx::Canceled());
  sub_.Unsubscribe();
  outcomes_->Close();
  if (!ended_ && state_ != kClosed) {
    if (ctx_->IsDone()) {
      // The end of the run: the key actor ends what it holds as it goes too.
      DropRequests(false);
    } else {
      // The loop failed while connected: nothing may wait on a connection nobody serves.
      ReportGone();
    }
  }
  // Ends the connection's context too: the transport closes a session still open.
  ctx_->Cancel();
}

void KeySession::PublishSignError(const std::string& req_id, Err err) {
  finished_.Add(req_id);
  Emit(EventSignError{.KeyID = key_, .ReqID = req_id, .Err = std::move(err), .GotFromServer = false});
}

Task<void> Factory(xctx::Ctx ctx, msgbus::Subscription sub, std::shared_ptr<msgbus::Bus> bus,
                   std::shared_ptr<Client> client, KeySessionOptions options) {
  auto rx = sub.rx();
  xchan::Event stop = ctx->Done();
  while (!ctx->IsDone()) {
    auto receive = xchan::ReceiveUntil(rx, stop);
    auto message = co_await std::move(receive);
    if (message) {
      if (auto* e = message->As<EventKeyConnected>()) NewKeySession(ctx, e->KeyID, bus, client, options);
    } else if (rx.IsClosed()) {
      break;
    }
  }
  sub.Unsubscribe();
}

}  // namespace

void StartKeySessionFactory(xctx::Ctx ctx, std::shared_ptr<msgbus::Bus> bus, std::shared_ptr<Client> client,
                            KeySessionOptions options) {
  // Subscribed before returning: no EventKeyConnected published afterwards is missed.
  auto sub = bus->Subscribe("Server key session factory", msgbus::TypeFilter<EventKeyConnected>());
  auto ex = ctx->executor();
  auto log = options.log;
  xctx::Go(std::move(ex), "Server key session factory",
           Factory(std::move(ctx), std::move(sub), std::move(bus), std::move(client), std::move(options)),
           std::move(log));
}

void NewKeySession(xctx::Ctx ctx, KeyContainerID key, std::shared_ptr<msgbus::Bus> bus, std::shared_ptr<Client> client,
                   KeySessionOptions options) {
  // Subscribed before the caller goes on, so that only events published after this key's
  // connection reach it: an earlier key actor's late goodbye never ends this session.
  std::string name = "Server key session " + key.String();
  auto sub = bus->Subscribe(name, KeyFilter(key));
  auto ex = ctx->executor();
  auto log = options.log;
  auto session = std::make_shared<KeySession>(ctx->Child(), std::move(key), std::move(bus), std::move(client),
                                              std::move(options), std::move(sub));
  xctx::Go(std::move(ex), std::move(name), KeySession::Run(std::move(session)), std::move(log));
}

}  // namespace tarvelo::server
