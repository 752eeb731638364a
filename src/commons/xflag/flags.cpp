#include "commons/xflag/flags.h"

#include <array>
#include <optional>

#include <fmt/format.h>

namespace tarvelo::xflag {
namespace {

std::optional<bool> ParseBool(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  options_[std::move(name)] = Option{true, target, nullptr, std::move(help), *target ? "true" : "false"};
}

void FlagSet::String(std::string name, std::string* target, std::string help) {
  options_[std::move(name)] = Option{false, nullptr, target, std::move(help), *target};
}

FlagSet::Outcome FlagSet::Fail(std::string message) {
  error_ = std::move(message);
  out_(error_ + "\n");
  if (usage_)
    usage_();
  else
    out_(Defaults());
  return Outcome::kError;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  auto stop = [&] {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return Outcome::kOk;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') return stop();
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;
        return stop();
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);
    ++i;

    bool has_value = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }

    auto it = options_.find(name);
    if (it == options_.end()) {
      if (name == "help" || name == "h") {
        if (usage_)
          usage_();
        else
          out_(Defaults());
        return Outcome::kHelp;
      }
      return Fail("flag provided but not defined: -" + name);
    }
    Option& opt = it->second;
    if (opt.is_bool) {
      if (has_value) {
        auto parsed = ParseBool(value);
        if (!parsed) return Fail(fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name));
        *opt.bool_target = *parsed;
      } else {
        *opt.bool_target = true;
      }
      continue;
    }
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return Fail("flag needs an argument: -" + name);
    *opt.text_target = value;
  }
  return stop();
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, opt] : options_) {
    std::string entry = "  -" + name;
    if (!opt.is_bool) entry += " string";
    // A one-letter flag keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    out += entry + opt.help;
    if (!opt.is_bool && !opt.default_text.empty()) out += " (default " + Quote(opt.default_text) + ")";
    if (opt.is_bool && opt.default_text == "true") out += " (default true)";
    out += "\n";
  }
  return out;
}

}  // namespace tarvelo::xflag
