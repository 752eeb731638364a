// The UI envelope codec against protoc's own encoder and raw decoder, the type-URL rules, the
// mapping of every UI command to its record, the write log's text, and the mapping of the
// coordinator's records to messages.

#include "infrastructure/uiws/codec.h"

#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "agent/agent.pb.h"
#include "domain/key/crypto.h"
#include "infrastructure/envelope/envelope.h"
#include "infrastructure/uiws/mapping.h"
#include "support/canaries.h"
#include "support/process.h"

namespace tarvelo::uiws {
namespace {

namespace agent = ::ovk::tarvelo::agent;
using testing::ProcessOptions;
using testing::RunProcess;
using testing::TempDir;

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty text and no
// error, so a caller has to notice a failure by other means, as Protoc does by the exit status.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// protoc run on input with mode --encode=<type> or --decode_raw; its standard output.
std::string Protoc(const std::string& mode, const std::string& input) {
  // Input and output go through files in a directory of this call's own, so binary messages do not
  // have to pass through RunProcess, whose output is kept for error reports.
  TempDir dir;
  const std::string in = dir.path() + "/in", out = dir.path() + "/out";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before protoc starts.
  std::ofstream(in, std::ios::binary) << input;
  ProcessOptions options;
  // The argument after the script becomes $0, here protoc's path, and the rest become "$@". The
  // shell only sets up the redirections; exec then replaces it, so the status checked below is
  // protoc's own.
  options.argv = {
      "/bin/sh",          "-c", "exec \"$0\" \"$@\" <\"$IN\" >\"$OUT\"", PROTOC, "--proto_path=" API_DIR, mode,
      "agent/agent.proto"};
  // Raw decoding uses no schema, and protoc takes no input file with it, so the .proto name has to
  // go. It must stay the last argument for pop_back to remove the right one.
  if (mode == "--decode_raw") options.argv.pop_back();
  options.env_set = {{"IN", in}, {"OUT", out}};
  auto result = RunProcess(options);
  EXPECT_EQ(result.status, 0) << result.output;
  return ReadAll(out);
}

const std::string kPkg = "ovk.tarvelo.agent.";
// Built from kPkg when the program starts, so kPkg has to be defined above it in this file.
const std::string kPrefix = "type.googleapis.com/" + kPkg;

// A failed encoding is reported as a test failure and gives empty bytes, so the caller can go on
// without reading a value that is not there. Empty bytes are also a valid envelope without a
// payload, so the report here is what reveals the failure.
template <class M>
std::string Encode(const M& m) {
  auto bytes = MarshalProtoMessage(m);
  EXPECT_TRUE(bytes.ok()) << ErrText(bytes.error());
  return bytes.ok() ? *bytes : std::string();
}

// An envelope with this type URL and value, written by hand so that any URL can be tried.
std::string EnvelopeWith(const std::string& type_url, const std::string& value) {
  // This goes around MarshalProtoMessage and its checks: nothing compares the value with the URL,
  // so broken values can be wrapped as well.
  agent::Envelope env;
  env.mutable_payload()->set_type_url(type_url);
  env.mutable_payload()->set_value(value);
  return env.SerializeAsString();
}

// The bytes themselves have to be equal, not just the decoded contents, so field order and the
// omission of default values are compared too.
TEST(UICodec, EncodingIsWhatProtocWritesForTheSameMessage) {
  agent::FullState state;
  auto* key = state.add_keys();
  key->mutable_id()->set_token_serial("T1");
  key->mutable_id()->set_container_name("Контейнер");
  key->mutable_cert()->set_serial("0A");
  key->mutable_cert()->set_valid_since(60);
  key->mutable_cert()->set_valid_until(253402300799);
  key->set_session_open(true);
  key->set_access_token("tok");
  key->add_clients()->set_id("c1");
  key->add_attr_certs()->set_valid_since(-1);
  key->set_auto_sign(true);
  auto* request = state.add_sign_requests();
  request->set_req_id("r1");
  request->set_sign_type(agent::SIGN_ACCESS_BY_CREDENTIALS_CONFIRM);
  // The explicit length is needed because the first byte is zero: built from the bare literal, the
  // text would end there and be empty.
  request->add_digests(std::string("\x00\xff", 2));
  state.mutable_instance_info()->set_server("PROD");
  state.mutable_instance_info()->set_installed(true);
  agent::ImportCertificateResult imported;
  // Touching the sub-message without setting anything marks it as present, so it is written with
  // length 0. The expected text shows it as key_id {}.
  imported.mutable_key_id();
  imported.mutable_error()->set_code("SYSTEM");
  imported.mutable_cert()->set_subject("ООО Ромашка");
  agent::SignAnswer answer;
  answer.set_req_id("r1");
  answer.set_sign(true);
  answer.set_password("p@ss \"word\"");
  agent::UploadAttrCertCommand upload;
  upload.set_attr_cert_bytes(std::string("\x30\x82\x00\x01", 4));

  // Each pair holds our bytes and the same message in protobuf's text format. The type URL in
  // square brackets is how that format writes a packed Any, which protoc encodes with the schema
  // from agent.proto. Bytes appear as characters or octal escapes: 0x30 is the character 0 and
  // 0x82 is \202.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Encode(state), "[" + kPrefix +
                          "FullState] { keys { id { token_serial: \"T1\" container_name: \"Контейнер\" } "
                          "cert { serial: \"0A\" valid_since: 60 valid_until: 253402300799 } session_open: true "
                          "access_token: \"tok\" clients { id: \"c1\" } attr_certs { valid_since: -1 } auto_sign: true "
                          "} sign_requests { req_id: \"r1\" sign_type: SIGN_ACCESS_BY_CREDENTIALS_CONFIRM "
                          "digests: \"\\000\\377\" } instance_info { server: \"PROD\" installed: true } }"},
      {Encode(imported), "[" + kPrefix +
                             "ImportCertificateResult] { key_id {} error { code: \"SYSTEM\" } "
                             "cert { subject: \"ООО Ромашка\" } }"},
      {Encode(answer), "[" + kPrefix + "SignAnswer] { req_id: \"r1\" sign: true password: \"p@ss \\\"word\\\"\" }"},
      {Encode(upload), "[" + kPrefix + "UploadAttrCertCommand] { attr_cert_bytes: \"0\\202\\000\\001\" }"},
      {Encode(agent::RefreshKeysCommand()), "[" + kPrefix + "RefreshKeysCommand] {}"},
  };
  for (const auto& [ours, text] : cases) {
    SCOPED_TRACE(text);
    // The codec has already put its message into an envelope, so the text needs the surrounding
    // payload to describe the same thing.
    EXPECT_EQ(ours, Protoc("--encode=ovk.tarvelo.agent.Envelope", "payload { " + text + " }"));
  }
}

