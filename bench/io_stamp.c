/* Preloaded into the processes of a stand-in world to time the legs of the sign path inside the
 * agent (bench/sign_bench.py --only legs). In the process whose executable's path ends with
 * TARVELO_IO_STAMP_EXE it records the CLOCK_MONOTONIC time, descriptor and size of every
 * successful send and receive on a socket and of every connect, in memory, and writes them as
 * lines "<ns> <call> <fd> <bytes>" (call 1 send, 2 receive, 4 connect) to
 * TARVELO_IO_STAMP_DIR/io.<pid> when the process exits. Other processes only pass the calls on.
 * The variables and LD_PRELOAD are dropped from the environment at load, so that children run
 * without it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

struct stamp {
  long long ns;
  int call;
  int fd;
  long bytes;
};

enum { kCapacity = 4 << 20 };
static struct stamp *stamps;
static long count;
static char out_dir[PATH_MAX];

__attribute__((constructor)) static void io_stamp_init(void) {
  const char *suffix = getenv("TARVELO_IO_STAMP_EXE");
  const char *dir = getenv("TARVELO_IO_STAMP_DIR");
  char exe[PATH_MAX] = {0};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (suffix && dir && n > 0 && strlen(dir) < sizeof out_dir && (size_t)n >= strlen(suffix) &&
      strcmp(exe + n - strlen(suffix), suffix) == 0) {
    stamps = malloc(sizeof *stamps * kCapacity);
    strcpy(out_dir, dir);
    unsetenv("TARVELO_IO_STAMP_EXE");
    unsetenv("TARVELO_IO_STAMP_DIR");
    unsetenv("LD_PRELOAD");
  }
}

static void add(int call, int fd, long bytes) {
  if (!stamps || count >= kCapacity) return;
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  stamps[count++] = (struct stamp){t.tv_sec * 1000000000LL + t.tv_nsec, call, fd, bytes};
}

__attribute__((destructor)) static void io_stamp_write(void) {
  if (!stamps) return;
  char path[PATH_MAX + 32];
  snprintf(path, sizeof path, "%s/io.%d", out_dir, (int)getpid());
  FILE *f = fopen(path, "w");
  if (!f) return;
  for (long i = 0; i < count; i++) {
    fprintf(f, "%lld %d %d %ld\n", stamps[i].ns, stamps[i].call, stamps[i].fd, stamps[i].bytes);
  }
  fclose(f);
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t sendmsg(int fd, const struct msghdr *m, int flags) {
  static __typeof__(&sendmsg) next;
  if (!next) next = NEXT(sendmsg);
  ssize_t r = next(fd, m, flags);
  if (r > 0) add(1, fd, r);
  return r;
}

ssize_t recvmsg(int fd, struct msghdr *m, int flags) {
  static __typeof__(&recvmsg) next;
  if (!next) next = NEXT(recvmsg);
  ssize_t r = next(fd, m, flags);
  if (r > 0) add(2, fd, r);
  return r;
}

ssize_t recv(int fd, void *buffer, size_t size, int flags) {
  static __typeof__(&recv) next;
  if (!next) next = NEXT(recv);
  ssize_t r = next(fd, buffer, size, flags);
  if (r > 0) add(2, fd, r);
  return r;
}

int connect(int fd, const struct sockaddr *address, socklen_t size) {
  static __typeof__(&connect) next;
  if (!next) next = NEXT(connect);
  add(4, fd, 0);
  return next(fd, address, size);
}
