// The bare round trip to a running crypto service: connect, one GenerateSignature request, its
// reply, close, with nothing else on the way. It is the floor the agent's sign path is measured
// against (bench/sign_bench.py), so it is plain blocking sockets, one thread per exchange in flight.
//
//   crypto_round_trip --port P --ref SERIAL:CONTAINER --password-file FILE --count N [--in-flight K]
//                     [--warmup W] [--gap-ms G]
//
// --gap-ms pauses each exchanger for G milliseconds before each exchange, so that with one in flight
// every exchange starts on a machine that has gone quiet, as a request paced the same way through
// the agent does.
//
// Prints one JSON line: count, in_flight, errors, seconds, per_second, median_ms, p90_ms, mean_ms,
// and the first error's text. The password is read from the file (its first line), never taken from
// the command line.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "args.h"

namespace {

using Clock = std::chrono::steady_clock;

// A signature with its certificate is a few kilobytes; a longer announced reply is a fault.
constexpr std::uint32_t kMaxReply = 1 << 20;

std::string I32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string Part(const std::string& data) { return I32(static_cast<std::uint32_t>(data.size())) + data; }

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadExact(int fd, char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::uint32_t BigEndian(const char* p) {
  auto u = [p](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// One exchange; the empty text on success, else what went wrong.
std::string Exchange(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string error;
  char head[5];
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = std::string("connect: ") + std::strerror(errno);
  } else if (!WriteAll(fd, request)) {
    error = "write failed";
  } else if (!ReadExact(fd, head, sizeof head)) {
    error = "reply cut short";
  } else {
    const std::uint32_t size = BigEndian(head + 1);
    std::string body(std::min<std::uint32_t>(size, kMaxReply), '\0');
    if (size > kMaxReply) {
      error = "a reply of " + std::to_string(size) + " bytes";
    } else if (!ReadExact(fd, body.data(), body.size())) {
      error = "reply cut short";
    } else if (head[0] != 0) {
      error = "status " + std::to_string(static_cast<unsigned char>(head[0])) + ": " + body;
    }
  }
  ::close(fd);
  return error;
}

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  using tarvelo::bench::Arg;
  using tarvelo::bench::Number;
  const auto port_arg = Number<long>(Arg(argc, argv, "--port"), 1, 65535);
  const std::string ref = Arg(argc, argv, "--ref");
  const std::string password_file = Arg(argc, argv, "--password-file");
  const auto count_arg = Number<long>(Arg(argc, argv, "--count", "100"), 1, 100000000);
  const auto in_flight_arg = Number<long>(Arg(argc, argv, "--in-flight", "1"), 1, 1000);
  const auto warmup_arg = Number<long>(Arg(argc, argv, "--warmup", "0"), 0, 1000000);
  const auto gap_arg = Number<double>(Arg(argc, argv, "--gap-ms", "0"), 0, 10000);
  if (!port_arg || ref.empty() || password_file.empty() || !count_arg || !in_flight_arg || !warmup_arg || !gap_arg) {
    std::fprintf(stderr,
                 "usage: crypto_round_trip --port P --ref SERIAL:CONTAINER --password-file FILE --count N "
                 "[--in-flight K (1..1000)] [--warmup W] [--gap-ms G]\n");
    return 2;
  }
  std::string password;
  std::ifstream in(password_file);
  if (!std::getline(in, password)) {
    std::fprintf(stderr, "no password in %s\n", password_file.c_str());
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(*port_arg);
  const long count = *count_arg, in_flight = *in_flight_arg, warmup = *warmup_arg;
  const double gap_ms = *gap_arg;

  // The service's work does not depend on the digest's bytes: one random digest serves every
  // exchange, and the request is built once.
  std::mt19937 random(std::random_device{}());
  std::string digest(32, '\0');
  for (char& c : digest) c = static_cast<char>(random());
  const std::string request = std::string(1, '\2') + Part(digest) + Part(ref) + Part(password) + I32(0);

  for (long i = 0; i < warmup; ++i) Exchange(port, request);

  std::vector<double> latencies(static_cast<size_t>(count));
  std::atomic<long> next{0};
  std::atomic<long> errors{0};
  std::mutex first_error_lock;
  std::string first_error;
  auto worker = [&] {
    for (long i; (i = next.fetch_add(1)) < count;) {
      if (gap_ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(gap_ms));
      auto started = Clock::now();
      std::string error = Exchange(port, request);
      latencies[static_cast<size_t>(i)] = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      if (!error.empty()) {
        errors.fetch_add(1);
        std::lock_guard<std::mutex> hold(first_error_lock);
        if (first_error.empty()) first_error = error;
      }
    }
  };
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (long t = 0; t < std::min(in_flight, count); ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  std::vector<double> sorted = latencies;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  const double p90 = sorted[std::min(sorted.size() - 1, sorted.size() * 9 / 10)];
  const double mean = std::accumulate(sorted.begin(), sorted.end(), 0.0) / static_cast<double>(sorted.size());
  std::printf(
      "{\"count\": %ld, \"in_flight\": %ld, \"errors\": %ld, \"seconds\": %.6f, \"per_second\": %.3f, "
      "\"median_ms\": %.4f, \"p90_ms\": %.4f, \"mean_ms\": %.4f, \"error\": %s}\n",
      count, in_flight, errors.load(), seconds, static_cast<double>(count) / seconds, median, p90, mean,
      JsonText(first_error).c_str());
  return errors.load() == 0 ? 0 : 1;
}
