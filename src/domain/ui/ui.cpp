#include "domain/ui/ui.h"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "commons/xchan/select.h"
#include "commons/xctx/spawn.h"
#include "domain/events.h"

namespace tarvelo::ui {

using namespace domain;

using NewSessions = xchan::Safe<std::shared_ptr<Session>>;

// What the caller holds: the way in for new sessions. Everything else belongs to the
// coordinator's task.
class UI {
 public:
  explicit UI(std::shared_ptr<NewSessions> sessions) : new_sessions(std::move(sessions)) {}

  // Read by the coordinator's task only; closed when the task ends, so that a hand-over never
  // waits for a coordinator that has gone.
  const std::shared_ptr<NewSessions> new_sessions;
};

namespace {

Err IllegalState(std::string message) { return NewError("ILLEGAL_STATE", std::move(message)); }

// A connected key as the coordinator keeps it.
struct Entry {
  KeyState state;
  // Whether AutoSignPassword holds a password that the server has accepted. An empty password
  // can be the right one, so emptiness tells nothing.
  bool password_known = false;
};

// A sign request waiting for its outcome.
struct Pending {
  SignRequest request;
  // Confirmed or refused, by the user or automatically, or ended by the coordinator itself:
  // whatever comes later publishes nothing, so a request is never signed twice.
  bool answered = false;
  // Confirmed by the coordinator with the remembered password, without asking the user.
  bool auto_confirmed = false;
  // Ended by the coordinator itself (the user's refusal, "key not found"): its EventSignError
  // comes back through the subscription and is the one outcome the UI sees. A close or a
  // disconnect already in line must not end it first with an outcome of its own.
  bool outcome_published = false;
  // The password a session-authentication request was confirmed with while automatic signing
  // was on. It becomes the key's automatic-signing password only once the server has accepted
  // the signature: a wrong password must not be tried again and again on the token, which
  // counts failed tries.
  std::optional<Secret> auth_password;
};

// An end by a close or by the key's departure, which says nothing about the request itself.
bool IsCutOff(const Err& err) { return Is(err, ErrSessionClosed) || Is(err, ErrKeyDisconnected); }

// The plain requests of one key that automatic signing confirms, one at a time. Each waits until
// the key has finished with the one before: if the remembered password fails there, the rest
// must not be tried with it, since every failed try uses up one of the token's few.
struct Lane {
  // Confirmed automatically, and the key has not yet signed it or failed.
  std::optional<std::string> in_flight;
  // Not confirmed yet, in arrival order.
  std::deque<std::string> waiting;
};

class Coordinator {
 public:
  Coordinator(xctx::Ctx ctx, std::shared_ptr<msgbus::Bus> bus, InstanceInfo info, UIOptions options,
              msgbus::Subscription sub, std::shared_ptr<NewSessions> new_sessions)
      : ctx_(std::move(ctx)),
        bus_(std::move(bus)),
        info_(std::move(info)),
        options_(std::move(options)),
        sub_(std::move(sub)),
        events_(sub_.rx()),
        new_sessions_(std::move(new_sessions)) {}

  static Task<void> Run(std::shared_ptr<Coordinator> self) {
    xctx::Defer finish([&self] { self->Finish(); });
    co_await self->EventLoop();
  }

 private:
  using Wake = std::variant<msgbus::Message, Command, std::shared_ptr<Session>>;

  Task<void> EventLoop();
  Task<std::vector<Wake>> Next();
  Task<void> TakeSession(std::shared_ptr<Session> session);
  void SessionGone();
  void Finish();

  Task<void> HandleCommand(Command command);
  Task<void> Answer(const SignAnswer& answer);

