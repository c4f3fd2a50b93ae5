/*
 * Checks the issuer label of a certificate and the choice of a client identity. Certificates are
 * generated with OpenSSL, so each test decides the issuer entries; the chooser tests write them
 * below the fixture's temporary directory, where identityFolder() finds them. ScriptedPresenter
 * answers the chooser during the call, so chooserRow has to be set beforehand.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>

#include "disk/app/tests/app_fixture.h"

namespace quarn::disk::testing {
namespace {

// A certificate and key whose issuer holds the given (type, value) entries in order.
std::string makeIdentityPem(const std::vector<std::pair<std::string, std::string>>& issuer) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  // X.509 stores the version counting from zero, so 2 means version 3.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_NAME* name = X509_NAME_new();
  // Location -1 appends and set 0 starts a separate name component, so entries keep the list's
  // order and repeated types stay distinct. The label cases depend on both.
  for (const auto& [type, value] : issuer)
    X509_NAME_add_entry_by_txt(name, type.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                               -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  // With the subject equal to the issuer and the signature made by its own key, the certificate is
  // self-signed and needs no second one.
  X509_set_subject_name(certificate, name);
  X509_set_pubkey(certificate, key);
  X509_sign(certificate, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  // The certificate and its unencrypted key go into one buffer, so a single file holds a complete
  // identity.
  PEM_write_bio_X509(bio, certificate);
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  // The bytes belong to the memory BIO and are copied before BIO_free() releases them.
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  X509_NAME_free(name);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return pem;
}

// A common name wins even when an organisation stands before it: O, CN, O gives the CN. Without
// one, the second of two organisations is the label.
TEST(IssuerLabel, FirstCommonNameElseLastOrganisationElseUnknown) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> issuer;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"common name and organisations", {{"O", "First Org"}, {"CN", "Issuing CA"}, {"O", "Last Org"}}, "Issuing CA"},
      {"two common names", {{"CN", "One"}, {"CN", "Two"}}, "One"},
      {"only organisations", {{"O", "First Org"}, {"O", "Last Org"}}, "Last Org"},
      {"Japanese organisation", {{"C", "JP"}, {"O", "\xE6\xA0\xAA\xE5\xBC\x8F\xE4\xBC\x9A\xE7\xA4\xBE"}},
       "\xE6\xA0\xAA\xE5\xBC\x8F\xE4\xBC\x9A\xE7\xA4\xBE"},
      {"neither", {{"C", "JP"}, {"L", "Tokyo"}}, "不明"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(issuerLabel(makeIdentityPem(c.issuer)), c.label);
  }
  EXPECT_EQ(issuerLabel("not a certificate"), "不明");
  EXPECT_EQ(issuerLabel(""), "不明");
}

class ChooserTest : public AppTest {
protected:
  void put(const std::string& name, const std::string& text) {
    // An existing folder is accepted, so put() can be called repeatedly. The temporary stream
    // closes at the end of its statement, so the file is complete before anything reads the
    // folder.
    std::filesystem::create_directories(folder.path() / "identities");
    std::ofstream(folder.path() / "identities" / name) << text;
  }
};

// The files are written out of order to show that rows are sorted by name: row 0 is a-home and row
// 1 is b-work, both without their extension.
TEST_F(ChooserTest, TheChooserListsIdentitiesAndAnswersTheSelectedOne) {
  put("b-work.pem", makeIdentityPem({{"CN", "Work CA"}}));
  put("a-home.pem", makeIdentityPem({{"O", "Home Org"}}));
  put("c-nokey.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");  // no key: no identity
  put("notes.txt", "ignored");
  auto source = identityFolder(folder.path() / "identities");

  presenter->chooserRow = 1;
  auto chosen = TDSSLCertificate::getClientIdentity(*source, *presenter);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(presenter->rows, (std::vector<std::pair<std::string, std::string>>{{"a-home", "Home Org"},
                                                                              {"b-work", "Work CA"}}));
  EXPECT_EQ(issuerLabel(chosen->certificatePem), "Work CA");
  EXPECT_NE(chosen->privateKeyPem.find("PRIVATE KEY"), std::string::npos);

  presenter->chooserRow.reset();  // cancelled
  EXPECT_FALSE(TDSSLCertificate::getClientIdentity(*source, *presenter));
  EXPECT_TRUE(prompts->requests().empty());
}

TEST_F(ChooserTest, NoIdentityShowsTheMessageAndOkWithoutARowChoosesNothing) {
  // The alert is answered while getClientIdentity() runs, so the answer must be queued first; 1000
  // is the first button. The chooser is not opened at all.
  prompts->script(1000);
  auto empty = identityFolder(folder.path() / "none");
  EXPECT_FALSE(TDSSLCertificate::getClientIdentity(*empty, *presenter));
  EXPECT_EQ(alertKeys(), std::vector<std::string>{"TDSSLCertificate_1"});
  EXPECT_EQ(presenter->choosers, 0);

  CertificateChooserViewModel chooser({"a"}, {"A"});
  chooser.select(5);  // out of range: nothing selected
  EXPECT_FALSE(chooser.selectedRow());
  chooser.ok();
  // The code is 1 even though no row is selected, so a caller has to look at selectedRow() as
  // well.
  EXPECT_EQ(chooser.code(), 1);
  EXPECT_EQ(chooser.objectValue("issr", 0), "A");
  // Any column name other than issr gives the label here.
  EXPECT_EQ(chooser.objectValue("anything", 0), "a");
}

TEST_F(ChooserTest, AWantedCertificateIsChosenOncePerCheckAndKeptInMemory) {
  put("id.pem", makeIdentityPem({{"CN", "CA"}}));
  TDConnectionInfo info = profile("Cert", "http://127.0.0.1:1/");
  info.isUseCert = true;
  info.saveConnectInfo();
  saveNames({"Cert"});
  auto& app = launch();
  presenter->chooserRow = 0;
  // One answer is queued per attempt, because each failed connection raises an alert after the
  // chooser has run.
  prompts->script(1000);  // the server is not there
  EXPECT_FALSE(app.connectTamber("Cert"));
  EXPECT_EQ(presenter->choosers, 1);
  prompts->script(1000);
  EXPECT_FALSE(app.connectTamber("Cert"));
  EXPECT_EQ(presenter->choosers, 2);  // a failed check keeps nothing
}

}  // namespace
}  // namespace quarn::disk::testing
