#pragma once

// The signing-server simulator (tools/signing-server/signing_server.py) as a child process, with its
// control port offered as blocking calls.
//
// Threads: the calls block, so make them from the test's own thread, never from the agent's loop
// thread (run the loop on a thread of its own, or between calls). One object is not for use by two
// threads at once. Every call that can wait takes a limit; a call whose command the simulator
// refuses throws std::runtime_error with the simulator's error text.
//
// The simulator writes its readable message log to a file in the object's temporary folder (Log()),
// so that a chatty run never fills the output pipe. The process is killed with the object; Stop()
// ends it the gentle way and gives its exit status.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace tarvelo::testing {

// The account that a bind by credentials names; its password is canary::kAccountPassword, and
// the access tokens handed out are canary::kAccessToken (in the key state) followed by a count.
inline constexpr std::string_view kSimAccountEmail = "user@example.org";

struct SigningServerOptions {
  bool tls = false;                     // wss, with a fresh self-signed certificate for 127.0.0.1 (ca_file())
  bool auth = false;                    // session authentication by signature (--auth)
  std::vector<std::string> certs;       // key certificate files, DER or PEM (--cert)
  std::string listen = "127.0.0.1:0";   // gateway address; port 0 picks one
  std::vector<std::string> extra_args;  // any other knob, e.g. {"--hold-open"} or {"--auth-fail", "close"}
};

// One batch of sign requests for SendSignRequests. Byte fields hold raw bytes.
struct SimSignRequest {
  int count = 1;
  std::vector<std::string> digests;   // every request carries these; empty: one random 32-byte digest each
  std::optional<std::string> req_id;  // only with count 1; default "req-<session>-<n>"
  std::string sign_type = "PLAIN";    // PLAIN, SESSION_AUTH, ACCESS_CONFIRM, ACCESS_BY_CREDENTIALS_CONFIRM
  std::string client_id;
  std::string description;
  std::string attr_cert_serial;
  std::vector<std::string> signatures;  // signatures for the agent to validate
};

// A session as the simulator sees it.
struct SimSession {
  int id = 0;
  // awaiting-version, authenticating, auth-failed, held, open, closed
  std::string state;
  std::string peer;
  std::string version;          // the agent's Version text
  std::string key_cert_serial;  // upper-case hex of the verified key certificate; empty: none yet
  std::string token;            // the access token as the simulator last gave it
  std::optional<int> close_code;
  std::vector<std::string> pending;  // req_ids sent and not answered yet
  // requests, answers, verified, unchecked, invalid, refused, duplicates, unknown, commands, faults
  std::map<std::string, std::int64_t> counters;

  std::int64_t Counter(const std::string& name) const;
};

class SigningServer {
 public:
  explicit SigningServer(SigningServerOptions options = {});
  ~SigningServer();
  SigningServer(const SigningServer&) = delete;
  SigningServer& operator=(const SigningServer&) = delete;

  // ws://127.0.0.1:PORT/ or wss://…
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  // The certificate that makes the wss server trusted; "" without TLS.
  const std::string& ca_file() const { return ca_file_; }

  std::vector<SimSession> Sessions();
  SimSession Session(int id);

  // Sends sign requests to a session; their req_ids in order.
  std::vector<std::string> SendSignRequests(int session, const SimSignRequest& request);
  void AccessConfirmed(int session, const std::string& client_id, const std::string& client_name);
  void AccessRefused(int session, const std::string& client_id);
  void AccessTokenReleased(int session);
  // Any gateway message; fields as a JSON object (bytes in hex, sign types by name).
  void Send(int session, const std::string& type, const std::string& fields_json = "{}");
  // One WebSocket frame with exactly these bytes (binary, or text).
  void SendRaw(int session, const std::string& bytes, bool text_frame = false);

  // The next command result (command: upload, token, bind or any) is an error (mode "error", with
  // code and message when given), empty ("empty": neither result nor error) or left out ("none").
  // Without a session it applies to whichever session sends the command first.
  void FailNext(const std::string& command, const std::string& mode = "error", const std::string& code = "",
                const std::string& message = "", std::optional<int> session = std::nullopt);

  // Sends SessionOpened to a session held by --hold-open (or one that failed authentication).
  void Open(int session);
  // Closes from the server side: a close frame with code and reason, or (abrupt) the TCP connection
  // dropped without one. Returns at once; wait for the state "closed" to see the end.
  void Close(int session, int code = 1000, const std::string& reason = "");
  void Drop(int session);

  // A key certificate (DER or PEM file) to verify signatures against; its serial in upper-case hex.
  std::string AddCert(const std::string& path);
  // The KeyState of sessions opened later, as JSON (see the simulator's README).
  void SetState(const std::string& state_json);

  // Waits until a session (the given one, or any) is in state / has a counter at least at_least /
  // has received at_least messages of a type; the session's id, or nothing when the limit passed.
  std::optional<int> WaitState(std::optional<int> session, const std::string& state,
                               std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::optional<int> WaitCounter(std::optional<int> session, const std::string& counter, std::int64_t at_least,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::optional<int> WaitReceived(std::optional<int> session, const std::string& type, std::int64_t at_least,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until at least count sessions have connected (closed ones included); the newest one's id.
  std::optional<int> WaitSessions(int count, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // The messages a session received, as the JSON array [{"type": …, "fields": {…}}] (bytes in hex,
  // the password masked); only those of type when it is given.
  std::string Messages(int session, const std::string& type = "");

  // One control command as a JSON line; the reply line, whether it says ok or not.
  std::string Command(const std::string& json, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // The message log so far (one readable line per message, connection and fault).
  std::string Log() const;
  // SIGTERM, then the exit status (nothing when it did not end within the limit).
  std::optional<int> Stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string url_;
  int port_ = 0;
  std::string ca_file_;
};

}  // namespace tarvelo::testing