  Task<void> HandleEvent(msgbus::Message message);
  Task<void> KeyConnected(const EventKeyConnected& e);
  Task<void> KeyDisconnected(const EventKeyDisconnected& e);
  Task<void> SessionOpened(const EventSessionOpened& e);
  Task<void> SessionClosed(const EventSessionClosed& e);
  Task<void> SignRequested(const EventSignRequested& e);
  Task<void> SignGenerated(const EventSignGenerated& e);
  // Confirms pending with the key's remembered password after the pause.
  Task<void> AutoConfirm(Pending& pending);
  Task<void> ConfirmNext(const KeyContainerID& key);
  Task<void> AskUserForWaiting(const KeyContainerID& key);
  Task<void> InFlightEnded(const KeyContainerID& key, const Err& err);
  // Takes req_id out of key's waiting line; whether it was there.
  bool Unqueue(const KeyContainerID& key, const std::string& req_id);
  Task<void> SendSignRequest(const SignRequest& request);
  Task<void> Outcome(const KeyContainerID& key, const std::string& req_id, const Err& err);
  Task<void> EndRequests(const KeyContainerID& key, const Err& err, bool answered_only);
  Task<void> SendSignResult(const std::string& req_id, const Err& err);
  Task<void> SendOpenSessionResult(const KeyContainerID& key, const KeyState& state, const Err& err);
  Task<void> SendCloseSessionResult(const KeyContainerID& key, const Err& err);

  Entry* Find(const KeyContainerID& key) {
    auto found = keys_.find(key);
    return found == keys_.end() ? nullptr : &found->second;
  }
  // Automatic signing of key falls back to asking the user.
  void ForgetPassword(const KeyContainerID& key, Entry* entry);
  // The key's remembered password only; pending authentications keep theirs.
  static void ForgetAutoSignPassword(Entry* entry) {
    if (!entry) return;
    entry->state.AutoSignPassword = Secret();
    entry->password_known = false;
  }

  template <class Event>
  void Emit(Event event) {
    Publish(*bus_, std::move(event));
  }

  xctx::Ctx ctx_;
  std::shared_ptr<msgbus::Bus> bus_;
  const InstanceInfo info_;
  const UIOptions options_;
  msgbus::Subscription sub_;
  xchan::Receiver<msgbus::Message> events_;
  std::shared_ptr<NewSessions> new_sessions_;

