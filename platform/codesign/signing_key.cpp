/*
 * Wraps OpenSSL's EVP interface for Ed25519 keys and SHA-256 digests. OpenSSL objects and open
 * files sit in smart pointers that carry their release function, so an exception on any path frees
 * them. A public key is held as 32 raw bytes and turned into an OpenSSL key again for each
 * verify() or writePEM(), while a private key stays behind a shared Handle that copies of a
 * SigningKey have in common. Failures to open, parse or sign surface as CodeSigningError with
 * OpenSSL's own text where there is one; verify() answers false instead.
 */
#include "platform/codesign/signing_key.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/crypto/crypto.h"

namespace quarn::codesign {

namespace {

// Takes the oldest entry off this thread's OpenSSL error queue, so a second call describes the
// next entry, not the same one.
std::string opensslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

using KeyPointer = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
using FilePointer = std::unique_ptr<FILE, int (*)(FILE*)>;

// A failed fopen() leaves the pointer null, and unique_ptr does not call fclose() on null, so the
// throw needs no cleanup.
FilePointer openFile(const std::filesystem::path& path, const char* mode) {
  FilePointer file(std::fopen(path.c_str(), mode), std::fclose);
  if (!file) throw CodeSigningError(fmt::format("Cannot open key file {}: {}", path.string(), std::strerror(errno)));
  return file;
}

// The length goes in as the buffer's capacity and comes back as the count written. A count of 32
// does not prove Ed25519, since X25519 public keys are as long; the key's type is settled before
// this call, by the id check in readPEM() or by generate().
PublicKeyBytes rawPublicKey(EVP_PKEY* key) {
  PublicKeyBytes bytes{};
  std::size_t length = bytes.size();
  if (EVP_PKEY_get_raw_public_key(key, bytes.data(), &length) != 1 || length != bytes.size()) {
    throw CodeSigningError("Not an Ed25519 key: " + opensslError());
  }
  return bytes;
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. The deleter is a plain function pointer,
// so it must be named even while the key is still null.
struct SigningKey::Handle {
  KeyPointer key{nullptr, EVP_PKEY_free};
};

Digest sha256(std::span<const std::uint8_t> bytes) {
  return crypto::sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Hashes at most `length` bytes and stops at the end of the file if that comes first. With length
// 70000 the loop reads 65536 bytes, then 4464.
Digest sha256OfFile(const std::filesystem::path& path, std::uint64_t length) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CodeSigningError(fmt::format("Cannot read {}", path.string()));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 16);
  while (length > 0 && in) {
    // The minimum is taken in 64 bits before the cast, because the default UINT64_MAX would turn
    // negative as a streamsize.
    in.read(buffer.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(buffer.size(), length)));
    // A short last read sets the stream's fail state but still delivers bytes, so they are counted
    // and hashed before the loop condition ends the loop.
    auto got = static_cast<std::uint64_t>(in.gcount());
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), got);
    length -= got;
  }
  // Only bad() means a read error here; fail() is also set by simply reaching the end of the file.
  if (in.bad()) throw CodeSigningError(fmt::format("Cannot read {}", path.string()));
  Digest digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &size);
  return digest;
}

VerifyingKey VerifyingKey::fromBytes(const PublicKeyBytes& bytes) { return VerifyingKey(bytes); }

VerifyingKey VerifyingKey::readPEM(const std::filesystem::path& path) {
  auto file = openFile(path, "r");
  KeyPointer key(PEM_read_PUBKEY(file.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // The PEM reader accepts other key types too, so the id is checked before the raw bytes are
  // taken.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    throw CodeSigningError(fmt::format("{} holds no Ed25519 public key", path.string()));
  }
  return VerifyingKey(rawPublicKey(key.get()));
}

bool VerifyingKey::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  KeyPointer key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_.data(), bytes_.size()), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes the message itself, so no digest is named here, and the message must be passed
  // whole in one call.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // A mismatch gives 0 and an error may give a negative value; comparing with 1 turns both into
  // false.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

void VerifyingKey::writePEM(const std::filesystem::path& path) const {
  KeyPointer key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_.data(), bytes_.size()), EVP_PKEY_free);
  auto file = openFile(path, "w");
  if (!key || PEM_write_PUBKEY(file.get(), key.get()) != 1) {
    throw CodeSigningError(fmt::format("Cannot write {}: {}", path.string(), opensslError()));
  }
}

SigningKey SigningKey::generate() {
  auto handle = std::make_shared<Handle>();
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                 EVP_PKEY_CTX_free);
  // Starts null so that OpenSSL allocates the key; the handle then owns it.
  EVP_PKEY* key = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &key) != 1) {
    throw CodeSigningError("Cannot generate an Ed25519 key: " + opensslError());
  }
  handle->key.reset(key);
  return SigningKey(std::move(handle));
}

SigningKey SigningKey::readPEM(const std::filesystem::path& path) {
  auto file = openFile(path, "r");
  auto handle = std::make_shared<Handle>();
  handle->key.reset(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!handle->key || EVP_PKEY_get_id(handle->key.get()) != EVP_PKEY_ED25519) {
    throw CodeSigningError(fmt::format("{} holds no Ed25519 private key", path.string()));
  }
  return SigningKey(std::move(handle));
}

VerifyingKey SigningKey::verifyingKey() const { return VerifyingKey::fromBytes(rawPublicKey(handle_->key.get())); }

std::vector<std::uint8_t> SigningKey::sign(std::span<const std::uint8_t> message) const {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // An Ed25519 signature has 64 bytes. The length passes in the capacity and returns the size
  // used.
  std::vector<std::uint8_t> signature(64);
  std::size_t length = signature.size();
  if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, handle_->key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1) {
    throw CodeSigningError("Signing failed: " + opensslError());
  }
  signature.resize(length);
  return signature;
}

void SigningKey::writePEM(const std::filesystem::path& path) const {
  // Opened by hand because fopen() cannot set a mode: 0600 applies when this call creates the
  // file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw CodeSigningError(fmt::format("Cannot create {}: {}", path.string(), std::strerror(errno)));
  // On success the FILE owns the descriptor and fclose() closes both. On failure the descriptor
  // still belongs to this method and is closed below.
  FilePointer file(::fdopen(fd, "w"), std::fclose);
  if (!file) {
    ::close(fd);
    throw CodeSigningError(fmt::format("Cannot write {}", path.string()));
  }
  // The null cipher writes the key unencrypted, so readPEM() can load it without a passphrase.
  if (PEM_write_PrivateKey(file.get(), handle_->key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw CodeSigningError(fmt::format("Cannot write {}: {}", path.string(), opensslError()));
  }
}

}  // namespace quarn::codesign