// What a type URL gives: the decoded message's full name, or the error text.
TEST(UICodec, TypeUrlRules) {
  agent::SignAnswer answer;
  answer.set_req_id("r9");
  const std::string value = answer.SerializeAsString();
  struct Case {
    std::string type_url;
    std::string want;  // "=<full name>" for a decoded message, else the error
  };
  // The errors show two steps. A URL that leads to no known payload is unknown, with or without a
  // slash. For a known one there must be a slash, and what follows the last slash must be the full
  // name; whatever stands before it is free.
  const std::vector<Case> cases = {
      {kPrefix + "SignAnswer", "=" + kPkg + "SignAnswer"},
      {"example.org/any/prefix/" + kPkg + "SignAnswer", "=" + kPkg + "SignAnswer"},
      {"/" + kPkg + "SignAnswer", "=" + kPkg + "SignAnswer"},
      // The bare name is found, but unwrapping needs the full name after the slash.
      {"type.googleapis.com/SignAnswer", "mismatched message type: got \"SignAnswer\" want \"" + kPkg + "SignAnswer\""},
      // The full name alone: no slash.
      {kPkg + "SignAnswer", "message type url \"" + kPkg + "SignAnswer\" is invalid"},
      {"SignAnswer", "message type url \"SignAnswer\" is invalid"},
      // Nothing follows the last slash.
      {kPrefix + "SignAnswer/", "mismatched message type: got \"\" want \"" + kPkg + "SignAnswer\""},
      // Shared records and the envelope are no payloads, with or without the package.
      {kPrefix + "KeyState", "unknown message type: " + kPrefix + "KeyState"},
      {"type.googleapis.com/KeyState", "unknown message type: type.googleapis.com/KeyState"},
      {"KeyState", "unknown message type: KeyState"},
      {kPrefix + "Envelope", "unknown message type: " + kPrefix + "Envelope"},
      {kPrefix + "KeyContainerID", "unknown message type: " + kPrefix + "KeyContainerID"},
      {kPrefix + "Cert", "unknown message type: " + kPrefix + "Cert"},
      {kPrefix + "InstanceInfo", "unknown message type: " + kPrefix + "InstanceInfo"},
      {kPrefix + "Error", "unknown message type: " + kPrefix + "Error"},
      // The other link's messages, and names that differ only in case.
      {"type.googleapis.com/ovk.tarvelo.server.agentgw.SignAnswer",
       "unknown message type: type.googleapis.com/ovk.tarvelo.server.agentgw.SignAnswer"},
      {kPrefix + "signAnswer", "unknown message type: " + kPrefix + "signAnswer"},
      {"", "unknown message type: "},
      {"///", "unknown message type: ///"},
  };
  for (const auto& c : cases) {
    // Quoted, so that the empty URL can still be seen in a failure's trace.
    SCOPED_TRACE(envelope::Quote(c.type_url));
    auto m = UnmarshalProtoMessage(EnvelopeWith(c.type_url, value));
    const std::string got = m.ok() ? "=" + (*m)->GetDescriptor()->full_name() : ErrText(m.error());
    EXPECT_EQ(got, c.want);
  }
  // The cases above look at the type only; this one shows that the contents survive an unusual
  // prefix too.
  auto m = UnmarshalProtoMessage(EnvelopeWith("x.org/" + kPkg + "SignAnswer", value));
  // Being ok is not enough: an envelope without a payload is ok and holds a null pointer, which
  // the next line would dereference.
  ASSERT_TRUE(m.ok() && *m);
  EXPECT_EQ(dynamic_cast<const agent::SignAnswer&>(**m).req_id(), "r9");
}

