#pragma once

// A child process watched from the loop: started with a working folder, an exact
// environment, standard input on the null device, its output on pipes (or discarded), and a
// parent-death signal; it is reaped as soon as it ends, through a pidfd, never by blocking or
// polling.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "commons/async.h"
#include "commons/xchan/event.h"
#include "commons/xerror/error.h"

namespace tarvelo::xproc {

struct ChildOptions {
  std::string program;  // as given to execve, relative to dir when relative
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value", exactly these
  std::string dir;
  int parent_death_signal = 0;  // 0: none
  // Standard output and error on the null device as well, for a program whose output nobody
  // reads: no pipe that a chatty child could fill and block on. Its reads then end at once.
  bool discard_output = false;
  // The child leads a process group of its own, and the group goes with it: killing the child
  // kills the group, and when the child ends, whatever it left in the group is killed before
  // it is reaped. For a program that starts others without exec (a wrapper script): they
  // cannot outlive it, nor hold its output open.
  bool own_process_group = false;
};

class Child {
 public:
  // Starts the program; an error when it could not be started (the exec failure included).
  static Result<std::unique_ptr<Child>> Start(asio::any_io_executor ex, const ChildOptions& options);
  ~Child();

  // Reads some output; 0 bytes at the end of the stream, and at once when it is discarded.
  Task<std::string> ReadStdout();
  Task<std::string> ReadStderr();
  // Set once the child has ended and been reaped.
  const xchan::Event& Exited() const;
  // Whether the child has ended, looked at now: true as soon as the kernel says so, before the
  // loop has seen the end (Exited) and reaped it.
  bool HasEnded() const;
  // Waits for the end: no error for exit status 0, else "exit status N" or "signal: <name>".
  Task<Err> Wait();
  // Kills the child (and its group, when it has one).
  void Kill();
  pid_t pid() const;

  struct Impl;

 private:
  explicit Child(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvelo::xproc
