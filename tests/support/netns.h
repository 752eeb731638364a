#pragma once

// Running a program inside a fresh network namespace, for tests that need a host that is not
// loopback and still must not send a byte off this machine. The namespace's own loopback device
// is up and also carries kNamespaceAddress (192.0.2.10, a documentation address): inside, that
// address counts as a remote host for proxy rules, and traffic to it stays in the namespace.
// Needs root (or CAP_SYS_ADMIN and CAP_NET_ADMIN), unshare(1) and ip(8).
//
//   if (!InNetNamespace()) {
//     std::string why;
//     if (!CanUseNetNamespace(&why)) GTEST_SKIP() << why;
//     auto result = RunInNetNamespace({.argv = {SelfPath(), "--gtest_filter=Inner.*"}});
//   }

#include <chrono>
#include <string>

#include "support/process.h"

namespace tarvelo::testing {

inline constexpr const char* kNamespaceAddress = "192.0.2.10";

// Whether namespaces can be made here; when not, why.
bool CanUseNetNamespace(std::string* why);

// Runs options.argv in a fresh network namespace set up as above, with TARVELO_IN_NETNS=1 in its
// environment; its exit status and output.
ProcessResult RunInNetNamespace(ProcessOptions options, std::chrono::milliseconds limit = std::chrono::seconds(120));

// Whether a user namespace with mounts and a network of its own can be made here; when not, why.
bool CanUseMountNamespace(std::string* why);

// As RunInNetNamespace, inside a user namespace of its own (mapped to root) with its own mounts,
// so that the program may bind folders over the system's (such as /etc/ssl/certs) unseen by
// anyone else.
ProcessResult RunInMountNamespace(ProcessOptions options, std::chrono::milliseconds limit = std::chrono::seconds(120));

// Whether this process was started by RunInNetNamespace or RunInMountNamespace.
bool InNetNamespace();

// The path of the running executable, to run it again.
std::string SelfPath();

}  // namespace tarvelo::testing