TEST(UICodec, EnvelopesWithoutPayloadUndecodableAndOverLimits) {
  const std::string parse_error(envelope::kParseErrorText);
  std::string many_fields;  // field 15, varint 1, more often than the field budget allows
  // The loop includes kMaxFields itself, so it adds one field more than allowed: 16385 for the
  // limit of 16384 that the error names. The byte 0x78 is 15 * 8 + 0, field 15 with the varint
  // type.
  for (std::size_t i = 0; i <= envelope::kMaxFields; ++i) many_fields += std::string("\x78\x01", 2);
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;  // "<none>": no message and no error
  };
  // Some of the bytes explained: 0x10 0x05 is field 2 with the varint 5, which is skipped and
  // leaves no payload. 0xff promises a further tag byte that never comes. In the bad value, 0x0a
  // 0x09 announces nine bytes of text and only the r follows. The oversized case is a single byte
  // over the limit.
  const std::vector<Case> cases = {
      {"empty", "", "<none>"},
      {"unknown fields only", std::string("\x10\x05", 2), "<none>"},
      {"bad tag", "\xff", parse_error},
      {"bad value", EnvelopeWith(kPrefix + "SignAnswer", "\x0a\x09r"), parse_error},
      {"too many fields", EnvelopeWith(kPrefix + "RefreshKeysCommand", many_fields),
       "message has more than 16384 fields"},
      {"oversized", std::string(kMaxEnvelopeBytes + 1, '\0'),
       "envelope of " + std::to_string(kMaxEnvelopeBytes + 1) + " bytes exceeds the limit of " +
           std::to_string(kMaxEnvelopeBytes) + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = UnmarshalProtoMessage(c.bytes);
    // There are three outcomes to tell apart: an error, success with a null pointer and success
    // with a message. The pointer has to be tested before the descriptor is asked for.
    const std::string got = !m.ok() ? ErrText(m.error()) : *m ? "=" + (*m)->GetDescriptor()->full_name() : "<none>";
    EXPECT_EQ(got, c.want);
  }
  // The envelope limit and the WebSocket message limit must stay the same number.
  EXPECT_EQ(kMaxEnvelopeBytes, xwebsocket::kMaxMessageBytes);
}

// Proto3 texts are UTF-8, and the UI's reader refuses a whole message with one that is not:
// the codec refuses to encode it, naming the field, wherever the text stands. Bytes fields hold
// anything.
TEST(UICodec, ATextThatIsNotUtf8IsNeverEncoded) {
  // 0xcf opens a two-byte character, and 0xf0 cannot continue one, so the pair is invalid in any
  // position.
  const std::string bad = "\xcf\xf0";  // cp1251 "Ир", as a careless provider may give it
  agent::KeyConnectedEvent connected;
  connected.mutable_key_id()->set_token_serial("T1");
  connected.mutable_key_id()->set_container_name(bad);
  agent::FullState state;  // deep in the second entry of a repeated field
  state.add_keys()->add_clients()->set_name("Банк");
  // add_keys() makes a new key each time, so the bad name is in the second key and the first one
  // is in order. A check that looked only at first entries would miss it.
  state.add_keys()->add_clients()->set_name(bad);
  agent::ImportCertificateResult imported;
  imported.mutable_cert()->set_subject("CN=Иван " + bad);
  agent::UpdateFoundEvent update;
  update.set_version(bad);
  // FieldMask and Struct are not the agent's messages; they are here because they offer a repeated
  // text and a map with text keys.
  google::protobuf::FieldMask paths;  // repeated texts
  paths.add_paths("a");
  paths.add_paths(bad);
  google::protobuf::Struct map;  // a map's key
  (*map.mutable_fields())[bad].set_string_value("v");
  // The same two bytes are fine in digests, a bytes field, and the description shows that valid
  // text beyond ASCII passes.
  agent::SignRequest request;
  request.add_digests(bad);
  request.set_description("Договор №1");
  agent::OpenSessionResult opened;
  opened.mutable_state()->add_clients()->set_name("Bank ✓");

  const std::string want = "proto: string field %s contains invalid UTF-8";
  struct Case {
    const google::protobuf::Message* m;
    std::string field;  // empty: encodes
  };
  // The refusal names the field by the message type that declares it, not by the path from the
  // top: the name deep inside FullState is reported as Client.name. A map key belongs to the entry
  // type that protobuf generates, here FieldsEntry. The pointers refer to the messages above,
  // which outlive the loop.
  for (const auto& c : std::vector<Case>{
           {&connected, kPkg + "KeyContainerID.container_name"},
           {&state, kPkg + "Client.name"},
           {&imported, kPkg + "Cert.subject"},
           {&update, kPkg + "UpdateFoundEvent.version"},
           {&paths, "google.protobuf.FieldMask.paths"},
           {&map, "google.protobuf.Struct.FieldsEntry.key"},
           {&request, ""},
           {&opened, ""},
       }) {
    SCOPED_TRACE(c.m->GetDescriptor()->full_name());
    auto bytes = MarshalProtoMessage(*c.m);
    if (c.field.empty()) {
      ASSERT_TRUE(bytes.ok()) << ErrText(bytes.error());
      auto back = UnmarshalProtoMessage(*bytes);
      ASSERT_TRUE(back.ok() && *back) << ErrText(back.error());
      // The accepted messages go through a full round trip, and equal bytes show that nothing was
      // changed or dropped on the way.
      EXPECT_EQ((*back)->SerializeAsString(), c.m->SerializeAsString());
    } else {
      ASSERT_FALSE(bytes.ok());
      std::string text = want;
      text.replace(text.find("%s"), 2, c.field);
      EXPECT_EQ(ErrText(bytes.error()), text);
    }
  }
}

