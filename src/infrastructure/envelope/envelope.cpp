#include "infrastructure/envelope/envelope.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "commons/xlog/logger.h"
#include "commons/xutf8/utf8.h"

namespace tarvelo::envelope {
namespace pb = google::protobuf;

namespace {

const Err& ParseError() {
  static const Err err = xerror::New(std::string(kParseErrorText));
  return err;
}

const Err& TooManyFields() {
  static const Err err = xerror::New(fmt::format("message has more than {} fields", kMaxFields));
  return err;
}

// Takes one from budget for every field read from in as a message of type d (null: unknown),
// up to the end of input, the stream's limit or the group's end tag; unknown fields, groups and
// sub-messages count too. False once the budget runs out. Protobuf makes an object of every
// entry, and an empty entry costs two bytes on the wire: without this a message of a few
// megabytes could take hundreds. Malformed bytes end the count: the parse that follows refuses
// them.
bool SpendFieldBudget(const pb::Descriptor* d, pb::io::CodedInputStream& in, std::size_t& budget, int depth,
                      std::uint32_t end_tag = 0) {
  using pb::internal::WireFormatLite;
  // Protobuf refuses deeper nesting itself.
  if (depth > 100) return true;
  while (const std::uint32_t tag = in.ReadTag()) {
    if (tag == end_tag) return true;
    if (budget == 0) return false;
    --budget;
    const int number = WireFormatLite::GetTagFieldNumber(tag);
    const pb::FieldDescriptor* f = d ? d->FindFieldByNumber(number) : nullptr;
    switch (WireFormatLite::GetTagWireType(tag)) {
      case WireFormatLite::WIRETYPE_START_GROUP: {
        const auto group_end = WireFormatLite::MakeTag(number, WireFormatLite::WIRETYPE_END_GROUP);
        if (!SpendFieldBudget(nullptr, in, budget, depth + 1, group_end)) return false;
        break;
      }
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED:
        if (f && f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
          std::uint32_t length = 0;
          if (!in.ReadVarint32(&length)) return true;
          const auto limit = in.PushLimit(static_cast<int>(std::min<std::uint32_t>(length, INT_MAX)));
          if (!SpendFieldBudget(f->message_type(), in, budget, depth + 1)) return false;
          if (!in.Skip(in.BytesUntilLimit())) return true;
          in.PopLimit(limit);
          break;
        }
        [[fallthrough]];
      default:
        if (!WireFormatLite::SkipField(&in, tag)) return true;
    }
  }
  return true;
}

bool WithinFieldBudget(const pb::Descriptor* d, std::string_view bytes, std::size_t& budget) {
  pb::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  return SpendFieldBudget(d, in, budget, 0);
}

const pb::FieldDescriptor* Field(const pb::Descriptor* d, int number, pb::FieldDescriptor::Type type) {
  const pb::FieldDescriptor* f = d->FindFieldByNumber(number);
  if (f == nullptr || f->type() != type || f->is_repeated()) {
    throw std::logic_error(fmt::format("{} has no singular field {} of the expected type", d->full_name(), number));
  }
  return f;
}

// The first string field of m, at any depth and in any entry of a repeated field, whose text is
// not UTF-8; null when every one is. Protobuf's C++ encoder writes such a text all the same (it
// only logs), while every other reader of proto3 refuses the whole message: a certificate field
// or a container name from the crypto service would make each message that carries it
// unreadable on the other side. Only fields that hold a value are visited, so the walk is as
// long as the message.
const pb::FieldDescriptor* FieldWithInvalidUtf8(const pb::Message& m) {
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  std::string scratch;
  for (const pb::FieldDescriptor* f : fields) {
    if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) {
          if (!xutf8::Valid(r->GetRepeatedStringReference(m, f, i, &scratch))) return f;
        }
      } else if (!xutf8::Valid(r->GetStringReference(m, f, &scratch))) {
        return f;
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) {
          if (const auto* bad = FieldWithInvalidUtf8(r->GetRepeatedMessage(m, f, i))) return bad;
        }
      } else if (const auto* bad = FieldWithInvalidUtf8(r->GetMessage(m, f))) {
        return bad;
      }
    }
  }
  return nullptr;
}

