#pragma once

// Error values. Failures travel as values beside results; exceptions are for bugs only.
// An error has a text and an optional cause. Wrapping puts context in front of the cause's
// text and keeps the cause, so callers can search the chain for a particular kind of error.

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace tarvelo {

class ErrorValue;
// A shared, immutable error; null means "no error".
using Err = std::shared_ptr<const ErrorValue>;

class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Text() const = 0;
  virtual Err Unwrap() const { return nullptr; }
};

// The text of an error, or the empty text for no error.
std::string ErrText(const Err& err);

// A new error whose text is context followed by the cause's text; the cause stays attached.
Err Wrap(std::string context, Err cause);

// The first error in the chain of err (err itself, then its causes) of type T, or null.
template <class T>
std::shared_ptr<const T> As(Err err) {
  for (; err; err = err->Unwrap()) {
    if (auto found = std::dynamic_pointer_cast<const T>(err)) return found;
  }
  return nullptr;
}

// Whether target (by identity) is err or one of its causes.
bool Is(Err err, const Err& target);

// A value or an error.
Err NoResult();

template <class T>
class [[nodiscard]] Result {
 public:
  // An error until assigned (coroutine plumbing needs a default).
  Result() : v_(NoResult()) {}
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Err err) : v_(std::move(err)) {}    // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  Err error() const { return ok() ? nullptr : std::get<1>(v_); }

 private:
  std::variant<T, Err> v_;
};

namespace xerror {

// A constant text that is its own error, such as "restart for update".
class Error final : public ErrorValue {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

Err New(std::string text);

}  // namespace xerror
}  // namespace tarvelo
