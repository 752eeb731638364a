#include "commons/xpeer/peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace tarvelo::xpeer {
namespace {

Err SysError(const char* what) { return xerror::New(std::string(what) + ": " + std::strerror(errno)); }

struct Request {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// A lookup of the TCP socket of the family that the kernel would hand a packet from dst:dport
// to src:sport (the request's names are the found socket's view).
Request NewLookup(int family) {
  Request message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<__u8>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // A connection on this machine arrives on the loopback device (index 1 in every network
  // namespace). Asked for no device, the kernel would pass a socket bound to it by, as any user
  // may bind one, and answer with whatever else takes the address.
  message.request.id.idiag_if = 1;
  return message;
}

// The thread's socket to the kernel's socket diagnostics, opened on first use and kept: opening
// one per check cost more than the lookups made on it. Closed after any failure, so that an
// answer left unread is never taken for a later one; answers are matched to their requests by
// sequence number besides.
class DiagSocket {
 public:
  static constexpr size_t kMax = 2;
  using Answer = std::optional<inet_diag_msg>;  // nothing: the kernel knows no such socket

  ~DiagSocket() { Close(); }

  // Lookups sent in one datagram and their answers taken in one call: the kernel answers each
  // in a datagram of its own (a socket's record or an error) before the sending returns, so the
  // answers are taken without waiting, and a missing one is an error, never a wait on the loop.
  Err Lookup(Request* requests, size_t n, Answer* answers) {
    if (n > kMax) return xerror::New("sock_diag: too many lookups at once");
    Err err = Exchange(requests, n, answers);
    if (err) Close();
    return err;
  }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  Err Exchange(Request* requests, size_t n, Answer* answers) {
    if (fd_ < 0) {
      fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      if (fd_ < 0) return SysError("netlink socket");
    }
    const std::uint32_t first = seq_ + 1;
    for (size_t i = 0; i < n; ++i) requests[i].header.nlmsg_seq = ++seq_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = ::sendto(fd_, requests, n * sizeof(Request), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return SysError("sock_diag request");

    alignas(nlmsghdr) char bufs[kMax][4096];
    iovec iov[kMax];
    mmsghdr msgs[kMax];
    bool answered[kMax] = {};
    size_t left = n;
    while (left > 0) {
      for (size_t i = 0; i < left; ++i) {
        iov[i] = {bufs[i], sizeof bufs[i]};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int got;
      do {
        got = ::recvmmsg(fd_, msgs, static_cast<unsigned>(left), MSG_DONTWAIT, nullptr);
      } while (got < 0 && errno == EINTR);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return xerror::New("sock_diag: an answer is missing");
      if (got < 0) return SysError("sock_diag answer");
      for (int k = 0; k < got; ++k) {
        if (Err err = Take(msgs[k], bufs[k], first, n, answered, answers, left)) return err;
      }
    }
    return nullptr;
  }

  // One answer, put in answers by its sequence number (an older request's is passed over).
  static Err Take(const mmsghdr& msg, const char* buf, std::uint32_t first, size_t n, bool* answered, Answer* answers,
                  size_t& left) {
    const auto len = static_cast<unsigned>(msg.msg_len);
    if (msg.msg_hdr.msg_flags & MSG_TRUNC) return xerror::New("sock_diag: an answer too long");
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    if (!NLMSG_OK(h, len)) return xerror::New("sock_diag: a malformed answer");
    const std::uint32_t i = h->nlmsg_seq - first;
    if (i >= n || answered[i]) return nullptr;
    answered[i] = true;
    --left;
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return xerror::New("sock_diag: a malformed answer");
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (e->error != -ENOENT) return xerror::New(std::string("sock_diag: ") + std::strerror(-e->error));
      answers[i].reset();
    } else if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      answers[i] = *static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    } else {
      return xerror::New("sock_diag: an unexpected answer");
    }
    return nullptr;
  }

