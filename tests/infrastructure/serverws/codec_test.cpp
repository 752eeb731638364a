// The gateway envelope codec against protoc's own encoder and raw decoder, the type-URL rules,
// and the mapping of every server message to its record.

#include "infrastructure/serverws/codec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agentgw/agentgw.pb.h"
#include "infrastructure/envelope/envelope.h"
#include "support/canaries.h"
#include "support/process.h"

namespace tarvelo::serverws {
namespace {

using testing::ProcessOptions;
using testing::RunProcess;
using testing::TempDir;

std::string ReadAll(const std::string& path) {
  // Binary mode, as the content is compared byte for byte with encoded messages.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// protoc run on input with mode --encode=<type> or --decode_raw; its standard output.
std::string Protoc(const std::string& mode, const std::string& input) {
  // A directory of its own for each call, so that the fixed names in and out cannot collide.
  TempDir dir;
  const std::string in = dir.path() + "/in", out = dir.path() + "/out";
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // protoc opens it.
  std::ofstream(in, std::ios::binary) << input;
  ProcessOptions options;
  // With sh -c the first argument after the script becomes $0, here the protoc binary, and the
  // rest become "$@". The redirections take their paths from the environment, so none has to be
  // quoted into the script. Standard output goes to a file, apart from whatever result.output
  // collects.
  options.argv = {"/bin/sh",
                  "-c",
                  "exec \"$0\" \"$@\" <\"$IN\" >\"$OUT\"",
                  PROTOC,
                  "--proto_path=" API_DIR,
                  mode,
                  "agentgw/agentgw.proto"};
  // Raw decoding uses no schema, and protoc refuses a .proto file given along with it; the file is
  // the last argument.
  if (mode == "--decode_raw") options.argv.pop_back();
  options.env_set = {{"IN", in}, {"OUT", out}};
  auto result = RunProcess(options);
  // EXPECT and not ASSERT, because a fatal assertion cannot return from a function that has a
  // result. After a failure the caller goes on with whatever was written.
  EXPECT_EQ(result.status, 0) << result.output;
  return ReadAll(out);
}

// What the encoder puts before the message's short name. When decoding, only the part after the
// last slash has to match, as TypeUrlRules shows.
const std::string kPrefix = "type.googleapis.com/ovk.tarvelo.server.agentgw.";

// Marks the test failed and returns an empty string when encoding fails. An empty string is itself
// a decodable envelope without a message, so a later check may fail with a second, less direct
// text.
template <class M>
std::string Encode(const M& m) {
  auto bytes = MarshalProtoMessage(m);
  EXPECT_TRUE(bytes.ok()) << ErrText(bytes.error());
  return bytes.ok() ? *bytes : std::string();
}

// An envelope with this type URL and value, written by hand so that any URL can be tried.
std::string EnvelopeWith(const std::string& type_url, const std::string& value) {
  // Built with protobuf directly: MarshalProtoMessage derives the URL from the message's type and
  // could not produce the odd ones.
  agentgw::Envelope env;
  env.mutable_payload()->set_type_url(type_url);
  env.mutable_payload()->set_value(value);
  return env.SerializeAsString();
}

TEST(GatewayCodec, EncodingIsWhatProtocWritesForTheSameMessage) {
  agentgw::Version version;
  version.set_version("1.4.2");
  agentgw::UploadAttrCertCommand upload;
  // The length is given because the value holds a zero byte; without it the string would end after
  // the first two bytes.
  upload.set_attr_cert_bytes(std::string("\x30\x82\x00\x01\xff", 5));
  agentgw::BindKeyByCredentialsCommand bind;
  bind.set_email("ivan@example.org");
  bind.set_password("p@ss \"word\"");
  agentgw::SignAnswer answer;
  answer.set_req_id("req-7");
  answer.set_sign(true);
  answer.add_signatures(std::string("\x01\x02", 2));
  // An empty element of a repeated field must still be written, or the number of signatures would
  // change from three to two.
  answer.add_signatures("");
  answer.add_signatures("sig");
  agentgw::SignRequest request;  // a server message, to cover an enum, repeated bytes and nesting depth
  request.set_req_id("r");
  request.set_sign_type(agentgw::SIGN_ACCESS_CONFIRM);
  request.add_digests("d1");
  request.set_description("Подписать договор");
  agentgw::SessionOpened opened;
  opened.mutable_state()->set_cert_serial("0A1B");
  opened.mutable_state()->add_clients()->set_id("c1");
  auto* cert = opened.mutable_state()->add_attr_certs();
  // A negative time, and below it one that does not fit in 32 bits.
  cert->set_valid_since(-1);
  cert->set_valid_until(253402300799);

  // Each pair is the codec's bytes and the same message in protobuf's text format, where [type
  // URL] { ... } makes protoc pack the Any itself. Bytes appear there in octal or as characters:
  // 0x30 is "0", 0x82 is \202 and 0xff is \377.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Encode(version), "[" + kPrefix + "Version] { version: \"1.4.2\" }"},
      {Encode(upload), "[" + kPrefix + "UploadAttrCertCommand] { attr_cert_bytes: \"0\\202\\000\\001\\377\" }"},
      {Encode(agentgw::GenerateAccessTokenCommand()), "[" + kPrefix + "GenerateAccessTokenCommand] {}"},
      {Encode(bind),
       "[" + kPrefix + "BindKeyByCredentialsCommand] { email: \"ivan@example.org\" password: \"p@ss \\\"word\\\"\" }"},
      {Encode(answer), "[" + kPrefix + "SignAnswer] { req_id: \"req-7\" sign: true signatures: \"\\001\\002\" " +
                           "signatures: \"\" signatures: \"sig\" }"},
      {Encode(request), "[" + kPrefix + "SignRequest] { req_id: \"r\" sign_type: SIGN_ACCESS_CONFIRM digests: \"d1\" " +
                            "description: \"Подписать договор\" }"},
      {Encode(opened), "[" + kPrefix + "SessionOpened] { state { cert_serial: \"0A1B\" clients { id: \"c1\" } " +
                           "attr_certs { valid_since: -1 valid_until: 253402300799 } } }"},
  };
  for (const auto& [ours, text] : cases) {
    SCOPED_TRACE(text);
    // Exact equality, so the order of fields, the omitted defaults and the lengths all have to
    // agree, not just the meaning.
    EXPECT_EQ(ours, Protoc("--encode=ovk.tarvelo.server.agentgw.Envelope", "payload { " + text + " }"));
  }
}

TEST(GatewayCodec, EmptyMessagesAndFalseFlagsWriteNothingOfTheirOwn) {
  agentgw::SignAnswer refused;
  refused.set_req_id("r1");
  refused.set_sign(false);
  // In the raw dump the outer 1 is the envelope's payload; inside it 1 is the type URL and 2 the
  // value. The dump shows every field on the wire, so one written needlessly would appear.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // The Any has the type URL and no value field at all.
      {Encode(agentgw::GenerateAccessTokenCommand()), "1 {\n  1: \"" + kPrefix + "GenerateAccessTokenCommand\"\n}\n"},
      // Only req_id: no sign field, no signatures.
      {Encode(refused), "1 {\n  1: \"" + kPrefix + "SignAnswer\"\n  2 {\n    1: \"r1\"\n  }\n}\n"},
  };
  for (const auto& [ours, raw] : cases) EXPECT_EQ(Protoc("--decode_raw", ours), raw);
}

TEST(GatewayCodec, DecodesWhatProtocEncodes) {
  // Sign type 9 has no name in the schema and still must decode, to PLAIN. The appended bytes form
  // a field of the envelope, not of the request: a0 06 is the varint 800, that is field 100
  // shifted left by 3 with wire type 0, and 05 is its value.
  const std::string bytes =
      Protoc("--encode=ovk.tarvelo.server.agentgw.Envelope",
             "payload { [type.googleapis.com/ovk.tarvelo.server.agentgw.SignRequest] { req_id: \"q1\" sign_type: 9 "
             "client_id: \"c\" digests: \"\\000\\001\" digests: \"\" description: \"d\" attr_cert_serial: \"s\" "
             "signatures: \"x\" } }") +
      std::string("\xa0\x06\x05", 3);  // and a field the schema does not know (100: 5)
  auto record = DecodeRecord(bytes);
  ASSERT_TRUE(record.ok()) << ErrText(record.error());
  const auto& r = std::get<server::SignRequest>(*record);
  EXPECT_EQ(r.ReqID, "q1");
  EXPECT_EQ(r.Type, "PLAIN");
  EXPECT_EQ(r.ClientID, "c");
  // The zero byte inside the first digest and the empty second digest both survive; neither is cut
  // or dropped.
  EXPECT_EQ(r.Digests, (std::vector<domain::Bytes>{{0, 1}, {}}));
  EXPECT_EQ(r.Description, "d");
  EXPECT_EQ(r.AttrCertSerial, "s");
  EXPECT_EQ(r.Signatures, (std::vector<domain::Bytes>{{'x'}}));
}

// What a type URL gives: the decoded message's full name, or the error text.
TEST(GatewayCodec, TypeUrlRules) {
  // Every URL below goes with these same well-formed bytes, so each error in the table is due to
  // the URL and not to the value.
  agentgw::SessionOpened opened;
  opened.mutable_state()->set_cert_serial("77");
  const std::string value = opened.SerializeAsString();
  const std::string pkg = "ovk.tarvelo.server.agentgw.";
  struct Case {
    std::string type_url;
    std::string want;  // "=<full name>" for a decoded message, else the error
  };
  // The order of the checks shows in the errors. The lookup by name comes first: an empty URL has
  // no slash either, yet is reported as unknown. Then a URL without a slash is invalid. Last, the
  // text after the final slash must equal the full name: "SignResult/" passes the lookup but
  // leaves "" there, hence got "".
  const std::vector<Case> cases = {
      {kPrefix + "SessionOpened", "=" + pkg + "SessionOpened"},
      {"example.org/any/prefix/" + pkg + "SessionOpened", "=" + pkg + "SessionOpened"},
      {"/" + pkg + "SessionOpened", "=" + pkg + "SessionOpened"},
      {"a b\"c/" + pkg + "SessionOpened", "=" + pkg + "SessionOpened"},
      // Trailing slashes pass the lookup, and nothing follows the last "/".
      {kPrefix + "SignResult/", "mismatched message type: got \"\" want \"" + pkg + "SignResult\""},
      {kPrefix + "SignResult///", "mismatched message type: got \"\" want \"" + pkg + "SignResult\""},
      // The bare name is found, but unwrapping needs the full name.
      {"type.googleapis.com/SignAnswer", "mismatched message type: got \"SignAnswer\" want \"" + pkg + "SignAnswer\""},
      // No "/" at all.
      {pkg + "SignAnswer", "message type url \"" + pkg + "SignAnswer\" is invalid"},
      {"SignAnswer", "message type url \"SignAnswer\" is invalid"},
      // Names that are not top-level messages of the list.
      {"", "unknown message type: "},
      {"///", "unknown message type: ///"},
      {"/", "unknown message type: /"},
      {kPrefix + "Client", "unknown message type: " + kPrefix + "Client"},
      {kPrefix + "Envelope", "unknown message type: " + kPrefix + "Envelope"},
      {kPrefix + "Error", "unknown message type: " + kPrefix + "Error"},
      {kPrefix + "AttrCert", "unknown message type: " + kPrefix + "AttrCert"},
      {"Client", "unknown message type: Client"},
      {kPrefix + "sessionOpened", "unknown message type: " + kPrefix + "sessionOpened"},
      {"type.googleapis.com/other.pkg.SessionOpened",
       "unknown message type: type.googleapis.com/other.pkg.SessionOpened"},
      {"type.googleapis.com/" + pkg, "unknown message type: type.googleapis.com/" + pkg},
      {"type.googleapis.com/google.protobuf.Any", "unknown message type: type.googleapis.com/google.protobuf.Any"},
      {"x/SessionOpened\n", "unknown message type: x/SessionOpened\n"},
      // KeyState is in the codec's list; the session refuses it later.
      {kPrefix + "KeyState", "=" + pkg + "KeyState"},
  };
  for (const auto& c : cases) {
    // Quoted, so that an empty URL or one with a line break can be recognised in a failure's
    // output.
    SCOPED_TRACE(envelope::Quote(c.type_url));
    auto m = UnmarshalProtoMessage(EnvelopeWith(c.type_url, value));
    // Success is written with a leading "=", which keeps a decoded name from being mistaken for an
    // error text.
    const std::string got = m.ok() ? "=" + (*m)->GetDescriptor()->full_name() : ErrText(m.error());
    EXPECT_EQ(got, c.want);
  }
  // The table compares type names only; this shows that the value is decoded too, under a foreign
  // prefix.
  auto m = UnmarshalProtoMessage(EnvelopeWith("x.org/" + pkg + "SessionOpened", value));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(dynamic_cast<const agentgw::SessionOpened&>(**m).state().cert_serial(), "77");
}

TEST(GatewayCodec, EnvelopesWithoutPayloadUndecodableAndOversized) {
  const std::string parse_error = "proto: cannot parse invalid wire-format data";
  // 0a 02 announces field 1 with two bytes. c3 opens a two-byte UTF-8 sequence, but 28 cannot
  // continue it.
  const std::string bad_utf8_value = std::string("\x0a\x02\xc3\x28", 4);  // Version with invalid UTF-8
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;  // "<none>": no message and no error
  };
  // A payload that is absent differs from one that is empty: 0a 00 is field 1 with length 0, so
  // there is an Any whose type URL is "", and the lookup refuses it. The cut-short case announces
  // five payload bytes and has two; the bad value announces nine and has one; ff alone is a varint
  // that never ends.
  const std::vector<Case> cases = {
      {"empty", "", "<none>"},
      {"unknown fields only", std::string("\x10\x05\x1a\x01x", 5), "<none>"},
      {"empty payload", std::string("\x0a\x00", 2), "unknown message type: "},
      {"bad tag", "\xff", parse_error},
      {"cut short", std::string("\x0a\x05\x0a\x01", 4), parse_error},
      {"bad value", EnvelopeWith(kPrefix + "SignRequest", "\x0a\x09r"), parse_error},
      {"value with invalid UTF-8", EnvelopeWith(kPrefix + "Version", bad_utf8_value), parse_error},
      // Zero bytes would fail to parse; the size is refused before that.
      {"oversized", std::string(kMaxEnvelopeBytes + 1, '\0'),
       "envelope of " + std::to_string(kMaxEnvelopeBytes + 1) + " bytes exceeds the limit of " +
           std::to_string(kMaxEnvelopeBytes) + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = UnmarshalProtoMessage(c.bytes);
    const std::string got = !m.ok() ? ErrText(m.error()) : *m ? "=" + (*m)->GetDescriptor()->full_name() : "<none>";
    EXPECT_EQ(got, c.want);
  }
  // The largest envelope allowed is read.
  agentgw::UploadAttrCertResult big;
  // The 200 bytes leave room for the type URL, the tags and the lengths around the data.
  big.mutable_attr_cert()->set_data(std::string(kMaxEnvelopeBytes - 200, 'a'));
  const std::string bytes = Encode(big);
  // Checks that this room is enough; otherwise the size limit, and not the parser, would decide
  // the outcome below.
  ASSERT_LE(bytes.size(), kMaxEnvelopeBytes);
  auto m = UnmarshalProtoMessage(bytes);
  EXPECT_TRUE(m.ok() && *m) << ErrText(m.error());
}

TEST(GatewayCodec, ManyEmptyEntriesAreRefusedBeforeTheyAreMade) {
  // Two bytes on the wire each, an object each in memory. The envelope, the Any's two fields and
  // the state take four fields of the budget.
  const int fit = static_cast<int>(envelope::kMaxFields) - 4;
  // The error text gives the limit as 16384, so fit is 16380: with the four outer fields that is
  // exactly the limit and passes, while 16381 is one too many. The million entries take about 2
  // MB, which has to stay within the envelope's size limit for the field count to be what refuses
  // them.
  for (int entries : {fit, fit + 1, 1'000'000}) {
    SCOPED_TRACE(entries);
    agentgw::SessionOpened opened;
    for (int i = 0; i < entries; ++i) opened.mutable_state()->add_attr_certs();
    auto m = UnmarshalProtoMessage(Encode(opened));
    if (entries == fit) {
      EXPECT_TRUE(m.ok()) << ErrText(m.error());
    } else {
      EXPECT_EQ(ErrText(m.error()), "message has more than 16384 fields");
    }
  }
  // Unknown fields count too: protobuf keeps them.
  std::string unknown;
  // 0x78 is field 15 shifted left by 3 with wire type 0. Each pair is one field, so 20000 of them
  // exceed 16384.
  for (int i = 0; i < 20000; ++i) unknown += std::string("\x78\x01", 2);  // field 15, varint 1
  EXPECT_EQ(ErrText(UnmarshalProtoMessage(EnvelopeWith(kPrefix + "Version", unknown)).error()),
            "message has more than 16384 fields");
  // The same bytes without an envelope around them: the budget holds for the envelope's own level
  // as well as for the value inside it.
  EXPECT_EQ(ErrText(UnmarshalProtoMessage(unknown).error()), "message has more than 16384 fields");
  // So do the insides of an unknown group; a small one is skipped like any unknown field.
  const std::string group_start = "\x7b", group_end = "\x7c";  // field 15, start and end of a group
  // Seen from outside, the whole group is a single field, so only counting its contents can take
  // this message over the limit.
  std::string big_group = group_start;
  for (int i = 0; i < 20000; ++i) big_group += std::string("\x08\x01", 2);
  big_group += group_end;
  EXPECT_EQ(ErrText(UnmarshalProtoMessage(EnvelopeWith(kPrefix + "Version", big_group)).error()),
            "message has more than 16384 fields");
  // Here the version follows the group, which shows that decoding resumes right after the end tag.
  // "1.0" is a separate literal because its first digit would otherwise be read as part of the
  // \x03 escape.
  auto small = UnmarshalProtoMessage(
      EnvelopeWith(kPrefix + "Version", group_start + "\x08\x01" + group_end + "\x0a\x03" + "1.0"));
  ASSERT_TRUE(small.ok() && *small) << ErrText(small.error());
  EXPECT_EQ(dynamic_cast<const agentgw::Version&>(**small).version(), "1.0");
}

TEST(GatewayCodec, QuoteIsGoStyle) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text/1.2", R"("plain text/1.2")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"Ключ ✓ 𝄞", "\"Ключ ✓ 𝄞\""},
      {"\xff\xc3", R"("\xff\xc3")"},                                    // not UTF-8
      {"\xc2\x85\u200e\u202e\ufeff", R"("\u0085\u200e\u202e\ufeff")"},  // invisible or reordering
      {"\U000F0001", R"("\U000f0001")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(envelope::Quote(in), want) << want;
}

