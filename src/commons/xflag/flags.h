#pragma once

// A command-line option parser with the classic single-dash syntax:
//   -name / --name            a flag, switched on
//   -name=true / -name=false  a flag with a value (also 1, 0, t, f, T, F, TRUE, FALSE, True, False)
//   -name value / -name=value a text option
// Parsing stops at the first argument that is not an option, or after a lone "--".
// -h and -help (with one or two dashes) ask for the usage text when not defined otherwise.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::xflag {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  // out receives the error line and the usage text.
  explicit FlagSet(std::function<void(std::string_view)> out) : out_(std::move(out)) {}

  // Registers an option that writes into target; its default is target's value now.
  void Bool(std::string name, bool* target, std::string help);
  void String(std::string name, std::string* target, std::string help);

  // Printed on -h and after an error; the default prints Defaults().
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // kHelp after -h (usage printed); kError after a bad argument (message and usage printed).
  Outcome Parse(const std::vector<std::string>& args);

  // One entry per option in name order: "  -name[ string]\n    \thelp[ (default \"x\")]\n".
  std::string Defaults() const;
  const std::string& ErrorText() const { return error_; }
  // Arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Option {
    bool is_bool;
    bool* bool_target;
    std::string* text_target;
    std::string help;
    std::string default_text;
  };

  Outcome Fail(std::string message);

  std::function<void(std::string_view)> out_;
  std::function<void()> usage_;
  std::map<std::string, Option> options_;
  std::vector<std::string> rest_;
  std::string error_;
};

// Go's %q for a text: double quotes, with escapes.
std::string Quote(std::string_view text);

}  // namespace tarvelo::xflag
