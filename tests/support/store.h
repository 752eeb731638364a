#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace tarvelo::testing {

// The project's download store (tools/store/store.py) on loopback, serving a temporary folder.
class TestStore {
 public:
  explicit TestStore(bool tls = false);

  // Puts a file in the store at path (starting with "/").
  void Put(const std::string& path, const std::string& content);
  // Takes the file at path out of the store, if it is there.
  void Remove(const std::string& path);
  const std::string& base_url() const { return base_url_; }
  int port() const { return port_; }
  // The CA file that makes the TLS store trusted ("" for plain HTTP).
  const std::string& ca_file() const { return ca_file_; }
  // Every path requested so far.
  std::vector<std::string> Requests() const;

 private:
  TempDir dir_;
  std::string root_;
  std::string log_;
  std::string ca_file_;
  std::unique_ptr<Child> server_;
  std::string base_url_;
  int port_ = 0;
};

}  // namespace tarvelo::testing