// The server's reader refuses a whole message with a text that is not UTF-8: the codec refuses to
// encode it, naming the field and not its value.
TEST(GatewayCodec, ATextThatIsNotUtf8IsNeverEncoded) {
  agentgw::BindKeyByCredentialsCommand bind;
  bind.set_email("e@x");
  // The byte ff occurs nowhere in valid UTF-8. The email is valid, so the error has to pick out
  // the right field of the two.
  bind.set_password("pa\xffss");
  auto bytes = MarshalProtoMessage(bind);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(ErrText(bytes.error()),
            "proto: string field ovk.tarvelo.server.agentgw.BindKeyByCredentialsCommand.password contains invalid "
            "UTF-8");
  // The rule is UTF-8, not ASCII: Cyrillic text in the same field encodes.
  bind.set_password("пароль");
  EXPECT_TRUE(MarshalProtoMessage(bind).ok());
}

// --- Records ---

template <class M>
Result<server::Record> Roundtrip(const M& m) {
  // Passes through the encoded form, so the mapping sees a message as it comes off the wire rather
  // than the object built by the test.
  return DecodeRecord(Encode(m));
}

// R is named by the caller and M deduced. On a wrong record the test is marked failed and a
// default R returned, so the caller's remaining checks still run where std::get would have thrown.
template <class R, class M>
R RecordOf(const M& m) {
  auto record = Roundtrip(m);
  EXPECT_TRUE(record.ok()) << ErrText(record.error());
  if (!record.ok() || !std::holds_alternative<R>(*record)) {
    ADD_FAILURE() << "not the expected record";
    return R{};
  }
  return std::get<R>(*record);
}

