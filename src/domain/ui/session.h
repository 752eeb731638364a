#pragma once

// What the UI coordinator needs of one connected UI application: a channel of commands and one
// sending operation per message it shows the user. Implemented by the uiws adapter; the
// coordinator never sees wire messages.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "commons/async.h"
#include "commons/xchan/safe.h"
#include "commons/xerror/error.h"
#include "domain/build_info.h"
#include "domain/events.h"
#include "domain/records.h"
#include "domain/settings.h"

namespace tarvelo::ui {

using domain::AttrCertRef;
using domain::Bytes;
using domain::CertRef;
using domain::KeyContainerID;
using domain::Secret;

// What the coordinator knows of one connected key.
struct KeyState {
  KeyContainerID ID;
  CertRef Cert;  // null when none
  bool SessionOpen = false;
  bool AutoSign = false;
  Secret AutoSignPassword;  // never sent to the UI
  Secret AccessToken;       // empty when none
  std::vector<domain::Client> Clients;
  std::vector<AttrCertRef> AttrCerts;
};

// A sign request waiting for its outcome.
struct SignRequest {
  std::string ReqID;
  KeyContainerID KeyID;
  domain::SignType Type;
  std::vector<Bytes> Digests;
  std::string ClientID;
  std::string Description;
  std::string AttrCertSerial;
  std::vector<Bytes> Signatures;
};

// The newest agent version the self-updater knows of.
class UpdateInfo {
 public:
  virtual ~UpdateInfo() = default;
  virtual std::string GetLatestVersion() const = 0;
};

struct InstanceInfo {
  domain::BuildInfo BuildInfo;
  domain::Settings Settings;
  std::shared_ptr<const ui::UpdateInfo> UpdateInfo;  // null: no version known
};

// --- Commands from the UI, one record per message ---

struct OpenSessionCommand {
  KeyContainerID KeyID;
  bool AutoSign = false;
};
struct CloseSessionCommand {
  KeyContainerID KeyID;
};
struct ImportCertificateCommand {
  KeyContainerID KeyID;
  Secret Password;
  domain::Bytes Bytes;
};
struct UploadAttrCertCommand {
  KeyContainerID KeyID;
  domain::Bytes AttrCertBytes;
};
struct GenerateAccessTokenCommand {
  KeyContainerID KeyID;
};
struct BindKeyByCredentialsCommand {
  KeyContainerID KeyID;
  std::string Email;
  Secret Password;
};
struct SignAnswer {
  std::string ReqID;
  bool Sign = false;
  Secret Password;
};
struct RefreshKeysCommand {};
struct PerformUpdateCommand {};

using Command = std::variant<OpenSessionCommand, CloseSessionCommand, ImportCertificateCommand, UploadAttrCertCommand,
                             GenerateAccessTokenCommand, BindKeyByCredentialsCommand, SignAnswer, RefreshKeysCommand,
                             PerformUpdateCommand>;

// One connected UI application. Close may be called from any loop task, any number of times;
// only the first call has an effect, and it closes the channel of commands. The sending
// operations return when the message is written or the write has failed; a failed write closes
// the session, which the coordinator learns from the channel.
class Session {
 public:
  virtual ~Session() = default;
  virtual Task<void> AccessConfirmed(KeyContainerID key_id, domain::Client client) = 0;
  virtual Task<void> AccessRefused(KeyContainerID key_id, std::string client_id) = 0;
  virtual Task<void> AccessTokenReleased(KeyContainerID key_id) = 0;
  virtual Task<void> BindKeyByCredentialsResult(KeyContainerID key_id, Err err) = 0;
  virtual void Close(Err reason) = 0;
  virtual Task<void> CloseSessionResult(KeyContainerID key_id, Err err) = 0;
  // The commands, in the UI's order; it reports the end once the session is closed.
  virtual xchan::Receiver<Command> ConsumerCh() = 0;
  virtual Task<void> FullState(std::vector<KeyState> keys, std::vector<SignRequest> requests, InstanceInfo info) = 0;
  virtual Task<void> GenerateAccessTokenResult(KeyContainerID key_id, Secret token, Err err) = 0;
  virtual Task<void> ImportCertificateResult(KeyContainerID key_id, CertRef cert, Err err) = 0;
  virtual Task<void> KeyConnectedEvent(KeyContainerID key_id, CertRef cert) = 0;
  virtual Task<void> KeyDisconnectedEvent(KeyContainerID key_id) = 0;
  virtual Task<void> OpenSessionResult(KeyContainerID key_id, KeyState state, Err err) = 0;
  virtual Task<void> SignRequest(std::string req_id, KeyContainerID key_id, domain::SignType type,
                                 std::string client_id, std::vector<Bytes> digests, std::string description,
                                 std::string attr_cert_serial) = 0;
  virtual Task<void> SignResult(std::string req_id, Err err) = 0;
  virtual Task<void> UpdateFound(std::string version) = 0;
  virtual Task<void> UploadAttrCertResult(KeyContainerID key_id, AttrCertRef attr_cert, Err err) = 0;
};

}  // namespace tarvelo::ui
