#include "infrastructure/util/http.h"

#include "infrastructure/util/curl_api.h"

#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "commons/xchan/select.h"
#include "infrastructure/util/curl_calls.h"

namespace tarvelo::util {
namespace {

// How a body ended early, decided on the worker inside a libcurl callback.
enum class BodyEnd {
  kNone,
  kTooLarge,  // a successful answer's body beyond max_body: the request fails
  kCut,       // another answer's body beyond max_error_body: kept so far, the rest unread
  kNoMemory,
};

// One transfer of one URL (one hop of a redirect chain), shared by the loop and the worker.
struct Transfer {
  std::string url;    // without user information (below), so that libcurl never quotes it
  std::string proxy;  // empty: direct; without user information, as url
  std::optional<std::pair<std::string, std::string>> credentials, proxy_credentials;
  HttpOptions options;
  asio::any_io_executor loop;
  CURL* easy = nullptr;  // worker only

  // Written by the worker, read on the loop after done is set.
  CURLcode code = CURLE_OK;
  std::string curl_error;
  long status = 0;
  // The code and reason phrase of the last status line seen (a proxy's CONNECT answer and
  // interim answers come before the final one).
  long line_code = 0;
  std::string reason;
  std::string body;
  bool body_started = false;
  bool error_answer = false;  // status 300 or above: only the status counts, the body is cut
  std::size_t body_limit = 0;
  BodyEnd body_end = BodyEnd::kNone;
  curl_off_t announced = -1;  // Content-Length of the final answer, -1 when unknown
  std::string redirect_url;

  std::atomic<bool> cancelled{false};
  xchan::Event done;

  explicit Transfer(asio::any_io_executor ex) : loop(ex), done(ex) {}
};

// libcurl callbacks must not throw: every failure becomes a flag and the abort value.
size_t OnBody(char* data, size_t size, size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  try {
    if (!t->body_started) {
      t->body_started = true;
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->error_answer = status >= 300;
      t->body_limit = t->error_answer ? t->options.max_error_body : t->options.max_body;
      curl_off_t announced = -1;
      if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK) {
        t->announced = announced;
      }
      // A limit past curl_off_t's range (SIZE_MAX for "none") must not wrap to a negative one.
      const curl_off_t limit = t->body_limit >= static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max())
                                   ? std::numeric_limits<curl_off_t>::max()
                                   : static_cast<curl_off_t>(t->body_limit);
      if (!t->error_answer && t->announced > limit) {
        t->body_end = BodyEnd::kTooLarge;
        return 0;
      }
      if (t->announced > 0) {
        t->body.reserve(static_cast<size_t>(std::min(t->announced, limit)));
      }
    }
    size_t take = len;
    if (len > t->body_limit - t->body.size()) {
      if (!t->error_answer) {
        t->body_end = BodyEnd::kTooLarge;
        return 0;
      }
      take = t->body_limit - t->body.size();
    }
    if (t->body.size() + take > t->body.capacity()) {
      // Grow by doubling but never past the limit (a fresh string gets exactly what it asks).
      std::string grown;
      grown.reserve(std::min(std::max(t->body.capacity() * 2, t->body.size() + take), t->body_limit));
      grown.append(t->body);
      t->body.swap(grown);
    }
    t->body.append(data, take);
    if (take < len) {
      t->body_end = BodyEnd::kCut;
      return 0;
    }
    return len;
  } catch (...) {
    t->body_end = BodyEnd::kNoMemory;
    return 0;
  }
}

// "HTTP/1.1 404 Not Found" -> 404 and "Not Found"; "HTTP/2 404" has no phrase. A phrase that
// is long or holds anything but printable ASCII is dropped for the standard one.
void ReadStatusLine(std::string_view line, Transfer& t) {
  t.line_code = 0;
  t.reason.clear();
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  line.remove_prefix(sp + 1);
  if (line.size() < 3) return;
  long code = 0;
  for (char c : line.substr(0, 3)) {
    if (c < '0' || c > '9') return;
    code = code * 10 + (c - '0');
  }
  t.line_code = code;
  if (line.size() < 5 || line[3] != ' ') return;
  std::string_view reason = line.substr(4);
  while (!reason.empty() && (reason.back() == ' ' || reason.back() == '\t')) reason.remove_suffix(1);
  constexpr size_t kMaxReason = 128;
  if (reason.size() > kMaxReason) return;
  for (char c : reason) {
    if ((c < 0x20 || c > 0x7e) && c != '\t') return;
  }
  t.reason.assign(reason);
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  try {
    if (line.rfind("HTTP/", 0) == 0) ReadStatusLine(line, *t);
  } catch (...) {
    t->reason.clear();
  }
  return size * n;
}

