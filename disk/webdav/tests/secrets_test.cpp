// Nothing that the disk client logs holds a secret: a failing login, a proxy
// login and transfers run with known passwords (in the profile, in the login
// forms and written into mount URLs), and afterwards neither the unified log
// store nor standard error holds any of them, in the clear or as the Basic
// credentials that carry them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "disk/webdav/webdav_connect.h"
#include "platform/encoding/base64.h"
#include "platform/prompts/prompts.h"
#include "platform/runloop/run_loop.h"
#include "platform/system/system_paths.h"
#include "tests/support/apache_server.h"
#include "tests/support/loopback_process.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/tinyproxy_server.h"

namespace quarn::disk {
namespace {

std::string readAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Standard error goes to a file while it lives.
class CapturedStandardError {
public:
  explicit CapturedStandardError(std::filesystem::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved_ < 0 || fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) throw std::runtime_error("cannot capture stderr");
    ::close(fd);
  }
  ~CapturedStandardError() { restore(); }
  std::string text() {
    restore();
    return readAll(file_);
  }

private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path file_;
  int saved_ = -1;
};

std::string withUserInfo(std::string url, std::string_view userInfo) {
  return url.insert(url.find("://") + 3, std::string(userInfo) + "@");
}

class NothingLogsSecrets : public ::testing::Test {
protected:
  NothingLogsSecrets() {
    runloop::RunLoop::current().makeCurrentMain();
    prompts::setPrompts(scripted);
  }
  ~NothingLogsSecrets() override {
    prompts::setPrompts(nullptr);
    runloop::RunLoop::clearMainForTesting();
  }
  std::shared_ptr<prompts::ScriptedPrompts> scripted = std::make_shared<prompts::ScriptedPrompts>();
  quarn::testing::TemporaryDirectory local;
};

TEST_F(NothingLogsSecrets, FailingLoginProxyLoginAndTransfers) {
  const std::vector<std::pair<std::string, std::string>> credentials = {
      {"alice", "url-secret-0"},   {"alice", "login-secret-1"}, {"pat", "proxy-secret-2"},
      {"alice", "server-secret-3"}, {"alice", "url-secret-4"}};
  quarn::testing::ApacheOptions options;
  options.auth = quarn::testing::ApacheOptions::Auth::basic;
  options.users = {{"alice", "server-secret-3"}};
  quarn::testing::ApacheServer server(options);
  quarn::testing::TinyproxyServer proxy(std::make_pair(std::string("pat"), std::string("proxy-secret-2")));
  auto upload = (local.path() / "upload.txt").string();
  std::ofstream(upload) << "payload\n";
  auto download = (local.path() / "download.txt").string();
  const std::string closed = "http://127.0.0.1:" + std::to_string(quarn::testing::freeLoopbackPort());
  auto logStore = system::systemPath(system::SystemPath::logStore);
  const std::string logBefore = readAll(logStore);

  std::string standardError;
  {
    CapturedStandardError captured(local.path() / "stderr.txt");
    // Without error out-parameters, so that every failure goes to the log.
    // A failing login, from a mount URL that holds a password of its own.
    scripted->script(prompts::LoginFormAnswer{true, "alice", "login-secret-1"});
    scripted->script(prompts::LoginFormAnswer{false, "", ""});
    TDWebDAVConnect refused(nullptr, withUserInfo(server.baseURL(), "alice:url-secret-0") + "/dav/");
    EXPECT_FALSE(refused.IsDAVServer("", nullptr));
    EXPECT_FALSE(refused.fileDownload(download, "/secret.txt", nullptr));

    // A proxy login, then transfers with the profile's server credentials.
    auto info = std::make_shared<VQHttpConnectInfo>();
    info->update([&](HttpConnectSettings& s) {
      s.isUseAuthorization = true;
      s.username = "alice";
      s.password = "server-secret-3";
      s.isUseProxy = true;
      s.proxyHost = "127.0.0.1";
      s.proxyPort = proxy.port();
    });
    scripted->script(prompts::LoginFormAnswer{true, "pat", "proxy-secret-2"});
    TDWebDAVConnect proxied(info, server.baseURL() + "/dav/");
    EXPECT_TRUE(proxied.IsDAVServer("", nullptr));
    EXPECT_TRUE(proxied.fileUpload(upload, "/upload.txt", std::nullopt, nullptr));
    EXPECT_TRUE(proxied.fileDownload(download, "/upload.txt", nullptr));
    EXPECT_FALSE(proxied.fileDownload(download, "/missing.txt", nullptr));

    // A transfer that fails for want of a server.
    TDWebDAVConnect nowhere(nullptr, withUserInfo(closed, "alice:url-secret-4") + "/dav/");
    EXPECT_FALSE(nowhere.fileDownload(download, "/x.txt", nullptr));
    standardError = captured.text();
  }
  std::string logged = readAll(logStore).substr(logBefore.size());

  // The failures were logged, or this test would prove nothing.
  EXPECT_NE(standardError.find(closed), std::string::npos) << standardError;
  for (const auto& [user, password] : credentials) {
    for (const auto& secret : {password, encoding::base64Encode(user + ":" + password)}) {
      SCOPED_TRACE(secret);
      EXPECT_EQ(standardError.find(secret), std::string::npos) << standardError;
      EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
    }
  }
}

}  // namespace
}  // namespace quarn::disk
