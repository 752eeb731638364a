#pragma once

// The envelope both message links put around every protocol message: an Envelope whose field 1
// is a google.protobuf.Any holding one message of the link's package. One codec serves every
// link; each link gives it its own Envelope and the list of messages it accepts (its registry).
//
// Encoding and decoding are pure, bounded and never throw. A program with a link keeps
// libprotobuf's own log lines off standard error (the codec returns each failure they would
// report). Only adapter .cpp files include this header: it brings in libprotobuf's message
// interface, never generated code.

#include <google/protobuf/message.h>

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commons/xerror/error.h"
#include "commons/xutf8/utf8.h"

namespace tarvelo::envelope {

// What every library of Protocol Buffers writes in front of a message's full name.
inline constexpr std::string_view kTypeUrlPrefix = "type.googleapis.com/";
// The text of a decoding failure (protobuf itself says nothing more than that it failed).
inline constexpr std::string_view kParseErrorText = "proto: cannot parse invalid wire-format data";

// The most fields one envelope may hold, its message's entries and sub-messages included: a
// thousand digests with their signatures to check fit many times over.
inline constexpr std::size_t kMaxFields = 16384;

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

class Codec {
 public:
  // envelope: the default instance of the link's Envelope (its field 1 a google.protobuf.Any).
  // known: default instances of the messages a payload may hold; they belong to the envelope's
  // package. max_bytes bounds what Unmarshal reads. A schema that breaks these rules is a bug
  // and throws here, once, at start-up.
  Codec(const google::protobuf::Message& envelope, const std::vector<const google::protobuf::Message*>& known,
        std::size_t max_bytes);

  // The encoded envelope around m: type URL kTypeUrlPrefix + full name, value the encoding. A
  // string field (at any depth) whose text is not UTF-8 fails it with "proto: string field
  // <full field name> contains invalid UTF-8": the other side would refuse the whole message.
  Result<std::string> Marshal(const google::protobuf::Message& m) const;

  // The message in an encoded envelope; null with no error when the envelope has no payload.
  // The type URL's last part (after trailing slashes are dropped) names the message, with or
  // without the package; to be unwrapped the text after the URL's last "/" must be the full name.
  Result<MessagePtr> Unmarshal(std::string_view bytes) const;

  const std::string& package() const { return package_; }
  std::size_t max_bytes() const { return max_bytes_; }

 private:
  const google::protobuf::Message* envelope_;
  const google::protobuf::FieldDescriptor* payload_;
  const google::protobuf::FieldDescriptor* type_url_;  // of the Any
  const google::protobuf::FieldDescriptor* value_;
  std::string package_;
  std::map<std::string, const google::protobuf::Message*, std::less<>> known_;
  std::size_t max_bytes_;
};

// The name a type URL gives, as Go's path.Base does: trailing "/" dropped, then what follows the
// last "/"; "." for the empty URL and "/" for one made only of slashes.
std::string TypeUrlBase(std::string_view type_url);

// Go's %q (the links quote the texts of their errors with it).
using xutf8::Quote;

// What a masked field shows in place of its value (as a domain Secret shows itself).
inline constexpr std::string_view kMaskedText = "******";

// Full names of fields, such as "pkg.Login.password".
using FieldNames = std::set<std::string, std::less<>>;

// m in the one-line text form for a log: bytes fields show only their length ("[N bytes]"),
// strings are escaped, the fields named in omitted are left out at any depth, and the string
// fields named in masked show kMaskedText when they hold a value (an empty one stays unwritten,
// so the line still tells whether there was one).
std::string LogText(const google::protobuf::Message& m, const FieldNames& omitted = {}, const FieldNames& masked = {});

}  // namespace tarvelo::envelope
