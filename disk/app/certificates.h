#pragma once
// Client identities (TDSSLCertificate): the user's identities stand in for
// the keychain's, one PEM file each (certificate and private key) in the
// folder "identities" of the disk client's configuration folder, listed in
// file-name order. The chooser shows each identity's label (the file name
// without ".pem") and the issuer's first common name, else its last
// organisation name, else "不明".

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/app/connection_info.h"

namespace quarn::disk {

class AppPresenter;

struct StoredIdentity {
  std::string label;
  ClientIdentityRef identity;
};

class IdentitySource {
public:
  virtual ~IdentitySource() = default;
  // Nothing when the store cannot be read.
  virtual std::optional<std::vector<StoredIdentity>> identities() = 0;
};
std::shared_ptr<IdentitySource> identityFolder(std::filesystem::path folder);
std::filesystem::path defaultIdentityFolder();

// The issuer name shown for a certificate (PEM): the first common name
// (2.5.4.3), else the last organisation name (2.5.4.10), else "不明".
std::string issuerLabel(const std::string& certificatePem);

struct TDSSLCertificate {
  // Runs the chooser modally; the chosen identity, or nothing (none there:
  // after the "TDSSLCertificate_1" message; cancelled or no row: silently).
  static ClientIdentityRef getClientIdentity(IdentitySource& source, AppPresenter& presenter);
  static void notFindDialog();
};

}  // namespace quarn::disk
