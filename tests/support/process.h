#pragma once

// Real child processes for tests: start a program, read its standard error, signal it, and
// collect its exit status.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvelo::testing {

struct ProcessOptions {
  std::vector<std::string> argv;               // argv[0] is the program path
  std::map<std::string, std::string> env_set;  // added to (or replacing in) the test's environment
  std::vector<std::string> env_unset;
  std::optional<std::string> cwd;
  std::vector<int> closed_fds;  // standard streams (0 to 2) the program is started without
};

class Child {
 public:
  explicit Child(const ProcessOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads the child's standard error until text appears in it; false on timeout or end.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The same until text has appeared times times.
  bool WaitForOutput(const std::string& text, std::size_t times,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));
  // How often text appears in the output read so far.
  std::size_t Count(const std::string& text) const;
  void Signal(int sig);
  // Waits for the exit status (reading the rest of the output); nothing on timeout.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Standard output and standard error together, as read so far.
  const std::string& Output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  bool ReadSome(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string output_;
  std::optional<int> status_;
};

struct ProcessResult {
  int status = -1;
  std::string output;
};

// Runs a program to its end.
ProcessResult RunProcess(const ProcessOptions& options, std::chrono::milliseconds limit = std::chrono::seconds(10));

// An EC P-256 key and its self-signed certificate (PEM files), valid for a day, with the given
// subjectAltName entries ("IP:127.0.0.1,DNS:signing.example"; none when empty); made with
// openssl, which failing throws std::runtime_error.
void MakeSelfSignedCertificate(const std::string& key_file, const std::string& cert_file, const std::string& subject,
                               const std::string& alt_names);
// The same for 127.0.0.1.
void MakeLoopbackCertificate(const std::string& key_file, const std::string& cert_file);

// A loopback TCP listener of the user nobody (uid 65534; starting it needs root), as another user
// squatting on a port would be. It prints "port=N" on its first line, accepts one connection and
// prints "got=B;" with the number of bytes it read before the connection's end, then stays 30 s.
// before_listen is Python run on its socket s before it listens (a socket option, say).
ProcessOptions ListenerOfAnotherUser(const std::string& before_listen = "");
// The port a started ListenerOfAnotherUser printed ("" before its first line).
std::string ListenerPort(const Child& listener);

// Processes whose executable is the file at path (as the kernel sees it).
std::vector<pid_t> ProcessesRunning(const std::string& path);
// Waits (up to limit) until such a process exists; its pid, or -1.
pid_t WaitForProcess(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(10));
// SIGKILLs every such process and waits until they are gone.
void KillProcessesRunning(const std::string& path);

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tarvelo::testing