  // The connected UI and its commands, or none.
  std::shared_ptr<Session> session_;
  std::optional<xchan::Receiver<Command>> commands_;
  std::map<KeyContainerID, Entry> keys_;
  // Keyed by the request id alone, whatever the key.
  std::map<std::string, Pending> requests_;
  // Only keys with a request confirmed automatically and not yet signed have one.
  std::map<KeyContainerID, Lane> lanes_;
};

// The copy of a key that goes to the UI: the automatic-signing password stays here.
KeyState ForUI(const KeyState& state) {
  KeyState copy = state;
  copy.AutoSignPassword = Secret();
  return copy;
}

Task<void> Coordinator::EventLoop() {
  while (!ctx_->IsDone()) {
    if (commands_ && commands_->IsClosed()) SessionGone();
    auto woken = co_await Next();
    for (auto& wake : woken) {
      if (auto* session = std::get_if<std::shared_ptr<Session>>(&wake)) {
        std::shared_ptr<Session> taken = std::move(*session);
        co_await TakeSession(std::move(taken));
      } else if (ctx_->IsDone()) {
        // Taken in the same turn as the end: nobody acts on it any more.
        continue;
      } else if (auto* message = std::get_if<msgbus::Message>(&wake)) {
        co_await HandleEvent(std::move(*message));
      } else {
        co_await HandleCommand(std::move(std::get<Command>(wake)));
      }
    }
    // A closed bus means the agent is going down; nothing would ever arrive again.
    if (events_.IsClosed()) break;
  }
}

// Waits for a bus event, a new session, a command of the current session (while there is one)
// or the end of the run. Whatever completed in the same turn is returned too, in completion
// order, so that no event, command or session is lost.
Task<std::vector<Coordinator::Wake>> Coordinator::Next() {
  std::vector<Wake> woken;
  auto event = events_.AsyncReceive(asio::deferred);
  auto session = new_sessions_->AsyncReceive(asio::deferred);
  auto done = ctx_->AsyncWait(asio::deferred);
  if (commands_) {
    auto command = commands_->AsyncReceive(asio::deferred);
    auto [order, event_ec, message, session_ec, taken, done_ec, command_ec, received] =
        co_await xchan::Select(std::move(event), std::move(session), std::move(done), std::move(command));
    (void)done_ec;
    for (size_t i : order) {
      if (i == 0 && !event_ec) woken.emplace_back(std::move(message));
      if (i == 1 && !session_ec) woken.emplace_back(std::move(taken));
      if (i == 3 && !command_ec) woken.emplace_back(std::move(received));
    }
  } else {
    auto [order, event_ec, message, session_ec, taken, done_ec] =
        co_await xchan::Select(std::move(event), std::move(session), std::move(done));
    (void)done_ec;
    for (size_t i : order) {
      if (i == 0 && !event_ec) woken.emplace_back(std::move(message));
      if (i == 1 && !session_ec) woken.emplace_back(std::move(taken));
    }
  }
  co_return woken;
}

Task<void> Coordinator::TakeSession(std::shared_ptr<Session> session) {
  if (ctx_->IsDone()) {
    session->Close(nullptr);
    co_return;
  }
  // A UI that reconnects at once may come before its old connection's end has been noticed;
  // the old one is gone already, so the new one is no duplicate.
  if (commands_ && commands_->IsClosed()) SessionGone();
  if (session_) {
    session->Close(IllegalState("duplicate UI connection"));
    co_return;
  }
  session_ = session;
  commands_ = session->ConsumerCh();
  std::vector<KeyState> keys;
  keys.reserve(keys_.size());
  for (const auto& [id, entry] : keys_) keys.push_back(ForUI(entry.state));
  std::vector<SignRequest> requests;
  requests.reserve(requests_.size());
  for (const auto& [id, pending] : requests_) requests.push_back(pending.request);
  InstanceInfo info = info_;
  co_await session->FullState(std::move(keys), std::move(requests), std::move(info));
}

// The adapter has closed the session already; the tables stay for the next one.
void Coordinator::SessionGone() {
  session_.reset();
  commands_.reset();
}

void Coordinator::Finish() {
  // A hand-over still waiting, and every later one, fails at once.
  new_sessions_->Close();
  if (session_) session_->Close(nullptr);
  SessionGone();
  sub_.Unsubscribe();
}

void Coordinator::ForgetPassword(const KeyContainerID& key, Entry* entry) {
  ForgetAutoSignPassword(entry);
  for (auto& [id, pending] : requests_) {
    if (pending.request.KeyID == key) pending.auth_password.reset();
  }
}

// --- Commands of the UI ---

Task<void> Coordinator::HandleCommand(Command command) {
  if (auto* c = std::get_if<OpenSessionCommand>(&command)) {
    Entry* entry = Find(c->KeyID);
    if (!entry) co_return;
    entry->state.AutoSign = c->AutoSign;
    if (!c->AutoSign) ForgetPassword(c->KeyID, entry);
    Emit(EventSessionOpenRequested{c->KeyID});
    if (!c->AutoSign) co_await AskUserForWaiting(c->KeyID);
  } else if (auto* c = std::get_if<CloseSessionCommand>(&command)) {
    Emit(EventSessionCloseRequested{c->KeyID});
  } else if (auto* c = std::get_if<ImportCertificateCommand>(&command)) {
    Emit(EventCertImportRequested{c->KeyID, std::move(c->Password), std::move(c->Bytes)});
  } else if (auto* c = std::get_if<UploadAttrCertCommand>(&command)) {
    Emit(EventAttrCertImportRequested{c->KeyID, std::move(c->AttrCertBytes)});
  } else if (auto* c = std::get_if<GenerateAccessTokenCommand>(&command)) {
    Emit(EventAccessTokenGenerateRequested{c->KeyID});
  } else if (auto* c = std::get_if<BindKeyByCredentialsCommand>(&command)) {
    Emit(EventBindKeyByCredentialsRequested{c->KeyID, std::move(c->Email), std::move(c->Password)});
  } else if (auto* c = std::get_if<SignAnswer>(&command)) {
    co_await Answer(*c);
  } else if (std::holds_alternative<RefreshKeysCommand>(command)) {
    Emit(EventRefreshKeysRequested{});
  } else if (std::holds_alternative<PerformUpdateCommand>(command)) {
    Emit(PerformUpdateRequested{});
  }
}

Task<void> Coordinator::Answer(const SignAnswer& answer) {
  auto found = requests_.find(answer.ReqID);
  if (found == requests_.end()) {
    Err err = IllegalState("sign process not found");
    co_await SendSignResult(answer.ReqID, err);
    co_return;
  }
  Pending& pending = found->second;
  Entry* entry = Find(pending.request.KeyID);
  if (!entry) {
    // Nobody can sign it any more; this answer is its end.
    requests_.erase(found);
    Err err = IllegalState("key not found");
    co_await SendSignResult(answer.ReqID, err);
    co_return;
  }
  // A second answer (a double click, or an answer after a reconnect) would sign twice or
  // contradict the first; the UI learns the outcome from the first.
  if (pending.answered) co_return;
  pending.answered = true;
  const SignRequest& request = pending.request;
  // The user may answer one waiting for automatic signing, as shown in a full state; it is theirs.
  Unqueue(request.KeyID, request.ReqID);
  if (answer.Sign) {
    if (entry->state.AutoSign && request.Type == kSignSessionAuth) pending.auth_password = answer.Password;
    Emit(EventSignConfirmed{request.KeyID, request.ReqID, answer.Password});
  } else {
    pending.outcome_published = true;
    Emit(EventSignError{.KeyID = request.KeyID, .ReqID = request.ReqID, .Err = ErrRejected, .GotFromServer = false});
  }
}

// --- Bus events ---

Task<void> Coordinator::HandleEvent(msgbus::Message message) {
  std::shared_ptr<Session> session = session_;
  if (auto* e = message.As<EventKeyConnected>()) {
    co_await KeyConnected(*e);
  } else if (auto* e = message.As<EventKeyDisconnected>()) {
    co_await KeyDisconnected(*e);
  } else if (auto* e = message.As<EventSessionOpened>()) {
    co_await SessionOpened(*e);
  } else if (auto* e = message.As<EventSessionOpenError>()) {
    // The AutoSign flag stays as the open command set it.
    KeyState none;
    co_await SendOpenSessionResult(e->KeyID, none, e->Err);
  } else if (auto* e = message.As<EventSessionClosed>()) {
    co_await SessionClosed(*e);
  } else if (auto* e = message.As<EventSessionCloseError>()) {
    co_await SendCloseSessionResult(e->KeyID, e->Err);
  } else if (auto* e = message.As<EventAccessTokenGenerated>()) {
    if (Entry* entry = Find(e->KeyID)) entry->state.AccessToken = e->Token;
    if (!session) co_return;
    KeyContainerID key = e->KeyID;
    Secret token = e->Token;
    Err none;
    co_await session->GenerateAccessTokenResult(std::move(key), std::move(token), std::move(none));
  } else if (auto* e = message.As<EventAccessTokenGenerateError>()) {
    if (!session) co_return;
    KeyContainerID key = e->KeyID;
    Secret no_token;
    Err err = e->Err;
    co_await session->GenerateAccessTokenResult(std::move(key), std::move(no_token), std::move(err));
  } else if (auto* e = message.As<EventAccessTokenReleased>()) {
    Entry* entry = Find(e->KeyID);
    if (!entry) co_return;
    entry->state.AccessToken = Secret();
    if (!session) co_return;
    KeyContainerID key = e->KeyID;
    co_await session->AccessTokenReleased(std::move(key));
  } else if (auto* e = message.As<EventAccessConfirmed>()) {
    Entry* entry = Find(e->KeyID);
    if (!entry) co_return;
    entry->state.Clients.push_back(e->Client);
    if (!session) co_return;
    KeyContainerID key = e->KeyID;
    Client client = e->Client;
    co_await session->AccessConfirmed(std::move(key), std::move(client));
  } else if (auto* e = message.As<EventAccessRefused>()) {
    Entry* entry = Find(e->KeyID);
    if (!entry) co_return;
    auto& clients = entry->state.Clients;
    auto client = std::find_if(clients.begin(), clients.end(), [e](const Client& c) { return c.ID == e->ClientID; });
    if (client == clients.end()) co_return;
    clients.erase(client);
    if (!session) co_return;
    KeyContainerID key = e->KeyID;
    std::string client_id = e->ClientID;
    co_await session->AccessRefused(std::move(key), std::move(client_id));
  } else if (auto* e = message.As<EventBindKeyByCredentialsSuccess>()) {
    if (Entry* entry = Find(e->KeyID)) entry->state.Clients.push_back(e->Client);
    if (!session) co_return;
    KeyContainerID key = e->KeyID;
    Err none;
    co_await session->BindKeyByCredentialsResult(std::move(key), std::move(none));
  } else if (auto* e = message.As<EventBindKeyByCredentialsError>()) {
    if (!session) co_return;
    KeyContainerID key = e->KeyID;
    Err err = e->Err;
    co_await session->BindKeyByCredentialsResult(std::move(key), std::move(err));
  } else if (auto* e = message.As<EventCertImported>()) {
    if (Entry* entry = Find(e->KeyID)) entry->state.Cert = e->Cert;
    if (!session) co_return;
    KeyContainerID key = e->KeyID;
    CertRef cert = e->Cert;
    Err none;
    co_await session->ImportCertificateResult(std::move(key), std::move(cert), std::move(none));
  } else if (auto* e = message.As<EventCertImportError>()) {
    if (!session) co_return;
    KeyContainerID key = e->KeyID;
    CertRef no_cert;
    Err err = e->Err;
    co_await session->ImportCertificateResult(std::move(key), std::move(no_cert), std::move(err));
  } else if (auto* e = message.As<EventAttrCertImported>()) {
    Entry* entry = Find(e->KeyID);
    if (entry && e->AttrCert) entry->state.AttrCerts.push_back(e->AttrCert);
    if (!session) co_return;
    KeyContainerID key = e->KeyID;
    AttrCertRef attr_cert = e->AttrCert;
    Err none;
    co_await session->UploadAttrCertResult(std::move(key), std::move(attr_cert), std::move(none));
  } else if (auto* e = message.As<EventAttrCertImportError>()) {
    if (!session) co_return;
    KeyContainerID key = e->KeyID;
    AttrCertRef no_attr_cert;
    Err err = e->Err;
    co_await session->UploadAttrCertResult(std::move(key), std::move(no_attr_cert), std::move(err));
  } else if (auto* e = message.As<EventSignRequested>()) {
    co_await SignRequested(*e);
  } else if (auto* e = message.As<EventSignGenerated>()) {
    co_await SignGenerated(*e);
  } else if (auto* e = message.As<EventSignVerified>()) {
    Err none;
    co_await Outcome(e->KeyID, e->ReqID, none);
  } else if (auto* e = message.As<EventSignError>()) {
    co_await Outcome(e->KeyID, e->ReqID, e->Err);
  } else if (auto* e = message.As<EventUpdateFound>()) {
    if (!session) co_return;
    std::string version = e->Version;
    co_await session->UpdateFound(std::move(version));
  }
}

Task<void> Coordinator::KeyConnected(const EventKeyConnected& e) {
  // A key announced again starts afresh: whatever its old session allowed is gone.
  ForgetPassword(e.KeyID, nullptr);
  keys_[e.KeyID] = Entry{KeyState{.ID = e.KeyID, .Cert = e.Cert}};
  std::shared_ptr<Session> session = session_;
  if (session) {
    KeyContainerID key = e.KeyID;
    CertRef cert = e.Cert;
    co_await session->KeyConnectedEvent(std::move(key), std::move(cert));
  }
  co_await AskUserForWaiting(e.KeyID);
}

Task<void> Coordinator::KeyDisconnected(const EventKeyDisconnected& e) {
  const bool known = keys_.erase(e.KeyID) != 0;
  lanes_.erase(e.KeyID);
  // Nobody will sign them any more; without an end here the UI would show them for ever.
  co_await EndRequests(e.KeyID, ErrKeyDisconnected, false);
  std::shared_ptr<Session> session = session_;
  if (!known || !session) co_return;
  KeyContainerID key = e.KeyID;
  co_await session->KeyDisconnectedEvent(std::move(key));
}

Task<void> Coordinator::SessionOpened(const EventSessionOpened& e) {
  KeyState state{.ID = e.KeyID};
  if (Entry* entry = Find(e.KeyID)) {
    entry->state.SessionOpen = true;
    entry->state.AttrCerts = e.AttrCerts;
    entry->state.AccessToken = e.AccessToken;
    entry->state.Clients = e.Clients;
    state = ForUI(entry->state);
  } else {
    // The key has gone meanwhile: the result still reaches the UI, but no entry comes back.
    state.SessionOpen = true;
    state.AttrCerts = e.AttrCerts;
    state.AccessToken = e.AccessToken;
    state.Clients = e.Clients;
  }
  Err none;
  co_await SendOpenSessionResult(e.KeyID, state, none);
}

Task<void> Coordinator::SessionClosed(const EventSessionClosed& e) {
  Entry* entry = Find(e.KeyID);
  ForgetPassword(e.KeyID, entry);
  if (entry) {
    KeyState& state = entry->state;
    state.SessionOpen = false;
    state.AutoSign = false;
    state.AccessToken = Secret();
    state.Clients.clear();
    state.AttrCerts.clear();
  }
  // An answered request waits for the server's verdict, which cannot come over a closed
  // session. The others are ended by the key actor, which still holds them; those waiting for
  // automatic signing are never confirmed now.
  lanes_.erase(e.KeyID);
  co_await EndRequests(e.KeyID, ErrSessionClosed, true);
  Err none;
  co_await SendCloseSessionResult(e.KeyID, none);
}

Task<void> Coordinator::SignRequested(const EventSignRequested& e) {
  // A request sent again under its id starts afresh, wherever it stood. Under another key's id
  // the table can hold only the newer one: an older one not yet confirmed is refused for its
  // key, so that its key actor and its server get an answer.
  if (auto old = requests_.find(e.ReqID); old != requests_.end()) {
    const KeyContainerID old_key = old->second.request.KeyID;
    Unqueue(old_key, e.ReqID);
    // An answered one is the key actor's to end.
    if (old_key != e.KeyID && !old->second.answered) {
      Emit(EventSignError{.KeyID = old_key,
                          .ReqID = e.ReqID,
                          .Err = IllegalState("sign request id reused by another key"),
                          .GotFromServer = false});
    }
  }
  Pending& pending = requests_[e.ReqID];
  pending = Pending{.request = SignRequest{.ReqID = e.ReqID,
                                           .KeyID = e.KeyID,
                                           .Type = e.Type,
                                           .Digests = e.Digests,
                                           .ClientID = e.ClientID,
                                           .Description = e.Description,
                                           .AttrCertSerial = e.AttrCertSerial,
                                           .Signatures = e.Signatures}};
  Entry* entry = Find(e.KeyID);
  if (!entry) {
    // The request leaves the table when this error comes back through the subscription.
    pending.answered = true;
    pending.outcome_published = true;
    Emit(EventSignError{
        .KeyID = e.KeyID, .ReqID = e.ReqID, .Err = IllegalState("key not found"), .GotFromServer = false});
    co_return;
  }
  if (entry->state.AutoSign && entry->password_known && e.Type == kSignPlain) {
    Lane& lane = lanes_[e.KeyID];
    if (lane.in_flight) {
      lane.waiting.push_back(e.ReqID);
      co_return;
    }
    co_await AutoConfirm(pending);
    co_return;
  }
  co_await SendSignRequest(pending.request);
}

// The key has signed the request in flight; the server's verdict is another matter, so the next
// waiting one goes on.
Task<void> Coordinator::SignGenerated(const EventSignGenerated& e) {
  auto lane = lanes_.find(e.KeyID);
  if (lane == lanes_.end() || lane->second.in_flight != e.ReqID) co_return;
  lane->second.in_flight.reset();
  co_await ConfirmNext(e.KeyID);
}

Task<void> Coordinator::AutoConfirm(Pending& pending) {
  // The whole coordinator waits, so nothing can change the entry or the request meanwhile; what
  // reaches the bus in the pause is taken afterwards.
  xctx::Ctx ctx = ctx_;
  auto delay = options_.auto_sign_delay;
  const bool waited = co_await xctx::SleepFor(std::move(ctx), delay);
  const SignRequest& request = pending.request;
  Entry* entry = Find(request.KeyID);
  if (!waited || !entry) co_return;
  pending.answered = true;
  pending.auto_confirmed = true;
  lanes_[request.KeyID].in_flight = request.ReqID;
  Emit(EventSignConfirmed{request.KeyID, request.ReqID, entry->state.AutoSignPassword});
}

// The one in flight has been signed: the first waiting request still pending is confirmed, or,
// when automatic signing no longer holds for the key, all of them go to the user.
Task<void> Coordinator::ConfirmNext(const KeyContainerID& key) {
  auto lane = lanes_.find(key);
  while (lane != lanes_.end() && !lane->second.in_flight && !lane->second.waiting.empty()) {
    std::string req_id = lane->second.waiting.front();
    auto found = requests_.find(req_id);
    if (found == requests_.end() || found->second.answered || found->second.request.KeyID != key) {
      lane->second.waiting.pop_front();
      continue;
    }
    Entry* entry = Find(key);
    if (!entry || !entry->state.AutoSign || !entry->password_known) break;
    lane->second.waiting.pop_front();
    co_await AutoConfirm(found->second);
    co_return;
  }
  co_await AskUserForWaiting(key);
}

// Automatic signing cannot go on for key: the requests waiting for it are shown to the user, as
// if they had just arrived. The one in flight, if any, keeps its place until its outcome.
Task<void> Coordinator::AskUserForWaiting(const KeyContainerID& key) {
  auto lane = lanes_.find(key);
  if (lane == lanes_.end()) co_return;
  std::deque<std::string> waiting = std::move(lane->second.waiting);
  if (!lane->second.in_flight) lanes_.erase(lane);
  for (const auto& req_id : waiting) {
    auto found = requests_.find(req_id);
    if (found == requests_.end() || found->second.answered || found->second.request.KeyID != key) continue;
    SignRequest request = found->second.request;
    co_await SendSignRequest(request);
  }
}

bool Coordinator::Unqueue(const KeyContainerID& key, const std::string& req_id) {
  auto lane = lanes_.find(key);
  if (lane == lanes_.end()) return false;
  auto& waiting = lane->second.waiting;
  const auto kept = std::remove(waiting.begin(), waiting.end(), req_id);
  const bool removed = kept != waiting.end();
  waiting.erase(kept, waiting.end());
  if (!lane->second.in_flight && waiting.empty()) lanes_.erase(lane);
  return removed;
}

Task<void> Coordinator::SendSignRequest(const SignRequest& request) {
  std::shared_ptr<Session> session = session_;
  if (!session) co_return;
  std::string req_id = request.ReqID;
  KeyContainerID key = request.KeyID;
  SignType type = request.Type;
  std::string client_id = request.ClientID;
  std::vector<Bytes> digests = request.Digests;
  std::string description = request.Description;
  std::string attr_cert_serial = request.AttrCertSerial;
  co_await session->SignRequest(std::move(req_id), std::move(key), std::move(type), std::move(client_id),
                                std::move(digests), std::move(description), std::move(attr_cert_serial));
}

Task<void> Coordinator::Outcome(const KeyContainerID& key, const std::string& req_id, const Err& err) {
  auto found = requests_.find(req_id);
  auto lane = lanes_.find(key);
  const bool was_in_flight = lane != lanes_.end() && lane->second.in_flight == req_id;
  if (was_in_flight) lane->second.in_flight.reset();
  // The table is keyed by id alone: an outcome for another key's request of the same id is not
  // this request's. It may still end this key's automatic confirmation in flight, whose entry
  // the other key's request took over: the key's line must not stay taken.
  if (found == requests_.end() || found->second.request.KeyID != key) {
    if (was_in_flight) co_await InFlightEnded(key, err);
    co_return;
  }
  const Pending& pending = found->second;
  Entry* entry = Find(key);
  if (!err && pending.auth_password) {
    if (entry && entry->state.AutoSign) {
      entry->state.AutoSignPassword = *pending.auth_password;
      entry->password_known = true;
    }
  }
  // An automatic confirmation that failed on the key may have failed on the remembered password
  // (its PIN changed on the token, say); trying it again would use up another of the token's
  // tries, so plain requests go to the user from now on. An end by a close or by the key's
  // departure says nothing about the password and keeps it. A signature the server refused was
  // made, so the password is not at fault; it is forgotten all the same: the next automatic
  // signatures would be refused alike, and the user should see what is being signed. A pending
  // authentication keeps the password it carries, which the user typed afresh.
  if (err && pending.auto_confirmed && !IsCutOff(err)) ForgetAutoSignPassword(entry);
  Unqueue(key, req_id);
  requests_.erase(found);
  co_await SendSignResult(req_id, err);
  if (was_in_flight) {
    co_await InFlightEnded(key, err);
  } else if (entry && !entry->password_known) {
    // A failure after the key signed (the server refused it) forgets the password too.
    co_await AskUserForWaiting(key);
  }
}

// The key's automatic confirmation in flight ended before the key signed it.
Task<void> Coordinator::InFlightEnded(const KeyContainerID& key, const Err& err) {
  if (!err) {
    co_await ConfirmNext(key);
    co_return;
  }
  if (IsCutOff(err)) {
    // The same close or departure ends each waiting one with its own result: showing them to
    // the user first would only ask for what is already over.
    if (auto lane = lanes_.find(key); lane != lanes_.end() && lane->second.waiting.empty()) lanes_.erase(lane);
    co_return;
  }
  // Any other failure may be the remembered password's: none of those waiting is tried with it.
  ForgetAutoSignPassword(Find(key));
  co_await AskUserForWaiting(key);
}

Task<void> Coordinator::EndRequests(const KeyContainerID& key, const Err& err, bool answered_only) {
  std::vector<std::string> ended;
  for (auto it = requests_.begin(); it != requests_.end();) {
    const Pending& pending = it->second;
    if (pending.request.KeyID == key && !pending.outcome_published && (pending.answered || !answered_only)) {
      ended.push_back(it->first);
      it = requests_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& req_id : ended) co_await SendSignResult(req_id, err);
}

Task<void> Coordinator::SendSignResult(const std::string& req_id, const Err& err) {
  std::shared_ptr<Session> session = session_;
  if (!session) co_return;
  std::string id = req_id;
  Err e = err;
  co_await session->SignResult(std::move(id), std::move(e));
}

Task<void> Coordinator::SendOpenSessionResult(const KeyContainerID& key, const KeyState& state, const Err& err) {
  std::shared_ptr<Session> session = session_;
  if (!session) co_return;
  KeyContainerID id = key;
  KeyState copy = state;
  Err e = err;
  co_await session->OpenSessionResult(std::move(id), std::move(copy), std::move(e));
}

Task<void> Coordinator::SendCloseSessionResult(const KeyContainerID& key, const Err& err) {
  std::shared_ptr<Session> session = session_;
  if (!session) co_return;
  KeyContainerID id = key;
  Err e = err;
  co_await session->CloseSessionResult(std::move(id), std::move(e));
}

}  // namespace

std::shared_ptr<UI> NewUI(xctx::Ctx ctx, std::shared_ptr<msgbus::Bus> bus, InstanceInfo info, UIOptions options) {
  // Subscribed before returning: no event published afterwards is missed.
  auto sub = bus->Subscribe("UI", msgbus::AllMessages());
  auto ex = ctx->executor();
  auto sessions = NewSessions::Make(ex);
  auto ui = std::make_shared<UI>(sessions);
  auto log = options.log;
  auto coordinator = std::make_shared<Coordinator>(std::move(ctx), std::move(bus), std::move(info), std::move(options),
                                                   std::move(sub), std::move(sessions));
  xctx::Go(std::move(ex), "UI", Coordinator::Run(std::move(coordinator)), std::move(log));
  return ui;
}

Task<Err> OnNewSession(std::shared_ptr<UI> ui, std::shared_ptr<Session> session) {
  std::shared_ptr<NewSessions> sessions = ui->new_sessions;
  if (co_await sessions->Send(std::move(session))) co_return nullptr;
  co_return xerror::New("UI coordinator has stopped");
}

}  // namespace tarvelo::ui