// Standard error, written by anyone in this process, while it lives.
class StderrCapture {
 public:
  // The order matters. saved_ has to duplicate descriptor 2 before that descriptor is pointed at
  // the file, and the flush sends text buffered earlier to where it belonged. Redirecting the
  // descriptor rather than the stream also catches writers that do not go through stdio.
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(2)) {
    std::fflush(stderr);
    ::dup2(::fileno(file_), 2);
  }
  // After a call to Text() the restoring does nothing; without one it has to happen here, before
  // the file is closed.
  ~StderrCapture() {
    Restore();
    std::fclose(file_);
  }
  // Reading ends the capture: standard error is put back first, and whatever is written later is
  // not collected.
  std::string Text() {
    Restore();
    std::string out;
    // Descriptor 2 shared its position with this file, so after any output the position is at the
    // end, and reading has to start over.
    std::rewind(file_);
    // The int keeps the byte 0xff, which the bad texts in these tests could bring close to,
    // distinct from EOF.
    for (int c; (c = std::fgetc(file_)) != EOF;) out += static_cast<char>(c);
    return out;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    // Flushed while descriptor 2 still leads to the file; later, the buffered text would go to the
    // real standard error and be missing from the capture.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  // Owned here and closed by the destructor; a file from tmpfile() disappears when it is closed.
  std::FILE* file_;
  // The duplicate of the original descriptor 2, or -1 once that has been put back, which makes a
  // second Restore() harmless.
  int saved_;
};

// libprotobuf reports a text that is not UTF-8 on standard error by itself as well as to its
// caller; in a program with a link it says nothing there: the link logs the error it returns.
TEST(UICodec, LibprotobufWritesNothingToStandardError) {
  agent::SignAnswer answer;
  answer.set_req_id("\xcf\xf0");
  StderrCapture captured;
  // A peer's text that is not UTF-8: the parse fails.
  auto decoded = UnmarshalProtoMessage(EnvelopeWith(kPrefix + "SignAnswer", "\x0a\x02\xcf\xf0"));
  // 0x0a is field 1, req_id, and 0x02 its length, and two bytes do follow. The framing is right,
  // so the encoding of the text alone makes the parse fail.
  EXPECT_EQ(ErrText(decoded.error()), envelope::kParseErrorText);
  // Ours: refused before protobuf sees it, and protobuf's own encoder, asked directly, is quiet too.
  EXPECT_FALSE(MarshalProtoMessage(answer).ok());
  // Protobuf itself encodes the bad text and returns bytes, so the refusal above comes from the
  // codec's own check.
  EXPECT_FALSE(answer.SerializeAsString().empty());
  EXPECT_EQ(captured.Text(), "");
}

// Every one of the 24 messages decodes; only the UI's nine become commands.
TEST(UICodec, TheAgentsMessagesAreRefusedAsCommands) {
  // Fifteen messages that decode but are no commands, and the empty envelope, whose missing
  // payload goes by the name <nil>. Names are given with the last part of the package only,
  // agent.FullState and not ovk.tarvelo.agent.FullState.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {Encode(agent::FullState()), "agent.FullState"},
      {Encode(agent::KeyConnectedEvent()), "agent.KeyConnectedEvent"},
      {Encode(agent::KeyDisconnectedEvent()), "agent.KeyDisconnectedEvent"},
      {Encode(agent::OpenSessionResult()), "agent.OpenSessionResult"},
      {Encode(agent::CloseSessionResult()), "agent.CloseSessionResult"},
      {Encode(agent::ImportCertificateResult()), "agent.ImportCertificateResult"},
      {Encode(agent::UploadAttrCertResult()), "agent.UploadAttrCertResult"},
      {Encode(agent::GenerateAccessTokenResult()), "agent.GenerateAccessTokenResult"},
      {Encode(agent::AccessTokenReleased()), "agent.AccessTokenReleased"},
      {Encode(agent::AccessConfirmedEvent()), "agent.AccessConfirmedEvent"},
      {Encode(agent::AccessRefusedEvent()), "agent.AccessRefusedEvent"},
      {Encode(agent::SignRequest()), "agent.SignRequest"},
      {Encode(agent::SignResult()), "agent.SignResult"},
      {Encode(agent::UpdateFoundEvent()), "agent.UpdateFoundEvent"},
      {Encode(agent::BindKeyByCredentialsResult()), "agent.BindKeyByCredentialsResult"},
      {"", "<nil>"},
  };
  for (const auto& [bytes, name] : refused) {
    SCOPED_TRACE(name);
    auto m = UnmarshalProtoMessage(bytes);
    ASSERT_TRUE(m.ok()) << ErrText(m.error());
    // For the empty envelope the pointer is null, so TypeName has to accept null.
    EXPECT_EQ(TypeName(m->get()), name);
    EXPECT_EQ(ErrText(DecodeCommand(bytes).error()), "unexpected message type: " + name);
  }
  // A position in this list is the index expected of the decoded variant: SignAnswer, at 6, has to
  // be its seventh alternative. A command added to the variant belongs at the same place here.
  const std::vector<std::string> accepted = {
      Encode(agent::OpenSessionCommand()),
      Encode(agent::CloseSessionCommand()),
      Encode(agent::ImportCertificateCommand()),
      Encode(agent::UploadAttrCertCommand()),
      Encode(agent::GenerateAccessTokenCommand()),
      Encode(agent::BindKeyByCredentialsCommand()),
      Encode(agent::SignAnswer()),
      Encode(agent::RefreshKeysCommand()),
      Encode(agent::PerformUpdateCommand()),
  };
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    auto command = DecodeCommand(accepted[i]);
    ASSERT_TRUE(command.ok()) << ErrText(command.error());
    EXPECT_EQ(command->index(), i);  // the variant's alternatives are in the same order
  }
}