// Code and message of a domain error with no cause, "<none>" for none.
std::string Describe(const Err& err) {
  if (!err) return "<none>";
  auto e = std::dynamic_pointer_cast<const domain::Error>(err);
  if (!e) return "not a domain error: " + ErrText(err);
  // A cause adds a suffix, so an error that unexpectedly wraps another one fails the plain
  // "code|message" comparisons.
  return e->Code + "|" + e->Message + (e->Err ? "|with a cause" : "");
}

TEST(GatewayRecords, SignTypes) {
  // Only 1, 2 and 3 have texts of their own; zero, the unlisted numbers and negative ones all come
  // out as PLAIN.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "PLAIN"},       {1, "SESSION_AUTH"}, {2, "ACCESS_CONFIRM"}, {3, "ACCESS_BY_CREDENTIALS_CONFIRM"},
      {4, "PLAIN"},       {7, "PLAIN"},        {9, "PLAIN"},          {-1, "PLAIN"},
      {1 << 30, "PLAIN"},
  };
  for (const auto& [number, text] : cases) {
    agentgw::SignRequest m;
    m.set_req_id("r");
    m.set_sign_type(static_cast<agentgw::SignType>(number));
    EXPECT_EQ(RecordOf<server::SignRequest>(m).Type, text) << number;
  }
}

