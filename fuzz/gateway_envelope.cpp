// Reads each input as one WebSocket message from the signing server: the envelope decoder and
// the record mapping behind it, as the session's Consume runs them.
//
// Every run returns a message, nothing, or an error, throws nothing, and its error is one of
// the decoder's own texts. The mapping gives an error exactly when the decoder did, or for a
// message the server may not send. A decoded message encoded again decodes to the same message,
// under the default type URL prefix, and its write-log text is one line.

#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "agentgw/agentgw.pb.h"
#include "envelope_texts.h"
#include "finding.h"
#include "infrastructure/envelope/envelope.h"
#include "infrastructure/serverws/codec.h"

namespace {

using tarvelo::fuzz::Fail;

using namespace tarvelo;
namespace agentgw = serverws::agentgw;

bool ServerMessage(const google::protobuf::Message& m) {
  return dynamic_cast<const agentgw::SessionOpened*>(&m) || dynamic_cast<const agentgw::UploadAttrCertResult*>(&m) ||
         dynamic_cast<const agentgw::AccessTokenReleased*>(&m) ||
         dynamic_cast<const agentgw::GenerateAccessTokenResult*>(&m) ||
         dynamic_cast<const agentgw::AccessRefused*>(&m) || dynamic_cast<const agentgw::AccessConfirmed*>(&m) ||
         dynamic_cast<const agentgw::SignRequest*>(&m) || dynamic_cast<const agentgw::SignResult*>(&m) ||
         dynamic_cast<const agentgw::BindKeyByCredentialsResult*>(&m);
}

void Check(std::string_view bytes) {
  auto decoded = serverws::UnmarshalProtoMessage(bytes);
  auto record = serverws::DecodeRecord(bytes);

  if (!decoded.ok()) {
    const std::string text = ErrText(decoded.error());
    if (!decoded.error()) Fail("neither a message nor an error");
    if (!fuzz::EnvelopeDecoderText(text)) Fail("an error text of no known form: " + text);
    if (record.ok() || ErrText(record.error()) != text) Fail("the record path does not fail the same way: " + text);
    return;
  }
  const google::protobuf::Message* m = decoded->get();
  if (m == nullptr) {
    if (ErrText(record.error()) != "unexpected message type: <nil>") Fail("an empty envelope mapped to a record");
    return;
  }
  if (record.ok() != ServerMessage(*m)) Fail("mapped or refused wrongly: " + serverws::TypeName(m));
  if (!record.ok() && ErrText(record.error()) != "unexpected message type: " + serverws::TypeName(m)) {
    Fail("refusal text: " + ErrText(record.error()));
  }
  if (record.ok()) {
    if (auto* r = std::get_if<server::SignRequest>(&*record)) {
      if (r->Type != "PLAIN" && r->Type != "SESSION_AUTH" && r->Type != "ACCESS_CONFIRM" &&
          r->Type != "ACCESS_BY_CREDENTIALS_CONFIRM") {
        Fail("sign type " + r->Type);
      }
    }
  }

  auto again = serverws::MarshalProtoMessage(*m);
  if (!again.ok()) Fail("a decoded message does not encode: " + ErrText(again.error()));
  agentgw::Envelope env;
  if (!env.ParseFromString(*again) ||
      env.payload().type_url() != std::string(envelope::kTypeUrlPrefix) + m->GetDescriptor()->full_name()) {
    Fail("encoded without the default type URL");
  }
  auto redecoded = serverws::UnmarshalProtoMessage(*again);
  if (!redecoded.ok() || !*redecoded || (*redecoded)->GetDescriptor() != m->GetDescriptor() ||
      (*redecoded)->SerializeAsString() != m->SerializeAsString()) {
    Fail("encoded again, the message does not decode to itself");
  }
  const std::string text = serverws::WriteLogText(*m);
  if (text.find('\n') != std::string::npos || text.find('\r') != std::string::npos) Fail("log text over lines");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Invalid UTF-8 in a text field is an expected parse failure; protobuf would log each one.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::target = "gateway envelope fuzzer";
  fuzz::input = std::string_view(reinterpret_cast<const char*>(data), size);
  try {
    Check(fuzz::input);
  } catch (const std::exception& e) {
    Fail(std::string("an exception: ") + e.what());
  }
  return 0;
}
