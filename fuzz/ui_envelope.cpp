// Reads each input as one WebSocket message from the UI application: the envelope decoder and the
// command mapping behind it, as the session's Consume runs them.
//
// Every run returns a message, nothing, or an error, throws nothing, and its error is one of the
// decoder's own texts. The mapping gives an error exactly when the decoder did, or for a message
// the UI may not send. A decoded message encoded again decodes to the same message, under the
// default type URL prefix, and its write-log text is one line with no password field and no
// access token in clear.

#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "agent/agent.pb.h"
#include "envelope_texts.h"
#include "finding.h"
#include "infrastructure/envelope/envelope.h"
#include "infrastructure/uiws/codec.h"

namespace {

using tarvelo::fuzz::Fail;

using namespace tarvelo;
namespace agent = ::ovk::tarvelo::agent;

bool UIMessage(const google::protobuf::Message& m) {
  return dynamic_cast<const agent::OpenSessionCommand*>(&m) || dynamic_cast<const agent::CloseSessionCommand*>(&m) ||
         dynamic_cast<const agent::ImportCertificateCommand*>(&m) ||
         dynamic_cast<const agent::UploadAttrCertCommand*>(&m) ||
         dynamic_cast<const agent::GenerateAccessTokenCommand*>(&m) ||
         dynamic_cast<const agent::BindKeyByCredentialsCommand*>(&m) || dynamic_cast<const agent::SignAnswer*>(&m) ||
         dynamic_cast<const agent::RefreshKeysCommand*>(&m) || dynamic_cast<const agent::PerformUpdateCommand*>(&m);
}

void Check(std::string_view bytes) {
  auto decoded = uiws::UnmarshalProtoMessage(bytes);
  auto command = uiws::DecodeCommand(bytes);

  if (!decoded.ok()) {
    const std::string text = ErrText(decoded.error());
    if (!decoded.error()) Fail("neither a message nor an error");
    if (!fuzz::EnvelopeDecoderText(text)) Fail("an error text of no known form: " + text);
    if (command.ok() || ErrText(command.error()) != text) Fail("the command path does not fail the same way: " + text);
    return;
  }
  const google::protobuf::Message* m = decoded->get();
  if (m == nullptr) {
    if (ErrText(command.error()) != "unexpected message type: <nil>") Fail("an empty envelope mapped to a command");
    return;
  }
  if (command.ok() != UIMessage(*m)) Fail("mapped or refused wrongly: " + uiws::TypeName(m));
  if (!command.ok() && ErrText(command.error()) != "unexpected message type: " + uiws::TypeName(m)) {
    Fail("refusal text: " + ErrText(command.error()));
  }

  auto again = uiws::MarshalProtoMessage(*m);
  if (!again.ok()) Fail("a decoded message does not encode: " + ErrText(again.error()));
  agent::Envelope env;
  if (!env.ParseFromString(*again) ||
      env.payload().type_url() != std::string(envelope::kTypeUrlPrefix) + m->GetDescriptor()->full_name()) {
    Fail("encoded without the default type URL");
  }
  auto redecoded = uiws::UnmarshalProtoMessage(*again);
  if (!redecoded.ok() || !*redecoded || (*redecoded)->GetDescriptor() != m->GetDescriptor() ||
      (*redecoded)->SerializeAsString() != m->SerializeAsString()) {
    Fail("encoded again, the message does not decode to itself");
  }
  const std::string text = uiws::WriteLogText(*m);
  if (text.find('\n') != std::string::npos || text.find('\r') != std::string::npos) Fail("log text over lines");
  // A label is followed by an unescaped quote, which a quoted value never holds.
  if (text.find("password: \"") != std::string::npos) Fail("a password in the log text");
  const std::string_view token_label = "token: \"";
  for (auto at = text.find(token_label); at != std::string::npos; at = text.find(token_label, at + 1)) {
    if (std::string_view(text).substr(at + token_label.size(), 7) != "******\"") Fail("a token in clear: " + text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Invalid UTF-8 in a text field is an expected parse failure; protobuf would log each one.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::target = "ui envelope fuzzer";
  fuzz::input = std::string_view(reinterpret_cast<const char*>(data), size);
  try {
    Check(fuzz::input);
  } catch (const std::exception& e) {
    Fail(std::string("an exception: ") + e.what());
  }
  return 0;
}
