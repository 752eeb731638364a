#include "commons/xerror/error.h"

namespace tarvelo {
namespace {

class Wrapped final : public ErrorValue {
 public:
  Wrapped(std::string context, Err cause) : context_(std::move(context)), cause_(std::move(cause)) {}
  std::string Text() const override { return context_ + ErrText(cause_); }
  Err Unwrap() const override { return cause_; }

 private:
  std::string context_;
  Err cause_;
};

}  // namespace

std::string ErrText(const Err& err) { return err ? err->Text() : std::string(); }

Err Wrap(std::string context, Err cause) { return std::make_shared<Wrapped>(std::move(context), std::move(cause)); }

Err NoResult() {
  static const Err err = xerror::New("no result");
  return err;
}

bool Is(Err err, const Err& target) {
  for (; err; err = err->Unwrap()) {
    if (err == target) return true;
  }
  return false;
}

namespace xerror {
Err New(std::string text) { return std::make_shared<Error>(std::move(text)); }
}  // namespace xerror

}  // namespace tarvelo
