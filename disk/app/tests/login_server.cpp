#include "disk/app/tests/login_server.h"

#include <strings.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "tests/support/build_tree.h"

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
  options.standardInput = process::Stdio::pipe();
  options.standardOutput = process::Stdio::pipe();
  try {
    process_ = process::Process::launch(std::move(options));
  } catch (const process::LaunchError& error) {
    throw std::runtime_error(fmt::format("login server: {} (run scripts/setup)", error.what()));
  }
  input_ = process_->takePipe(process::StandardStream::input);
  const int output = process_->takePipe(process::StandardStream::output);
  std::string line;
  char c;
  while (::read(output, &c, 1) == 1 && c != '\n') line += c;
  ::close(output);
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("login server: no port announced, got '" + line + "'");
  port_ = std::stoi(line.substr(5));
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
