#pragma once

// What a key session needs of the signing server: a Client that opens one Session per
// connection, the Session's sending operations, and the records that the session hands over,
// one per server message. Implemented by the serverws adapter; the key session never sees wire
// messages.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "commons/async.h"
#include "commons/xchan/safe.h"
#include "commons/xctx/context.h"
#include "commons/xerror/error.h"
#include "domain/events.h"
#include "domain/records.h"

namespace tarvelo::server {

using domain::AttrCertRef;
using domain::Bytes;

// --- Records from the server, in the order of the protocol's list ---

struct SessionOpened {
  std::string CertSerial;
  domain::Secret Token;
  std::vector<domain::Client> Clients;
  std::vector<AttrCertRef> AttrCerts;
};
struct UploadAttrCertResult {
  AttrCertRef AttrCert;  // null when none
  ::tarvelo::Err Err;
};
struct AccessTokenReleased {};
struct GenerateAccessTokenResult {
  domain::Secret Token;
  ::tarvelo::Err Err;
};
struct AccessRefused {
  std::string ClientID;
};
struct AccessConfirmed {
  domain::Client Client;
};
struct SignRequest {
  std::string ReqID;
  domain::SignType Type;
  std::string ClientID;
  std::vector<Bytes> Digests;
  std::string Description;
  std::string AttrCertSerial;
  std::vector<Bytes> Signatures;
};
struct SignResult {
  std::string ReqID;
  ::tarvelo::Err Err;
};
struct BindKeyByCredentialsResult {
  domain::Client Client;
  ::tarvelo::Err Err;
};

using Record = std::variant<SessionOpened, UploadAttrCertResult, AccessTokenReleased, GenerateAccessTokenResult,
                            AccessRefused, AccessConfirmed, SignRequest, SignResult, BindKeyByCredentialsResult>;

// One connection to the signing server for one key. Close may be called from any loop task, any
// number of times; only the first call has an effect, and it closes the channel of records. The
// sending operations return when the message is written or the write has failed; a failed write
// closes the session, which the owner learns from the channel.
class Session {
 public:
  virtual ~Session() = default;
  virtual Task<void> BindKeyByCredentialsCommand(std::string email, domain::Secret password) = 0;
  virtual void Close(Err cause) = 0;
  // The records, in the server's order; it reports the end once the session is closed.
  virtual xchan::Receiver<Record> ConsumerCh() = 0;
  virtual Task<void> GenerateAccessTokenCommand() = 0;
  virtual Task<void> SignAnswer(std::string req_id, bool sign, std::vector<Bytes> signatures) = 0;
  virtual Task<void> UploadAttrCertCommand(Bytes attr_cert) = 0;
  virtual Task<void> Version(std::string version) = 0;
};

// Opens sessions; shared by every key session and keeps no state between calls.
class Client {
 public:
  virtual ~Client() = default;
  // A connected session whose records already flow, or the connection's error. Bound to ctx:
  // its end aborts an open still in progress and, later, closes the session.
  virtual Task<Result<std::shared_ptr<Session>>> OpenSession(xctx::Ctx ctx) = 0;
};

}  // namespace tarvelo::server
