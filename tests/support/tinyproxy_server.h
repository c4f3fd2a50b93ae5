#pragma once
// tinyproxy on 127.0.0.1 for proxy tests: started in the foreground from a
// configuration in a temporary folder, optionally with Basic authentication,
// and always stopped.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/loopback_process.h"
#include "tests/support/temporary_directory.h"

namespace quarn::testing {

class TinyproxyServer {
public:
  // `credentials`: user and password the proxy demands (407 otherwise).
  explicit TinyproxyServer(std::optional<std::pair<std::string, std::string>> credentials = std::nullopt);
  ~TinyproxyServer();
  TinyproxyServer(const TinyproxyServer&) = delete;
  TinyproxyServer& operator=(const TinyproxyServer&) = delete;

  int port() const { return port_; }
  static bool available();

private:
  std::unique_ptr<TemporaryDirectory> root_;
  int port_ = 0;
  ChildProcess process_;
};

}  // namespace quarn::testing
