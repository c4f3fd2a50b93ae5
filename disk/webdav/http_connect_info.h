#pragma once
// What every request of one server connection shares: credentials, learnt
// authentication schemes, proxy and TLS settings, client identity, cookies and
// the web-login state. Shared by the threads of the connection, so every
// access goes through its lock: read a consistent snapshot with settings(),
// change it with update().

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "disk/webdav/http_auth.h"
#include "disk/webdav/http_cookie.h"
#include "platform/http/http_stream.h"

namespace quarn::disk {

struct HttpConnectSettings {
  bool isUseAuthorization = false;
  std::string username;
  std::string password;  // in memory only
  std::optional<std::string> authenticationScheme;
  bool isUseProxy = false;
  bool isUseProxyHTTPS = false;
  bool isUseSystemProxy = false;
  std::string proxyHost;
  long proxyPort = 0;
  bool isUseProxyAuthorization = false;
  std::string proxyUsername;
  std::string proxyPassword;
  std::optional<std::string> proxyAuthenticationScheme;
  // Validation of the server's chain and name is always on. A self-signed
  // certificate the user accepted is pinned here by its SHA-256 fingerprint
  // (lower-case hex): exactly that certificate is accepted afterwards.
  bool validatesSecureCertificate = true;
  std::set<std::string> acceptedCertificates;
  std::optional<http::ClientIdentity> clientCertificates;
  int servletLoginFlag = 0;
  std::optional<std::string> newpassword;
};

class VQHttpConnectInfo {
public:
  // `cookieClock` judges cookie expiry; none: the system's wall clock.
  explicit VQHttpConnectInfo(CookieClock cookieClock = {}) : cookies_(std::move(cookieClock)) {}

  HttpConnectSettings settings() const;
  void update(const std::function<void(HttpConnectSettings&)>& change);

  // Accepts this server certificate from now on (the user trusted it).
  void acceptCertificate(const std::string& sha256);

  // The "Cookie" header text for a request to `url`: "name=value" of every
  // cookie that goes there, joined by "; " in the order the cookies were
  // first stored; nullopt when none does.
  std::optional<std::string> cookieValue(std::string_view url) const;
  // Stores the cookies that a response from `url` sets, by CookieJar's rules.
  void setCookie(const HeaderFields& responseHeaders, const std::string& url);
  void setCookieValue(const std::string& setCookieValue, const std::string& url);
  std::vector<HttpCookie> cookies() const;

  // Learnt schemes with the challenge state that lets the next request carry
  // credentials from the start.
  // `digest` carries the nonce count already used with the challenge.
  void learnScheme(const HttpAuthChallenge& challenge, const DigestState& digest);
  void clearAuthenticationScheme();
  // The Authorization value for a request that starts with the learnt scheme.
  std::optional<std::string> preemptiveAuthorization(bool isProxy, const std::string& method, const std::string& url);

private:
  mutable std::mutex mutex_;
  HttpConnectSettings settings_;
  CookieJar cookies_;
  std::optional<DigestState> serverDigest_;
  std::optional<DigestState> proxyDigest_;
};

}  // namespace quarn::disk
