/*
 * Keeps the state that the requests of one server connection share behind a single mutex. Readers
 * get copies, so nothing they hold changes under them. The scheme and digest state stored by
 * learnScheme() feed preemptiveAuthorization(), which lets a later request carry credentials
 * before any challenge.
 */
#include "disk/webdav/http_connect_info.h"

#include <strings.h>

namespace quarn::disk {

HttpConnectSettings VQHttpConnectInfo::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void VQHttpConnectInfo::update(const std::function<void(HttpConnectSettings&)>& change) {
  std::lock_guard lock(mutex_);
  // Runs with the non-recursive mutex held: a callback that calls a method of this object would
  // deadlock.
  change(settings_);
}

void VQHttpConnectInfo::acceptCertificate(const std::string& sha256) {
  std::lock_guard lock(mutex_);
  settings_.acceptedCertificates.insert(sha256);
}

std::optional<std::string> VQHttpConnectInfo::cookieValue(std::string_view url) const {
  std::lock_guard lock(mutex_);
  return cookies_.cookieHeader(url);
}

void VQHttpConnectInfo::setCookieValue(const std::string& setCookieValue, const std::string& url) {
  std::lock_guard lock(mutex_);
  cookies_.storeSetCookie(setCookieValue, url);
}

void VQHttpConnectInfo::setCookie(const HeaderFields& responseHeaders, const std::string& url) {
  // No lock here, because setCookieValue() takes it for each field. The length test keeps a name
  // such as Set-Cookie2 from matching on its first ten characters.
  for (auto& [name, value] : responseHeaders)
    if (name.size() == 10 && strncasecmp(name.c_str(), "Set-Cookie", 10) == 0) setCookieValue(value, url);
}

std::vector<HttpCookie> VQHttpConnectInfo::cookies() const {
  std::lock_guard lock(mutex_);
  return cookies_.cookies();
}

void VQHttpConnectInfo::learnScheme(const HttpAuthChallenge& challenge, const DigestState& used) {
  if (!challenge.isBasic() && !challenge.isDigest()) return;
  std::lock_guard lock(mutex_);
  auto& scheme = challenge.isProxy ? settings_.proxyAuthenticationScheme : settings_.authenticationScheme;
  auto& digest = challenge.isProxy ? proxyDigest_ : serverDigest_;
  scheme = challenge.scheme;
  if (challenge.isDigest()) {
    // For an unchanged challenge the higher nonce count stays: with 5 stored, a request that
    // reports 1 changes nothing, so the count does not run backwards.
    if (!digest || digest->challenge.parameters != challenge.parameters || digest->nonceCount < used.nonceCount)
      digest = used;
  } else {
    digest.reset();
  }
}

void VQHttpConnectInfo::clearAuthenticationScheme() {
  std::lock_guard lock(mutex_);
  settings_.authenticationScheme.reset();
}

std::optional<std::string> VQHttpConnectInfo::preemptiveAuthorization(bool isProxy, const std::string& method,
                                                                      const std::string& url) {
  std::lock_guard lock(mutex_);
  auto& scheme = isProxy ? settings_.proxyAuthenticationScheme : settings_.authenticationScheme;
  if (!scheme) return std::nullopt;
  auto& digest = isProxy ? proxyDigest_ : serverDigest_;
  const std::string& user = isProxy ? settings_.proxyUsername : settings_.username;
  const std::string& password = isProxy ? settings_.proxyPassword : settings_.password;
  bool basic = strcasecmp(scheme->c_str(), "basic") == 0;
  // Passes a pointer to the stored state, so the nonce count raised here persists for the next
  // request; the lock keeps two threads from using the same count.
  return authorizationValue(user, password, method, url, digest ? &*digest : nullptr, basic);
}

}  // namespace quarn::disk
