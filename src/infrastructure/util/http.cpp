#include "infrastructure/util/http.h"

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/url/parse.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "commons/xchan/select.h"

namespace tarvelo::util {
namespace {

// One transfer of one URL (one hop of a redirect chain), shared by the loop and the worker.
struct Transfer {
  std::string url;
  std::string proxy;  // empty: direct
  HttpOptions options;
  asio::any_io_executor loop;

  // Written by the worker, read on the loop after done is set.
  CURLcode code = CURLE_OK;
  std::string curl_error;
  long status = 0;
  std::string status_line;
  std::string body;
  std::string redirect_url;

  std::atomic<bool> cancelled{false};
  xchan::Event done;

  explicit Transfer(asio::any_io_executor ex) : loop(ex), done(ex) {}
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    t->status_line = std::string(line);
  }
  return size * n;
}

// Runs every transfer of one io_context on one thread through the curl multi interface.
// It is an io_context service so that it stops (and never posts again) before the loop goes.
class CurlService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit CurlService(asio::execution_context& ctx) : service(ctx) {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { Run(); });
  }

  void Start(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mx_);
      incoming_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  void Wake() { curl_multi_wakeup(multi_); }

 private:
  void shutdown() override {
    stop_ = true;
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    for (auto& [easy, t] : running_) Drop(easy);
    running_.clear();
    curl_multi_cleanup(multi_);
  }

  void Drop(CURL* easy) {
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
  }

  void Add(std::shared_ptr<Transfer> t) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t->options.connect_timeout.count()));
    // The proxy is always chosen by the agent's own rule: an empty text means "direct".
    curl_easy_setopt(easy, CURLOPT_PROXY, t->proxy.c_str());
    if (!t->options.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, t->options.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    t->curl_error.assign(CURL_ERROR_SIZE, '\0');
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->curl_error.data());
    curl_multi_add_handle(multi_, easy);
    running_.emplace(easy, std::move(t));
  }

  void Finish(CURL* easy, CURLcode code) {
    auto it = running_.find(easy);
    auto t = it->second;
    running_.erase(it);
    t->code = code;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t->status);
    char* redirect = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) t->redirect_url = redirect;
    t->curl_error.resize(t->curl_error.find('\0'));
    Drop(easy);
    asio::post(t->loop, [t] { t->done.Set(); });
  }

  void Run() {
    while (!stop_) {
      std::deque<std::shared_ptr<Transfer>> incoming;
      {
        std::lock_guard lock(mx_);
        incoming.swap(incoming_);
      }
      for (auto& t : incoming) Add(std::move(t));
      // Cancelled transfers go at once; nobody waits for their result.
      for (auto it = running_.begin(); it != running_.end();) {
        if (it->second->cancelled) {
          Drop(it->first);
          it = running_.erase(it);
        } else {
          ++it;
        }
      }
      int still_running = 0;
      curl_multi_perform(multi_, &still_running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE) Finish(msg->easy_handle, msg->data.result);
      }
      curl_multi_poll(multi_, nullptr, 0, 60000, nullptr);
    }
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mx_;
  std::deque<std::shared_ptr<Transfer>> incoming_;
  std::map<CURL*, std::shared_ptr<Transfer>> running_;  // worker thread only
};

std::string StatusText(long status, const std::string& status_line) {
  // "HTTP/1.1 404 Not Found" -> "404 Not Found"
  auto sp = status_line.find(' ');
  if (sp != std::string::npos && status_line.size() > sp + 4) return status_line.substr(sp + 1);
  static const std::map<long, std::string> kReasons = {
      {200, "OK"},          {400, "Bad Request"},         {401, "Unauthorized"},
      {403, "Forbidden"},   {404, "Not Found"},           {500, "Internal Server Error"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = kReasons.find(status);
  return std::to_string(status) + (it != kReasons.end() ? " " + it->second : "");
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string Scheme(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "";
  std::string s(u->scheme());
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Task<Result<HttpResponse>> HttpGet(xctx::Ctx ctx, std::string url, HttpOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto& service = asio::use_service<CurlService>(asio::query(ex, asio::execution::context));
  const xproxy::Config proxy_config = options.proxy.value_or(xproxy::Config::FromEnvironment());
  auto fail = [&](std::string text) -> Err { return xerror::New("Get \"" + url + "\": " + text); };

  for (int redirects = 0;; ++redirects) {
    auto t = std::make_shared<Transfer>(ex);
    t->url = url;
    t->proxy = xproxy::ProxyFor(proxy_config, url).value_or("");
    t->options = options;
    service.Start(t);
    auto [order, done_ec, cancel_ec] =
        co_await xchan::Select(t->done.AsyncWait(asio::deferred), ctx->AsyncWait(asio::deferred));
    (void)order;
    (void)done_ec;
    (void)cancel_ec;
    if (!t->done.IsSet()) {
      t->cancelled = true;
      service.Wake();
      co_return Wrap("Get \"" + url + "\": ", ctx->Error());
    }
    if (t->code != CURLE_OK) {
      co_return fail(t->curl_error.empty() ? curl_easy_strerror(t->code) : t->curl_error);
    }
    if (IsRedirect(t->status) && !t->redirect_url.empty()) {
      if (redirects >= options.max_redirects)
        co_return fail("stopped after " + std::to_string(options.max_redirects) + " redirects");
      if (Scheme(url) == "https" && Scheme(t->redirect_url) != "https") {
        co_return fail("refusing redirect from https to " + t->redirect_url);
      }
      url = t->redirect_url;
      continue;
    }
    co_return HttpResponse{static_cast<int>(t->status), StatusText(t->status, t->status_line), std::move(t->body)};
  }
}

}  // namespace tarvelo::util
