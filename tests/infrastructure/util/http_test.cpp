#include "infrastructure/util/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include "support/canaries.h"
#include "support/loop.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/store.h"

namespace tarvelo::util {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunFor;
using ::testing::StartsWith;
using testing::TestStore;
namespace canary = testing::canary;

// Whether libcurl is mapped into this process.
bool CurlMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/libcurl") != std::string::npos) return true;
  }
  return false;
}

// A store with one file and a loop to fetch it on, for the transfers of a fresh process.
struct OneFile {
  TestStore store;
  asio::io_context io;
  xctx::Ctx ctx = xctx::Context::Background(io.get_executor());

  OneFile() { store.Put("/files/a", "a"); }

  // "ok", the transfer's error, or what else went wrong.
  std::string Get() {
    HttpOptions options;
    options.proxy = xproxy::Config{};
    auto r = RunFor(io, HttpGet(ctx, store.base_url() + "/files/a", options), 20s);
    if (!r) return "did not finish";
    if (!r->ok()) return ErrText(r->error());
    return (*r)->body == "a" ? "ok" : "a wrong body";
  }
};

// Runs in a fresh process: libcurl is not there at the start, nor once a loop and a store are
// up, and is there after the first transfer, which succeeds.
void FirstTransferInAFreshProcess() {
  const bool at_start = CurlMapped();
  OneFile file;
  const bool before_transfer = CurlMapped();
  const std::string transfer = file.Get();
  const bool after_transfer = CurlMapped();
  std::fprintf(stderr, "libcurl mapped at start %d, before the transfer %d, after it %d; transfer %s\n", at_start,
               before_transfer, after_transfer, transfer.c_str());
  std::_Exit(!at_start && !before_transfer && transfer == "ok" && after_transfer ? 0 : 1);
}

// Runs in a fresh process whose libcurl.so.4 is not a library: each transfer fails with the
// reason at once (a later one tries the load again), and nothing hangs.
void TransfersWithoutLibcurlInAFreshProcess() {
  OneFile file;
  int refused = 0;
  for (int i = 0; i < 2; ++i) {
    const std::string text = file.Get();
    std::fprintf(stderr, "transfer %d: %s\n", i + 1, text.c_str());
    refused += text.find("can't load libcurl: ") != std::string::npos;
  }
  std::_Exit(refused == 2 ? 0 : 1);
}

// An agent that makes no transfer (its packages present, no update) never loads libcurl and the
// thirty-odd libraries behind it; one without a usable libcurl fails its transfers clearly.
TEST(HttpLoadTest, LibcurlIsLoadedByTheFirstTransferOnly) {
  // Each child re-runs this test alone, in a process that has made no transfer yet.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FirstTransferInAFreshProcess(), ::testing::ExitedWithCode(0), "");

  testing::TempDir broken;
  std::ofstream(std::filesystem::path(broken.path()) / "libcurl.so.4") << "not a library";
  const char* was = std::getenv("LD_LIBRARY_PATH");
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("LD_LIBRARY_PATH", broken.path().c_str(), 1);
  EXPECT_EXIT(TransfersWithoutLibcurlInAFreshProcess(), ::testing::ExitedWithCode(0), "");
  saved ? ::setenv("LD_LIBRARY_PATH", saved->c_str(), 1) : ::unsetenv("LD_LIBRARY_PATH");
  GTEST_FLAG_SET(death_test_style, style);
}

struct HttpTest : ::testing::Test {
  asio::io_context io;
  xctx::Ctx ctx = xctx::Context::Background(io.get_executor());

  Result<HttpResponse> Get(const std::string& url, HttpOptions options = {}) {
    options.proxy = xproxy::Config{};  // the test's environment must not matter
    auto r = RunFor(io, HttpGet(ctx, url, options), 20s);
    if (!r) return xerror::New("did not finish");
    return std::move(*r);
  }
};

// This process's threads, by id.
std::set<std::string> Threads() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename());
  }
  return ids;
}

// The time limit, in milliseconds, of the poll a thread sleeps in; nullopt when it is not
// sleeping in poll (running, or in another call).
std::optional<long long> PollLimit(const std::string& thread) {
#ifdef SYS_poll
  std::ifstream in("/proc/self/task/" + thread + "/syscall");
  long long number = -1;
  std::string fds, count, limit;
  if (!(in >> number >> fds >> count >> limit) || number != SYS_poll) return std::nullopt;
  return static_cast<int>(std::stoll(limit, nullptr, 16));  // poll takes an int
#else
  (void)thread;
  return std::nullopt;
#endif
}

