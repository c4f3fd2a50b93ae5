#pragma once
// Digests, AES and randomness on OpenSSL (text forms: platform/encoding). Byte strings are std::string (any
// byte values); failures of a cipher answer nullopt, never throw.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarn::crypto {

using Md5Digest = std::array<std::uint8_t, 16>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental MD5 for large files.
class Md5 {
public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(std::string_view bytes);
  Md5Digest finish();

private:
  struct State;
  std::unique_ptr<State> state_;
};

Md5Digest md5(std::string_view bytes);
Sha256Digest sha256(std::string_view bytes);


// AES in ECB or CBC mode; the key is 16 (AES-128) or 32 (AES-256) bytes, the
// IV 16 bytes. With `pkcs7Padding` false the input must be whole blocks.
enum class Direction { encrypt, decrypt };
std::optional<std::string> aesEcb(Direction direction, std::string_view key, std::string_view input);
std::optional<std::string> aesCbc(Direction direction, std::string_view key, std::string_view iv, std::string_view input,
                                  bool pkcs7Padding);

std::string randomBytes(std::size_t count);

}  // namespace quarn::crypto
