#pragma once
// Signed code on disk: a bundle folder or a single executable file.
//
// A signature is a signed statement: the code's identifier and team, the
// signer's public key, and SHA-256 hashes of the files that make the code (a
// bundle's Contents/Info.plist and its executable; a single file's own bytes).
// The signer signs the statement with Ed25519. A bundle keeps it in
// Contents/_CodeSignature/CodeSignature; a single file carries it appended
// after its own bytes, so it travels with the file (and with /proc/<pid>/exe).
//
// Validity: the statement is intact (its signature verifies with the key it
// names) and every file still hashes as stated. Requirements then look at
// what the signature vouches for; "anchor" means the signer's key is the
// system's anchor key (etc/quarn/anchor.pem under the system root).
//
// A running process is judged by the image it runs, not by names: the bytes
// hashed are those of the executable opened through the process, and in a
// bundle that executable must be the very file (device and inode) that the
// bundle's Info.plist names. Digests of images are kept by file identity and
// change time, so a large executable is hashed once, not at every check.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/codesign/requirement.h"
#include "platform/codesign/signing_key.h"
#include "platform/system/peer_process.h"
#include "platform/system/unique_fd.h"

namespace quarn::codesign {

enum class CodeStatus {
  valid,
  notSigned,
  malformedSignature,
  invalidSignature,   // the statement's own signature does not verify
  modified,           // a file no longer matches its hash, or the set of files changed
  requirementNotMet,
};

std::string_view describe(CodeStatus status);

class StaticCode {
public:
  // Nothing when nothing exists at `path`.
  static std::optional<StaticCode> create(const std::filesystem::path& path);
  // The code a running process executes: the bundle that holds its image, or
  // the image itself. Nothing when the process is gone or may not be looked at.
  static std::optional<StaticCode> forProcess(const system::PeerProcess& process);

  const std::filesystem::path& path() const { return path_; }
  bool isBundle() const { return bundle_; }

  // The anchor is the system's unless one is given.
  CodeStatus checkValidity(const Requirement* requirement = nullptr,
                           const std::optional<VerifyingKey>& anchor = std::nullopt) const;
  // What a valid signature vouches for; nothing when the code is not valid.
  std::optional<SigningFacts> signingFacts(const std::optional<VerifyingKey>& anchor = std::nullopt) const;

  // Signs the code, replacing an earlier signature. Identifier and team must be
  // non-empty words without white space. Throws CodeSigningError.
  void sign(const SigningKey& key, std::string_view identifier, std::string_view team) const;

private:
  StaticCode(std::filesystem::path path, bool bundle) : path_(std::move(path)), bundle_(bundle) {}

  std::filesystem::path path_;
  bool bundle_;
  // For a running process: the executable it runs, opened through it.
  std::shared_ptr<const system::UniqueFd> image_;
};

// The system's anchor key, when one is installed.
std::optional<VerifyingKey> systemAnchor();

}  // namespace quarn::codesign
