#include "commons/xpeer/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <set>

namespace tarvelo::xpeer {
namespace {

Err SysError(const char* what) { return xerror::New(std::string(what) + ": " + std::strerror(errno)); }

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Request {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

Request NewRequest(int family, std::uint16_t flags) {
  Request message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = flags;
  message.request.sdiag_family = static_cast<__u8>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return message;
}

// Sends one request to the kernel's socket diagnostics and hands every socket of the answer to
// each (a dump answers in several datagrams, up to NLMSG_DONE; a single lookup in one).
Err Ask(const Request& message, const std::function<void(const inet_diag_msg&, size_t)>& each) {
  Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return SysError("netlink socket");
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return SysError("sock_diag request");
  }
  const bool dump = (message.header.nlmsg_flags & NLM_F_DUMP) != 0;
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    ssize_t n;
    do {
      n = ::recv(nl.fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return SysError("sock_diag answer");
    if (n == 0) return xerror::New("sock_diag: the answer ended early");
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE) return nullptr;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == 0) continue;
        return xerror::New(std::string("sock_diag: ") + std::strerror(-e->error));
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)), h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
      }
    }
    if (!dump) return nullptr;
  }
}

// Whether a v6 listener is v6-only (the kernel adds this attribute to the record of every v6
// listening socket).
bool V6Only(const inet_diag_msg& msg, size_t attr_len) {
  auto len = static_cast<int>(attr_len);
  for (auto* a = reinterpret_cast<const rtattr*>(&msg + 1); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1) return *static_cast<const std::uint8_t*>(RTA_DATA(a));
  }
  return false;
}

// The owner of the listening socket that takes connections to address:port. Used while the
// connection at the other end has no socket file (not accepted yet, or already closed): the
// kernel may report no owner for it (uid 0), and the socket it becomes is the listener user's.
Result<uid_t> ListenerUid(const sockaddr_storage& address) {
  const bool v4 = address.ss_family == AF_INET;
  in_addr addr4{};
  in6_addr addr6{};
  std::uint16_t port;  // network order
  if (v4) {
    addr4 = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
    port = reinterpret_cast<const sockaddr_in&>(address).sin_port;
  } else {
    addr6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    port = reinterpret_cast<const sockaddr_in6&>(address).sin6_port;
  }

  std::set<uid_t> owners;
  for (int family : {AF_INET, AF_INET6}) {
    if (!v4 && family == AF_INET) continue;
    auto message = NewRequest(family, NLM_F_REQUEST | NLM_F_DUMP);
    message.request.idiag_states = 1U << TCP_LISTEN;
    Err err = Ask(message, [&](const inet_diag_msg& msg, size_t attr_len) {
      if (msg.id.idiag_sport != port) return;
      bool takes = false;
      if (family == AF_INET) {
        in_addr local;
        std::memcpy(&local, msg.id.idiag_src, sizeof local);
        takes = local.s_addr == addr4.s_addr || local.s_addr == htonl(INADDR_ANY);
      } else {
        in6_addr local;
        std::memcpy(&local, msg.id.idiag_src, sizeof local);
        if (v4) {
          // A dual-stack listener takes IPv4 connections too.
          in6_addr mapped{};
          mapped.s6_addr[10] = mapped.s6_addr[11] = 0xff;
          std::memcpy(&mapped.s6_addr[12], &addr4, sizeof addr4);
          takes = !V6Only(msg, attr_len) && (IN6_IS_ADDR_UNSPECIFIED(&local) || IN6_ARE_ADDR_EQUAL(&local, &mapped));
        } else {
          takes = IN6_IS_ADDR_UNSPECIFIED(&local) || IN6_ARE_ADDR_EQUAL(&local, &addr6);
        }
      }
      if (takes) owners.insert(static_cast<uid_t>(msg.idiag_uid));
    });
    if (err) return err;
  }
  if (owners.empty()) return xerror::New("sock_diag: no listening socket for the peer's port");
  // Listeners of one port that could take the connection and belong to different users: which
  // one took it is unknown, so nobody is trusted.
  if (owners.size() > 1) return xerror::New("sock_diag: the peer's port has listeners of several users");
  return *owners.begin();
}

// The kernel's record of the socket at the other end of a connection on this machine.
struct PeerSocket {
  sockaddr_storage local, remote;  // the connection's ends as seen from socket_fd
  inet_diag_msg record;
};

