#pragma once

#include <string>
#include <string_view>

namespace tarvelo::domain {

// A password or access token. Its text form is masked, so a log line cannot print it by
// accident; only the code that hands the secret to its one consumer calls Reveal().
class Secret {
 public:
  static constexpr std::string_view kMasked = "******";

  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  const std::string& Reveal() const { return value_; }
  bool empty() const { return value_.empty(); }
  bool operator==(const Secret&) const = default;

 private:
  std::string value_;
};

}  // namespace tarvelo::domain