// Takes the message through encoding, envelope and DecodeCommand, then picks out the alternative
// R, which the caller names while M is deduced. On a mismatch it reports a failure and returns an
// empty R, because std::get would throw and end the test before its other checks.
template <class R, class M>
R CommandOf(const M& m) {
  auto command = DecodeCommand(Encode(m));
  EXPECT_TRUE(command.ok()) << ErrText(command.error());
  if (!command.ok() || !std::holds_alternative<R>(*command)) {
    ADD_FAILURE() << "not the expected command";
    return R{};
  }
  return std::get<R>(*command);
}

TEST(UICommands, FieldsAreCopiedAndAnAbsentKeyIsTwoEmptyTexts) {
  const domain::KeyContainerID none{"", ""};
  const domain::KeyContainerID key{"SN-1", "le-Ключ"};
  // Generic because the commands are unrelated generated types that merely share the field key_id.
  auto set_key = [](auto& m) {
    m.mutable_key_id()->set_token_serial("SN-1");
    m.mutable_key_id()->set_container_name("le-Ключ");
  };

  agent::OpenSessionCommand open;
  // No key has been set at this point. Reading an absent sub-message gives its defaults, so the
  // command is accepted with two empty texts.
  EXPECT_EQ(CommandOf<ui::OpenSessionCommand>(open).KeyID, none);
  EXPECT_FALSE(CommandOf<ui::OpenSessionCommand>(open).AutoSign);
  set_key(open);
  open.set_auto_sign(true);
  EXPECT_EQ(CommandOf<ui::OpenSessionCommand>(open).KeyID, key);
  EXPECT_TRUE(CommandOf<ui::OpenSessionCommand>(open).AutoSign);

  agent::CloseSessionCommand close;
  set_key(close);
  EXPECT_EQ(CommandOf<ui::CloseSessionCommand>(close).KeyID, key);

  agent::ImportCertificateCommand import;
  set_key(import);
  import.set_password("pw-1");
  import.set_cert_bytes(std::string("\x30\x00", 2));
  auto i = CommandOf<ui::ImportCertificateCommand>(import);
  EXPECT_EQ(i.KeyID, key);
  EXPECT_EQ(i.Password.Reveal(), "pw-1");
  // The zero byte has to arrive too, so the conversion must go by length and not stop at a
  // terminator.
  EXPECT_EQ(i.Bytes, (domain::Bytes{0x30, 0x00}));

  agent::UploadAttrCertCommand upload;
  upload.set_attr_cert_bytes("AC");
  auto u = CommandOf<ui::UploadAttrCertCommand>(upload);
  EXPECT_EQ(u.KeyID, none);
  EXPECT_EQ(u.AttrCertBytes, (domain::Bytes{'A', 'C'}));

  agent::GenerateAccessTokenCommand token;
  set_key(token);
  EXPECT_EQ(CommandOf<ui::GenerateAccessTokenCommand>(token).KeyID, key);

  agent::BindKeyByCredentialsCommand bind;
  set_key(bind);
  bind.set_email("ivan@example.org");
  bind.set_password("pw-2");
  auto b = CommandOf<ui::BindKeyByCredentialsCommand>(bind);
  EXPECT_EQ(b.KeyID, key);
  EXPECT_EQ(b.Email, "ivan@example.org");
  EXPECT_EQ(b.Password.Reveal(), "pw-2");

  // No req_id: handed over with an empty one; the coordinator answers that nothing is pending.
  agent::SignAnswer answer;
  answer.set_sign(true);
  answer.set_password("pw-3");
  auto a = CommandOf<ui::SignAnswer>(answer);
  EXPECT_EQ(a.ReqID, "");
  EXPECT_TRUE(a.Sign);
  EXPECT_EQ(a.Password.Reveal(), "pw-3");
  // The same message is used again with its values turned round. Proto3 does not write a false
  // bool, so Sign comes back false because the field is absent.
  answer.set_req_id("r2");
  answer.set_sign(false);
  answer.clear_password();
  // The whole record is replaced, so the password of the first answer cannot linger and hide a
  // mistake in the check below.
  a = CommandOf<ui::SignAnswer>(answer);
  EXPECT_EQ(a.ReqID, "r2");
  EXPECT_FALSE(a.Sign);
  EXPECT_TRUE(a.Password.empty());
}