Result<PeerSocket> FindPeerSocket(int socket_fd) {
  PeerSocket peer{};
  socklen_t local_len = sizeof peer.local, remote_len = sizeof peer.remote;
  if (::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&peer.local), &local_len) != 0) {
    return SysError("getsockname");
  }
  if (::getpeername(socket_fd, reinterpret_cast<sockaddr*>(&peer.remote), &remote_len) != 0) {
    return SysError("getpeername");
  }
  const auto& local = peer.local;
  const auto& remote = peer.remote;
  if (local.ss_family != remote.ss_family || (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
    return xerror::New("peer check: not a TCP/IP connection");
  }

  // Ask for the socket at the other end: its source is our destination and the other way round.
  auto message = NewRequest(local.ss_family, NLM_F_REQUEST);
  auto& r = message.request;
  r.idiag_states = ~0U;
  if (local.ss_family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    const auto& p = reinterpret_cast<const sockaddr_in&>(remote);
    r.id.idiag_sport = p.sin_port;
    r.id.idiag_dport = l.sin_port;
    std::memcpy(r.id.idiag_src, &p.sin_addr, sizeof p.sin_addr);
    std::memcpy(r.id.idiag_dst, &l.sin_addr, sizeof l.sin_addr);
  } else {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& p = reinterpret_cast<const sockaddr_in6&>(remote);
    r.id.idiag_sport = p.sin6_port;
    r.id.idiag_dport = l.sin6_port;
    std::memcpy(r.id.idiag_src, &p.sin6_addr, sizeof p.sin6_addr);
    std::memcpy(r.id.idiag_dst, &l.sin6_addr, sizeof l.sin6_addr);
  }

  std::optional<inet_diag_msg> found;
  if (Err err = Ask(message, [&](const inet_diag_msg& msg, size_t) { found = msg; })) return err;
  if (!found) return xerror::New("sock_diag: the peer's socket was not found");
  peer.record = *found;
  return peer;
}

}  // namespace

Result<uid_t> PeerUid(int socket_fd) {
  auto peer = FindPeerSocket(socket_fd);
  if (!peer) return peer.error();
  // A socket with no socket file has no owner of its own: a half-open request of the listener
  // (for example while it defers accepting until data arrives), a connection still waiting in
  // its backlog to be accepted, or one that it has already finished with. Older kernels read
  // the owner from the file and report uid 0 for these, which would pass for root or refuse
  // the real service. Its owner is the listener's.
  if (peer->record.idiag_inode == 0) return ListenerUid(peer->remote);
  return static_cast<uid_t>(peer->record.idiag_uid);
}

Result<uid_t> AcceptedPeerUid(int socket_fd) {
  auto peer = FindPeerSocket(socket_fd);
  if (!peer) return peer.error();
  const inet_diag_msg& client = peer->record;
  // The kernel looks the socket up as it would an arriving packet: when the client's socket is
  // gone for good, it answers with a listener that would take connections to the client's old
  // address, which says nothing about who made the connection.
  const std::uint16_t our_port = peer->local.ss_family == AF_INET
                                     ? reinterpret_cast<const sockaddr_in&>(peer->local).sin_port
                                     : reinterpret_cast<const sockaddr_in6&>(peer->local).sin6_port;
  if (client.idiag_state == TCP_LISTEN || client.id.idiag_dport != our_port) {
    return xerror::New("the client's socket is gone");
  }
  // A client socket without a socket file is one its process has closed (the kernel keeps it
  // to finish the connection): nobody owns it now. Unlike on the dialling side, its port may
  // belong to a listener opened since, by anyone, so the listener's owner is no answer.
  if (client.idiag_inode == 0) return xerror::New("the client has closed its socket");
  return static_cast<uid_t>(client.idiag_uid);
}

Err CheckPeerIsOwnUser(int socket_fd, const std::string& what) {
  auto uid = PeerUid(socket_fd);
  if (!uid) return Wrap("can't check the user of " + what + ": ", uid.error());
  if (*uid != ::geteuid()) {
    return xerror::New(what + " belongs to another user (uid " + std::to_string(*uid) + "); refusing to talk to it");
  }
  return nullptr;
}

}  // namespace tarvelo::xpeer