// Runs every transfer of one io_context on one thread through the curl multi interface.
// It is an io_context service so that it stops (and never posts again) before the loop goes.
class CurlService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  // Made by the first transfer of the io_context. Its thread loads libcurl, off the loop: loading
  // it and the libraries behind it takes tens of milliseconds.
  explicit CurlService(asio::execution_context& ctx) : service(ctx), thread_([this] { Run(); }) {}

  void Start(std::shared_ptr<Transfer> t) {
    std::lock_guard lock(mx_);
    incoming_.push_back(std::move(t));
    Wake(lock);
  }

  void Wake() {
    std::lock_guard lock(mx_);
    Wake(lock);
  }

 private:
  // Until libcurl is loaded the thread waits on wanted_; after, in curl_multi_poll.
  void Wake(const std::lock_guard<std::mutex>&) {
    if (multi_) {
      curl_multi_wakeup(multi_);
    } else {
      wanted_.notify_one();
    }
  }

  void shutdown() override {
    {
      std::lock_guard lock(mx_);
      stop_ = true;
      Wake(lock);
    }
    if (thread_.joinable()) thread_.join();
    if (!multi_) return;
    for (auto& [easy, t] : running_) Drop(easy);
    running_.clear();
    curl_multi_cleanup(multi_);
  }

  // Waits for the first transfer, then loads libcurl and makes the multi handle. When that fails,
  // the transfers waiting fail with the reason, and the next transfer tries again. False once
  // the service stops.
  bool LoadWhenWanted() {
    std::unique_lock lock(mx_);
    wanted_.wait(lock, [this] { return stop_ || !incoming_.empty(); });
    if (stop_) return false;
    lock.unlock();
    const CurlLoad curl = LoadCurl();
    CURLM* multi = curl.api ? curl_multi_init() : nullptr;
    lock.lock();
    if (multi) {
      multi_ = multi;
      // libcurl makes its wake-up pipe when it can (it may not, out of descriptors); the first
      // poll only returns early for this one.
      wakeable_ = curl_multi_wakeup(multi_) == CURLM_OK;
      return true;
    }
    std::deque<std::shared_ptr<Transfer>> failed;
    failed.swap(incoming_);
    lock.unlock();
    for (auto& t : failed) {
      t->code = CURLE_FAILED_INIT;
      t->curl_error = curl.api ? "can't make a libcurl multi handle" : curl.error;
      asio::post(t->loop, [t] { t->done.Set(); });
    }
    return true;
  }

  void Drop(CURL* easy) {
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
  }

  void Add(std::shared_ptr<Transfer> t) {
    CURL* easy = curl_easy_init();
    if (!easy) {
      t->code = CURLE_OUT_OF_MEMORY;
      t->curl_error = curl_easy_strerror(t->code);
      asio::post(t->loop, [t] { t->done.Set(); });
      return;
    }
    t->easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t->options.connect_timeout.count()));
    // The proxy is always chosen by the agent's own rule: an empty text means "direct".
    curl_easy_setopt(easy, CURLOPT_PROXY, t->proxy.c_str());
    // Credentials go on their own, never inside a URL that libcurl might quote in its errors.
    if (t->credentials) {
      curl_easy_setopt(easy, CURLOPT_USERNAME, t->credentials->first.c_str());
      curl_easy_setopt(easy, CURLOPT_PASSWORD, t->credentials->second.c_str());
    }
    if (t->proxy_credentials) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, t->proxy_credentials->first.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, t->proxy_credentials->second.c_str());
    }
    if (!t->options.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, t->options.ca_file.c_str());
    if (!t->options.ca_pem.empty()) {
      curl_blob roots{t->options.ca_pem.data(), t->options.ca_pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
    }
    // libcurl also trusts its built-in certificate folder (Debian's: /etc/ssl/certs) beside the
    // roots given; given roots must be the only ones.
    if (!t->options.ca_file.empty() || !t->options.ca_pem.empty()) {
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    if (t->options.stall_timeout.count() > 0) {
      // Less than one byte a second over the whole period counts as stalled.
      const auto seconds = std::chrono::ceil<std::chrono::seconds>(t->options.stall_timeout).count();
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds));
    }
    if (t->options.total_timeout.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(t->options.total_timeout.count()));
    }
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
    // A cut error body ended the transfer on purpose; the answer itself is complete.
    t->code = code == CURLE_WRITE_ERROR && t->body_end == BodyEnd::kCut ? CURLE_OK : code;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t->status);
    char* redirect = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) t->redirect_url = redirect;
    t->curl_error.resize(t->curl_error.find('\0'));
    // Named here, on this thread: the loop never calls libcurl itself.
    if (t->code != CURLE_OK && t->curl_error.empty()) t->curl_error = curl_easy_strerror(t->code);
    Drop(easy);
    asio::post(t->loop, [t] { t->done.Set(); });
  }

  void Run() {
    while (!multi_) {
      if (!LoadWhenWanted()) return;
    }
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
      // With no transfer the thread sleeps until a new one or the end wakes it: an idle agent
      // keeps no timer. While transfers run, libcurl cuts the wait short at its own deadlines.
      // Without a wake-up pipe it looks for new work now and then.
      const int wait_ms = running_.empty() && wakeable_ ? std::numeric_limits<int>::max() : 60000;
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
  }

  std::mutex mx_;
  std::condition_variable wanted_;                      // a transfer came, or the end, before libcurl is loaded
  CURLM* multi_ = nullptr;                              // set once by the thread, under mx_
  bool wakeable_ = false;                               // thread only
  std::atomic<bool> stop_{false};                       // set under mx_
  std::deque<std::shared_ptr<Transfer>> incoming_;      // under mx_
  std::map<CURL*, std::shared_ptr<Transfer>> running_;  // thread only
  std::thread thread_;                                  // last: it starts once the rest is made
};

