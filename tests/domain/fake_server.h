#pragma once

// The signing server as a key session sees it, for domain tests: a Client whose connections
// log every send to one wire log and take their records from the test.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "commons/xchan/event.h"
#include "commons/xctx/spawn.h"
#include "domain/server/session.h"

namespace tarvelo::testing {

// One connection. Every send and the first close go to the shared wire log as
// "<connection number> <what>"; records come from the test.
class FakeServerSession final : public server::Session {
 public:
  FakeServerSession(asio::any_io_executor ex, int number, std::shared_ptr<std::vector<std::string>> wire)
      : records(xchan::Safe<server::Record>::Make(std::move(ex))), number_(number), wire_(std::move(wire)) {}

  Task<void> BindKeyByCredentialsCommand(std::string email, domain::Secret password) override {
    Write("BindKeyByCredentials " + email + " " + password.Reveal());
    co_return;
  }
  void Close(Err cause) override {
    if (records->Close()) Log("Close " + (cause ? ErrText(cause) : "<nil>"));
  }
  xchan::Receiver<server::Record> ConsumerCh() override { return xchan::Receiver<server::Record>(records); }
  Task<void> GenerateAccessTokenCommand() override {
    Write("GenerateAccessToken");
    co_return;
  }
  Task<void> SignAnswer(std::string req_id, bool sign, std::vector<domain::Bytes> signatures) override {
    std::string line = "SignAnswer " + req_id + (sign ? " true" : " false");
    for (const auto& s : signatures) line += " " + std::string(s.begin(), s.end());
    Write(line);
    co_return;
  }
  Task<void> UploadAttrCertCommand(domain::Bytes attr_cert) override {
    Write("UploadAttrCert " + std::string(attr_cert.begin(), attr_cert.end()));
    co_return;
  }
  Task<void> Version(std::string version) override {
    Write("Version " + version);
    // The write takes until the test lets it end.
    if (auto hold = hold_version) co_await hold->AsyncWait(asio::as_tuple(asio::use_awaitable));
  }

  // The server ends the connection.
  void ServerClose() {
    if (records->Close()) Log("server closed");
  }

  std::shared_ptr<xchan::Safe<server::Record>> records;
  // Every send throws: a bug in the key session's path.
  bool broken = false;
  std::shared_ptr<xchan::Event> hold_version;

 private:
  // A send on a closed connection is marked: it reaches nobody.
  void Write(const std::string& what) {
    if (broken) throw std::runtime_error("broken session");
    Log(what + (records->IsClosed() ? " (closed)" : ""));
  }
  void Log(const std::string& what) { wire_->push_back(std::to_string(number_) + " " + what); }
  int number_;
  std::shared_ptr<std::vector<std::string>> wire_;
};

// As the transport does: the end of the open's context closes the session it made.
inline Task<void> CloseWhenDone(xctx::Ctx ctx, std::weak_ptr<FakeServerSession> session) {
  co_await ctx->Wait();
  if (auto s = session.lock()) s->Close(ctx->Error());
}

class FakeClient final : public server::Client {
 public:
  enum class Mode {
    kConnect,  // a session at once
    kFail,     // the dial error below
    kHang,     // nothing until the context ends, then its error
    kLate,     // a session once late is set, whatever became of the context meanwhile
  };
  explicit FakeClient(asio::any_io_executor ex) : late(ex), ex_(std::move(ex)) {}

  Task<Result<std::shared_ptr<server::Session>>> OpenSession(xctx::Ctx ctx) override {
    contexts.push_back(ctx);
    wire->push_back("open");
    const Mode m = mode;
    if (m == Mode::kFail) co_return failure;
    if (m == Mode::kHang) {
      co_await ctx->Wait();
      co_return xctx::Canceled();
    }
    if (m == Mode::kLate) co_await late.AsyncWait(asio::as_tuple(asio::use_awaitable));
    auto session = std::make_shared<FakeServerSession>(ex_, static_cast<int>(sessions.size()) + 1, wire);
    session->hold_version = hold_version;
    sessions.push_back(session);
    xctx::Go(ex_, "session watcher", CloseWhenDone(ctx, session));
    co_return std::shared_ptr<server::Session>(session);
  }

  Mode mode = Mode::kConnect;
  Err failure = xerror::New("dial tcp 127.0.0.1:9: connect: connection refused");
  xchan::Event late;
  // When set, writing the version on a new session takes until it is set.
  std::shared_ptr<xchan::Event> hold_version;
  std::shared_ptr<std::vector<std::string>> wire = std::make_shared<std::vector<std::string>>();
  std::vector<std::shared_ptr<FakeServerSession>> sessions;
  std::vector<xctx::Ctx> contexts;

 private:
  asio::any_io_executor ex_;
};

}  // namespace tarvelo::testing