// libprotobuf also reports on standard error, by itself, what it returns to its caller as a
// failure (a text that is not UTF-8, mostly in what a peer sent). The codec hands every such
// failure to the link as an error, and the link logs it where the agent's lines go, so the
// library's own lines are dropped. A fatal one still reaches standard error, through the
// process's one writer: the process ends right after it.
void LibraryLog(pb::LogLevel level, const char* filename, int line, const std::string& message) {
  if (level != pb::LOGLEVEL_FATAL) return;
  xlog::WriteStderrLine(fmt::format("libprotobuf FATAL {}:{}: {}", filename, line, message));
}

// Set while the program starts, in every program that has a link: the library's handler may not
// change while another thread logs.
[[maybe_unused]] const bool kLibraryLogRouted = (pb::SetLogHandler(&LibraryLog), true);

// Bytes as their length, texts quoted as Go does and cut when long: a log line never holds a
// certificate, a raw control character or a peer's megabytes.
class LogValuePrinter final : public pb::TextFormat::FastFieldValuePrinter {
 public:
  void PrintString(const std::string& val, pb::TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintString(xutf8::QuoteForLog(val));
  }
  void PrintBytes(const std::string& val, pb::TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintString(fmt::format("[{} bytes]", val.size()));
  }
};

// ListFields gives only the fields that hold a value, so an empty masked string stays unwritten.
void Hide(pb::Message* m, const FieldNames& omitted, const FieldNames& masked) {
  const pb::Reflection* r = m->GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(*m, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    if (omitted.contains(f->full_name())) {
      r->ClearField(m, f);
    } else if (masked.contains(f->full_name())) {
      if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING) {
        throw std::logic_error(f->full_name() + " is masked but holds no text");
      }
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(*m, f); ++i) r->SetRepeatedString(m, f, i, std::string(kMaskedText));
      } else {
        r->SetString(m, f, std::string(kMaskedText));
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(*m, f); ++i) Hide(r->MutableRepeatedMessage(m, f, i), omitted, masked);
      } else {
        Hide(r->MutableMessage(m, f), omitted, masked);
      }
    }
  }
}

}  // namespace

Codec::Codec(const pb::Message& envelope, const std::vector<const pb::Message*>& known, std::size_t max_bytes)
    : envelope_(&envelope), max_bytes_(max_bytes) {
  const pb::Descriptor* d = envelope.GetDescriptor();
  payload_ = Field(d, 1, pb::FieldDescriptor::TYPE_MESSAGE);
  if (payload_->message_type()->full_name() != "google.protobuf.Any") {
    throw std::logic_error(d->full_name() + " field 1 is not a google.protobuf.Any");
  }
  type_url_ = Field(payload_->message_type(), 1, pb::FieldDescriptor::TYPE_STRING);
  value_ = Field(payload_->message_type(), 2, pb::FieldDescriptor::TYPE_BYTES);
  package_ = d->file()->package();
  for (const pb::Message* m : known) {
    const pb::Descriptor* md = m->GetDescriptor();
    if (md->file()->package() != package_ || md->containing_type() != nullptr) {
      throw std::logic_error(md->full_name() + " is not a top-level message of " + package_);
    }
    if (!known_.emplace(md->name(), m).second) throw std::logic_error(md->full_name() + " listed twice");
  }
  // ParseFromArray takes an int.
  if (max_bytes_ > static_cast<std::size_t>(INT_MAX)) max_bytes_ = INT_MAX;
}

