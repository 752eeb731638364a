/*
 * Runs the Python signing-server simulator as a child process and drives it over a loopback TCP
 * connection that carries one JSON object per line. The constructor writes the secrets and
 * certificates, starts the process, learns both ports from its output and connects to the control
 * port. After that nearly every public method builds a command and passes it to Impl, which sends
 * the line and blocks for the reply. Replies are matched to commands by order alone, so each reply
 * has to be read before the next command goes out.
 */
#include "support/signing_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Boost.JSON compiled here, header-only: only this helper speaks JSON.
#include <boost/json/src.hpp>

#include "support/canaries.h"

namespace tarvelo::testing {
namespace json = boost::json;

namespace {

// The whole text must be a number from 1 to 65535: "80x", an empty text and "0" all throw. The end
// check is needed because from_chars stops quietly at the first character that is no digit.
int ParsePort(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535) {
    throw std::runtime_error("signing server: bad port in \"" + std::string(text) + "\"");
  }
  return port;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a plain char may be negative for bytes from 0x80 up and would index
  // outside digits. Byte 0xAF gives "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Anything but a string, null included, becomes "", so fields the simulator has no value for yet
// need no special case.
std::string Text(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : std::string(); }

json::array HexList(const std::vector<std::string>& items) {
  json::array out;
  for (const auto& item : items) out.emplace_back(Hex(item));
  return out;
}

// Each key read with at() must be present, or it throws; a changed reply format thus fails here
// instead of giving half-filled sessions.
SimSession ToSession(const json::value& v) {
  const auto& o = v.as_object();
  SimSession s;
  s.id = static_cast<int>(o.at("id").to_number<std::int64_t>());
  s.state = Text(o.at("state"));
  s.peer = Text(o.at("peer"));
  s.version = Text(o.at("version"));
  s.key_cert_serial = Text(o.at("key_cert_serial"));
  s.token = Text(o.at("token"));
  // A close_code that is not a number leaves the optional empty, which keeps "no code" apart from
  // code 0.
  if (o.at("close_code").is_number()) s.close_code = static_cast<int>(o.at("close_code").to_number<std::int64_t>());
  for (const auto& p : o.at("pending").as_array()) s.pending.push_back(Text(p));
  for (const auto& [name, count] : o.at("counters").as_object()) {
    s.counters[std::string(name)] = count.to_number<std::int64_t>();
  }
  return s;
}

}  // namespace

std::int64_t SimSession::Counter(const std::string& name) const {
  auto it = counters.find(name);
  // Throwing on an unknown name makes a misspelt counter fail the test instead of passing for
  // zero.
  if (it == counters.end()) throw std::runtime_error("signing server: no counter " + name);
  return it->second;
}

// Member order matters: members are destroyed in reverse, so child is killed before dir, which
// holds its log and key files, is removed. The control socket is closed before either, in the
// destructor body.
struct SigningServer::Impl {
  TempDir dir;
  std::unique_ptr<Child> child;
  int control_fd = -1;
  std::string buffer;  // control bytes read past the last reply

  ~Impl() {
    if (control_fd >= 0) ::close(control_fd);
  }

