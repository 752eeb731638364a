/* Preloaded into a program whose start is timed: when the program's listen() on the TCP port named
 * by TARVELO_LISTEN_STAMP_PORT returns successfully, the CLOCK_MONOTONIC time in nanoseconds is
 * written to the file named by TARVELO_LISTEN_STAMP_FILE. The moment the port takes connections is
 * thus known without polling the port, which would either add its interval to the figure or take a
 * core from the program being timed. The variables and LD_PRELOAD are dropped from the environment
 * at load, so the program's children run without the stamp. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int stamp_port = -1;
static char stamp_file[4096];

__attribute__((constructor)) static void stamp_init(void) {
  const char *port = getenv("TARVELO_LISTEN_STAMP_PORT");
  const char *file = getenv("TARVELO_LISTEN_STAMP_FILE");
  char *end = NULL;
  long n = port ? strtol(port, &end, 10) : -1;
  if (port && *port && *end == '\0' && n >= 1 && n <= 65535 && file && strlen(file) < sizeof stamp_file) {
    stamp_port = (int)n;
    strcpy(stamp_file, file);
  }
  unsetenv("TARVELO_LISTEN_STAMP_PORT");
  unsetenv("TARVELO_LISTEN_STAMP_FILE");
  unsetenv("LD_PRELOAD");
}

int listen(int fd, int backlog) {
  static int (*real_listen)(int, int);
  if (!real_listen) real_listen = (int (*)(int, int))dlsym(RTLD_NEXT, "listen");
  int rc = real_listen(fd, backlog);
  if (rc != 0 || stamp_port < 0) return rc;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  struct sockaddr_storage addr;
  socklen_t len = sizeof addr;
  if (getsockname(fd, (struct sockaddr *)&addr, &len) != 0) return rc;
  int port = -1;
  if (addr.ss_family == AF_INET) port = ntohs(((struct sockaddr_in *)&addr)->sin_port);
  if (addr.ss_family == AF_INET6) port = ntohs(((struct sockaddr_in6 *)&addr)->sin6_port);
  if (port != stamp_port) return rc;
  int out = open(stamp_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out >= 0) {
    char text[32];
    int n = snprintf(text, sizeof text, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    if (write(out, text, (size_t)n) != n) { /* the bench then reports no stamp */ }
    close(out);
  }
  return rc;
}