Result<std::string> Codec::Marshal(const pb::Message& m) const {
  if (const pb::FieldDescriptor* f = FieldWithInvalidUtf8(m)) {
    return xerror::New(fmt::format("proto: string field {} contains invalid UTF-8", f->full_name()));
  }
  std::string value;
  if (!m.SerializeToString(&value)) {
    return xerror::New(fmt::format("proto: cannot encode {}", m.GetDescriptor()->full_name()));
  }
  MessagePtr env(envelope_->New());
  pb::Message* any = env->GetReflection()->MutableMessage(env.get(), payload_);
  const pb::Reflection* ar = any->GetReflection();
  std::string type_url = std::string(kTypeUrlPrefix) + m.GetDescriptor()->full_name();
  ar->SetString(any, type_url_, std::move(type_url));
  ar->SetString(any, value_, std::move(value));
  std::string out;
  if (!env->SerializeToString(&out)) {
    return xerror::New(fmt::format("proto: cannot encode {}", env->GetDescriptor()->full_name()));
  }
  return out;
}

Result<MessagePtr> Codec::Unmarshal(std::string_view bytes) const {
  if (bytes.size() > max_bytes_) {
    return xerror::New(fmt::format("envelope of {} bytes exceeds the limit of {} bytes", bytes.size(), max_bytes_));
  }
  std::size_t budget = kMaxFields;
  if (!WithinFieldBudget(envelope_->GetDescriptor(), bytes, budget)) return TooManyFields();
  MessagePtr env(envelope_->New());
  if (!env->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return ParseError();
  const pb::Reflection* er = env->GetReflection();
  if (!er->HasField(*env, payload_)) return MessagePtr();

  const pb::Message& any = er->GetMessage(*env, payload_);
  const pb::Reflection* ar = any.GetReflection();
  std::string scratch;
  const std::string& type_url = ar->GetStringReference(any, type_url_, &scratch);

  std::string name = TypeUrlBase(type_url);
  const std::string package_dot = package_ + ".";
  if (name.starts_with(package_dot)) name.erase(0, package_dot.size());
  auto known = known_.find(name);
  if (known == known_.end()) return xerror::New("unknown message type: " + type_url);

  // Unwrapping needs the exact full name after the last "/", whatever stands before it.
  const std::size_t slash = type_url.rfind('/');
  if (slash == std::string::npos) {
    return xerror::New(fmt::format("message type url {} is invalid", Quote(type_url)));
  }
  const std::string_view got = std::string_view(type_url).substr(slash + 1);
  const std::string& want = known->second->GetDescriptor()->full_name();
  if (got != want) {
    return xerror::New(fmt::format("mismatched message type: got {} want {}", Quote(got), Quote(want)));
  }
  std::string value_scratch;
  const std::string& value = ar->GetStringReference(any, value_, &value_scratch);
  if (!WithinFieldBudget(known->second->GetDescriptor(), value, budget)) return TooManyFields();
  MessagePtr m(known->second->New());
  if (!m->ParseFromString(value)) return ParseError();
  return m;
}

std::string TypeUrlBase(std::string_view type_url) {
  if (type_url.empty()) return ".";
  const std::size_t last = type_url.find_last_not_of('/');
  if (last == std::string_view::npos) return "/";
  type_url = type_url.substr(0, last + 1);
  const std::size_t slash = type_url.rfind('/');
  return std::string(slash == std::string_view::npos ? type_url : type_url.substr(slash + 1));
}

std::string LogText(const pb::Message& m, const FieldNames& omitted, const FieldNames& masked) {
  const pb::Message* shown = &m;
  MessagePtr copy;
  if (!omitted.empty() || !masked.empty()) {
    copy.reset(m.New());
    copy->CopyFrom(m);
    Hide(copy.get(), omitted, masked);
    shown = copy.get();
  }
  pb::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetHideUnknownFields(true);
  printer.SetDefaultFieldValuePrinter(new LogValuePrinter());  // the printer takes ownership
  std::string out;
  printer.PrintToString(*shown, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace tarvelo::envelope
