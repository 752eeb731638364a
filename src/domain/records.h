#pragma once

// Records shared by every subsystem. Records published on the bus are immutable after
// publication and are shared by reference (std::shared_ptr<const T>).

#include <memory>
#include <string>
#include <string_view>

#include "commons/xerror/error.h"
#include "domain/describe.h"

namespace tarvelo::domain {

// One key container on one hardware token. Text form "TokenSerial:ContainerName"; also the
// container reference sent to the crypto service and the suffix of bus subscription names.
struct KeyContainerID {
  std::string TokenSerial;
  std::string ContainerName;

  std::string String() const { return TokenSerial + ":" + ContainerName; }
  auto operator<=>(const KeyContainerID&) const = default;
};

// Parses the text form; exactly one ':' is allowed (either side may be empty).
Result<KeyContainerID> NewKeyContainerID(std::string_view text);

void AppendText(std::string& out, const KeyContainerID& id);

// The signer certificate of a key container, as the crypto service describes it.
struct Certificate {
  std::string Serial;
  Time ValidSince;
  Time ValidUntil;
  std::string IdentityDocumentData;
  std::string Name;
  std::string Surname;
  std::string Patronymic;
  std::string UPN;
  std::string CommonName;
  std::string Organization;
  std::string Country;
  std::string Locality;
  std::string Address;
  std::string OrganizationalUnit;
  std::string Profession;
  domain::Bytes Bytes;

  // "Organization, Surname Name Patronymic, Profession" with empty parts left out (see the
  // tests for the exact rules). Computed on each call, so any task may call it.
  std::string Subject() const;

  TARVELO_FIELDS(Certificate, Serial, ValidSince, ValidUntil, IdentityDocumentData, Name, Surname, Patronymic, UPN,
                 CommonName, Organization, Country, Locality, Address, OrganizationalUnit, Profession, Bytes)
};

// An attribute certificate bound to the signer certificate.
struct AttrCertificate {
  std::string Serial;
  Time ValidSince;
  Time ValidUntil;
  std::string Subject;
  domain::Bytes Bytes;

  TARVELO_FIELDS(AttrCertificate, Serial, ValidSince, ValidUntil, Subject, Bytes)
};

// A party that has or asks for access to a key.
struct Client {
  std::string ID;
  std::string Name;

  bool operator==(const Client&) const = default;
  TARVELO_FIELDS(Client, ID, Name)
};

// The kind of a sign request.
using SignType = std::string;
inline constexpr std::string_view kSignPlain = "PLAIN";
inline constexpr std::string_view kSignSessionAuth = "SESSION_AUTH";
inline constexpr std::string_view kSignAccessConfirm = "ACCESS_CONFIRM";
inline constexpr std::string_view kSignAccessByCredentialsConfirm = "ACCESS_BY_CREDENTIALS_CONFIRM";

// The error record that crosses component borders inside events and towards the UI.
class Error final : public ErrorValue {
 public:
  explicit Error(std::string code, std::string message = {}, ::tarvelo::Err cause = nullptr)
      : Code(std::move(code)), Message(std::move(message)), Err(std::move(cause)) {}

  // Code alone; or "Code: detail" where detail is the cause's text if there is a cause, else
  // Message.
  std::string Text() const override;
  ::tarvelo::Err Unwrap() const override { return Err; }

  const std::string Code;
  const std::string Message;
  const ::tarvelo::Err Err;
};

::tarvelo::Err NewError(std::string code, std::string message = {}, ::tarvelo::Err cause = nullptr);

// Shared by the key actor, the key session and the UI coordinator; compare with Is().
extern const ::tarvelo::Err ErrKeyDisconnected;  // "KEY_DISCONNECTED"
extern const ::tarvelo::Err ErrSessionClosed;    // "SESSION_CLOSED"
extern const ::tarvelo::Err ErrRejected;         // "REJECTED"

}  // namespace tarvelo::domain
