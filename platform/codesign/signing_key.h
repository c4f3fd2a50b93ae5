#pragma once
// Ed25519 keys (OpenSSL) for code signatures: the anchor's private key signs,
// its public key (PEM) verifies. Keys are read and written as PEM files; the
// private key file is created with mode 0600.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn::codesign {

class CodeSigningError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

using PublicKeyBytes = std::array<std::uint8_t, 32>;
using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> bytes);
// Throws CodeSigningError when the file cannot be read.
Digest sha256OfFile(const std::filesystem::path& path, std::uint64_t length = UINT64_MAX);

class VerifyingKey {
public:
  static VerifyingKey fromBytes(const PublicKeyBytes& bytes);
  static VerifyingKey readPEM(const std::filesystem::path& path);  // throws CodeSigningError

  const PublicKeyBytes& bytes() const { return bytes_; }
  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;
  void writePEM(const std::filesystem::path& path) const;

  friend bool operator==(const VerifyingKey& a, const VerifyingKey& b) { return a.bytes_ == b.bytes_; }

private:
  explicit VerifyingKey(const PublicKeyBytes& bytes) : bytes_(bytes) {}
  PublicKeyBytes bytes_;
};

class SigningKey {
public:
  static SigningKey generate();
  static SigningKey readPEM(const std::filesystem::path& path);  // throws CodeSigningError

  VerifyingKey verifyingKey() const;
  std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const;
  void writePEM(const std::filesystem::path& path) const;

private:
  struct Handle;
  explicit SigningKey(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<Handle> handle_;
};

}  // namespace quarn::codesign