TEST(UICodec, WriteLogTextMasksTokensAndLeavesPasswordsOut) {
  namespace canary = testing::canary;
  agent::GenerateAccessTokenResult token;
  token.mutable_key_id()->set_token_serial("T");
  // The digits 1, 2 and 3 appended to the tokens tell the three messages' values apart.
  token.set_token(canary::kAccessToken + "1");
  agent::GenerateAccessTokenResult failed;
  failed.mutable_key_id();
  failed.mutable_error()->set_code("SYSTEM");
  agent::FullState state;
  // Each call adds another key, so the token and the open session belong to two different entries.
  state.add_keys()->set_access_token(canary::kAccessToken + "2");
  state.add_keys()->set_session_open(true);  // no token: nothing to mask
  agent::OpenSessionResult opened;
  opened.mutable_state()->set_access_token(canary::kAccessToken + "3");
  opened.mutable_state()->add_clients()->set_name("Bank \"A\"\n");
  agent::SignRequest request;
  request.add_digests(std::string(32, 'd'));
  agent::ImportCertificateCommand import;
  import.set_password(canary::kKeyPassword);
  import.set_cert_bytes("DER");
  agent::BindKeyByCredentialsCommand bind;
  bind.set_email("e@x");
  bind.set_password(canary::kAccountPassword);
  agent::SignAnswer answer;
  answer.set_req_id("r");
  answer.set_password(canary::kKeyPassword + "2");
  agent::SignRequest described;
  described.set_description(std::string(5000, 'd'));

  // The cases show how fields are treated. A token that is set becomes six asterisks, whatever its
  // length; an absent one gets no mask. Bytes are shown by their count alone, so 32 bytes of
  // digest read [32 bytes]. Passwords do not appear, not even by field name. Quotes and line
  // breaks in other texts are escaped, which keeps a message on one line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {WriteLogText(token), "key_id { token_serial: \"T\" } token: \"******\""},
      {WriteLogText(failed), "key_id { } error { code: \"SYSTEM\" }"},
      {WriteLogText(state), "keys { access_token: \"******\" } keys { session_open: true }"},
      {WriteLogText(opened), "state { access_token: \"******\" clients { name: \"Bank \\\"A\\\"\\n\" } }"},
      {WriteLogText(request), "digests: [32 bytes]"},
      {WriteLogText(import), "cert_bytes: [3 bytes]"},
      {WriteLogText(bind), "email: \"e@x\""},
      {WriteLogText(answer), "req_id: \"r\""},
      // A long text shows its start only: the log stays small whatever a peer sends.
      {WriteLogText(described), "description: \"" + std::string(1024, 'd') + "\" (cut from 5000 bytes)"},
  };
  for (const auto& [got, want] : cases) {
    EXPECT_EQ(got, want);
    // The exact text already fixes the result; this also demands that the search for the planted
    // values comes back empty.
    EXPECT_EQ(canary::Find(got), std::vector<std::string>{});
  }
  // The message itself keeps its values.
  EXPECT_EQ(token.token(), canary::kAccessToken + "1");
  EXPECT_EQ(opened.state().access_token(), canary::kAccessToken + "3");
}

// --- From records to messages ---

domain::Time At(std::int64_t seconds) { return domain::Time(std::chrono::seconds(seconds)); }

TEST(UIMapping, CertificatesInWholeSecondsWithTheSubjectText) {
  // No certificate gives no message at all, which a caller can tell from a certificate with empty
  // fields.
  EXPECT_FALSE(CertDomainToDTO(nullptr));
  EXPECT_FALSE(AttrCertDomainToDTO(nullptr));

  domain::Certificate cert;
  cert.Serial = "01AB";
  cert.ValidSince = At(60);            // 1970-01-01T00:01:00Z
  cert.ValidUntil = At(253402300799);  // 9999-12-31T23:59:59Z
  cert.Surname = "Иванов";
  cert.Name = "Иван";
  cert.Organization = "ООО Ромашка";
  cert.Profession = "директор";
  // Set to a text that must not turn up, since the expected subject is made of the other names.
  cert.CommonName = "not the subject";
  cert.Bytes = {1, 2, 3};
  auto dto = CertDomainToDTO(&cert);
  ASSERT_TRUE(dto);
  EXPECT_EQ(dto->serial(), "01AB");
  EXPECT_EQ(dto->valid_since(), 60);
  EXPECT_EQ(dto->valid_until(), 253402300799);
  EXPECT_EQ(dto->subject(), cert.Subject());
  // The line above ties the message to Subject(), and this one fixes its form: organization, then
  // surname and name, then profession, separated by commas.
  EXPECT_EQ(dto->subject(), "ООО Ромашка, Иванов Иван, директор");

  domain::AttrCertificate attr;
  attr.Serial = "A1";
  // One day before 1970, so times before the epoch have to stay negative.
  attr.ValidSince = At(-86400);
  attr.ValidUntil = At(4102444800);
  attr.Subject = "CN=role";
  attr.Bytes = {9};
  auto attr_dto = AttrCertDomainToDTO(&attr);
  ASSERT_TRUE(attr_dto);
  // The debug text lists the fields that are set, so it also shows that the certificate's bytes
  // are not carried over.
  EXPECT_EQ(attr_dto->ShortDebugString(),
            "serial: \"A1\" valid_since: -86400 valid_until: 4102444800 subject: \"CN=role\"");
}

