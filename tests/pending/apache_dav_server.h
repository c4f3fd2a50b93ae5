#pragma once
// Placeholder of the Apache mod_dav fixture until the shared one lands: runs
// Debian's apache2 with WebDAV on a folder of a temporary directory, on a
// free loopback port, for one test.

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/temporary_directory.h"

namespace quarn::testing {

class ApacheDavServer {
public:
  ApacheDavServer();
  ~ApacheDavServer();
  ApacheDavServer(const ApacheDavServer&) = delete;
  ApacheDavServer& operator=(const ApacheDavServer&) = delete;

  // The served folder; the URL path "/dav/" maps onto it.
  const std::filesystem::path& root() const { return root_; }
  std::string url(std::string_view path = "/dav/") const;
  void writeFile(std::string_view relative, std::string_view contents) const;
  std::string readFile(std::string_view relative) const;

private:
  bool start(const std::filesystem::path& base);

  TemporaryDirectory folder_{"quarn-apache"};
  std::filesystem::path root_;
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace quarn::testing
