// The scripted UI client of the sign-path benchmarks (bench/sign_bench.py): it opens the listed
// keys' sessions without automatic signing and confirms every sign request for a listed key with
// its password the moment the request arrives. It is written to cost as little as it can, so that
// a benchmark's figure is the agent's and not its UI client's: one thread, blocking sockets, no
// output but its failures.
//
//   ui_confirmer --port P --passwords FILE
//
// FILE holds one line per key, "SERIAL:CONTAINER<TAB>PASSWORD". Runs until the agent closes the
// connection (exit 0) or something fails (exit 1, with the reason on standard error).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>

#include "agent/agent.pb.h"
#include "args.h"

namespace {

namespace pb = ovk::tarvelo::agent;

// The agent never sends more in one message; a longer frame is a fault.
constexpr std::uint64_t kMaxMessage = 8 * 1024 * 1024;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "ui_confirmer: %s\n", why.c_str());
  std::exit(1);
}

std::string Ref(const pb::KeyContainerID& id) { return id.token_serial() + ":" + id.container_name(); }

class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) Fail(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Fail(std::string("connect: ") + std::strerror(errno));
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The agent does not check the key's answer: any 16 bytes in base64 will do.
    Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n");
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (buffer_.size() > 16384) Fail("the handshake answer is too long");
      if (!Fill()) Fail("the agent closed the connection during the handshake");
    }
    if (buffer_.compare(0, 12, "HTTP/1.1 101") != 0)
      Fail("handshake refused: " + buffer_.substr(0, buffer_.find('\r')));
    buffer_.erase(0, end + 4);
  }

  // The next binary message; false once the agent has closed the connection.
  bool Read(std::string& message) {
    message.clear();
    for (;;) {
      // Closed between frames: the agent has gone (a close frame is not required of it).
      if (buffer_.empty() && !Fill()) return false;
      Need(2);
      const auto b0 = static_cast<unsigned char>(buffer_[0]);
      const auto b1 = static_cast<unsigned char>(buffer_[1]);
      std::size_t head = 2;
      std::uint64_t length = b1 & 0x7f;
      if (length == 126 || length == 127) {
        const std::size_t bytes = length == 126 ? 2 : 8;
        Need(head + bytes);
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | static_cast<unsigned char>(buffer_[head + i]);
        head += bytes;
      }
      if (b1 & 0x80) Fail("a masked frame from the agent");
      if (length > kMaxMessage || message.size() + length > kMaxMessage) Fail("a message too long");
      Need(head + length);
      const std::string_view payload(buffer_.data() + head, length);
      const unsigned opcode = b0 & 0x0f;
      bool done = false;
      if (opcode == 0x8) {
        return false;
      } else if (opcode == 0x9) {
        SendFrame(0xA, payload);
      } else if (opcode == 0x0 || opcode == 0x2) {
        message.append(payload);
        done = (b0 & 0x80) != 0;
      } else if (opcode != 0xA) {
        Fail("an unexpected frame, opcode " + std::to_string(opcode));
      }
      buffer_.erase(0, head + length);
      if (done) return true;
    }
  }

  void Write(const google::protobuf::Message& m) {
    pb::Envelope envelope;
    envelope.mutable_payload()->PackFrom(m);
    SendFrame(0x2, envelope.SerializeAsString());
  }

 private:
  void SendFrame(unsigned opcode, std::string_view payload) {
    std::string frame(1, static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      frame += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() < 65536) {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size());
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(std::uint64_t{payload.size()} >> shift);
    }
    char mask[4];
    for (char& c : mask) c = static_cast<char>(random_());
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    Send(frame);
  }

  void Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Fail(std::string("write: ") + std::strerror(errno));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  bool Fill() {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fail(std::string("read: ") + std::strerror(errno));
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return n > 0;
    }
  }

  void Need(std::size_t size) {
    while (buffer_.size() < size) {
      if (!Fill()) Fail("the connection ended inside a frame");
    }
  }

  int fd_ = -1;
  std::string buffer_;
  std::minstd_rand random_{std::random_device{}()};
};

}  // namespace

int main(int argc, char** argv) {
  using tarvelo::bench::Arg;
  const auto port = tarvelo::bench::Number<long>(Arg(argc, argv, "--port"), 1, 65535);
  const std::string file = Arg(argc, argv, "--passwords");
  if (!port || file.empty()) {
    std::fprintf(stderr, "usage: ui_confirmer --port P --passwords FILE\n");
    return 2;
  }
  std::map<std::string, std::string> passwords;  // key ref -> password
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) passwords[line.substr(0, tab)] = line.substr(tab + 1);
  }
  if (passwords.empty()) Fail("no keys in " + file);

  Connection agent(static_cast<std::uint16_t>(*port));
  std::set<std::string> opening;  // keys whose open was asked on this connection
  auto open = [&](const pb::KeyContainerID& id, bool is_open) {
    const std::string ref = Ref(id);
    if (is_open || !passwords.count(ref) || !opening.insert(ref).second) return;
    pb::OpenSessionCommand command;
    *command.mutable_key_id() = id;
    command.set_auto_sign(false);
    agent.Write(command);
  };
  pb::SignAnswer answer;
  answer.set_sign(true);
  auto confirm = [&](const pb::SignRequest& request) {
    const auto password = passwords.find(Ref(request.key_id()));
    if (password == passwords.end()) return;
    answer.set_req_id(request.req_id());
    answer.set_password(password->second);
    agent.Write(answer);
  };

  std::string bytes;
  pb::Envelope envelope;
  pb::SignRequest request;
  pb::FullState state;
  pb::KeyConnectedEvent connected;
  while (agent.Read(bytes)) {
    if (!envelope.ParseFromString(bytes)) Fail("an envelope that does not parse");
    const google::protobuf::Any& payload = envelope.payload();
    if (payload.Is<pb::SignRequest>()) {
      if (!payload.UnpackTo(&request)) Fail("a SignRequest that does not parse");
      confirm(request);
    } else if (payload.Is<pb::FullState>()) {
      if (!payload.UnpackTo(&state)) Fail("a FullState that does not parse");
      for (const auto& key : state.keys()) open(key.id(), key.session_open());
      for (const auto& r : state.sign_requests()) confirm(r);
    } else if (payload.Is<pb::KeyConnectedEvent>()) {
      // A key plugged in or announced again starts without a session.
      if (!payload.UnpackTo(&connected)) Fail("a KeyConnectedEvent that does not parse");
      opening.erase(Ref(connected.key_id()));
      open(connected.key_id(), false);
    }
  }
  return 0;
}
