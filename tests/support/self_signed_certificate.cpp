/*
 * Builds an X.509 certificate in memory with OpenSSL, signs it with its own new key, and returns
 * both as PEM text together with a digest of the DER form. The fields and the extension must be
 * complete before signing, because the signature covers them. A failed check() throws, and the
 * Owned handles release what was made so far.
 */
#include "tests/support/self_signed_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "platform/crypto/crypto.h"
#include "platform/encoding/hex.h"

namespace quarn::testing {
namespace {

// Free is part of the type, so the deleter holds no state and cannot be left out when a handle is
// made.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("self-signed certificate: ") + what + " failed");
}

// Copies the bytes, since the memory still belongs to the BIO and goes when it is freed.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

SelfSignedCertificate SelfSignedCertificate::generate(const std::string& commonName) {
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  Owned<X509, X509_free> certificate(X509_new());
  check(certificate != nullptr, "X509_new");
  // The version field counts from zero: 2 means version 3, which extensions need.
  X509_set_version(certificate.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the number below 2^63, so a first byte of 0xff becomes 0x7f and the
  // DER integer needs no extra leading zero byte.
  serial[0] &= 0x7f;
  Owned<BIGNUM, BN_free> number(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get()));
  // Starting 3600 seconds back accepts a clock up to an hour behind; with the 86400 below, the
  // window spans 25 hours.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
  X509_set_pubkey(certificate.get(), key.get());
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
  Owned<X509_EXTENSION, X509_EXTENSION_free> san(
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"));
  // X509_add_ext stores a copy, so san still frees its own.
  check(san != nullptr && X509_add_ext(certificate.get(), san.get(), -1) == 1, "subject alternative name");
  check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "signing");

  SelfSignedCertificate result;
  Owned<BIO, BIO_free_all> certificateBio(BIO_new(BIO_s_mem()));
  Owned<BIO, BIO_free_all> keyBio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(certificateBio.get(), certificate.get()) == 1, "certificate PEM");
  check(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  result.certificatePem = bioText(certificateBio.get());
  result.privateKeyPem = bioText(keyBio.get());
  // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
  unsigned char* der = nullptr;
  int size = i2d_X509(certificate.get(), &der);
  check(size > 0, "DER encoding");
  result.sha256 = encoding::hex(crypto::sha256(std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(size))));
  OPENSSL_free(der);
  return result;
}

void SelfSignedCertificate::writeTo(const std::filesystem::path& certificateFile,
                                    const std::filesystem::path& keyFile) const {
  std::ofstream(certificateFile) << certificatePem;
  std::ofstream(keyFile) << privateKeyPem;
}

}  // namespace quarn::testing