TEST(UIMapping, KeyStateCarriesEverythingButTheAutoSignPassword) {
  auto cert = std::make_shared<domain::Certificate>();
  cert->Serial = "C1";
  cert->ValidSince = At(60);
  auto attr = std::make_shared<domain::AttrCertificate>();
  attr->Serial = "A1";
  attr->Subject = "CN=x";
  ui::KeyState state;
  state.ID = {"T1", "K1"};
  state.Cert = cert;
  state.SessionOpen = true;
  state.AutoSign = true;
  state.AutoSignPassword = domain::Secret("auto-sign-pw-7f3a");
  state.AccessToken = domain::Secret("tok-1");
  state.Clients = {{"c1", "Bank"}, {"c2", ""}};
  // A null entry is not skipped: it becomes an empty attr_certs message, so the two entries stay
  // two. A null Cert, in the empty state further down, leaves its field absent instead.
  state.AttrCerts = {attr, nullptr};
  const agent::KeyState dto = KeyStateDomainToDTO(state);
  // Fields with default values are missing from this text: there is no valid_until for the time
  // that was not set, and no name for the client c2.
  EXPECT_EQ(dto.ShortDebugString(),
            "id { token_serial: \"T1\" container_name: \"K1\" } cert { serial: \"C1\" valid_since: 60 } "
            "session_open: true access_token: \"tok-1\" clients { id: \"c1\" name: \"Bank\" } clients { id: \"c2\" } "
            "attr_certs { serial: \"A1\" subject: \"CN=x\" } attr_certs { } auto_sign: true");
  // The serialized bytes are searched as well, so the password must not have slipped into any
  // field under another name.
  EXPECT_EQ(dto.SerializeAsString().find("auto-sign-pw-7f3a"), std::string::npos);

  // An empty state still has its id, written though both texts are empty.
  const agent::KeyState empty = KeyStateDomainToDTO(ui::KeyState());
  EXPECT_TRUE(empty.has_id());
  EXPECT_FALSE(empty.has_cert());
  // Field 1 with length 0 (the raw decoder shows it as an empty text).
  EXPECT_EQ(Protoc("--decode_raw", empty.SerializeAsString()), "1: \"\"\n");
}

TEST(UIMapping, SignRequestsAndTheirTypes) {
  // The text has to match exactly, letter case included. Anything else, such as session_auth in
  // small letters or the empty text, falls back to SIGN_PLAIN and is not an error.
  const std::vector<std::pair<std::string, agent::SignType>> types = {
      {"PLAIN", agent::SIGN_PLAIN},
      {"SESSION_AUTH", agent::SIGN_SESSION_AUTH},
      {"ACCESS_CONFIRM", agent::SIGN_ACCESS_CONFIRM},
      {"ACCESS_BY_CREDENTIALS_CONFIRM", agent::SIGN_ACCESS_BY_CREDENTIALS_CONFIRM},
      {"", agent::SIGN_PLAIN},
      {"session_auth", agent::SIGN_PLAIN},
      {"SOMETHING_NEW", agent::SIGN_PLAIN},
  };
  for (const auto& [text, number] : types) EXPECT_EQ(SignTypeDomainToDTO(text), number) << text;

  ui::SignRequest request;
  request.ReqID = "r1";
  request.KeyID = {"T", "K"};
  request.Type = "PLAIN";
  // The second digest is empty but keeps its place: an element of a repeated field is written even
  // with length 0, as the second field 5 in the raw output shows.
  request.Digests = {{0x01}, {}};
  request.ClientID = "c";
  request.Description = "d";
  request.AttrCertSerial = "s";
  request.Signatures = {{0x05}};  // never sent to the UI
  const agent::SignRequest dto = SignRequestDomainToDTO(request);
  EXPECT_EQ(dto.ShortDebugString(),
            "req_id: \"r1\" key_id { token_serial: \"T\" container_name: \"K\" } client_id: \"c\" "
            "digests: \"\\001\" digests: \"\" description: \"d\" attr_cert_serial: \"s\"");
  // PLAIN is 0: no field 3 on the wire at all.
  EXPECT_EQ(Protoc("--decode_raw", Encode(dto)),
            "1 {\n  1: \"" + kPrefix +
                "SignRequest\"\n  2 {\n    1: \"r1\"\n    2 {\n      1: \"T\"\n      2: \"K\"\n    }\n"
                "    4: \"c\"\n    5: \"\\001\"\n    5: \"\"\n    6: \"d\"\n    7: \"s\"\n  }\n}\n");
  request.Type = "SESSION_AUTH";
  EXPECT_EQ(SignRequestDomainToDTO(request).sign_type(), agent::SIGN_SESSION_AUTH);
}

