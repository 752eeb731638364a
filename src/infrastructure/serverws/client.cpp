#include "infrastructure/serverws/serverws.h"

#include "infrastructure/serverws/session.h"

namespace tarvelo::serverws {
namespace {

class WSClient final : public server::Client {
 public:
  WSClient(std::shared_ptr<xlog::Logger> log, std::string addr, std::vector<xwebsocket::ClientOption> opts)
      : log_(std::move(log)), addr_(std::move(addr)), opts_(std::move(opts)) {}

  Task<Result<std::shared_ptr<server::Session>>> OpenSession(xctx::Ctx ctx) override {
    auto ex = co_await asio::this_coro::executor;
    auto log = log_;
    xwebsocket::WSSessionFactoryFunc factory = [log, ex](xctx::Ctx, std::shared_ptr<xwebsocket::Conn> conn) {
      return std::shared_ptr<xwebsocket::WSSession>(std::make_shared<ServerSession>(log, ex, std::move(conn)));
    };
    auto open = xwebsocket::NewClient(std::move(ctx), addr_, std::move(factory), opts_, log_);
    auto opened = co_await std::move(open);
    if (!opened.ok()) co_return opened.error();
    auto session = std::dynamic_pointer_cast<ServerSession>(*opened);
    if (!session) co_return xerror::New("serverws: the transport returned a session of another kind");
    co_return std::shared_ptr<server::Session>(std::move(session));
  }

 private:
  std::shared_ptr<xlog::Logger> log_;
  std::string addr_;
  std::vector<xwebsocket::ClientOption> opts_;
};

}  // namespace

std::shared_ptr<server::Client> NewClient(std::shared_ptr<xlog::Logger> log, std::string addr,
                                          std::vector<xwebsocket::ClientOption> opts) {
  if (!log) log = std::make_shared<xlog::StderrLogger>();
  return std::make_shared<WSClient>(std::move(log), std::move(addr), std::move(opts));
}

}  // namespace tarvelo::serverws
