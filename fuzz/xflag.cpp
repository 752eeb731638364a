// Parses each input, split at NUL bytes, as the agent's command line with every option defined.
// A failure prints one of the known messages and the usage text; a success leaves a tail of the
// arguments, and the values it set, written back as -name=value, parse to the same values.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commons/xflag/flags.h"

namespace {

using tarvelo::xflag::FlagSet;

struct Values {
  std::string server_addr = "wss://sign.example";
  std::string ws_listen_addr = "127.0.0.1:0";
  bool test_server = false, dev_server = false, no_install = false, no_update = false, dev_updates = false,
       console = false, no_embedded_ui = false, no_ui = false;

  void Register(FlagSet& flags) {
    flags.Bool("test-server", &test_server, "connect to test server");
    flags.Bool("dev-server", &dev_server, "connect to dev server");
    flags.String("server-addr", &server_addr, "server addr");
    flags.String("ws-listen-addr", &ws_listen_addr, "web-socket listen addr");
    flags.Bool("no-install", &no_install, "skip installation step");
    flags.Bool("no-update", &no_update, "skip update step");
    flags.Bool("dev-updates", &dev_updates, "update to non-stable dev builds");
    flags.Bool("console", &console, "show console");
    flags.Bool("no-embedded-ui", &no_embedded_ui, "disable embedded UI, progress will be written to console");
    flags.Bool("no-ui", &no_ui, "disable UI");
  }

  // Every value as an argument that sets it.
  std::vector<std::string> AsArgs() const {
    auto flag = [](const char* name, bool on) { return std::string("--") + name + (on ? "=true" : "=false"); };
    return {"-server-addr=" + server_addr,          "-ws-listen-addr=" + ws_listen_addr,
            flag("test-server", test_server),       flag("dev-server", dev_server),
            flag("no-install", no_install),         flag("no-update", no_update),
            flag("dev-updates", dev_updates),       flag("console", console),
            flag("no-embedded-ui", no_embedded_ui), flag("no-ui", no_ui)};
  }

  bool operator==(const Values&) const = default;
};

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "xflag fuzzer: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

void CheckQuote(std::string_view text) {
  const std::string q = tarvelo::xflag::Quote(text);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') Fail("Quote lacks its quotes", q);
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    auto c = static_cast<unsigned char>(q[i]);
    if (c < 0x20 || c == 0x7f) Fail("Quote left a control character", q);
    if (c == '"' && q[i - 1] != '\\') Fail("Quote left a bare quote", q);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!input.empty()) {
    auto nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }

  Values values;
  std::string printed;
  FlagSet flags([&](std::string_view s) { printed += s; });
  values.Register(flags);
  const FlagSet::Outcome outcome = flags.Parse(args);
  const std::string usage = flags.Defaults();

  switch (outcome) {
    case FlagSet::Outcome::kHelp:
      if (printed != usage) Fail("help printed something else than the usage", printed);
      break;
    case FlagSet::Outcome::kError: {
      const std::string& error = flags.ErrorText();
      if (!StartsWith(error, "flag provided but not defined: -") && !StartsWith(error, "invalid boolean value \"") &&
          !StartsWith(error, "flag needs an argument: -") && !StartsWith(error, "bad flag syntax: -")) {
        Fail("unknown error message", error);
      }
      if (printed != error + "\n" + usage) Fail("the error is not followed by the usage", printed);
      break;
    }
    case FlagSet::Outcome::kOk: {
      const auto& rest = flags.Args();
      if (rest.size() > args.size() || !std::equal(rest.begin(), rest.end(), args.end() - rest.size())) {
        Fail("the arguments left are not a tail", rest.empty() ? "" : rest.front());
      }
      if (!printed.empty()) Fail("a success printed", printed);
      Values again;
      FlagSet replay([](std::string_view) {});
      again.Register(replay);
      if (replay.Parse(values.AsArgs()) != FlagSet::Outcome::kOk || !(again == values)) {
        Fail("the values written back parse differently", values.server_addr);
      }
      break;
    }
  }
  for (const auto& arg : args) CheckQuote(arg);
  return 0;
}