// An idle agent must not wake: with no transfer going on, the transfer thread sleeps without a
// time limit until the next transfer (or the end) wakes it.
TEST_F(HttpTest, TheIdleTransferThreadSleepsWithoutATimeLimit) {
#ifndef SYS_poll
  GTEST_SKIP() << "poll has no system call of its own on this architecture";
#endif
  TestStore store;
  store.Put("/files/a", "a");
  const auto before = Threads();
  auto r = Get(store.base_url() + "/files/a");
  ASSERT_TRUE(r.ok()) << ErrText(r.error());
  std::optional<long long> limit;
  for (int i = 0; i < 250 && !limit; ++i) {
    for (const auto& thread : Threads()) {
      if (!before.contains(thread) && (limit = PollLimit(thread))) break;
    }
    if (!limit) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(limit.has_value()) << "no new thread sleeps in poll after the transfer";
  // Negative: no limit at all; otherwise long enough never to matter (24 days for the largest).
  EXPECT_TRUE(*limit < 0 || *limit >= 24LL * 24 * 3600 * 1000) << *limit << " ms";
  // And the thread still takes the next transfer at once.
  auto again = Get(store.base_url() + "/files/a");
  ASSERT_TRUE(again.ok()) << ErrText(again.error());
  EXPECT_EQ(again->body, "a");
}

TEST_F(HttpTest, StatusesAndBodies) {
  TestStore store;
  store.Put("/files/a.bin", std::string("\0\1binary", 8));
  struct Case {
    std::string path;
    int status;
    std::string status_text;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{
           {"/files/a.bin", 200, "200 OK", std::string("\0\1binary", 8)},
           {"/files/missing", 404, "404 Not Found", ""},
           {"/status/503/x", 503, "503 Service Unavailable", ""},
           {"/redirect/10/files/a.bin", 200, "200 OK", std::string("\0\1binary", 8)},
       }) {
    SCOPED_TRACE(c.path);
    auto r = Get(store.base_url() + c.path);
    ASSERT_TRUE(r.ok()) << ErrText(r.error());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->status_text, c.status_text);
    EXPECT_EQ(r->body, c.body);
  }
  auto too_many = Get(store.base_url() + "/redirect/11/files/a.bin");
  ASSERT_FALSE(too_many.ok());
  EXPECT_THAT(ErrText(too_many.error()), HasSubstr("stopped after 10 redirects"));
  // A location that names itself ends the same way, after the first request and ten redirects.
  const auto before = store.Requests().size();
  auto loop = Get(store.base_url() + "/loop/files/a.bin");
  ASSERT_FALSE(loop.ok());
  EXPECT_THAT(ErrText(loop.error()), HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(store.Requests().size() - before, 11u);
}

TEST_F(HttpTest, TlsIsAlwaysVerifiedAndNeverDowngraded) {
  TestStore tls_store(/*tls=*/true);
  TestStore plain_store;
  tls_store.Put("/a", "secure");
  plain_store.Put("/a", "plain");

  auto trusted = Get(tls_store.base_url() + "/a", {.ca_file = tls_store.ca_file()});
  ASSERT_TRUE(trusted.ok()) << ErrText(trusted.error());
  EXPECT_EQ(trusted->body, "secure");

  auto untrusted = Get(tls_store.base_url() + "/a");
  ASSERT_FALSE(untrusted.ok()) << "a certificate outside the trusted roots must be refused";
  EXPECT_THAT(ErrText(untrusted.error()), StartsWith("Get \"" + tls_store.base_url() + "/a\": "));

  auto downgrade =
      Get(tls_store.base_url() + "/redirect-to?url=" + plain_store.base_url() + "/a", {.ca_file = tls_store.ca_file()});
  ASSERT_FALSE(downgrade.ok());
  EXPECT_THAT(ErrText(downgrade.error()), HasSubstr("refusing redirect from https to http://"));
  EXPECT_TRUE(plain_store.Requests().empty());
}

TEST_F(HttpTest, CancellingEndsAStalledTransferAtOnce) {
  TestStore store;
  store.Put("/big", std::string(1 << 20, 'x'));
  asio::steady_timer timer(io, 300ms);
  timer.async_wait([this](error_code) { ctx->Cancel(); });
  auto start = std::chrono::steady_clock::now();
  auto r = Get(store.base_url() + "/stall/big");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), xctx::Canceled()));
  EXPECT_THAT(ErrText(r.error()), HasSubstr("context canceled"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Nobody has to cancel a transfer from a store that stops sending: it gives up on its own.
// libcurl judges the rate over its last few seconds, so a small body makes the stall show soon.
TEST_F(HttpTest, AStalledTransferGivesUpAfterTheStallLimit) {
  TestStore store;
  store.Put("/small", "xy");
  store.Put("/big", std::string(1 << 20, 'x'));
  auto start = std::chrono::steady_clock::now();
  auto r = Get(store.base_url() + "/stall/small", {.stall_timeout = 1s});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(Is(r.error(), xctx::Canceled()));
  EXPECT_THAT(ErrText(r.error()), StartsWith("Get \"" + store.base_url() + "/stall/small\": "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // A transfer that keeps arriving is not cut by the limit.
  auto whole = Get(store.base_url() + "/big", {.stall_timeout = 1s});
  ASSERT_TRUE(whole.ok()) << ErrText(whole.error());
  EXPECT_EQ(whole->body.size(), 1u << 20);
}

TEST_F(HttpTest, TrustedRootsGivenAsPemText) {
  TestStore tls_store(/*tls=*/true);
  TestStore other_store(/*tls=*/true);
  tls_store.Put("/a", "secure");
  auto pem = [](const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto trusted = Get(tls_store.base_url() + "/a", {.ca_pem = pem(tls_store.ca_file())});
  ASSERT_TRUE(trusted.ok()) << ErrText(trusted.error());
  EXPECT_EQ(trusted->body, "secure");
  auto other_roots = Get(tls_store.base_url() + "/a", {.ca_pem = pem(other_store.ca_file())});
  ASSERT_FALSE(other_roots.ok()) << "a certificate outside the given roots must be refused";
  EXPECT_THAT(ErrText(other_roots.error()), StartsWith("Get \"" + tls_store.base_url() + "/a\": "));
}

// The stall limit is a rate: a store that sends now and then never trips it. The total limit
// ends the transfer whatever the store does.
TEST_F(HttpTest, TheTotalLimitEndsATransferHoweverItGoes) {
  TestStore store;
  store.Put("/big", std::string(1 << 20, 'x'));
  auto start = std::chrono::steady_clock::now();
  auto r = Get(store.base_url() + "/stall/big", {.total_timeout = 300ms});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(Is(r.error(), xctx::Canceled()));
  EXPECT_THAT(ErrText(r.error()), StartsWith("Get \"" + store.base_url() + "/stall/big\": "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto whole = Get(store.base_url() + "/big", {.total_timeout = 10s});
  ASSERT_TRUE(whole.ok()) << ErrText(whole.error());
  EXPECT_EQ(whole->body.size(), 1u << 20);
}

// libcurl trusts its built-in certificate folder (Debian's /etc/ssl/certs) beside the roots it is
// given. Here that folder trusts the store's authority, and roots of another authority are given:
// the store must be refused. The folder is replaced in a mount namespace of this test's own.
TEST(HttpRootsTest, GivenRootsReplaceTheSystemsCertificateFolder) {
  if (testing::InNetNamespace()) GTEST_SKIP() << "the outer half; this process is the inner one";
  std::string why;
  if (!testing::CanUseMountNamespace(&why)) GTEST_SKIP() << why;
  auto result =
      testing::RunInMountNamespace({.argv = {testing::SelfPath(), "--gtest_filter=HttpRootsInNamespace.*"}}, 60s);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("[  PASSED  ] 1 test"));
}

struct HttpRootsInNamespace : HttpTest {};

TEST_F(HttpRootsInNamespace, SystemFolderTrustsTheStoreButGivenRootsDoNot) {
  if (!testing::InNetNamespace()) GTEST_SKIP() << "runs inside the namespace that HttpRootsTest makes";
  TestStore store(/*tls=*/true);
  store.Put("/a", "secure");
  // Another authority, of another name: OpenSSL looks roots up by name, and one of the store's
  // name among the given roots would hide the folder's.
  testing::TempDir other;
  const std::string other_ca = other.path() + "/other.pem";
  auto made =
      testing::RunProcess({.argv = {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", other.path() + "/other.key",
                                    "-out", other_ca, "-days", "1", "-subj", "/CN=Another authority"}});
  ASSERT_EQ(made.status, 0) << made.output;
  // A certificate folder that trusts the store's authority alone, over the system's.
  testing::TempDir folder;
  namespace fs = std::filesystem;
  fs::copy_file(store.ca_file(), folder.path() + "/store.pem");
  fs::copy_file(store.ca_file(), folder.path() + "/ca-certificates.crt");
  auto rehash = testing::RunProcess({.argv = {"/usr/bin/openssl", "rehash", folder.path()}});
  ASSERT_EQ(rehash.status, 0) << rehash.output;
  ASSERT_EQ(::mount(folder.path().c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);

  auto system = Get(store.base_url() + "/a");
  ASSERT_TRUE(system.ok()) << "the system's roots now trust the store: " << ErrText(system.error());
  auto pem = [](const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const auto& options : {HttpOptions{.ca_pem = pem(other_ca)}, HttpOptions{.ca_file = other_ca}}) {
    SCOPED_TRACE(options.ca_file.empty() ? "ca_pem" : "ca_file");
    auto r = Get(store.base_url() + "/a", options);
    ASSERT_FALSE(r.ok()) << "trusted through the system's certificate folder";
    EXPECT_THAT(ErrText(r.error()), StartsWith("Get \"" + store.base_url() + "/a\": "));
  }
}

TEST_F(HttpTest, ReasonPhrasesAreCompleteWhenTheServerSendsNone) {
  TestStore store;
  for (auto [path, status_text] : std::vector<std::pair<std::string, std::string>>{
           {"/bare-status/429/x", "429 Too Many Requests"},
           {"/bare-status/451/x", "451 Unavailable For Legal Reasons"},
           {"/bare-status/410/x", "410 Gone"},
           {"/bare-status/511/x", "511 Network Authentication Required"},
           {"/bare-status/599/x", "599"},
           {"/status/429/x", "429 Too Many Requests"},
           {"/status/451/x", "451 Unavailable For Legal Reasons"},
       }) {
    auto r = Get(store.base_url() + path);
    ASSERT_TRUE(r.ok()) << ErrText(r.error());
    EXPECT_EQ(r->status_text, status_text) << path;
  }
}

// Without the bounds an endless body would grow until the process dies; with them every case
// ends, and a refused body never holds more than the limit.
TEST_F(HttpTest, BodiesAreBounded) {
  TestStore store;
  constexpr std::size_t kLimit = 64 * 1024;
  constexpr std::size_t kErrorLimit = 1000;
  store.Put("/exact", std::string(kLimit, 'e'));
  store.Put("/over", std::string(kLimit + 1, 'o'));
  const std::string too_large = "response body exceeds the limit of " + std::to_string(kLimit) + " bytes";
  struct Case {
    std::string path;
    std::string error;  // empty: a response
    int status = 0;
    std::size_t body_size = 0;
  };
  for (const auto& c : std::vector<Case>{
           {"/exact", "", 200, kLimit},
           {"/unsized/exact", "", 200, kLimit},
           {"/over", "response body of 65537 bytes exceeds the limit of 65536 bytes"},
           {"/unsized/over", too_large},
           {"/endless/200", too_large},
           {"/endless/404", "", 404, kErrorLimit},
           {"/endless/503", "", 503, kErrorLimit},
           // No Location: a 302 is not an error answer, so a cut body must not pass for whole.
           {"/endless/302", "response body exceeds the limit of " + std::to_string(kErrorLimit) + " bytes"},
           // The announced length alone refuses it: the rest of the body never comes.
           {"/stall/over", "response body of 65537 bytes exceeds the limit of 65536 bytes"},
       }) {
    SCOPED_TRACE(c.path);
    auto r = Get(store.base_url() + c.path, {.max_body = kLimit, .max_error_body = kErrorLimit});
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(ErrText(r.error()), "Get \"" + store.base_url() + c.path + "\": " + c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << ErrText(r.error());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body.size(), c.body_size);
  }
}

// The password is a canary: it must reach the proxy, and no error text, whichever way the
// proxy fails.
TEST_F(HttpTest, ProxyCredentialsNeverReachAnErrorText) {
  TestStore proxy;  // refuses every CONNECT with 407
  const std::string& kPassword = canary::kProxyPassword;
  const std::string at = canary::kProxyUser + ":" + kPassword + "@127.0.0.1:";
  struct Case {
    std::string proxy;
    std::string target;
    std::string error_part;
  };
  for (const auto& c : std::vector<Case>{
           {"http://" + at + std::to_string(proxy.port()), "https://store.example/x", "407"},
           // libcurl quotes a proxy URL it cannot use in its error text.
           {"http://" + at + "99999", "https://store.example/x", "'http://127.0.0.1:99999'"},
           {"http://" + at + "1", "https://store.example/x", "127.0.0.1"},
           {"http://" + at + std::to_string(proxy.port()),
            "https://" + canary::kProxyUser + ":" + kPassword + "@store.example/x",
            "Get \"https://xxxxx@store.example/x\": "},
       }) {
    SCOPED_TRACE(c.proxy + " " + c.target);
    HttpOptions options;
    options.proxy = xproxy::Config{.https_proxy = c.proxy};
    auto r = RunFor(io, HttpGet(ctx, c.target, options), 20s);
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->ok());
    const std::string text = ErrText(r->error());
    EXPECT_THAT(text, HasSubstr(c.error_part));
    EXPECT_THAT(text, Not(HasSubstr(kPassword)));
    EXPECT_THAT(text, Not(HasSubstr(canary::kProxyUser + ":")));
  }
  EXPECT_THAT(proxy.Requests(), Contains("CONNECT store.example:443 Basic " + canary::ProxyBasic()));
}

TEST_F(HttpTest, ConnectionFailureIsATransportError) {
  auto r = Get("http://127.0.0.1:1/x");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(ErrText(r.error()), StartsWith("Get \"http://127.0.0.1:1/x\": "));
}

}  // namespace
}  // namespace tarvelo::util
