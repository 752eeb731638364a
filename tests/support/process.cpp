/*
 * Forks and executes programs with both output streams joined in one pipe, and gathers that output
 * while waiting for a text or for the exit. The waiting calls of Child all read through ReadSome,
 * which appends to output_ and marks the end of the stream by setting out_fd_ to -1; status_ is
 * set once the child has been reaped. The helpers below build on this to run openssl and a
 * listener under another uid, or look processes up in /proc.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace tarvelo::testing {

Child::Child(const ProcessOptions& options) {
  // The environment and argument arrays are built before the fork, since allocating memory in the
  // child of a threaded process can deadlock. Removals come before additions, so a name in both
  // env_unset and env_set ends up set.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : options.env_unset) env.erase(name);
  for (const auto& [k, v] : options.env_set) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These pointers borrow from env_strings, which must be complete by now: growing it later would
  // move the strings and leave the pointers dangling.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // O_CLOEXEC drops both original pipe ends at exec, while the copies dup2 makes on 1 and 2 stay
  // open. A stray copy of the write end would keep the reader from seeing the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test that dies takes its helpers (servers, agents) with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    if (null_fd > 2) ::close(null_fd);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    // Closing comes after the redirections, which would otherwise open these streams again. Status
    // 126 then means that the working folder could not be entered, 127 that the program could not
    // be executed.
    for (int fd : options.closed_fds) ::close(fd);
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  out_fd_ = fds[0];
}

// An empty status_ means the child has not been reaped, so its pid is still its own: it is killed
// and then waited for, leaving no zombie. With a status the pid may already belong to another
// process and is left alone.
Child::~Child() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

// False covers a timeout, an interrupted poll and the end of the stream; callers tell the end
// apart by out_fd_ being -1.
bool Child::ReadSome(std::chrono::milliseconds limit) {
  if (out_fd_ < 0) return false;
  pollfd p{out_fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (r <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(out_fd_, buf, sizeof buf);
  if (n <= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
    return false;
  }
  output_.append(buf, static_cast<size_t>(n));
  return true;
}

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  return WaitForOutput(text, 1, limit);
}

bool Child::WaitForOutput(const std::string& text, std::size_t times, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The whole output so far is searched, not just new bytes, so text that arrived earlier counts
  // and a match split over two reads is found.
  while (Count(text) < times) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ReadSome(left)) {
      if (Count(text) >= times) return true;
      if (out_fd_ < 0 || left.count() <= 0) return false;
    }
  }
  return true;
}

std::size_t Child::Count(const std::string& text) const {
  std::size_t n = 0;
  // Stepping by one character counts overlapping matches: "aa" is found twice in "aaa".
  for (auto at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) ++n;
  return n;
}

// Call this before Wait has returned a status; afterwards the pid is reaped and may be reused.
void Child::Signal(int sig) { ::kill(pid_, sig); }

// Checks for the exit and reads output in turn, because a child blocked on a full pipe would never
// exit.
std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported the way shells do it: SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // After the end of the stream ReadSome returns at once, so the sleep keeps this loop from
    // spinning.
    if (!ReadSome(std::chrono::milliseconds(20))) ::usleep(5000);
  }
  // Collects what is still in the pipe. The 200 ms bound matters when a grandchild holds the write
  // end open: silence then ends the loop.
  while (ReadSome(std::chrono::milliseconds(200))) {
  }
  return status_;
}

ProcessResult RunProcess(const ProcessOptions& options, std::chrono::milliseconds limit) {
  Child child(options);
  auto status = child.Wait(limit);
  // A timeout gives status -1 with the output so far, and the destructor of child then kills the
  // program.
  return {status.value_or(-1), child.Output()};
}

std::vector<pid_t> ProcessesRunning(const std::string& path) {
  std::vector<pid_t> pids;
  std::error_code ec;
  const auto want = std::filesystem::weakly_canonical(path, ec);
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", link_ec);
    // A process that has ended meanwhile, or whose link may not be read, sets link_ec and is
    // skipped.
    if (!link_ec && exe == want) pids.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return pids;
}

pid_t WaitForProcess(const std::string& path, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto pids = ProcessesRunning(path);
    if (!pids.empty()) return pids.front();
    ::usleep(20000);
  }
  return -1;
}

void KillProcessesRunning(const std::string& path) {
  // 250 rounds of 20 ms bound the wait to about five seconds. Looking again each round also
  // catches processes started in between.
  for (int i = 0; i < 250; ++i) {
    auto pids = ProcessesRunning(path);
    if (pids.empty()) return;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    ::usleep(20000);
  }
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarvelo-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the Xs in place, so tmpl holds the real path afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void MakeSelfSignedCertificate(const std::string& key_file, const std::string& cert_file, const std::string& subject,
                               const std::string& alt_names) {
  ProcessOptions gen;
  gen.argv = {"/usr/bin/openssl",
              "req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:prime256v1",
              "-nodes",
              "-keyout",
              key_file,
              "-out",
              cert_file,
              "-days",
              "1",
              "-subj",
              subject};
  if (!alt_names.empty()) {
    gen.argv.push_back("-addext");
    gen.argv.push_back("subjectAltName=" + alt_names);
  }
  auto result = RunProcess(gen);
  if (result.status != 0) throw std::runtime_error("openssl failed: " + result.output);
}

void MakeLoopbackCertificate(const std::string& key_file, const std::string& cert_file) {
  MakeSelfSignedCertificate(key_file, cert_file, "/CN=127.0.0.1", "IP:127.0.0.1");
}

// before_listen is pasted in front of the listen line as it stands, so a non-empty value must end
// with its own newline. Port 0 lets the kernel choose, hence the printed port. The listener does a
// single recv of up to 100 bytes; "got=0;" means that the peer closed without sending.
ProcessOptions ListenerOfAnotherUser(const std::string& before_listen) {
  ProcessOptions o;
  o.argv = {"/usr/bin/setpriv",
            "--reuid=65534",
            "--regid=65534",
            "--clear-groups",
            "/usr/bin/python3",
            "-c",
            "import socket\n"
            "s=socket.socket(); s.bind(('127.0.0.1',0))\n" +
                before_listen +
                "s.listen(5)\n"
                "print('port=%d' % s.getsockname()[1], flush=True)\n"
                "c,_=s.accept(); data=c.recv(100); print('got=%d;' % len(data), flush=True)\n"
                "import time; time.sleep(30)\n"};
  return o;
}

std::string ListenerPort(const Child& listener) {
  const std::string& out = listener.Output();
  const auto start = out.find("port=");
  const auto end = out.find('\n', start);
  // Requiring the newline keeps a half-read number from being returned. For "port=40123\n", start
  // is 0 and end is 10, which leaves the five digits from position 5.
  if (start == std::string::npos || end == std::string::npos) return "";
  return out.substr(start + 5, end - start - 5);
}

}  // namespace tarvelo::testing
