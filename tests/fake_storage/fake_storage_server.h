#pragma once
// Runs the scripted storage-server fake (storage_fake.py) for one test: the
// process listens on a free loopback port, takes configuration, canned
// answers and seed files through its control paths, and reports every
// request it received. It stops when this object goes away.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/process/process.h"

namespace quarn::testing {

class FakeStorageServer {
public:
  FakeStorageServer();
  ~FakeStorageServer();
  FakeStorageServer(const FakeStorageServer&) = delete;
  FakeStorageServer& operator=(const FakeStorageServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const;

  void configure(const nlohmann::json& settings);     // merged into the configuration
  void script(const nlohmann::json& answers);         // appended canned answers
  void seed(const nlohmann::json& tree);              // path -> {"dir", "data", "props"}
  nlohmann::json requests() const;                    // recorded requests, in order
  nlohmann::json requests(std::string_view method) const;
  void clearRequests();

private:
  std::string control(std::string_view method, std::string_view path, std::string_view body) const;

  std::shared_ptr<process::Process> process_;
  int input_ = -1;  // its standard input; closing it stops the server
  int port_ = 0;
};

// The value of a header of one recorded request; names compare without case.
std::optional<std::string> recordedHeader(const nlohmann::json& request, std::string_view name);

}  // namespace quarn::testing
