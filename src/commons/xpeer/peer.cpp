#include "commons/xpeer/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvelo::xpeer {
namespace {

Err SysError(const char* what) { return xerror::New(std::string(what) + ": " + std::strerror(errno)); }

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<uid_t> PeerUid(int socket_fd) {
  sockaddr_storage local{}, remote{};
  socklen_t local_len = sizeof local, remote_len = sizeof remote;
  if (::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return SysError("getsockname");
  if (::getpeername(socket_fd, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0) return SysError("getpeername");
  if (local.ss_family != remote.ss_family || (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
    return xerror::New("peer check: not a TCP/IP connection");
  }

  // Ask for the socket at the other end: its source is our destination and the other way round.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  auto& r = message.request;
  r.sdiag_family = static_cast<__u8>(local.ss_family);
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = ~0U;
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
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

  Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return SysError("netlink socket");
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return SysError("sock_diag request");
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl.fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SysError("sock_diag answer");
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      if (e->error == 0) continue;
      return xerror::New(std::string("sock_diag: ") + std::strerror(-e->error));
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      auto* msg = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      return static_cast<uid_t>(msg->idiag_uid);
    }
  }
  return xerror::New("sock_diag: the peer's socket was not found");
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