// The registered reason phrases, for answers that carry none (HTTP/2 has no phrase at all).
std::string_view StandardReason(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// "404 Not Found": the server's own phrase when its final status line has one, else the
// registered phrase; an unregistered code without a phrase stands alone.
std::string StatusText(const Transfer& t) {
  std::string_view reason = t.line_code == t.status && !t.reason.empty() ? t.reason : StandardReason(t.status);
  std::string text = std::to_string(t.status);
  if (!reason.empty()) text.append(" ").append(reason);
  return text;
}

// url without its user information, and that information (decoded) when there is any.
std::pair<std::string, std::optional<std::pair<std::string, std::string>>> SplitCredentials(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_userinfo()) return {url, std::nullopt};
  boost::urls::url u(*parsed);
  auto credentials = std::make_pair(std::string(u.user()), std::string(u.password()));
  u.remove_userinfo();
  return {std::string(u.buffer()), std::move(credentials)};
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
  // Texts quote URLs without their user information: a password must never reach a log.
  auto context = [&] { return "Get \"" + xproxy::RedactUserInfo(url) + "\": "; };
  auto fail = [&](std::string_view text) -> Err { return xerror::New(context() + xproxy::RedactUserInfo(text)); };

  for (int redirects = 0;; ++redirects) {
    auto t = std::make_shared<Transfer>(ex);
    std::tie(t->url, t->credentials) = SplitCredentials(url);
    std::tie(t->proxy, t->proxy_credentials) = SplitCredentials(xproxy::ProxyFor(proxy_config, url).value_or(""));
    t->options = options;
    service.Start(t);
    auto done = t->done.AsyncWait(asio::deferred);
    auto cancelled = ctx->AsyncWait(asio::deferred);
    auto [order, done_ec, cancel_ec] = co_await xchan::Select(std::move(done), std::move(cancelled));
    (void)order;
    (void)done_ec;
    (void)cancel_ec;
    if (!t->done.IsSet()) {
      t->cancelled = true;
      service.Wake();
      co_return Wrap(context(), ctx->Error());
    }
    switch (t->body_end) {
      case BodyEnd::kTooLarge: {
        const std::string limit = std::to_string(options.max_body);
        if (t->announced >= 0) {
          co_return fail("response body of " + std::to_string(t->announced) + " bytes exceeds the limit of " + limit +
                         " bytes");
        }
        co_return fail("response body exceeds the limit of " + limit + " bytes");
      }
      case BodyEnd::kNoMemory: co_return fail("out of memory while reading the response body");
      case BodyEnd::kNone:
      case BodyEnd::kCut: break;
    }
    if (t->code != CURLE_OK) {
      co_return fail(t->curl_error);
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
    // Only an error answer may be cut short; a cut body of any other answer would pass for whole.
    if (t->body_end == BodyEnd::kCut && t->status < 400) {
      co_return fail("response body exceeds the limit of " + std::to_string(options.max_error_body) + " bytes");
    }
    co_return HttpResponse{static_cast<int>(t->status), StatusText(*t), std::move(t->body)};
  }
}

}  // namespace tarvelo::util