TEST(GatewayRecords, SessionOpened) {
  // No state is set at all here, which must give empty fields and not an error.
  auto none = RecordOf<server::SessionOpened>(agentgw::SessionOpened());
  EXPECT_EQ(none.CertSerial, "");
  EXPECT_TRUE(none.Token.empty());
  EXPECT_TRUE(none.Clients.empty());
  EXPECT_TRUE(none.AttrCerts.empty());

  agentgw::SessionOpened m;
  auto* state = m.mutable_state();
  state->set_cert_serial("5F");
  state->set_access_token("tok");
  auto* c = state->add_clients();
  c->set_id("id1");
  c->set_name("Bank");
  // An entry with no fields set is kept, as an empty client; the same goes for the second
  // certificate below.
  state->add_clients();
  auto* a = state->add_attr_certs();
  a->set_serial("a1");
  a->set_valid_since(1700000000);
  a->set_valid_until(253402300799);  // 9999-12-31T23:59:59Z
  a->set_subject("CN=x");
  a->set_data("DER");
  state->add_attr_certs();
  auto r = RecordOf<server::SessionOpened>(m);
  EXPECT_EQ(r.CertSerial, "5F");
  EXPECT_EQ(r.Token.Reveal(), "tok");
  EXPECT_EQ(r.Clients, (std::vector<domain::Client>{{"id1", "Bank"}, {"", ""}}));
  // Fatal checks, because the lines below index both entries and dereference their pointers.
  ASSERT_EQ(r.AttrCerts.size(), 2u);
  ASSERT_TRUE(r.AttrCerts[0] && r.AttrCerts[1]);
  EXPECT_EQ(r.AttrCerts[0]->Serial, "a1");
  EXPECT_EQ(r.AttrCerts[0]->ValidSince.time_since_epoch().count(), 1700000000);
  // The count is in whole seconds. In 64-bit nanoseconds this time, about 2.5e20, would overflow.
  EXPECT_EQ(r.AttrCerts[0]->ValidUntil.time_since_epoch().count(), 253402300799);
  EXPECT_EQ(r.AttrCerts[0]->Subject, "CN=x");
  EXPECT_EQ(r.AttrCerts[0]->Bytes, (domain::Bytes{'D', 'E', 'R'}));
  EXPECT_EQ(r.AttrCerts[1]->ValidSince.time_since_epoch().count(), 0);
}

