#pragma once
// AES helpers on byte strings as the disk client's stored passwords and web
// login use them. Results are absent on any cipher failure.

#include <optional>
#include <string>
#include <string_view>

namespace quarn::disk {

// AES-128 ECB with PKCS#7 padding; the key string's first 16 UTF-8 bytes
// (zero-filled) form the key.
std::optional<std::string> AES256EncryptWithKey(std::string_view data, std::string_view key);
std::optional<std::string> AES256DecryptWithKey(std::string_view data, std::string_view key);
// The same keyed by the password-storage pass phrase.
std::optional<std::string> AES256EncryptWithKeyTamber(std::string_view data);
std::optional<std::string> AES256DecryptWithKeyTamber(std::string_view data);

// AES-CBC: key truncated or zero-padded to keySize (16 or 32), IV to 16 bytes;
// mode 1 encrypts, 0 decrypts; PKCS#7 padding only with lastData.
std::optional<std::string> AESCryptWithKey(std::string_view data, std::string_view key, std::size_t keySize,
                                           std::string_view iv, int mode, bool lastData);
std::optional<std::string> AES128EncryptoWithKey(std::string_view data, std::string_view key, std::string_view iv,
                                                 bool lastData);
std::optional<std::string> AES128DecryptoWithKey(std::string_view data, std::string_view key, std::string_view iv,
                                                 bool lastData);
std::optional<std::string> AES256EncryptoWithKey(std::string_view data, std::string_view key, std::string_view iv,
                                                 bool lastData);
std::optional<std::string> AES256DecryptoWithKey(std::string_view data, std::string_view key, std::string_view iv,
                                                 bool lastData);

}  // namespace quarn::disk
