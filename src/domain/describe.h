#pragma once

// Field descriptions for records and events: a type name and a field visitor, from which the
// bus renders a message as "Type({Field: value, ...})". Secrets render masked; byte sequences
// render as their length (certificates and signatures have no place in a log).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/xerror/error.h"
#include "domain/secret.h"

#define TARVELO_FE_1(m, a) m(a)
#define TARVELO_FE_2(m, a, ...) m(a) TARVELO_FE_1(m, __VA_ARGS__)
#define TARVELO_FE_3(m, a, ...) m(a) TARVELO_FE_2(m, __VA_ARGS__)
#define TARVELO_FE_4(m, a, ...) m(a) TARVELO_FE_3(m, __VA_ARGS__)
#define TARVELO_FE_5(m, a, ...) m(a) TARVELO_FE_4(m, __VA_ARGS__)
#define TARVELO_FE_6(m, a, ...) m(a) TARVELO_FE_5(m, __VA_ARGS__)
#define TARVELO_FE_7(m, a, ...) m(a) TARVELO_FE_6(m, __VA_ARGS__)
#define TARVELO_FE_8(m, a, ...) m(a) TARVELO_FE_7(m, __VA_ARGS__)
#define TARVELO_FE_9(m, a, ...) m(a) TARVELO_FE_8(m, __VA_ARGS__)
#define TARVELO_FE_10(m, a, ...) m(a) TARVELO_FE_9(m, __VA_ARGS__)
#define TARVELO_FE_11(m, a, ...) m(a) TARVELO_FE_10(m, __VA_ARGS__)
#define TARVELO_FE_12(m, a, ...) m(a) TARVELO_FE_11(m, __VA_ARGS__)
#define TARVELO_FE_13(m, a, ...) m(a) TARVELO_FE_12(m, __VA_ARGS__)
#define TARVELO_FE_14(m, a, ...) m(a) TARVELO_FE_13(m, __VA_ARGS__)
#define TARVELO_FE_15(m, a, ...) m(a) TARVELO_FE_14(m, __VA_ARGS__)
#define TARVELO_FE_16(m, a, ...) m(a) TARVELO_FE_15(m, __VA_ARGS__)
#define TARVELO_FE_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, name, ...) name
#define TARVELO_FOR_EACH(m, ...)                                                                                      \
  TARVELO_FE_PICK(__VA_ARGS__, TARVELO_FE_16, TARVELO_FE_15, TARVELO_FE_14, TARVELO_FE_13, TARVELO_FE_12,             \
                  TARVELO_FE_11, TARVELO_FE_10, TARVELO_FE_9, TARVELO_FE_8, TARVELO_FE_7, TARVELO_FE_6, TARVELO_FE_5, \
                  TARVELO_FE_4, TARVELO_FE_3, TARVELO_FE_2, TARVELO_FE_1)                                             \
  (m, __VA_ARGS__)
#define TARVELO_VISIT_FIELD(field) visit(#field, field);

// Inside a record: names the type and lists the fields that its text form shows.
#define TARVELO_FIELDS(Type, ...)                      \
  static constexpr std::string_view kTypeName = #Type; \
  template <class Visitor>                             \
  void VisitFields(Visitor&& visit) const {            \
    TARVELO_FOR_EACH(TARVELO_VISIT_FIELD, __VA_ARGS__) \
  }
// Inside a record with no fields.
#define TARVELO_NO_FIELDS(Type)                        \
  static constexpr std::string_view kTypeName = #Type; \
  template <class Visitor>                             \
  void VisitFields(Visitor&&) const {}

namespace tarvelo::domain {

using Bytes = std::vector<std::uint8_t>;
// A point in time as whole seconds since 1970-01-01T00:00:00Z. Every time the agent receives
// (certificate validity from the crypto service and the server) is a signed 64-bit count of
// seconds; held in seconds, every such count is kept exactly (a certificate may say 9999-12-31,
// far past what a nanosecond count can hold).
using Time = std::chrono::sys_seconds;

template <class T>
concept Described = requires(const T& t) {
  { T::kTypeName } -> std::convertible_to<std::string_view>;
  t.VisitFields([](std::string_view, const auto&) {});
};

// Appends a value's text form.
void AppendText(std::string& out, std::string_view text);  // quoted, escaped
void AppendText(std::string& out, const std::string& text);
void AppendText(std::string& out, bool value);
void AppendText(std::string& out, const Secret& secret);
void AppendText(std::string& out, const Bytes& bytes);
void AppendText(std::string& out, Time when);
void AppendText(std::string& out, const Err& err);

template <Described T>
void AppendText(std::string& out, const T& record);

template <class T>
void AppendText(std::string& out, const std::vector<T>& values) {
  out.push_back('[');
  bool first = true;
  for (const auto& v : values) {
    if (!first) out.push_back(' ');
    first = false;
    AppendText(out, v);
  }
  out.push_back(']');
}

// A shared record shows only its serial when it has one: certificates carry personal data
// (names, identity documents) that has no place in a log line.
template <class T>
void AppendText(std::string& out, const std::shared_ptr<const T>& ref) {
  if (!ref) {
    out.append("nil");
    return;
  }
  out.push_back('&');
  if constexpr (requires { ref->Serial; }) {
    out.append("{Serial: ");
    AppendText(out, ref->Serial);
    out.push_back('}');
  } else {
    AppendText(out, *ref);
  }
}

template <Described T>
void AppendText(std::string& out, const T& record) {
  out.push_back('{');
  bool first = true;
  record.VisitFields([&](std::string_view name, const auto& value) {
    if (!first) out.append(", ");
    first = false;
    out.append(name);
    out.append(": ");
    AppendText(out, value);
  });
  out.push_back('}');
}

// The text form of a described record; the bus uses it for its delivery line.
template <Described T>
std::string MessageText(const T& record) {
  std::string out;
  AppendText(out, record);
  return out;
}

}  // namespace tarvelo::domain
