/*
 * Wraps OpenSSL's EVP interface for digests and AES, and its random generator. Both AES functions
 * choose a cipher by key length and hand it to runCipher, which does the whole operation in one
 * call and turns each failure it detects into nullopt. MD5 can be fed in pieces through the Md5
 * class or in one go through md5, which uses that class. Unlike the ciphers, the Md5 constructor
 * and randomBytes report failure by throwing.
 */
#include "platform/crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace quarn::crypto {
namespace {

// Frees the context on each early return of runCipher. OpenSSL accepts a null pointer here, so a
// failed allocation needs no special case.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// Lengths other than 16 and 32 give null, which runCipher turns into nullopt. This must come
// before the key is used, because OpenSSL reads as many key bytes as the cipher needs without
// knowing the length of the view.
const EVP_CIPHER* aesCipher(std::size_t keySize, bool cbc) {
  if (keySize == 16) return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
  if (keySize == 32) return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
  return nullptr;
}

std::optional<std::string> runCipher(const EVP_CIPHER* cipher, Direction direction, std::string_view key,
                                     const unsigned char* iv, std::string_view input, bool padding) {
  if (cipher == nullptr) return std::nullopt;
  CipherContext c;
  if (c.ctx == nullptr) return std::nullopt;
  const int enc = direction == Direction::encrypt ? 1 : 0;
  if (EVP_CipherInit_ex(c.ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv, enc) != 1)
    return std::nullopt;
  EVP_CIPHER_CTX_set_padding(c.ctx, padding ? 1 : 0);
  // Padding can add up to one block of 16 bytes. Encrypting 20 bytes with padding reserves 36, of
  // which Update writes 16 and Final another 16, and the resize below cuts the result to 32.
  std::string out(input.size() + 16, '\0');
  int written = 0;
  int tail = 0;
  auto* outBytes = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(c.ctx, outBytes, &written, reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1)
    return std::nullopt;
  // When decrypting with padding, bad padding shows up here, so a wrong key usually ends in
  // nullopt. Without padding, input that is not whole blocks fails here.
  if (EVP_CipherFinal_ex(c.ctx, outBytes + written, &tail) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

}  // namespace

struct Md5::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

// If this throws, state_ is already built and its destructor still frees the context.
Md5::Md5() : state_(std::make_unique<State>()) {
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 is not available from OpenSSL");
}
// Defined here because State is incomplete in the header and unique_ptr needs the full type to
// delete it.
Md5::~Md5() = default;

void Md5::update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()); }

// Ends the computation: OpenSSL allows no further update on this context without a new init, so
// call it once, last.
Md5Digest Md5::finish() {
  Md5Digest digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->ctx, digest.data(), &size);
  return digest;
}

Md5Digest md5(std::string_view bytes) {
  Md5 digest;
  digest.update(bytes);
  return digest.finish();
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

// ECB takes no IV, and padding is always on, so even empty input encrypts to one block of 16
// bytes.
std::optional<std::string> aesEcb(Direction direction, std::string_view key, std::string_view input) {
  return runCipher(aesCipher(key.size(), false), direction, key, nullptr, input, true);
}

std::optional<std::string> aesCbc(Direction direction, std::string_view key, std::string_view iv, std::string_view input,
                                  bool pkcs7Padding) {
  // OpenSSL reads 16 bytes from the IV pointer whatever the view's length, so a shorter one must
  // be stopped here.
  if (iv.size() != 16) return std::nullopt;
  return runCipher(aesCipher(key.size(), true), direction, key, reinterpret_cast<const unsigned char*>(iv.data()),
                   input, pkcs7Padding);
}

// Throws when the generator fails, so a caller never receives the zero-filled buffer as if it were
// random.
std::string randomBytes(std::size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("OpenSSL could not produce random bytes");
  return out;
}

}  // namespace quarn::crypto
