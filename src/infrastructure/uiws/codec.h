#pragma once

// The UI protocol's envelope codec and the mapping from the UI's messages to the coordinator's
// command records. Pure functions of their input, bounded, never throwing: the session and the
// fuzz target share them. Only this unit's .cpp files, its tests and its fuzz target include
// this header.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "commons/xerror/error.h"
#include "commons/xwebsocket/websocket.h"
#include "domain/ui/session.h"

namespace google::protobuf {
class Message;
}

namespace tarvelo::uiws {

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

// The largest envelope decoded: what the transport reads at most. A UI command is a few
// kilobytes (a certificate to import is the largest).
inline constexpr std::size_t kMaxEnvelopeBytes = xwebsocket::kMaxMessageBytes;

// One message of the UI package in an encoded envelope.
Result<std::string> MarshalProtoMessage(const google::protobuf::Message& m);
// The message in the bytes of one WebSocket message; null with no error for an envelope without
// payload. Any of the protocol's 24 top-level messages decodes here, whatever its direction.
Result<MessagePtr> UnmarshalProtoMessage(std::string_view bytes);

// "agent.<Name>" for a UI protocol message, "<nil>" for none.
std::string TypeName(const google::protobuf::Message* m);

// The command record of one of the nine messages the UI sends; "unexpected message type:
// <TypeName>" for any other message and for none.
Result<ui::Command> ToCommand(const google::protobuf::Message* m);
// UnmarshalProtoMessage, then ToCommand.
Result<ui::Command> DecodeCommand(std::string_view bytes);

// m in the one-line text form for the write log: bytes as their length, access tokens
// (KeyState.access_token, GenerateAccessTokenResult.token) masked, passwords left out.
std::string WriteLogText(const google::protobuf::Message& m);

}  // namespace tarvelo::uiws
