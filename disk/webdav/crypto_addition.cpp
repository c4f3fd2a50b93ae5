/*
 * Encrypts and decrypts byte strings with AES, for stored passwords and for callers that bring
 * their own key. Two paths lead to the cipher: the ECB functions end in ecb with a 16-byte key,
 * the CBC ones in AESCryptWithKey with a key of 16 or 32 bytes and an IV. Password storage takes
 * the ECB path with a pass phrase looked up anew at each call, so encryption and decryption must
 * see the same phrase for a password to come back.
 */
#include "disk/webdav/crypto_addition.h"

#include <mutex>

#include "disk/webdav/common_utils.h"
#include "disk/webdav/url_extension.h"
#include "platform/crypto/crypto.h"
#include "platform/system/environment.h"

namespace quarn::disk {
namespace {

// The shipped default; deployments set their own through the environment.
constexpr std::string_view kDefaultPassPhrase = "TAMBER-DISK-PASSWORD-STORAGE";

std::mutex passPhraseMutex;
std::optional<std::string> passPhraseOverride;

// Cuts or fills to exactly size bytes: "abc" fitted to 5 becomes "abc" and two zero bytes, and
// bytes beyond size have no effect.
std::string fitted(std::string_view bytes, std::size_t size) {
  std::string out(bytes.substr(0, size));
  out.resize(size, '\0');
  return out;
}

std::optional<std::string> ecb(crypto::Direction direction, std::string_view data, std::string_view key) {
  return crypto::aesEcb(direction, fitted(key, 16), data);
}

}  // namespace

// The first source that is set wins: the override, even an empty one, then a non-empty environment
// value, then the default.
std::string passwordStoragePassPhrase() {
  {
    std::lock_guard lock(passPhraseMutex);
    if (passPhraseOverride) return *passPhraseOverride;
  }
  if (auto configured = system::environmentValue("QUARN_DISK_PASSWORD_PASS_PHRASE"); configured && !configured->empty())
    return *configured;
  return std::string(kDefaultPassPhrase);
}

void setPasswordStoragePassPhraseForTesting(std::optional<std::string> passPhrase) {
  std::lock_guard lock(passPhraseMutex);
  passPhraseOverride = std::move(passPhrase);
}

std::optional<std::string> AES256EncryptWithKey(std::string_view data, std::string_view key) {
  return ecb(crypto::Direction::encrypt, data, key);
}
std::optional<std::string> AES256DecryptWithKey(std::string_view data, std::string_view key) {
  return ecb(crypto::Direction::decrypt, data, key);
}
std::optional<std::string> AES256EncryptWithKeyTamber(std::string_view data) {
  return AES256EncryptWithKey(data, passwordStoragePassPhrase());
}
std::optional<std::string> AES256DecryptWithKeyTamber(std::string_view data) {
  return AES256DecryptWithKey(data, passwordStoragePassPhrase());
}

// No cipher state survives the call: to go on with a further piece, the caller passes the last 16
// ciphertext bytes of the previous piece as iv, and pieces without lastData must be whole 16-byte
// blocks.
std::optional<std::string> AESCryptWithKey(std::string_view data, std::string_view key, std::size_t keySize,
                                           std::string_view iv, int mode, bool lastData) {
  if (keySize != 16 && keySize != 32) return std::nullopt;
  auto direction = mode == 1 ? crypto::Direction::encrypt : crypto::Direction::decrypt;
  return crypto::aesCbc(direction, fitted(key, keySize), fitted(iv, 16), data, lastData);
}
std::optional<std::string> AES128EncryptoWithKey(std::string_view data, std::string_view key, std::string_view iv,
                                                 bool lastData) {
  return AESCryptWithKey(data, key, 16, iv, 1, lastData);
}
std::optional<std::string> AES128DecryptoWithKey(std::string_view data, std::string_view key, std::string_view iv,
                                                 bool lastData) {
  return AESCryptWithKey(data, key, 16, iv, 0, lastData);
}
std::optional<std::string> AES256EncryptoWithKey(std::string_view data, std::string_view key, std::string_view iv,
                                                 bool lastData) {
  return AESCryptWithKey(data, key, 32, iv, 1, lastData);
}
std::optional<std::string> AES256DecryptoWithKey(std::string_view data, std::string_view key, std::string_view iv,
                                                 bool lastData) {
  return AESCryptWithKey(data, key, 32, iv, 0, lastData);
}

std::optional<std::string> TDCommonUtils::encryptoPassword(std::string_view password) {
  return AES256EncryptWithKeyTamber(password);
}

std::optional<std::string> TDCommonUtils::decryptoPassword(std::string_view encrypted) {
  auto plain = AES256DecryptWithKeyTamber(encrypted);
  // Decryption under a different pass phrase can by chance end in valid padding; a result that is
  // not UTF-8 is therefore reported as absent too.
  if (!plain || !isValidUtf8(*plain)) return std::nullopt;
  return plain;
}

}  // namespace quarn::disk
