#include "infrastructure/util/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/loop.h"
#include "support/store.h"

namespace tarvelo::util {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RunFor;
using ::testing::StartsWith;
using testing::TestStore;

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

TEST_F(HttpTest, ConnectionFailureIsATransportError) {
  auto r = Get("http://127.0.0.1:1/x");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(ErrText(r.error()), StartsWith("Get \"http://127.0.0.1:1/x\": "));
}

}  // namespace
}  // namespace tarvelo::util
