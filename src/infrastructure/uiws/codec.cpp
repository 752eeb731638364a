/*
 * Translates between envelope bytes and UI protocol messages, and from the messages the UI sends
 * to command records. Incoming bytes go through DecodeCommand, which unmarshals them and then
 * picks the record by the message's runtime type. Outgoing messages are marshalled by the same
 * codec, while TypeName and WriteLogText supply their name and text for the log. The only lasting
 * state is the codec and two sets of field names, built on first use and constant afterwards.
 */
#include "infrastructure/uiws/codec.h"

#include "agent/agent.pb.h"
#include "infrastructure/envelope/envelope.h"

namespace tarvelo::uiws {
namespace agent = ::ovk::tarvelo::agent;
namespace {

// Both directions share this one table, so decoding also accepts messages that only the agent
// sends; ToCommand is what turns those away. The function-local static is built once, even if
// threads race for it. A new message needs an entry here and, when the UI sends it, a branch in
// ToCommand as well.
const envelope::Codec& UIProtocol() {
  static const envelope::Codec codec(agent::Envelope::default_instance(),
                                     {
                                         // From the agent to the UI.
                                         &agent::FullState::default_instance(),
                                         &agent::KeyConnectedEvent::default_instance(),
                                         &agent::KeyDisconnectedEvent::default_instance(),
                                         &agent::OpenSessionResult::default_instance(),
                                         &agent::CloseSessionResult::default_instance(),
                                         &agent::ImportCertificateResult::default_instance(),
                                         &agent::UploadAttrCertResult::default_instance(),
                                         &agent::GenerateAccessTokenResult::default_instance(),
                                         &agent::AccessTokenReleased::default_instance(),
                                         &agent::AccessConfirmedEvent::default_instance(),
                                         &agent::AccessRefusedEvent::default_instance(),
                                         &agent::SignRequest::default_instance(),
                                         &agent::SignResult::default_instance(),
                                         &agent::UpdateFoundEvent::default_instance(),
                                         &agent::BindKeyByCredentialsResult::default_instance(),
                                         // From the UI to the agent.
                                         &agent::OpenSessionCommand::default_instance(),
                                         &agent::CloseSessionCommand::default_instance(),
                                         &agent::ImportCertificateCommand::default_instance(),
                                         &agent::UploadAttrCertCommand::default_instance(),
                                         &agent::GenerateAccessTokenCommand::default_instance(),
                                         &agent::BindKeyByCredentialsCommand::default_instance(),
                                         &agent::SignAnswer::default_instance(),
                                         &agent::RefreshKeysCommand::default_instance(),
                                         &agent::PerformUpdateCommand::default_instance(),
                                     },
                                     kMaxEnvelopeBytes);
  return codec;
}

// An absent key_id reads as the empty default: two empty texts.
domain::KeyContainerID ToKeyID(const agent::KeyContainerID& id) {
  return domain::KeyContainerID{id.token_serial(), id.container_name()};
}

// Protobuf exposes a bytes field as a std::string; copying by range keeps embedded zero bytes and
// the full length.
domain::Bytes ToBytes(const std::string& s) { return domain::Bytes(s.begin(), s.end()); }

// number must be a field of d, since FindFieldByNumber returns null for any other. The full name
// includes the message, so a rule for one message's password leaves a field of the same name in
// another message alone.
std::string FieldName(const google::protobuf::Descriptor* d, int number) {
  return d->FindFieldByNumber(number)->full_name();
}

}  // namespace

Result<std::string> MarshalProtoMessage(const google::protobuf::Message& m) { return UIProtocol().Marshal(m); }

Result<MessagePtr> UnmarshalProtoMessage(std::string_view bytes) { return UIProtocol().Unmarshal(bytes); }

std::string TypeName(const google::protobuf::Message* m) {
  if (m == nullptr) return "<nil>";
  return "agent." + m->GetDescriptor()->name();
}

// Each message is a class of its own, so at most one cast succeeds and the order of the tests does
// not matter. A null m fails every cast and ends in the error at the bottom, so callers need not
// test for it.
Result<ui::Command> ToCommand(const google::protobuf::Message* m) {
  if (auto* x = dynamic_cast<const agent::OpenSessionCommand*>(m)) {
    return ui::Command(ui::OpenSessionCommand{ToKeyID(x->key_id()), x->auto_sign()});
  }
  if (auto* x = dynamic_cast<const agent::CloseSessionCommand*>(m)) {
    return ui::Command(ui::CloseSessionCommand{ToKeyID(x->key_id())});
  }
  if (auto* x = dynamic_cast<const agent::ImportCertificateCommand*>(m)) {
    return ui::Command(
        ui::ImportCertificateCommand{ToKeyID(x->key_id()), domain::Secret(x->password()), ToBytes(x->cert_bytes())});
  }
  if (auto* x = dynamic_cast<const agent::UploadAttrCertCommand*>(m)) {
    return ui::Command(ui::UploadAttrCertCommand{ToKeyID(x->key_id()), ToBytes(x->attr_cert_bytes())});
  }
  if (auto* x = dynamic_cast<const agent::GenerateAccessTokenCommand*>(m)) {
    return ui::Command(ui::GenerateAccessTokenCommand{ToKeyID(x->key_id())});
  }
  if (auto* x = dynamic_cast<const agent::BindKeyByCredentialsCommand*>(m)) {
    return ui::Command(
        ui::BindKeyByCredentialsCommand{ToKeyID(x->key_id()), x->email(), domain::Secret(x->password())});
  }
  // The answer is tied to its request by req_id alone and names no key.
  if (auto* x = dynamic_cast<const agent::SignAnswer*>(m)) {
    return ui::Command(ui::SignAnswer{x->req_id(), x->sign(), domain::Secret(x->password())});
  }
  if (dynamic_cast<const agent::RefreshKeysCommand*>(m)) return ui::Command(ui::RefreshKeysCommand{});
  if (dynamic_cast<const agent::PerformUpdateCommand*>(m)) return ui::Command(ui::PerformUpdateCommand{});
  // A message meant for the other direction ends here too: FullState gives "unexpected message
  // type: agent.FullState".
  return xerror::New("unexpected message type: " + TypeName(m));
}

Result<ui::Command> DecodeCommand(std::string_view bytes) {
  auto m = UnmarshalProtoMessage(bytes);
  if (!m.ok()) return m.error();
  // An envelope without payload passes the test above as a null message and fails here, as
  // "unexpected message type: <nil>".
  return ToCommand(m->get());
}

std::string WriteLogText(const google::protobuf::Message& m) {
  // The agent never writes a password to the UI; the commands that carry one are covered all the
  // same, so that no caller of this text can leak one.
  static const envelope::FieldNames omitted = {
      FieldName(agent::ImportCertificateCommand::descriptor(), agent::ImportCertificateCommand::kPasswordFieldNumber),
      FieldName(agent::BindKeyByCredentialsCommand::descriptor(),
                agent::BindKeyByCredentialsCommand::kPasswordFieldNumber),
      FieldName(agent::SignAnswer::descriptor(), agent::SignAnswer::kPasswordFieldNumber),
  };
  // The generated constants make a renamed or removed field break the build here instead of
  // leaving a stale name behind. A secret field added to another message is in neither set until
  // it is listed.
  static const envelope::FieldNames masked = {
      FieldName(agent::KeyState::descriptor(), agent::KeyState::kAccessTokenFieldNumber),
      FieldName(agent::GenerateAccessTokenResult::descriptor(), agent::GenerateAccessTokenResult::kTokenFieldNumber),
  };
  return envelope::LogText(m, omitted, masked);
}

}  // namespace tarvelo::uiws
