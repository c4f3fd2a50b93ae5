#pragma once
// A throw-away self-signed server certificate for TLS tests (EC P-256, valid
// for a day, names 127.0.0.1 and localhost).

#include <filesystem>
#include <string>

namespace quarn::testing {

struct SelfSignedCertificate {
  std::string certificatePem;
  std::string privateKeyPem;
  std::string sha256;  // lower-case hex of the DER form

  static SelfSignedCertificate generate(const std::string& commonName = "127.0.0.1");
  void writeTo(const std::filesystem::path& certificateFile, const std::filesystem::path& keyFile) const;
};

}  // namespace quarn::testing