TEST(GatewayRecords, ResultsWithAndWithoutErrors) {
  agentgw::UploadAttrCertResult upload;
  upload.mutable_attr_cert()->set_serial("s");
  // One day before the epoch; the end, 4102444800, is the start of 2100, past the signed 32-bit
  // range.
  upload.mutable_attr_cert()->set_valid_since(-86400);
  upload.mutable_attr_cert()->set_valid_until(4102444800);
  auto u = RecordOf<server::UploadAttrCertResult>(upload);
  ASSERT_TRUE(u.AttrCert);
  EXPECT_EQ(u.AttrCert->Serial, "s");
  EXPECT_EQ(u.AttrCert->ValidSince, domain::Time(std::chrono::seconds(-86400)));
  EXPECT_EQ(u.AttrCert->ValidUntil, domain::Time(std::chrono::seconds(4102444800)));
  EXPECT_EQ(Describe(u.Err), "<none>");

  agentgw::UploadAttrCertResult failed;
  failed.mutable_error()->set_code("BAD_CERT");
  failed.mutable_error()->set_message("expired");
  auto f = RecordOf<server::UploadAttrCertResult>(failed);
  EXPECT_FALSE(f.AttrCert);
  EXPECT_EQ(Describe(f.Err), "BAD_CERT|expired");

  // With neither part set, both the certificate and the error are null, so a null error alone does
  // not promise a certificate.
  auto empty = RecordOf<server::UploadAttrCertResult>(agentgw::UploadAttrCertResult());
  EXPECT_FALSE(empty.AttrCert);
  EXPECT_EQ(Describe(empty.Err), "<none>");

  agentgw::BindKeyByCredentialsResult bind;
  bind.mutable_error()->set_code("AUTH");
  bind.mutable_error()->set_message("wrong password");
  auto b = RecordOf<server::BindKeyByCredentialsResult>(bind);
  EXPECT_EQ(b.Client, (domain::Client{"", ""}));
  EXPECT_EQ(Describe(b.Err), "AUTH|wrong password");
  // The message is reused, and without this the old error would still be in it and be decoded
  // along with the client.
  bind.clear_error();
  bind.mutable_client()->set_id("c9");
  bind.mutable_client()->set_name("Shop");
  b = RecordOf<server::BindKeyByCredentialsResult>(bind);
  EXPECT_EQ(b.Client, (domain::Client{"c9", "Shop"}));
  EXPECT_EQ(Describe(b.Err), "<none>");

  agentgw::GenerateAccessTokenResult token;
  token.set_token("T-1");
  auto t = RecordOf<server::GenerateAccessTokenResult>(token);
  EXPECT_EQ(t.Token.Reveal(), "T-1");
  EXPECT_EQ(Describe(t.Err), "<none>");
  token.clear_token();
  token.mutable_error();  // present, though every field is empty
  t = RecordOf<server::GenerateAccessTokenResult>(token);
  EXPECT_TRUE(t.Token.empty());
  // Presence decides, not content: an error with empty code and message is still an error,
  // described as the bare separator.
  EXPECT_EQ(Describe(t.Err), "|");

  agentgw::SignResult sign;
  sign.set_req_id("r5");
  auto s = RecordOf<server::SignResult>(sign);
  EXPECT_EQ(s.ReqID, "r5");
  EXPECT_EQ(Describe(s.Err), "<none>");
  sign.mutable_error()->set_code("INVALID_SIGNATURE");
  s = RecordOf<server::SignResult>(sign);
  EXPECT_EQ(Describe(s.Err), "INVALID_SIGNATURE|");

  // A missing client gives one with empty id and name, the same value as for a client sent with no
  // fields.
  EXPECT_EQ(RecordOf<server::AccessConfirmed>(agentgw::AccessConfirmed()).Client, (domain::Client{"", ""}));
  agentgw::AccessConfirmed confirmed;
  confirmed.mutable_client()->set_id("c2");
  EXPECT_EQ(RecordOf<server::AccessConfirmed>(confirmed).Client, (domain::Client{"c2", ""}));
  agentgw::AccessRefused refused;
  refused.set_client_id("c3");
  EXPECT_EQ(RecordOf<server::AccessRefused>(refused).ClientID, "c3");
  // Nothing to compare in this record; RecordOf itself checks that the right type came out.
  RecordOf<server::AccessTokenReleased>(agentgw::AccessTokenReleased());
}

