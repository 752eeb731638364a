/* Stops a process of the world (SIGSTOP to itself) just before a chosen file call, so that a test
 * can look at what the process has left on disk at that very step and kill it there. Preloaded
 * into the agent by the world (World.start_agent(stop_at=...)); built by the world with cc.
 *
 *   TARVELO_STOP_AT="EXE CALL PATH [N]"
 *
 * EXE: the end of the process's executable path ("/agent.new"); CALL: open (open, openat and
 * their 64-bit forms), mkdir or rename (rename, renameat, renameat2; PATH is matched against the
 * new name); PATH: the end of the path given to the call. The Nth matching call (default 1) stops
 * the process, once; every call, that one included, then goes on to the C library. The process's
 * children inherit the variable and match it against their own executable. A line on standard
 * error names the call that stopped the process. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static char want_exe[256], want_call[16], want_path[1024];
static int want_count = 1;
static int armed;
static int seen;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static int ends_with(const char *s, const char *end) {
  size_t n = strlen(s), m = strlen(end);
  return m <= n && strcmp(s + n - m, end) == 0;
}

__attribute__((constructor)) static void setup(void) {
  const char *spec = getenv("TARVELO_STOP_AT");
  if (!spec) return;
  if (sscanf(spec, "%255s %15s %1023s %d", want_exe, want_call, want_path, &want_count) < 3) return;
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = 0;
  armed = ends_with(exe, want_exe);
}

static void check(const char *call, const char *path) {
  if (!armed || !path || strcmp(call, want_call) != 0 || !ends_with(path, want_path)) return;
  pthread_mutex_lock(&lock);
  int stop = ++seen == want_count;
  pthread_mutex_unlock(&lock);
  if (!stop) return;
  char line[1200];
  int len = snprintf(line, sizeof line, "stop_at: %s %s: stopped (pid %d)\n", call, path, (int)getpid());
  if (len > 0) (void)!write(2, line, (size_t)len < sizeof line ? (size_t)len : sizeof line - 1);
  raise(SIGSTOP);
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

/* The open family takes a mode only when it creates; the four variadic forms differ only in the
 * leading directory argument. */
#define OPEN_HOOK(name, params, args)                                                                 \
  int name params {                                                                                   \
    va_list ap;                                                                                       \
    va_start(ap, flags);                                                                              \
    mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0; \
    va_end(ap);                                                                                       \
    check("open", path);                                                                              \
    return NEXT(name) args;                                                                           \
  }

OPEN_HOOK(open, (const char *path, int flags, ...), (path, flags, mode))
OPEN_HOOK(open64, (const char *path, int flags, ...), (path, flags, mode))
OPEN_HOOK(openat, (int dir, const char *path, int flags, ...), (dir, path, flags, mode))
OPEN_HOOK(openat64, (int dir, const char *path, int flags, ...), (dir, path, flags, mode))

int __open_2(const char *path, int flags) {
  check("open", path);
  return NEXT(__open_2)(path, flags);
}

int __open64_2(const char *path, int flags) {
  check("open", path);
  return NEXT(__open64_2)(path, flags);
}

int mkdir(const char *path, mode_t mode) {
  check("mkdir", path);
  return NEXT(mkdir)(path, mode);
}

int mkdirat(int dir, const char *path, mode_t mode) {
  check("mkdir", path);
  return NEXT(mkdirat)(dir, path, mode);
}

int rename(const char *from, const char *to) {
  check("rename", to);
  return NEXT(rename)(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  check("rename", to);
  return NEXT(renameat)(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
  check("rename", to);
  return NEXT(renameat2)(from_dir, from, to_dir, to, flags);
}
