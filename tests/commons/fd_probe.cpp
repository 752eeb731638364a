// A helper for the descriptor tests, in two roles.
//
//   fd_probe list OUT
//     Writes the descriptors it holds, one "<number> <target>" line each, to OUT (beside it
//     first, then renamed, so that the test never reads half a file).
//   fd_probe spawn detached|watched|quiet|missing OUT [deny=SYSCALL:ERRNO,...]
//     Opens a few descriptors without close-on-exec, optionally makes system calls fail as an
//     old kernel or a seccomp policy would, and starts "fd_probe list OUT" through the agent's
//     own process start: detached, or as a watched child that it waits for ("quiet": one whose
//     output is discarded). "missing" starts a
//     program that does not exist instead and writes the error to OUT.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "commons/xctx/spawn.h"
#include "commons/xproc/child.h"
#include "commons/xproc/detached.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tarvelo;

// Looks at every number rather than listing /proc/self/fd: the listing may be one of the
// calls denied.
int List(const std::string& out) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const int top = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  std::string lines;
  for (int fd = 0; fd < top; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) continue;
    std::error_code ec;
    auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    lines += std::to_string(fd) + " " + (ec ? "?" : target.string()) + "\n";
  }
  std::ofstream(out + ".tmp") << lines;
  fs::rename(out + ".tmp", out);
  return 0;
}

// Makes the named system calls fail with the given errno (x86-64 only).
bool Deny(const std::string& spec) {
  const std::map<std::string, int> calls = {{"close_range", __NR_close_range}, {"getdents64", __NR_getdents64}};
  const std::map<std::string, int> errnos = {{"ENOSYS", ENOSYS}, {"EPERM", EPERM}, {"EINVAL", EINVAL}};
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  size_t start = 0;
  while (start < spec.size()) {
    size_t end = spec.find(',', start);
    if (end == std::string::npos) end = spec.size();
    std::string item = spec.substr(start, end - start);
    start = end + 1;
    auto colon = item.find(':');
    if (colon == std::string::npos) return false;
    auto call = calls.find(item.substr(0, colon));
    auto err = errnos.find(item.substr(colon + 1));
    if (call == calls.end() || err == errnos.end()) return false;
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(call->second), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<__u32>(err->second)));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// A descriptor left open by mistake, placed above the standard streams.
bool Leak(int fd) {
  if (fd < 0) return false;
  int moved = ::fcntl(fd, F_DUPFD, 3);
  ::close(fd);
  return moved >= 0;
}

Task<void> WaitFor(std::shared_ptr<xproc::Child> child, std::shared_ptr<Err> result) {
  auto waiting = child->Wait();
  *result = co_await std::move(waiting);
}

int Spawn(const std::string& how, const std::string& out, const std::string& deny) {
  // The standard streams the probe was started without are kept free for the process start,
  // as in a program that opened nothing else before it.
  std::vector<int> placeholders;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) placeholders.push_back(::open("/dev/null", O_RDONLY));
  }
  if (!deny.empty() && !Deny(deny)) {
    std::perror("seccomp");
    return 3;
  }
  int pipe_fds[2] = {-1, -1};
  if (!Leak(::open("/dev/null", O_RDONLY)) || ::pipe(pipe_fds) != 0 || !Leak(pipe_fds[0]) || !Leak(pipe_fds[1]) ||
      !Leak(::socket(AF_UNIX, SOCK_STREAM, 0))) {
    std::perror("leak");
    return 3;
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> args = {"list", out};
  asio::io_context io;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (int fd : placeholders) ::close(fd);

  if (how == "missing") {
    Err err = xproc::StartDetached("/nonexistent/program", args);
    std::ofstream(out) << ErrText(err);
    return 0;
  }
  if (how == "detached") {
    Err err = xproc::StartDetached(self, args);
    if (err) std::fprintf(stderr, "%s\n", err->Text().c_str());
    return err ? 1 : 0;
  }
  auto child = xproc::Child::Start(io.get_executor(),
                                   {.program = self, .args = args, .env = env, .discard_output = how == "quiet"});
  if (!child) {
    std::fprintf(stderr, "%s\n", ErrText(child.error()).c_str());
    return 1;
  }
  auto result = std::make_shared<Err>(xerror::New("not waited for"));
  xctx::Go(io.get_executor(), "wait", WaitFor(std::move(*child), result));
  io.run();
  if (*result) std::fprintf(stderr, "%s\n", ErrText(*result).c_str());
  return *result ? 1 : 0;
}

}  // namespace

// Under AddressSanitizer, the leak check at exit lists the process's threads, and listing may
// be one of the calls denied here.
extern "C" [[gnu::used]] const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "list") return List(args[1]);
  if (args.size() >= 3 && args[0] == "spawn") {
    std::string deny;
    if (args.size() == 4 && args[3].rfind("deny=", 0) == 0) deny = args[3].substr(5);
    return Spawn(args[1], args[2], deny);
  }
  std::fprintf(stderr,
               "usage: fd_probe list OUT | fd_probe spawn detached|watched|quiet|missing OUT [deny=CALL:ERRNO,...]\n");
  return 2;
}
