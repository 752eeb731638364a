#include "support/store.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvelo::testing {
namespace fs = std::filesystem;

TestStore::TestStore(bool tls) : root_(dir_.path() + "/root"), log_(dir_.path() + "/requests.log") {
  fs::create_directories(root_);
  ProcessOptions o;
  o.argv = {
      "/usr/bin/python3", std::string(TARVELO_SOURCE_DIR) + "/tools/store/store.py", "--root", root_, "--log", log_};
  if (tls) {
    std::string key = dir_.path() + "/key.pem";
    ca_file_ = dir_.path() + "/cert.pem";
    MakeLoopbackCertificate(key, ca_file_);
    o.argv.insert(o.argv.end(), {"--tls-cert", ca_file_, "--tls-key", key});
  }
  server_ = std::make_unique<Child>(o);
  if (!server_->WaitForOutput("\n")) throw std::runtime_error("store did not start: " + server_->Output());
  const std::string& out = server_->Output();
  auto at = out.find("port=");
  if (at == std::string::npos) throw std::runtime_error("store did not start: " + out);
  port_ = std::stoi(out.substr(at + 5));
  base_url_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void TestStore::Put(const std::string& path, const std::string& content) {
  fs::path full = fs::path(root_) / path.substr(1);
  fs::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << content;
}

void TestStore::Remove(const std::string& path) {
  std::error_code ec;
  fs::remove(fs::path(root_) / path.substr(1), ec);
}

std::vector<std::string> TestStore::Requests() const {
  std::vector<std::string> lines;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace tarvelo::testing