// Code and message of the error field, "<absent>" when there is none.
std::string ErrorOf(const Err& err) {
  // The bar separates code from message, so "REJECTED|" stands for a code with an empty message.
  auto dto = TranslateErrorToDTO(err);
  return dto ? dto->code() + "|" + dto->message() : "<absent>";
}

TEST(UIMapping, ErrorsTakeTheFirstDomainErrorThenACryptoErrorElseSystem) {
  const Err crypto = std::make_shared<key::CryptoError>("CONTAINER_PASSWORD_INVALID", "wrong password");
  struct Case {
    std::string name;
    Err err;
    std::string want;
  };
  // A domain or crypto error gives its own code and message, and texts wrapped around it are
  // dropped: "import: " does not show. An error with neither in its chain becomes SYSTEM and keeps
  // its whole text, wrapping included, as in "open session: EOF".
  const std::vector<Case> cases = {
      {"none", nullptr, "<absent>"},
      {"plain", xerror::New("dial tcp: connection refused"), "SYSTEM|dial tcp: connection refused"},
      {"plain wrapped", Wrap("open session: ", xerror::New("EOF")), "SYSTEM|open session: EOF"},
      {"rejected", domain::ErrRejected, "REJECTED|"},
      {"domain with message", domain::NewError("ILLEGAL_STATE", "key not found"), "ILLEGAL_STATE|key not found"},
      // The message, not the text that includes the cause.
      {"domain with a cause", domain::NewError("SESSION_CLOSED", "", xerror::New("EOF")), "SESSION_CLOSED|"},
      {"domain wrapped", Wrap("sign: ", domain::NewError("KEY_DISCONNECTED")), "KEY_DISCONNECTED|"},
      {"crypto", crypto, "CONTAINER_PASSWORD_INVALID|wrong password"},
      {"crypto wrapped", Wrap("import: ", crypto), "CONTAINER_PASSWORD_INVALID|wrong password"},
      // A domain error anywhere in the chain wins over a crypto error nearer the top.
      {"domain under crypto's wrapper", domain::NewError("OUTER", "m", Wrap("x: ", crypto)), "OUTER|m"},
      {"domain first found", domain::NewError("FIRST", "", domain::NewError("SECOND")), "FIRST|"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.err), c.want) << c.name;
}

// An update source whose answer is fixed when it is made, so that latest_version can be compared
// with a known text.
class FixedUpdateInfo final : public ui::UpdateInfo {
 public:
  explicit FixedUpdateInfo(std::string v) : v_(std::move(v)) {}
  std::string GetLatestVersion() const override { return v_; }

 private:
  std::string v_;
};

TEST(UIMapping, InstanceInfo) {
  const env::Endpoints endpoints = env::BuiltInEndpoints();
  // If the two endpoints were equal, the PROD and TEST cases could not be told apart, so the test
  // stops here.
  ASSERT_NE(endpoints.Production, endpoints.Test);
  struct Case {
    std::string addr;
    bool no_install;
    // An int and not the enum, so that numbers without a name, such as 3 and -1, can be tried.
    int update_mode;
    std::shared_ptr<const ui::UpdateInfo> update;
    std::string want;
  };
  const auto latest = std::make_shared<FixedUpdateInfo>("1.5.0");
  // Modes 0, 1 and 2 have names, and any other number here leaves update_mode empty. Only the
  // production and test endpoints get short names; the development one is shown by its address.
  // installed is the opposite of no_install and is missing when false. latest_version is missing
  // both without an update source and when the source gives an empty text.
  const std::vector<Case> cases = {
      {endpoints.Production, false, 1, latest,
       "version: \"1.4.2\" server: \"PROD\" installed: true update_mode: \"STABLE\" latest_version: \"1.5.0\""},
      {endpoints.Test, true, 0, nullptr, "version: \"1.4.2\" server: \"TEST\" update_mode: \"DISABLED\""},
      {endpoints.Dev, false, 2, nullptr,
       "version: \"1.4.2\" server: \"" + endpoints.Dev + "\" installed: true update_mode: \"DEV\""},
      // Exactly the endpoint, or it is shown as the address it is.
      {endpoints.Production + "/", false, 3, nullptr,
       "version: \"1.4.2\" server: \"" + endpoints.Production + "/\" installed: true"},
      {"ws://127.0.0.1:9000/", false, -1, std::make_shared<FixedUpdateInfo>(""),
       "version: \"1.4.2\" server: \"ws://127.0.0.1:9000/\" installed: true"},
  };
  for (const auto& c : cases) {
    ui::InstanceInfo info;
    // Only the first of the three build texts reaches the message; the expected texts show no
    // trace of the other two.
    info.BuildInfo = {"1.4.2", "abc123", "2024-01-01"};
    info.Settings.ServerAddr = c.addr;
    info.Settings.NoInstall = c.no_install;
    info.Settings.UpdateMode = static_cast<domain::UpdateMode>(c.update_mode);
    // Set to show that the listening address is not passed on to the UI.
    info.Settings.WSListenAddr = "127.0.0.1:7777";
    info.UpdateInfo = c.update;
    EXPECT_EQ(InstanceInfoDomainToDTO(info).ShortDebugString(), c.want) << c.addr;
  }
}

}  // namespace
}  // namespace tarvelo::uiws
