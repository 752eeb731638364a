#include "infrastructure/serverws/codec.h"

#include <chrono>

#include "agentgw/agentgw.pb.h"
#include "infrastructure/envelope/envelope.h"

namespace tarvelo::serverws {
namespace {

const envelope::Codec& Gateway() {
  static const envelope::Codec codec(agentgw::Envelope::default_instance(),
                                     {
                                         &agentgw::Version::default_instance(),
                                         &agentgw::KeyState::default_instance(),
                                         &agentgw::SignAnswer::default_instance(),
                                         &agentgw::SignResult::default_instance(),
                                         &agentgw::SignRequest::default_instance(),
                                         &agentgw::AccessRefused::default_instance(),
                                         &agentgw::SessionOpened::default_instance(),
                                         &agentgw::AccessConfirmed::default_instance(),
                                         &agentgw::AccessTokenReleased::default_instance(),
                                         &agentgw::UploadAttrCertResult::default_instance(),
                                         &agentgw::UploadAttrCertCommand::default_instance(),
                                         &agentgw::GenerateAccessTokenResult::default_instance(),
                                         &agentgw::BindKeyByCredentialsResult::default_instance(),
                                         &agentgw::GenerateAccessTokenCommand::default_instance(),
                                         &agentgw::BindKeyByCredentialsCommand::default_instance(),
                                     },
                                     kMaxEnvelopeBytes);
  return codec;
}

domain::Bytes ToBytes(const std::string& s) { return domain::Bytes(s.begin(), s.end()); }

std::vector<domain::Bytes> ToBytesList(const google::protobuf::RepeatedPtrField<std::string>& list) {
  std::vector<domain::Bytes> out;
  out.reserve(static_cast<size_t>(list.size()));
  for (const std::string& s : list) out.push_back(ToBytes(s));
  return out;
}

domain::Client ToClient(const agentgw::Client& c) { return domain::Client{c.id(), c.name()}; }

// Null for an absent error: has_error tells an absent sub-message from an empty one.
template <class M>
Err ToErr(const M& m) {
  if (!m.has_error()) return nullptr;
  return domain::NewError(m.error().code(), m.error().message());
}

domain::SignType ToSignType(int value) {
  switch (value) {
    case agentgw::SIGN_SESSION_AUTH: return domain::SignType(domain::kSignSessionAuth);
    case agentgw::SIGN_ACCESS_CONFIRM: return domain::SignType(domain::kSignAccessConfirm);
    case agentgw::SIGN_ACCESS_BY_CREDENTIALS_CONFIRM: return domain::SignType(domain::kSignAccessByCredentialsConfirm);
    default: return domain::SignType(domain::kSignPlain);
  }
}

server::SessionOpened FromSessionOpened(const agentgw::SessionOpened& m) {
  const agentgw::KeyState& state = m.state();  // the empty default when absent
  server::SessionOpened r;
  r.CertSerial = state.cert_serial();
  r.Token = domain::Secret(state.access_token());
  for (const agentgw::Client& c : state.clients()) r.Clients.push_back(ToClient(c));
  for (const agentgw::AttrCert& a : state.attr_certs()) r.AttrCerts.push_back(AttrCertificateDTOToDomain(&a));
  return r;
}

server::SignRequest FromSignRequest(const agentgw::SignRequest& m) {
  server::SignRequest r;
  r.ReqID = m.req_id();
  r.Type = ToSignType(static_cast<int>(m.sign_type()));
  r.ClientID = m.client_id();
  r.Digests = ToBytesList(m.digests());
  r.Description = m.description();
  r.AttrCertSerial = m.attr_cert_serial();
  r.Signatures = ToBytesList(m.signatures());
  return r;
}

}  // namespace

Result<std::string> MarshalProtoMessage(const google::protobuf::Message& m) { return Gateway().Marshal(m); }

Result<MessagePtr> UnmarshalProtoMessage(std::string_view bytes) { return Gateway().Unmarshal(bytes); }

std::string TypeName(const google::protobuf::Message* m) {
  if (m == nullptr) return "<nil>";
  return "agentgw." + m->GetDescriptor()->name();
}

Result<server::Record> ToRecord(const google::protobuf::Message* m) {
  if (auto* x = dynamic_cast<const agentgw::SessionOpened*>(m)) return server::Record(FromSessionOpened(*x));
  if (auto* x = dynamic_cast<const agentgw::UploadAttrCertResult*>(m)) {
    return server::Record(server::UploadAttrCertResult{
        x->has_attr_cert() ? AttrCertificateDTOToDomain(&x->attr_cert()) : nullptr, ToErr(*x)});
  }
  if (dynamic_cast<const agentgw::AccessTokenReleased*>(m)) return server::Record(server::AccessTokenReleased{});
  if (auto* x = dynamic_cast<const agentgw::GenerateAccessTokenResult*>(m)) {
    return server::Record(server::GenerateAccessTokenResult{domain::Secret(x->token()), ToErr(*x)});
  }
  if (auto* x = dynamic_cast<const agentgw::AccessRefused*>(m)) {
    return server::Record(server::AccessRefused{x->client_id()});
  }
  if (auto* x = dynamic_cast<const agentgw::AccessConfirmed*>(m)) {
    return server::Record(server::AccessConfirmed{ToClient(x->client())});
  }
  if (auto* x = dynamic_cast<const agentgw::SignRequest*>(m)) return server::Record(FromSignRequest(*x));
  if (auto* x = dynamic_cast<const agentgw::SignResult*>(m)) {
    return server::Record(server::SignResult{x->req_id(), ToErr(*x)});
  }
  if (auto* x = dynamic_cast<const agentgw::BindKeyByCredentialsResult*>(m)) {
    return server::Record(server::BindKeyByCredentialsResult{ToClient(x->client()), ToErr(*x)});
  }
  return xerror::New("unexpected message type: " + TypeName(m));
}

Result<server::Record> DecodeRecord(std::string_view bytes) {
  auto m = UnmarshalProtoMessage(bytes);
  if (!m.ok()) return m.error();
  return ToRecord(m->get());
}

domain::AttrCertRef AttrCertificateDTOToDomain(const agentgw::AttrCert* dto) {
  if (dto == nullptr) return nullptr;
  auto cert = std::make_shared<domain::AttrCertificate>();
  cert->Serial = dto->serial();
  cert->ValidSince = domain::Time(std::chrono::seconds(dto->valid_since()));
  cert->ValidUntil = domain::Time(std::chrono::seconds(dto->valid_until()));
  cert->Subject = dto->subject();
  cert->Bytes = ToBytes(dto->data());
  return cert;
}

std::string WriteLogText(const google::protobuf::Message& m) {
  static const std::set<std::string, std::less<>> omitted = {
      agentgw::BindKeyByCredentialsCommand::descriptor()
          ->FindFieldByNumber(agentgw::BindKeyByCredentialsCommand::kPasswordFieldNumber)
          ->full_name()};
  return envelope::LogText(m, omitted);
}

}  // namespace tarvelo::serverws
