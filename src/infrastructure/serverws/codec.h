#pragma once

// The gateway protocol's envelope codec and the mapping from incoming messages to the server
// unit's records. Pure functions of their input, bounded, never throwing: the session and the
// fuzz target share them. Only this unit's .cpp files and its tests include this header.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "commons/xerror/error.h"
#include "commons/xwebsocket/websocket.h"
#include "domain/server/session.h"

namespace google::protobuf {
class Message;
}
namespace ovk::tarvelo::server::agentgw {
class AttrCert;
}

namespace tarvelo::serverws {

namespace agentgw = ::ovk::tarvelo::server::agentgw;
using MessagePtr = std::unique_ptr<google::protobuf::Message>;

// The largest envelope decoded: what the transport reads at most.
inline constexpr std::size_t kMaxEnvelopeBytes = xwebsocket::kMaxMessageBytes;

// One message of the gateway package in an encoded envelope.
Result<std::string> MarshalProtoMessage(const google::protobuf::Message& m);
// The message in the bytes of one WebSocket message; null with no error for an envelope without
// payload. Any message of the gateway's list decodes here, whatever its direction.
Result<MessagePtr> UnmarshalProtoMessage(std::string_view bytes);

// "agentgw.<Name>" for a gateway message, "<nil>" for none.
std::string TypeName(const google::protobuf::Message* m);

// The record of one of the nine messages the server sends; "unexpected message type: <TypeName>"
// for any other message and for none.
Result<server::Record> ToRecord(const google::protobuf::Message* m);
// UnmarshalProtoMessage, then ToRecord.
Result<server::Record> DecodeRecord(std::string_view bytes);

// A new domain attribute certificate; null for none.
domain::AttrCertRef AttrCertificateDTOToDomain(const agentgw::AttrCert* dto);

// m in the one-line text form for the write log: bytes as their length, the password of
// BindKeyByCredentialsCommand left out.
std::string WriteLogText(const google::protobuf::Message& m);

}  // namespace tarvelo::serverws
