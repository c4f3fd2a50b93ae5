/*
 * Decides whether a TLS connection accepts the server's certificate and which client certificate
 * it presents. configureTls attaches callbacks and one TlsContext to an SSL_CTX before the
 * handshake. While the handshake runs, the callbacks read the host and the pins from that context
 * and write back a refused fingerprint or the server's request for a client certificate.
 */
#include "platform/http/tls_verification.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <memory>

#include "platform/crypto/crypto.h"
#include "platform/encoding/hex.h"

namespace quarn::http {
namespace {

bool isIpAddress(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Takes the place of OpenSSL's own chain check, so its return value settles whether the
// certificate is accepted. The host is set before X509_verify_cert runs, which makes a wrong name
// fail the verification just as a broken chain does.
int verifyChain(X509_STORE_CTX* store, void* arg) {
  auto* context = static_cast<TlsContext*>(arg);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
  if (isIpAddress(context->host))
    X509_VERIFY_PARAM_set1_ip_asc(param, context->host.c_str());
  else
    X509_VERIFY_PARAM_set1_host(param, context->host.c_str(), context->host.size());
  if (X509_verify_cert(store) == 1) return 1;

  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) return 0;
  std::string fingerprint = certificateSha256(leaf);
  if (context->pinnedCertificates.count(fingerprint) != 0) {
    // The user accepted exactly this certificate: chain and name do not apply.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    // The SSL object keeps the store's error as its verify result, so without the reset above it
    // would still report the failed chain.
    return 1;
  }
  context->rejectedCertificateSha256 = fingerprint;
  return 0;
}

// Runs when the server asks for a client certificate and none is configured. Returning 0 continues
// the handshake without one.
int noteClientCertificateRequest(SSL* ssl, X509**, EVP_PKEY**) {
  auto* context = static_cast<TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (context != nullptr) context->serverRequestedClientCertificate = true;
  return 0;  // nothing to offer
}

bool loadIdentity(SSL_CTX* ctx, TlsContext& context) {
  const ClientIdentity& identity = *context.clientIdentity;
  std::unique_ptr<BIO, decltype(&BIO_free)> certificates(
      BIO_new_mem_buf(identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size())), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key(
      BIO_new_mem_buf(identity.privateKeyPem.data(), static_cast<int>(identity.privateKeyPem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(certificates.get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> privateKey(
      PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!leaf || !privateKey || SSL_CTX_use_certificate(ctx, leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, privateKey.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    context.identityError = "the client identity could not be loaded";
    ERR_clear_error();
    return false;
  }
  // The SSL_CTX owns an added chain certificate, so it is freed here only when adding it failed.
  while (X509* extra = PEM_read_bio_X509(certificates.get(), nullptr, nullptr, nullptr))
    if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) X509_free(extra);
  ERR_clear_error();  // the end of the PEM list reads as an error
  return true;
}

}  // namespace

std::string certificateSha256(X509* certificate) {
  // Given a null pointer, i2d_X509 allocates the buffer itself.
  unsigned char* der = nullptr;
  int size = i2d_X509(certificate, &der);
  if (size <= 0) return {};
  std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return encoding::hex(crypto::sha256(bytes));
}

bool configureTls(SSL_CTX* ctx, TlsContext& context) {
  SSL_CTX_set_app_data(ctx, &context);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &verifyChain, &context);
  if (context.clientIdentity) return loadIdentity(ctx, context);
  SSL_CTX_set_client_cert_cb(ctx, &noteClientCertificateRequest);
  return true;
}

}  // namespace quarn::http
