/*
 * Builds the UI protocol's messages from the coordinator's records by copying field by field. The
 * larger mappers call the smaller ones: a key state pulls in its id, certificate, clients and
 * attribute certificates. Mappers of things that may be absent return an optional, and their
 * callers touch the message field only when there is a value. No state is kept between calls.
 */
#include "infrastructure/uiws/mapping.h"

#include "domain/key/crypto.h"

namespace tarvelo::uiws {
namespace {

// Passes the tick count on without conversion, so the result is in seconds only as long as
// domain::Time ticks in seconds.
std::int64_t UnixSeconds(domain::Time t) { return t.time_since_epoch().count(); }

agent::Client ClientDomainToDTO(const domain::Client& client) {
  agent::Client dto;
  dto.set_id(client.ID);
  dto.set_name(client.Name);
  return dto;
}

agent::Error ErrorDTO(const std::string& code, const std::string& message) {
  agent::Error dto;
  dto.set_code(code);
  dto.set_message(message);
  return dto;
}

// There is no default label, so compilers can warn when a new mode lacks a case; a value outside
// the enumerators gives empty text.
std::string UpdateModeText(domain::UpdateMode mode) {
  switch (mode) {
    case domain::UpdateMode::kDisabled: return "DISABLED";
    case domain::UpdateMode::kStable: return "STABLE";
    case domain::UpdateMode::kDev: return "DEV";
  }
  return "";
}

}  // namespace

agent::KeyContainerID KeyIDDomainToDTO(const domain::KeyContainerID& id) {
  agent::KeyContainerID dto;
  dto.set_token_serial(id.TokenSerial);
  dto.set_container_name(id.ContainerName);
  return dto;
}

agent::KeyState KeyStateDomainToDTO(const ui::KeyState& state) {
  agent::KeyState dto;
  *dto.mutable_id() = KeyIDDomainToDTO(state.ID);
  // Calling mutable_cert() already marks the field as present, so it must wait until there is a
  // certificate to store.
  if (auto cert = CertDomainToDTO(state.Cert.get())) *dto.mutable_cert() = std::move(*cert);
  dto.set_session_open(state.SessionOpen);
  dto.set_access_token(state.AccessToken.Reveal());  // to the UI, which shows it; the write log masks it
  for (const domain::Client& c : state.Clients) *dto.add_clients() = ClientDomainToDTO(c);
  for (const domain::AttrCertRef& a : state.AttrCerts) {
    // The DTO list keeps the order; an entry without a record stays an empty message in its place.
    auto attr = AttrCertDomainToDTO(a.get());
    agent::AttrCert* added = dto.add_attr_certs();
    if (attr) *added = std::move(*attr);
  }
  dto.set_auto_sign(state.AutoSign);
  return dto;
}

std::optional<agent::Cert> CertDomainToDTO(const domain::Certificate* cert) {
  if (cert == nullptr) return std::nullopt;
  agent::Cert dto;
  dto.set_serial(cert->Serial);
  dto.set_valid_since(UnixSeconds(cert->ValidSince));
  dto.set_valid_until(UnixSeconds(cert->ValidUntil));
  dto.set_subject(cert->Subject());
  return dto;
}

std::optional<agent::AttrCert> AttrCertDomainToDTO(const domain::AttrCertificate* cert) {
  if (cert == nullptr) return std::nullopt;
  agent::AttrCert dto;
  dto.set_serial(cert->Serial);
  dto.set_valid_since(UnixSeconds(cert->ValidSince));
  dto.set_valid_until(UnixSeconds(cert->ValidUntil));
  dto.set_subject(cert->Subject);
  return dto;
}

// The domain Error is looked for first, so when a chain holds both kinds its code wins, even if
// the CryptoError is the outer one. Swapping the two tests would change the code the UI receives.
std::optional<agent::Error> TranslateErrorToDTO(const Err& err) {
  if (!err) return std::nullopt;
  if (auto e = As<domain::Error>(err)) return ErrorDTO(e->Code, e->Message);
  if (auto e = As<key::CryptoError>(err)) return ErrorDTO(e->Code, e->Message);
  return ErrorDTO("SYSTEM", ErrText(err));
}

agent::SignType SignTypeDomainToDTO(std::string_view type) {
  if (type == domain::kSignSessionAuth) return agent::SIGN_SESSION_AUTH;
  if (type == domain::kSignAccessConfirm) return agent::SIGN_ACCESS_CONFIRM;
  if (type == domain::kSignAccessByCredentialsConfirm) return agent::SIGN_ACCESS_BY_CREDENTIALS_CONFIRM;
  return agent::SIGN_PLAIN;
}

agent::SignRequest SignRequestDomainToDTO(const ui::SignRequest& request) {
  agent::SignRequest dto;
  dto.set_req_id(request.ReqID);
  *dto.mutable_key_id() = KeyIDDomainToDTO(request.KeyID);
  dto.set_sign_type(SignTypeDomainToDTO(request.Type));
  dto.set_client_id(request.ClientID);
  // Digests are raw bytes: building the string from a range keeps zero bytes, and an empty digest
  // still takes its place in the list.
  for (const domain::Bytes& d : request.Digests) dto.add_digests(std::string(d.begin(), d.end()));
  dto.set_description(request.Description);
  dto.set_attr_cert_serial(request.AttrCertSerial);
  return dto;
}

agent::InstanceInfo InstanceInfoDomainToDTO(const ui::InstanceInfo& info, const env::Endpoints& endpoints) {
  agent::InstanceInfo dto;
  dto.set_version(info.BuildInfo.Version);
  const std::string& addr = info.Settings.ServerAddr;
  // The comparison is exact: the production address with an extra trailing slash is reported as
  // that address, not as "PROD".
  if (addr == endpoints.Production) {
    dto.set_server("PROD");
  } else if (addr == endpoints.Test) {
    dto.set_server("TEST");
  } else {
    dto.set_server(addr);
  }
  dto.set_installed(!info.Settings.NoInstall);
  dto.set_update_mode(UpdateModeText(info.Settings.UpdateMode));
  // Without an updater the field stays unset and reads as empty text.
  if (info.UpdateInfo) dto.set_latest_version(info.UpdateInfo->GetLatestVersion());
  return dto;
}

}  // namespace tarvelo::uiws
