#pragma once
// The engine's own answers to HTTP authentication challenges: Basic and
// Digest (MD5 and MD5-sess, qop "auth" or none).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "disk/webdav/common_utils.h"

namespace quarn::disk {

struct HttpAuthChallenge {
  bool isProxy = false;
  std::string scheme;                            // as the server wrote it ("Basic", "Digest", ...)
  std::map<std::string, std::string> parameters;  // lower-case names
  bool isBasic() const;
  bool isDigest() const;
  bool isSupported() const;
};

// The strongest challenge we can answer among the response's fields
// (WWW-Authenticate, or Proxy-Authenticate for a proxy); else the first one.
std::optional<HttpAuthChallenge> parseChallenge(const HeaderFields& fields, bool isProxy);

struct DigestState {
  HttpAuthChallenge challenge;
  std::uint32_t nonceCount = 0;
};

// The Authorization (or Proxy-Authorization) value; nullopt for a scheme we
// cannot answer. `digest` is updated (nonce count) for Digest.
std::optional<std::string> authorizationValue(std::string_view username, std::string_view password,
                                              std::string_view method, std::string_view url, DigestState* digest,
                                              bool basic);

std::string requestTarget(std::string_view url);

}  // namespace quarn::disk