  int fd_ = -1;
  std::uint32_t seq_ = 0;
};

Err Lookup(Request* requests, size_t n, DiagSocket::Answer* answers) {
  thread_local DiagSocket diag;
  return diag.Lookup(requests, n, answers);
}

std::uint16_t PortOf(const sockaddr_storage& address) {  // network order
  return address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                                      : reinterpret_cast<const sockaddr_in6&>(address).sin6_port;
}

// The address of an IPv4 or IPv6 socket address, as the bytes the kernel compares.
std::pair<const void*, size_t> AddressBytes(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
    return {&a, sizeof a};
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
  return {&a, sizeof a};
}

// A lookup of the socket that the kernel hands a packet from `from` to `to`.
Request LookupOf(const sockaddr_storage& to, const sockaddr_storage& from) {
  auto message = NewLookup(to.ss_family);
  auto& id = message.request.id;
  id.idiag_sport = PortOf(to);
  id.idiag_dport = PortOf(from);
  const auto [to_bytes, to_size] = AddressBytes(to);
  const auto [from_bytes, from_size] = AddressBytes(from);
  std::memcpy(id.idiag_src, to_bytes, to_size);
  std::memcpy(id.idiag_dst, from_bytes, from_size);
  return message;
}

// The lookup of the listening socket that takes connections to address:port (the other end of
// our connection), needed while the connection at the other end has no socket file (not
// accepted yet, or already closed): the kernel may report no owner for it (uid 0), and the
// socket it becomes is the listener user's.
//
// The kernel is asked which socket it would hand a packet to address:port from our own address
// and port 0. No connection has port 0 at either end, so the lookup passes every connected
// socket by and ends at the listener that takes such connections, chosen as the kernel chooses
// one for an arriving connection (a dual-stack IPv6 listener for an IPv4 address included).
// Listeners of different users can never both take connections to one address and port: the
// kernel refuses to bind or listen on a second socket that overlaps a listening one, unless
// both join one SO_REUSEPORT group, which only sockets of one user may join.
Request ListenerLookup(const sockaddr_storage& address, sockaddr_storage from) {
  if (from.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(from).sin_port = 0;
  } else {
    reinterpret_cast<sockaddr_in6&>(from).sin6_port = 0;
  }
  return LookupOf(address, from);
}

// The ends of a connection as seen from socket_fd; remote as given, when given.
Err Ends(int socket_fd, const sockaddr_storage* remote_given, sockaddr_storage& local, sockaddr_storage& remote) {
  socklen_t local_len = sizeof local;
  if (::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return SysError("getsockname");
  if (remote_given) {
    remote = *remote_given;
  } else {
    socklen_t remote_len = sizeof remote;
    if (::getpeername(socket_fd, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0) {
      return SysError("getpeername");
    }
  }
  if (local.ss_family != remote.ss_family || (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
    return xerror::New("peer check: not a TCP/IP connection");
  }
  return nullptr;
}

// The owner of the other end of a connection this process dialled.
Result<uid_t> DialledPeerUid(int socket_fd, const sockaddr_storage* remote_given) {
  sockaddr_storage local{}, remote{};
  if (Err err = Ends(socket_fd, remote_given, local, remote)) return err;
  // The socket at the other end (its source is our destination and the other way round), and
  // the listener behind it, asked together: the listener is needed almost every time, since a
  // check comes right after the connection is made.
  Request requests[2] = {LookupOf(remote, local), ListenerLookup(remote, local)};
  DiagSocket::Answer answers[2];
  if (Err err = Lookup(requests, 2, answers)) return err;
  const auto& peer = answers[0];
  if (!peer) return xerror::New("sock_diag: the peer's socket was not found");
  // Looked up as an arriving packet: with the peer's socket gone, the answer is a listener that
  // took the address since, which says nothing about who holds the connection.
  if (peer->idiag_state == TCP_LISTEN || peer->id.idiag_dport != PortOf(local)) {
    return xerror::New("sock_diag: the peer's socket is gone");
  }
  // A socket with no socket file has no owner of its own: a half-open request of the listener
  // (for example while it defers accepting until data arrives), a connection still waiting in
  // its backlog to be accepted, or one that it has already finished with. Older kernels read
  // the owner from the file and report uid 0 for these, which would pass for root or refuse
  // the real service. Its owner is the listener's.
  if (peer->idiag_inode != 0) return static_cast<uid_t>(peer->idiag_uid);
  const auto& listener = answers[1];
  if (!listener || listener->idiag_state != TCP_LISTEN || listener->id.idiag_sport != PortOf(remote)) {
    return xerror::New("sock_diag: no listening socket for the peer's port");
  }
  return static_cast<uid_t>(listener->idiag_uid);
}

Err CheckUser(Result<uid_t> uid, uid_t user, const std::string& what) {
  if (!uid) return Wrap("can't check the user of " + what + ": ", uid.error());
  if (*uid != user) {
    return xerror::New(what + " belongs to another user (uid " + std::to_string(*uid) + "); refusing to talk to it");
  }
  return nullptr;
}

}  // namespace

Result<uid_t> AcceptedPeerUid(int socket_fd) {
  sockaddr_storage local{}, remote{};
  if (Err err = Ends(socket_fd, nullptr, local, remote)) return err;
  Request request = LookupOf(remote, local);
  DiagSocket::Answer found;
  if (Err err = Lookup(&request, 1, &found)) return err;
  if (!found) return xerror::New("sock_diag: the peer's socket was not found");
  const inet_diag_msg& client = *found;
  // The kernel looks the socket up as it would an arriving packet: when the client's socket is
  // gone for good, it answers with a listener that would take connections to the client's old
  // address, which says nothing about who made the connection.
  if (client.idiag_state == TCP_LISTEN || client.id.idiag_dport != PortOf(local)) {
    return xerror::New("the client's socket is gone");
  }
  // A client socket without a socket file is one its process has closed (the kernel keeps it
  // to finish the connection): nobody owns it now. Unlike on the dialling side, its port may
  // belong to a listener opened since, by anyone, so the listener's owner is no answer.
  if (client.idiag_inode == 0) return xerror::New("the client has closed its socket");
  return static_cast<uid_t>(client.idiag_uid);
}

Err CheckDialledPeerIsUser(int socket_fd, const sockaddr* dialled, socklen_t dialled_len, uid_t user,
                           const std::string& what) {
  sockaddr_storage remote{};
  if (dialled_len > sizeof remote) return xerror::New("can't check the user of " + what + ": address too long");
  std::memcpy(&remote, dialled, dialled_len);
  return CheckUser(DialledPeerUid(socket_fd, &remote), user, what);
}

}  // namespace tarvelo::xpeer
