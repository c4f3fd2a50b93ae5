#pragma once
// OpenSSL set-up of one TLS connection: chain and host-name verification by
// OpenSSL for every certificate, except that a leaf whose SHA-256 fingerprint
// the caller pinned is accepted as it is; and the client identity.

#include <openssl/ssl.h>

#include <optional>
#include <set>
#include <string>

#include "platform/http/http_stream.h"

namespace quarn::http {

struct TlsContext {
  std::string host;                           // from the request URL, brackets removed
  std::set<std::string> pinnedCertificates;   // lower-case hex SHA-256
  std::optional<ClientIdentity> clientIdentity;
  // Filled during the handshake:
  std::optional<std::string> rejectedCertificateSha256;
  bool serverRequestedClientCertificate = false;
  std::string identityError;
};

// Installs the verification and the identity on a fresh SSL_CTX; the context
// must outlive the connection's handshake.
bool configureTls(SSL_CTX* ctx, TlsContext& context);

std::string certificateSha256(X509* certificate);

}  // namespace quarn::http
