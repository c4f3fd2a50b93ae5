#include "disk/app/tests/login_server.h"

#include <strings.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "tests/support/build_tree.h"
#include "tests/support/port_server.h"

namespace quarn::testing {

LoginServer::LoginServer(const nlohmann::json& config, const ClientAuthority& clientAuthority)
    : certificate_(SelfSignedCertificate::generate()), folder_("quarn-login-server") {
  certificate_.writeTo(folder_.path() / "cert.pem", folder_.path() / "key.pem");
  configure(config);
  process::LaunchOptions options;
  options.executable = QUARN_PYTHON3;
  options.arguments = {quarn::testing::builtFile(QUARN_LOGIN_SERVER_SCRIPT), (folder_.path() / "cert.pem").string(),
                       (folder_.path() / "key.pem").string(), (folder_.path() / "config.json").string(),
                       (folder_.path() / "requests.jsonl").string()};
  if (!clientAuthority.pem.empty()) {
    std::ofstream(folder_.path() / "client-ca.pem") << clientAuthority.pem;
    options.arguments.push_back((folder_.path() / "client-ca.pem").string());
  }
  auto server = launchPortServer(std::move(options), "login server");
  process_ = std::move(server.process);
  input_ = server.input;
  port_ = server.port;
}

LoginServer::~LoginServer() {
  if (input_ >= 0) ::close(input_);
  if (process_) process_->waitBlocking();
}

void LoginServer::configure(const nlohmann::json& config) {
  // Written whole under another name and renamed, so a request never reads half of it.
  auto staged = folder_.path() / "config.json.new";
  std::ofstream(staged) << config.dump();
  std::filesystem::rename(staged, folder_.path() / "config.json");
}

std::string LoginServer::url(const std::string& path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

nlohmann::json LoginServer::requests() const {
  nlohmann::json all = nlohmann::json::array();
  std::ifstream file(folder_.path() / "requests.jsonl");
  for (std::string line; std::getline(file, line);)
    if (!line.empty()) all.push_back(nlohmann::json::parse(line));
  return all;
}

std::string recordedHeader(const nlohmann::json& request, const std::string& name) {
  for (const auto& pair : request["headers"])
    if (::strcasecmp(pair[0].get<std::string>().c_str(), name.c_str()) == 0) return pair[1].get<std::string>();
  return "";
}

}  // namespace quarn::testing