TEST(GatewayRecords, MessagesTheAgentDoesNotAcceptFromTheServer) {
  // The codec can decode all of these types, so the refusal comes from the step that maps a
  // message to a record. The empty input decodes to no message, which is named "<nil>".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Encode(agentgw::Version()), "agentgw.Version"},
      {Encode(agentgw::KeyState()), "agentgw.KeyState"},
      {Encode(agentgw::SignAnswer()), "agentgw.SignAnswer"},
      {Encode(agentgw::UploadAttrCertCommand()), "agentgw.UploadAttrCertCommand"},
      {Encode(agentgw::GenerateAccessTokenCommand()), "agentgw.GenerateAccessTokenCommand"},
      {Encode(agentgw::BindKeyByCredentialsCommand()), "agentgw.BindKeyByCredentialsCommand"},
      {"", "<nil>"},
  };
  for (const auto& [bytes, name] : cases) {
    auto record = DecodeRecord(bytes);
    EXPECT_EQ(ErrText(record.error()), "unexpected message type: " + name);
  }
}

TEST(GatewayRecords, WriteLogText) {
  agentgw::BindKeyByCredentialsCommand bind;
  bind.set_email("ivan@example.org");
  bind.set_password(testing::canary::kAccountPassword);
  // The password is left out altogether, without even its field name or length.
  EXPECT_EQ(WriteLogText(bind), "email: \"ivan@example.org\"");
  agentgw::SignAnswer answer;
  answer.set_req_id("r\n1");
  answer.set_sign(true);
  answer.add_signatures(std::string(64, 's'));
  answer.add_signatures("");
  // The line break is escaped, so the text stays on one log line. Bytes fields show only their
  // length, and the empty signature still gets its entry.
  EXPECT_EQ(WriteLogText(answer), "req_id: \"r\\n1\" sign: true signatures: [64 bytes] signatures: [0 bytes]");
  agentgw::UploadAttrCertCommand upload;
  upload.set_attr_cert_bytes("secret-ish certificate content");
  EXPECT_EQ(WriteLogText(upload), "attr_cert_bytes: [30 bytes]");
  EXPECT_EQ(WriteLogText(agentgw::GenerateAccessTokenCommand()), "");
  EXPECT_EQ(TypeName(&bind), "agentgw.BindKeyByCredentialsCommand");
  // A null message is allowed and has a name, so the caller needs no check before it asks.
  EXPECT_EQ(TypeName(nullptr), "<nil>");
}

}  // namespace
}  // namespace tarvelo::serverws
