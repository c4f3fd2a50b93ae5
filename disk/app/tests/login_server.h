#pragma once
// A storage server's web login on 127.0.0.1 over HTTPS (login_server.py): the
// login page that sets the session cookie, the exchange that answers the
// configured XML, the password-warning page. Runs as its own process for one
// test and stops with it.

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/process/process.h"
#include "tests/support/self_signed_certificate.h"
#include "tests/support/temporary_directory.h"

namespace quarn::testing {

class LoginServer {
public:
  // `config`: "session" (the JSESSIONID value), "answer" (the exchange's
  // XML), and optionally "status", "deviceConfig", "prefix", "user",
  // "fieldPassword", "autoSubmit" (the login page submits its form itself).
  explicit LoginServer(const nlohmann::json& config) : LoginServer(config, ClientAuthority("")) {}
  // Every connection must present a client certificate issued by the
  // authority (PEM).
  struct ClientAuthority {
    explicit ClientAuthority(std::string pem) : pem(std::move(pem)) {}
    std::string pem;
  };
  LoginServer(const nlohmann::json& config, const ClientAuthority& clientAuthority);
  ~LoginServer();
  LoginServer(const LoginServer&) = delete;
  LoginServer& operator=(const LoginServer&) = delete;

  // Replaces the configuration; the next request sees it.
  void configure(const nlohmann::json& config);
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const;
  const SelfSignedCertificate& certificate() const { return certificate_; }
  // The requests received so far, in order: {method, path, query, headers, body}.
  nlohmann::json requests() const;

private:
  SelfSignedCertificate certificate_;
  TemporaryDirectory folder_;
  std::shared_ptr<process::Process> process_;
  int input_ = -1;
  int port_ = 0;
};

// The value of a recorded request's header, "" when absent.
std::string recordedHeader(const nlohmann::json& request, const std::string& name);

}  // namespace quarn::testing
