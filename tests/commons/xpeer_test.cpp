#include "commons/xpeer/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "support/netns.h"

namespace tarvelo::xpeer {
namespace {

using namespace std::chrono_literals;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// An address of the family on the loopback device with the port.
sockaddr_storage Loopback(int family, uint16_t port) {
  sockaddr_storage a{};
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
  }
  return a;
}

uint16_t PortOf(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                      : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
}

// A socket bound to the loopback address and port with SO_REUSEADDR, as most servers open theirs.
int Bound(int family, uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  auto a = Loopback(family, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client connected to a listener of ours, and the connection the listener accepted.
struct Connection {
  explicit Connection(int family) : listener(Bound(family, 0)), client(Bound(family, 0)) {
    if (listener.fd < 0 || client.fd < 0 || ::listen(listener.fd, 4) != 0) return;
    auto server = Loopback(family, PortOf(listener.fd));
    if (::connect(client.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) return;
    accepted.fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  bool ok() const { return accepted.fd >= 0; }
  Fd listener, client, accepted{-1};
};

TEST(AcceptedPeerTest, TheUserIsTheClientsOverIPv4AndIPv6) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Connection c(family);
    ASSERT_TRUE(c.ok()) << std::strerror(errno);
    auto uid = AcceptedPeerUid(c.accepted.fd);
    ASSERT_TRUE(uid.ok()) << ErrText(uid.error());
    EXPECT_EQ(*uid, ::geteuid());
    // The client's owner, not the listener's: hand the client's socket to another user.
    if (::geteuid() != 0) continue;
    ASSERT_EQ(::fchown(c.client.fd, 65534, static_cast<gid_t>(-1)), 0) << std::strerror(errno);
    uid = AcceptedPeerUid(c.accepted.fd);
    ASSERT_TRUE(uid.ok()) << ErrText(uid.error());
    EXPECT_EQ(*uid, 65534u);
  }
}

// The port of a closed client is free for anyone's listener (with SO_REUSEADDR even while the
// kernel still finishes the old connection), so such a listener says nothing about the client.
TEST(AcceptedPeerTest, AClientThatClosedItsSocketHasNoUserEvenWhenOurListenerTookItsPort) {
  Connection c(AF_INET);
  ASSERT_TRUE(c.ok()) << std::strerror(errno);
  const uint16_t client_port = PortOf(c.client.fd);
  c.client.Close();
  Fd taker(Bound(AF_INET, client_port));
  ASSERT_GE(taker.fd, 0) << std::strerror(errno);
  ASSERT_EQ(::listen(taker.fd, 4), 0) << std::strerror(errno);
  EXPECT_EQ(ErrText(AcceptedPeerUid(c.accepted.fd).error()), "the client has closed its socket");
}

// Once the kernel has finished a closed client's connection, a lookup of the client's socket
// finds the listener on its port instead. The kernel keeps a closed client for 60 s by default;
// the namespace that the outer test makes shortens that to 1 s.
TEST(AcceptedPeerTest, AClientGoneForGoodIsNotTakenForTheListenerOnItsPort) {
  if (tarvelo::testing::InNetNamespace()) GTEST_SKIP() << "the outer half; this process is the inner one";
  std::string why;
  if (!tarvelo::testing::CanUseNetNamespace(&why)) GTEST_SKIP() << why;
  tarvelo::testing::ProcessOptions o;
  o.argv = {tarvelo::testing::SelfPath(), "--gtest_filter=AcceptedPeerInNamespace.*"};
  auto result = tarvelo::testing::RunInNetNamespace(o, 60s);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test."), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("SKIPPED"), std::string::npos) << result.output;
}

TEST(AcceptedPeerInNamespace, AClientGoneForGood) {
  if (!tarvelo::testing::InNetNamespace()) GTEST_SKIP() << "runs inside the namespace that AcceptedPeerTest makes";
  {
    std::ofstream fin_timeout("/proc/sys/net/ipv4/tcp_fin_timeout");
    fin_timeout << "1\n";
    ASSERT_TRUE(fin_timeout.flush()) << "can't shorten tcp_fin_timeout";
  }
  Connection c(AF_INET);
  ASSERT_TRUE(c.ok()) << std::strerror(errno);
  const uint16_t client_port = PortOf(c.client.fd);
  c.client.Close();
  Fd taker(Bound(AF_INET, client_port));
  ASSERT_GE(taker.fd, 0) << std::strerror(errno);
  ASSERT_EQ(::listen(taker.fd, 4), 0) << std::strerror(errno);
  // Bounded: the kernel drops the closed client after about a second.
  std::string text = ErrText(AcceptedPeerUid(c.accepted.fd).error());
  for (auto end = std::chrono::steady_clock::now() + 10s;
       text == "the client has closed its socket" && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    text = ErrText(AcceptedPeerUid(c.accepted.fd).error());
  }
  EXPECT_EQ(text, "the client's socket is gone");
}

}  // namespace
}  // namespace tarvelo::xpeer
