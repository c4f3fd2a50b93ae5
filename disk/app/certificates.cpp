/*
 * Reads client identities from a folder of PEM files and lets the user pick one. getClientIdentity
 * asks an IdentitySource for the list, derives an issuer name for each entry with issuerLabel,
 * runs the modal chooser and maps the chosen row back to an identity. FolderIdentities is the
 * source for a folder on disk: it cuts the certificate and key blocks out of each file as plain
 * text, and OpenSSL parses the certificate only when its issuer name is wanted.
 */
#include "disk/app/certificates.h"

#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "disk/app/certificate_chooser_view_model.h"
#include "disk/app/dialogs.h"
#include "disk/app/presenter.h"
#include "platform/defaults/user_defaults.h"

namespace quarn::disk {
namespace fs = std::filesystem;
namespace {

constexpr const char* kUnknownIssuer = "不明";
// 1 << 20 is 1048576 bytes. Larger files are skipped before they are read, which also keeps a
// folder identity's PEM length well within the int that issuerLabel passes to OpenSSL.
constexpr std::uintmax_t kMaxIdentityFile = 1 << 20;

std::string entryText(X509_NAME_ENTRY* entry) {
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates the buffer and returns its length, negative on failure. The text is copied
  // by that length, and the buffer must then be freed here.
  int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
  if (length < 0 || !utf8) return "";
  std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

// The first PEM block of `kind` ("CERTIFICATE", "PRIVATE KEY" ...) with
// everything up to its end line; the certificate part keeps every block.
std::string blocks(const std::string& text, const std::string& marker) {
  std::string result;
  std::size_t at = 0;
  for (;;) {
    // The marker must follow "-----BEGIN " directly, so "PRIVATE KEY" does not match "-----BEGIN
    // RSA PRIVATE KEY"; identities() therefore tries the RSA and EC markers separately.
    auto begin = text.find("-----BEGIN " + marker, at);
    if (begin == std::string::npos) return result;
    auto endLine = text.find("-----END ", begin);
    if (endLine == std::string::npos) return result;
    // The 9 characters skipped are "-----END " itself, so this finds the dashes closing the end
    // line, and adding 5 takes them in. A block cut off earlier is dropped, but the blocks already
    // collected are still returned.
    auto end = text.find("-----", endLine + 9);
    if (end == std::string::npos) return result;
    end += 5;
    result += text.substr(begin, end - begin) + "\n";
    at = end;
  }
}

// Nothing is cached: each call of identities() reads the folder again, so added or removed files
// show up the next time the chooser opens.
class FolderIdentities : public IdentitySource {
public:
  explicit FolderIdentities(fs::path folder) : folder_(std::move(folder)) {}
  std::optional<std::vector<StoredIdentity>> identities() override {
    std::error_code error;
    if (!fs::is_directory(folder_, error)) return std::nullopt;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
      if (it->path().extension() == ".pem" && it->is_regular_file(error)) files.push_back(it->path());
    }
    // A failure while walking the folder gives nothing rather than a partial list. A single file
    // whose size cannot be read, below, is merely passed over.
    if (error) return std::nullopt;
    std::sort(files.begin(), files.end());
    std::vector<StoredIdentity> result;
    for (const auto& file : files) {
      if (fs::file_size(file, error) > kMaxIdentityFile || error) continue;
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      http::ClientIdentity identity;
      identity.certificatePem = blocks(text.str(), "CERTIFICATE");
      identity.privateKeyPem = blocks(text.str(), "PRIVATE KEY");
      if (identity.privateKeyPem.empty()) identity.privateKeyPem = blocks(text.str(), "RSA PRIVATE KEY");
      if (identity.privateKeyPem.empty()) identity.privateKeyPem = blocks(text.str(), "EC PRIVATE KEY");
      // An identity is a certificate with its key; either alone is none.
      if (identity.certificatePem.empty() || identity.privateKeyPem.empty()) continue;
      result.push_back({file.stem().string(), std::make_shared<const http::ClientIdentity>(std::move(identity))});
    }
    return result;
  }

private:
  fs::path folder_;
};

}  // namespace

std::shared_ptr<IdentitySource> identityFolder(fs::path folder) {
  return std::make_shared<FolderIdentities>(std::move(folder));
}

fs::path defaultIdentityFolder() { return defaults::configurationFolder() / "identities"; }

std::string issuerLabel(const std::string& certificatePem) {
  BIO* bio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
  if (!bio) return kUnknownIssuer;
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!certificate) return kUnknownIssuer;
  X509_NAME* issuer = X509_get_issuer_name(certificate);
  std::string label;
  std::optional<std::string> lastOrganisation;
  // The first non-empty common name ends the loop, while organisation names overwrite each other.
  // An issuer with O=A, O=B and no common name is shown as "B"; with CN=Root as well it is "Root".
  for (int i = 0; issuer && i < X509_NAME_entry_count(issuer); ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(issuer, i);
    int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    if (nid == NID_commonName && label.empty()) {
      label = entryText(entry);
      if (!label.empty()) break;
    }
    if (nid == NID_organizationName) lastOrganisation = entryText(entry);
  }
  // The issuer name and its entries belong to the certificate, so it may be freed only after their
  // texts have been copied.
  X509_free(certificate);
  if (!label.empty()) return label;
  if (lastOrganisation && !lastOrganisation->empty()) return *lastOrganisation;
  return kUnknownIssuer;
}

ClientIdentityRef TDSSLCertificate::getClientIdentity(IdentitySource& source, AppPresenter& presenter) {
  auto identities = source.identities();
  if (!identities || identities->empty()) {
    notFindDialog();
    return nullptr;
  }
  std::vector<std::string> labels, issuers;
  for (const auto& identity : *identities) {
    labels.push_back(identity.label);
    issuers.push_back(issuerLabel(identity.identity->certificatePem));
  }
  CertificateChooserViewModel chooser(std::move(labels), std::move(issuers));
  presenter.runCertificateChooser(chooser);
  // A chooser that was never ended has no code, which also differs from 1 and so counts as
  // cancelled. The row is a valid index because labels were filled in the order of identities and
  // select() refuses rows beyond them.
  if (chooser.code() != 1 || !chooser.selectedRow()) return nullptr;
  return (*identities)[*chooser.selectedRow()].identity;
}

void TDSSLCertificate::notFindDialog() { showErrorMessage("TDSSLCertificate_1"); }

}  // namespace quarn::disk