  // Returns one line without its newline. A read may bring more than one line or only part of one,
  // so the rest stays in buffer for the next call; a line already buffered is returned even when
  // limit is zero.
  std::string ReadLine(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("signing server: no control reply in time");
      pollfd p{control_fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      // A poll that timed out goes back to the top, where the deadline check throws, so there is
      // one place for the timeout error.
      if (r <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(control_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("signing server: control connection closed");
      buffer.append(buf, static_cast<size_t>(n));
    }
  }

  void WriteAll(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return, and so an
      // exception; SIGPIPE would end the whole test program. send may take only part of the data,
      // hence the loop.
      ssize_t n = ::send(control_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("signing server: control write failed");
      done += static_cast<size_t>(n);
    }
  }

  std::string Raw(const std::string& line, std::chrono::milliseconds limit) {
    WriteAll(line + "\n");
    return ReadLine(limit);
  }

  // Sends a command; the reply when it says ok, else throws with its error.
  json::object Call(const json::object& command, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::string reply_text = Raw(json::serialize(command), limit);
    json::value reply = json::parse(reply_text);
    const auto& o = reply.as_object();
    // The error carries both the command and the full reply, so a failing test shows what was
    // refused and why.
    if (!o.at("ok").as_bool()) {
      throw std::runtime_error("signing server: " + json::serialize(command) + ": " + reply_text);
    }
    return o;
  }

  // A wait command: the matching session, or nothing on timeout.
  std::optional<int> Wait(json::object command, std::chrono::milliseconds limit) {
    command["cmd"] = "wait";
    // The simulator takes seconds: a limit of 1500 ms is sent as 1.5.
    command["timeout"] = static_cast<double>(limit.count()) / 1000.0;
    // The reply comes at the latest when the simulator's own limit passes.
    std::string reply_text = Raw(json::serialize(command), limit + std::chrono::seconds(30));
    // Only the error "timeout" is an ordinary outcome here. Any other refusal, such as a malformed
    // condition, throws so that it cannot pass for a condition that was not met in time.
    json::value reply = json::parse(reply_text);
    const auto& o = reply.as_object();
    if (o.at("ok").as_bool()) return static_cast<int>(o.at("session").to_number<std::int64_t>());
    if (Text(o.at("error")) == "timeout") return std::nullopt;
    throw std::runtime_error("signing server: " + json::serialize(command) + ": " + reply_text);
  }
};

// Once impl_ exists, a throw from any later step still destroys it, which closes the socket and
// kills a child already started. The destructor of SigningServer itself does not run then, so its
// log check is skipped.
SigningServer::SigningServer(SigningServerOptions options) : impl_(std::make_unique<Impl>()) {
  const std::string& dir = impl_->dir.path();
  ProcessOptions o;
  o.argv = {"/usr/bin/python3",
            std::string(TARVELO_SOURCE_DIR) + "/tools/signing-server/signing_server.py",
            "--listen",
            options.listen,
            "--control",
            "127.0.0.1:0",
            "--log",
            dir + "/messages.log"};
  // Keeps Python from writing __pycache__ folders into the source tree.
  o.env_set["PYTHONDONTWRITEBYTECODE"] = "1";
  // The account it binds by credentials and the access tokens it hands out are the suite's
  // canaries, given in files (a command line is anyone's to read, and a failing test prints it).
  std::ofstream(dir + "/account-password") << canary::kAccountPassword << "\n";
  // Each temporary stream is closed at the end of its statement, so both files are complete before
  // the child starts and can read them.
  std::ofstream(dir + "/access-token") << canary::kAccessToken << "\n";
  o.argv.insert(o.argv.end(), {"--email", std::string(kSimAccountEmail), "--password-file", dir + "/account-password",
                               "--token-file", dir + "/access-token", "--tokens-from-state"});
  if (options.tls) {
    std::string key = dir + "/tls-key.pem";
    ca_file_ = dir + "/tls-cert.pem";
    // The certificate is its own issuer, so the file the server presents is also the one a client
    // has to trust. It must exist before the process starts.
    MakeLoopbackCertificate(key, ca_file_);
    o.argv.insert(o.argv.end(), {"--tls-cert", ca_file_, "--tls-key", key});
  }
  if (options.auth) o.argv.push_back("--auth");
  for (const auto& cert : options.certs) o.argv.insert(o.argv.end(), {"--cert", cert});
  o.argv.insert(o.argv.end(), options.extra_args.begin(), options.extra_args.end());
  impl_->child = std::make_unique<Child>(o);

  // "control on HOST:PORT" comes first, then "listening on ws://HOST:PORT/" ends the start.
  auto& child = *impl_->child;
  // The pipe may deliver the line in pieces. The second wait, for the slash and newline that end
  // the URL, makes sure that it is whole before it is cut out below.
  if (!child.WaitForOutput("listening on ", std::chrono::seconds(30)) ||
      !child.WaitForOutput("/\n", std::chrono::seconds(30))) {
    throw std::runtime_error("signing server did not start: " + child.Output());
  }
  const std::string& out = child.Output();
  auto control_at = out.find("control on ");
  auto listen_at = out.find("listening on ");
  // The cuts below rely on the control line coming first.
  if (control_at == std::string::npos || control_at > listen_at) {
    throw std::runtime_error("signing server did not start: " + out);
  }
  std::string control = out.substr(control_at + 11, out.find('\n', control_at) - control_at - 11);
  url_ = out.substr(listen_at + 13, out.find('\n', listen_at) - listen_at - 13);
  auto url_port_at = url_.rfind(':');
  port_ = ParsePort(std::string_view(url_).substr(url_port_at + 1, url_.size() - url_port_at - 2));
  int control_port = ParsePort(std::string_view(control).substr(control.rfind(':') + 1));

  impl_->control_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->control_fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(control_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(impl_->control_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("signing server: cannot reach the control port " + control);
  }
}

// The log is read here, while impl_ still holds the temporary folder; once the members are
// destroyed the file is gone.
SigningServer::~SigningServer() {
  // The simulator logs the secret fields it receives and sends masked: a canary in its log is one
  // the agent sent where no secret belongs.
  for (const auto& hit : canary::Find(Log())) ADD_FAILURE() << "a secret canary in the simulator's log, " << hit;
}

std::vector<SimSession> SigningServer::Sessions() {
  json::object cmd{{"cmd", "sessions"}};
  auto reply = impl_->Call(cmd);
  std::vector<SimSession> out;
  for (const auto& s : reply.at("sessions").as_array()) out.push_back(ToSession(s));
  return out;
}

// Fetches the whole list anew and returns a copy, so the result is a snapshot: call again to see
// later changes.
SimSession SigningServer::Session(int id) {
  for (auto& s : Sessions()) {
    if (s.id == id) return s;
  }
  throw std::runtime_error("signing server: no session " + std::to_string(id));
}

std::vector<std::string> SigningServer::SendSignRequests(int session, const SimSignRequest& request) {
  json::object cmd{{"cmd", "sign"},
                   {"session", session},
                   {"count", request.count},
                   {"sign_type", request.sign_type},
                   {"client_id", request.client_id},
                   {"description", request.description},
                   {"attr_cert_serial", request.attr_cert_serial},
                   {"signatures", HexList(request.signatures)}};
  // An absent digests key, unlike an empty list, leaves the choice of digests to the simulator.
  // req_id is likewise sent only when given.
  if (!request.digests.empty()) cmd["digests"] = HexList(request.digests);
  if (request.req_id) cmd["req_id"] = *request.req_id;
  // The returned ids come from the reply, so they are right for generated names as well as for a
  // given req_id.
  auto reply = impl_->Call(cmd);
  std::vector<std::string> ids;
  for (const auto& id : reply.at("req_ids").as_array()) ids.push_back(Text(id));
  return ids;
}

void SigningServer::AccessConfirmed(int session, const std::string& client_id, const std::string& client_name) {
  json::object client{{"id", client_id}, {"name", client_name}};
  impl_->Call({{"cmd", "access_confirmed"}, {"session", session}, {"client", client}});
}

void SigningServer::AccessRefused(int session, const std::string& client_id) {
  impl_->Call({{"cmd", "access_refused"}, {"session", session}, {"client_id", client_id}});
}

void SigningServer::AccessTokenReleased(int session) { impl_->Call({{"cmd", "token_released"}, {"session", session}}); }

// fields_json is parsed before anything is sent, so malformed JSON throws here and leaves the
// control connection as it was.
void SigningServer::Send(int session, const std::string& type, const std::string& fields_json) {
  impl_->Call({{"cmd", "send"}, {"session", session}, {"type", type}, {"fields", json::parse(fields_json)}});
}

// The bytes travel as hex because a JSON string cannot carry arbitrary binary data.
void SigningServer::SendRaw(int session, const std::string& bytes, bool text_frame) {
  impl_->Call({{"cmd", "raw"}, {"session", session}, {"hex", Hex(bytes)}, {"text", text_frame}});
}

void SigningServer::FailNext(const std::string& command, const std::string& mode, const std::string& code,
                             const std::string& message, std::optional<int> session) {
  // Empty code and message are left out of the command, not sent as empty strings, so a test
  // cannot ask for an explicitly empty one through this method. Without a session the key is
  // absent too.
  json::object cmd{{"cmd", "fail_next"}, {"command", command}, {"mode", mode}};
  if (!code.empty()) cmd["code"] = code;
  if (!message.empty()) cmd["message"] = message;
  if (session) cmd["session"] = *session;
  impl_->Call(cmd);
}

void SigningServer::Open(int session) { impl_->Call({{"cmd", "open"}, {"session", session}}); }

void SigningServer::Close(int session, int code, const std::string& reason) {
  impl_->Call({{"cmd", "close"}, {"session", session}, {"code", code}, {"reason", reason}});
}

// Uses the same command as Close, with "how" in place of a code and reason, since no close frame
// is sent that could carry them.
void SigningServer::Drop(int session) { impl_->Call({{"cmd", "close"}, {"session", session}, {"how", "abrupt"}}); }

std::string SigningServer::AddCert(const std::string& path) {
  return Text(impl_->Call({{"cmd", "add_cert"}, {"path", path}}).at("serial"));
}

void SigningServer::SetState(const std::string& state_json) {
  impl_->Call({{"cmd", "set_state"}, {"state", json::parse(state_json)}});
}

// This and the next three methods name only the condition; Impl::Wait adds the command name and
// the timeout. The simulator does the waiting, so the test's thread blocks on one reply and does
// not poll.
std::optional<int> SigningServer::WaitState(std::optional<int> session, const std::string& state,
                                            std::chrono::milliseconds limit) {
  json::object cmd{{"state", state}};
  if (session) cmd["session"] = *session;
  return impl_->Wait(std::move(cmd), limit);
}

std::optional<int> SigningServer::WaitCounter(std::optional<int> session, const std::string& counter,
                                              std::int64_t at_least, std::chrono::milliseconds limit) {
  // The comparison is "at least", so a counter that has already passed the wanted value still
  // satisfies the wait.
  json::object cmd{{"counter", counter}, {"at_least", at_least}};
  if (session) cmd["session"] = *session;
  return impl_->Wait(std::move(cmd), limit);
}

std::optional<int> SigningServer::WaitReceived(std::optional<int> session, const std::string& type,
                                               std::int64_t at_least, std::chrono::milliseconds limit) {
  json::object cmd{{"received", type}, {"at_least", at_least}};
  if (session) cmd["session"] = *session;
  return impl_->Wait(std::move(cmd), limit);
}

std::optional<int> SigningServer::WaitSessions(int count, std::chrono::milliseconds limit) {
  return impl_->Wait({{"sessions", count}}, limit);
}

std::string SigningServer::Messages(int session, const std::string& type) {
  json::object cmd{{"cmd", "messages"}, {"session", session}};
  if (!type.empty()) cmd["type"] = type;
  // The temporary reply lives until the end of this full expression, so serializing a reference
  // into it is fine; keeping that reference in a variable would not be.
  return json::serialize(impl_->Call(cmd).at("messages"));
}

// Sends the text unparsed and returns the reply unchecked, so tests can try commands that are
// refused. It must be a single line: Raw adds the newline and reads one reply, and a second line
// inside would put later replies out of step.
std::string SigningServer::Command(const std::string& json, std::chrono::milliseconds limit) {
  return impl_->Raw(json, limit);
}

// Reads the file afresh on each call. A file that cannot be opened gives "", the same as an empty
// log.
std::string SigningServer::Log() const {
  std::ifstream in(impl_->dir.path() + "/messages.log", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// When the limit passes, the process is still running and the destructor of Child kills it later.
// After a normal end the log file stays readable, as the folder lives as long as this object.
std::optional<int> SigningServer::Stop(std::chrono::milliseconds limit) {
  impl_->child->Signal(SIGTERM);
  return impl_->child->Wait(limit);
}

}  // namespace tarvelo::testing
