// The connection against Apache httpd with mod_dav: listings, ranged reads,
// uploads, namespace changes, locks and property writes.
#include <gtest/gtest.h>

#include "disk/webdav/multistatus_listing.h"
#include "disk/webdav/webdav_connect.h"
#include "platform/prompts/prompts.h"
#include "platform/runloop/run_loop.h"
#include "tests/support/apache_server.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/tinyproxy_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace quarn::disk {
namespace {

// Files of the served folder, owned like the folder so that Apache may
// replace, move and delete them.
struct ServedFiles {
  // The served folder as a path in the local file system, not a URL path. The names given to the
  // methods are appended to it, so they must be relative.
  std::filesystem::path root;

  // Missing folders are created first, since opening a file for writing does not create them. An
  // existing file is truncated, and the temporary stream closes at the end of its statement, so
  // the bytes are written out before the owner is changed.
  void writeFile(std::string_view relative, std::string_view contents) const {
    auto path = root / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
    // The user and group are taken from the served folder itself, so no account name has to be
    // known here.
    struct stat owner {};
    ::stat(root.c_str(), &owner);
    // Walks from the file up to the served folder, which is left alone: "nfc/sub/inner.txt"
    // changes inner.txt, then sub, then nfc. The folders count too, because deleting or renaming
    // an entry needs write permission on the folder that holds it. The loop ends only for a path
    // below the root.
    for (auto at = path; at != root; at = at.parent_path()) {
      // Giving a file to another owner needs privileges that the test process may not have, so a
      // failure is accepted and the files then keep the owner they were created with.
      [[maybe_unused]] int ignored = ::chown(at.c_str(), owner.st_uid, owner.st_gid);
    }
  }
  // A file that cannot be opened gives an empty string, just as an empty file does, so comparing
  // the result with "" does not show that the file exists.
  std::string readFile(std::string_view relative) const {
    std::ifstream file(root / relative, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  const std::filesystem::path& davRoot() const { return root; }
};

// GoogleTest builds a new fixture for each test, so each one starts its own server and temporary
// folder, and names such as "f.txt" can be used again without leftovers.
class ConnectApache : public ::testing::Test {
protected:
  // Members are initialised in the order of their declaration, so the server must stay declared
  // above the connection for its address to be known here.
  ConnectApache() : connection(std::make_shared<VQHttpConnectInfo>(), server.baseURL() + "/dav/") {}

  // The check runs here and not in the constructor because the ASSERT macros return from the
  // function, which a constructor does not allow. If it fails, GoogleTest skips the test body.
  void SetUp() override {
    std::optional<DavError> error;
    ASSERT_TRUE(connection.IsDAVServer("", &error));
    ASSERT_FALSE(error);
  }

  // Creates the source of an upload and returns its path as a string. A second call with the same
  // name overwrites the first file, and all of them live as long as the fixture.
  std::string localFile(std::string_view name, std::string_view contents) {
    auto path = (local.path() / name).string();
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  // Declared first and therefore destroyed last: the two members below that take their path or
  // address from it are gone before the server is.
  quarn::testing::ApacheServer server;
  ServedFiles apache{server.davRoot()};
  quarn::testing::TemporaryDirectory local;
  TDWebDAVConnect connection;
};

// Without the storage server's private headers the permissions stay 0 and the public host falls
// back to the server's own address.
TEST_F(ConnectApache, ServerCheckOfAPlainServer) {
  EXPECT_TRUE(connection.isDAV());
  EXPECT_FALSE(connection.isTamber());
  EXPECT_EQ(connection.tamberPermission(), 0);
  EXPECT_EQ(connection.publicHost(), connection.serverUrl());
  EXPECT_TRUE(connection.IsCollection("/", nullptr));
}

TEST_F(ConnectApache, ListsDecodedDecomposedNames) {
  // Both strings show the same word. The first holds the accented letter as one code point (C3 A9
  // in UTF-8), the second as a plain "e" followed by a combining accent (CC 81).
  const std::string composed = "caf\xC3\xA9.txt", decomposed = "cafe\xCC\x81.txt";
  apache.writeFile("nfc/a+b c.txt", "1");
  apache.writeFile("nfc/" + composed, "2");
  apache.writeFile("nfc/sub/inner.txt", "3");
  apache.writeFile("nfd/" + decomposed, "4");
  // Each spelling gets its own folder, because in one folder both files would claim the same key
  // of the listing.
  for (const auto& [folder, cafe] : {std::pair{"nfc", composed}, std::pair{"nfd", decomposed}}) {
    SCOPED_TRACE(folder);
    std::optional<DavError> error;
    auto list = connection.getFileList(std::string("/") + folder, &error);
    ASSERT_TRUE(list) << (error ? *infoOf(*error, "OUTPUT") : "");
    ASSERT_TRUE(list->contains(decomposed));
    // The key is decomposed in both folders, but the value keeps the server's own spelling, still
    // percent-encoded. A request has to be built from the value: in "nfc" the key spells a name
    // that the server does not have.
    EXPECT_EQ(decodePathSegment(list->at(decomposed)), cafe);
    if (std::string(folder) == "nfc") {
      // Two files and the folder "sub" make three. The listed folder itself is left out, and so is
      // inner.txt, which lies one level deeper.
      EXPECT_EQ(list->size(), 3u);
      ASSERT_TRUE(list->contains("a+b c.txt"));
      // A plus sign in a path stands for itself. Decoding it as in form data would turn this name
      // into "a b c.txt".
      EXPECT_EQ(decodePathSegment(list->at("a+b c.txt")), "a+b c.txt");
      EXPECT_TRUE(list->contains("sub"));
    } else {
      EXPECT_EQ(list->size(), 1u);
    }
  }
  std::optional<DavError> error;
  EXPECT_TRUE(connection.getFileList("/nfc/sub", &error)->contains("inner.txt"));
  // A missing folder gives no list at all and an error, which keeps it apart from an empty folder.
  EXPECT_FALSE(connection.getFileList("/missing", &error));
  EXPECT_EQ(error->code, kErrorNotFound);
}

TEST_F(ConnectApache, RangedReadsGiveExactlyTheAskedBytes) {
  std::string contents;
  // Byte i is the letter at i modulo 26, so a range that starts or ends one byte off gives
  // different text.
  for (int i = 0; i < 100; ++i) contents += static_cast<char>('A' + i % 26);
  apache.writeFile("r.bin", contents);
  struct Case {
    std::int64_t start, end;
  };
  // The end is the last byte wanted, not the one after it, and -1 reads to the end of the file.
  // {42, 42} is a single byte, and {95, 200} reaches past the end and gives the five bytes that
  // exist.
  for (const auto& c : {Case{0, -1}, Case{0, 9}, Case{5, -1}, Case{90, 99}, Case{95, 200}, Case{42, 42}}) {
    std::optional<DavError> error;
    auto bytes = connection.filePartDownloadWithSrcpath("/r.bin", c.start, c.end, &error);
    ASSERT_TRUE(bytes) << c.start << "-" << c.end;
    // Turns the inclusive end into an exclusive one and cuts it at the file size: {0, 9} gives 10,
    // and {95, 200} gives min(100, 201), which is 100 and leaves 5 bytes after offset 95.
    auto stop = c.end < 0 ? contents.size() : std::min<std::size_t>(contents.size(), c.end + 1);
    EXPECT_EQ(*bytes, contents.substr(c.start, stop - c.start)) << c.start << "-" << c.end;
  }
  std::optional<DavError> error;
  // A range that starts beyond the last byte is an error, not an empty result.
  EXPECT_FALSE(connection.filePartDownloadWithSrcpath("/r.bin", 500, 600, &error));
  EXPECT_EQ(error->code, kErrorUnexpectedStatus);  // 416
  // Cleared so that the code checked next can only come from the next call.
  error.reset();
  EXPECT_FALSE(connection.filePartDownloadWithSrcpath("/none.bin", 0, 9, &error));
  EXPECT_EQ(error->code, kErrorNotFound);

  auto target = (local.path() / "whole.bin").string();
  EXPECT_TRUE(connection.fileDownload(target, "/r.bin", nullptr));
  std::ifstream file(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), contents);
}

TEST_F(ConnectApache, UploadReplacesALongerFileExactly) {
  // The old content is 30 bytes long and the new one 5. A write that did not truncate would leave
  // 25 old bytes behind.
  apache.writeFile("u.txt", "a much longer original content");
  std::optional<DavError> error;
  EXPECT_TRUE(connection.fileUpload(localFile("new.txt", "short"), "/u.txt", std::nullopt, &error));
  EXPECT_FALSE(error);
  EXPECT_EQ(apache.readFile("u.txt"), "short");
  // An empty local file is a valid upload and empties the file on the server.
  EXPECT_TRUE(connection.fileUpload(localFile("empty.txt", ""), "/u.txt", std::nullopt, &error));
  EXPECT_EQ(apache.readFile("u.txt"), "");
  // The space and the plus sign must both arrive as they are in the file name on disk.
  EXPECT_TRUE(connection.fileUpload(localFile("n.txt", "fresh"), "/n e+w.txt", std::nullopt, &error));
  EXPECT_EQ(apache.readFile("n e+w.txt"), "fresh");

  // Ten bytes in parts of at most four make three requests, with 4, 4 and 2 bytes. If each part
  // replaced the whole file, only "89" would be left.
  connection.setUploadDivideSize(4);
  EXPECT_TRUE(connection.fileUpload(localFile("ten.txt", "0123456789"), "/u.txt", std::nullopt, &error));
  EXPECT_FALSE(error);
  EXPECT_EQ(apache.readFile("u.txt"), "0123456789");  // each part lands at its own offset
  connection.setUploadDivideSize(0);

  EXPECT_FALSE(connection.fileUpload((local.path() / "missing").string(), "/u.txt", std::nullopt, &error));
  // The file cannot be read locally, so the failure is told by its domain and not by a code for an
  // HTTP status.
  EXPECT_EQ(error->domain, "UploadThread");
}

// The cases form one sequence on a single server, and most depend on what earlier ones left
// behind. Reordering, adding or removing one changes the results of those after it.
TEST_F(ConnectApache, NamespaceChanges) {
  apache.writeFile("f.txt", "f");
  apache.writeFile("g.txt", "g");
  struct Case {
    const char* name;
    std::function<bool(ErrorOut)> operation;
    std::optional<std::int64_t> code;  // none: success
  };
  // The folder /d is made first and filled by the COPY. /f.txt then moves into it, which is why
  // the later move of /f.txt finds nothing. /g.txt survives the refused copy and moves until it
  // replaces /d/f.txt. An existing destination that may not be overwritten gives a different code
  // for COPY than for MOVE, so the mapping depends on the method.
  const Case cases[] = {
      {"MKCOL new", [&](ErrorOut e) { return connection.fileMakeDirectory("/d", e); }, std::nullopt},
      {"MKCOL existing", [&](ErrorOut e) { return connection.fileMakeDirectory("/d", e); }, kErrorAlreadyExists},
      {"MKCOL without parent", [&](ErrorOut e) { return connection.fileMakeDirectory("/x/y", e); }, kErrorConflict},
      {"COPY", [&](ErrorOut e) { return connection.fileCopyFrom("/f.txt", "/d/f.txt", true, std::nullopt, e); },
       std::nullopt},
      {"COPY no overwrite", [&](ErrorOut e) { return connection.fileCopyFrom("/f.txt", "/g.txt", false, std::nullopt, e); },
       kErrorServiceUnavailable},
      {"COPY missing", [&](ErrorOut e) { return connection.fileCopyFrom("/none", "/n2", true, std::nullopt, e); },
       kErrorNotFound},
      {"MOVE onto itself", [&](ErrorOut e) { return connection.fileMoveFrom("/f.txt", "/f.txt", e); }, kErrorSamePath},
      {"MOVE no overwrite", [&](ErrorOut e) { return connection.fileMoveFrom("/f.txt", "/g.txt", false, e); },
       kErrorUnexpectedStatus},
      {"MOVE to a name with : and space",
       [&](ErrorOut e) { return connection.fileMoveFrom("/f.txt", "/d/x:y z.txt", e); }, std::nullopt},
      {"MOVE missing", [&](ErrorOut e) { return connection.fileMoveFrom("/f.txt", "/h.txt", e); }, kErrorNotFound},
      // Apache answers 500 where the parent of the destination is missing.
      {"MOVE without parent", [&](ErrorOut e) { return connection.fileMoveFrom("/g.txt", "/x/g.txt", e); },
       kErrorServerError},
      {"MOVE over existing", [&](ErrorOut e) { return connection.fileMoveFrom("/g.txt", "/d/f.txt", e); },
       std::nullopt},
      {"DELETE", [&](ErrorOut e) { return connection.fileDelete("/d/f.txt", e); }, std::nullopt},
      {"DELETE missing", [&](ErrorOut e) { return connection.fileDelete("/d/f.txt", e); }, kErrorNotFound},
      {"DELETE folder", [&](ErrorOut e) { return connection.fileDelete("/d", e); }, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<DavError> error;
    EXPECT_EQ(c.operation(&error), !c.code) << c.name;
    // Compares "no error" as well as the code, so a success that still fills in an error fails
    // here too.
    EXPECT_EQ(error ? std::optional(error->code) : std::nullopt, c.code) << c.name;
  }
  // The folder still held "x:y z.txt" when it was deleted, so this also shows that DELETE takes
  // the contents along. The check looks at the disk and does not rely on the connection.
  EXPECT_FALSE(std::filesystem::exists(apache.davRoot() / "d"));
}

TEST_F(ConnectApache, LockRefreshRenewAndUnlock) {
  apache.writeFile("l.txt", "l");
  std::optional<DavError> error;
  std::optional<LockDiscovery> lock;
  // The third argument is a lock already held, none here, so a new lock is requested. The fourth
  // receives the lock that was granted.
  ASSERT_TRUE(connection.fileLock("/l.txt", 300, std::nullopt, lock, &error)) << error->code;
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->owner, *connection.user());
  EXPECT_EQ(lock->lockscope, "exclusive");
  // A plain server gets no private lock properties: nothing would remove them.
  for (const char* name : {"readonly", "lockaccess", "lockshare"}) {
    EXPECT_EQ(connection.getItemProperty("/l.txt", name, tamberNamespace(), &error), std::nullopt) << name;
  }
  // The lock is read back from the server, so an equal token shows that both sides mean the same
  // lock.
  EXPECT_EQ(connection.getLock("/l.txt", &error)->locktoken, lock->locktoken);

  std::optional<LockDiscovery> refreshed;
  // Handing in the held lock refreshes it: the token stays the same, and copies kept elsewhere
  // remain usable.
  ASSERT_TRUE(connection.fileLock("/l.txt", 300, lock, refreshed, &error));
  EXPECT_EQ(refreshed->locktoken, lock->locktoken);

  // A token the server no longer knows turns the refresh into a new lock.
  ASSERT_TRUE(connection.fileUnlock("/l.txt", lock, &error));
  // "lock" still carries the token that was just given back. The call succeeds all the same, but
  // under a new token, so callers must go on with the lock they receive and not the one they
  // passed in.
  std::optional<LockDiscovery> renewed;
  ASSERT_TRUE(connection.fileLock("/l.txt", 300, lock, renewed, &error));
  EXPECT_NE(renewed->locktoken, lock->locktoken);

  // Writes need the token while locked.
  EXPECT_FALSE(connection.fileUpload(localFile("w.txt", "w"), "/l.txt", std::nullopt, &error));
  // The lock was taken through this same connection, yet the upload is refused as locked by
  // another. The connection does not add the token by itself; the caller has to pass it.
  EXPECT_EQ(error->code, kErrorLockedByOther);
  error.reset();
  EXPECT_TRUE(connection.fileUpload(localFile("w.txt", "w"), "/l.txt", renewed->locktoken, &error));

  // This overload gets no lock from the caller and still releases the current one. A second call
  // finds nothing to release and reports that as an error.
  EXPECT_TRUE(connection.fileUnlock("/l.txt", &error));
  EXPECT_FALSE(connection.getLock("/l.txt", &error));
  EXPECT_FALSE(connection.fileUnlock("/l.txt", &error));
  EXPECT_EQ(error->code, kErrorNotLocked);
}

TEST_F(ConnectApache, PropertySetAndRemove) {
  apache.writeFile("p.txt", "p");
  const std::string ns = "urn:quarn:test";
  // Holds the characters that XML reserves and also "]]>", which would end a CDATA section early,
  // so both ways of writing the value have something to escape.
  const std::string tricky = "a<b & \"c\" ]]> d";
  std::optional<DavError> error;
  for (bool cdata : {false, true}) {
    ASSERT_TRUE(connection.putProperties("/p.txt", {{"note", tricky}, {"other", "x"}}, ns, {}, cdata, std::nullopt, &error));
    EXPECT_FALSE(error);
    EXPECT_EQ(connection.getItemProperty("/p.txt", "note", ns, &error), tricky) << cdata;
  }
  // A property without a value is removed, while the other one in the same request is set.
  EXPECT_TRUE(connection.putProperties("/p.txt", {{"note", std::nullopt}, {"other", "y"}}, ns, {}, &error));
  // A removed property reads as no value, not as an empty string, and asking for it is not an
  // error, as the check two lines below shows.
  EXPECT_EQ(connection.getItemProperty("/p.txt", "note", ns, &error), std::nullopt);
  EXPECT_EQ(connection.getItemProperty("/p.txt", "other", ns, &error), "y");
  EXPECT_FALSE(error);

  // A property the server refuses fails the write though the answer is 207.
  EXPECT_FALSE(connection.putProperties("/p.txt", {{"getcontentlength", "5"}}, "DAV:", {}, &error));
  // The server derives the content length from the file, so it cannot be set. The refusal stands
  // beside the property inside the multistatus body, so the outer status alone does not tell it.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kErrorConflict);
  error.reset();
  EXPECT_FALSE(connection.putProperties("/none.txt", {{"note", "v"}}, ns, {}, &error));
  EXPECT_EQ(error->code, kErrorNotFound);
}

// The server check's prompts against a real server: they run on the main
// thread, which the test thread plays.
class ServerCheckPrompts : public ::testing::Test {
protected:
  ServerCheckPrompts() {
    runloop::RunLoop::current().makeCurrentMain();
    prompts::setPrompts(scripted);
  }
  // Both settings live outside the fixture, so they are taken back here before another test can
  // meet them.
  ~ServerCheckPrompts() override {
    prompts::setPrompts(nullptr);
    runloop::RunLoop::clearMainForTesting();
  }
  // Holds the answers a test has scripted, which are used up in order, and records each prompt
  // shown.
  std::shared_ptr<prompts::ScriptedPrompts> scripted = std::make_shared<prompts::ScriptedPrompts>();
};

TEST_F(ServerCheckPrompts, SelfSignedCertificateRefusedOrTrusted) {
  quarn::testing::ApacheOptions options;
  options.https = true;
  quarn::testing::ApacheServer server(options);
  std::optional<DavError> error;
  scripted->script(1000);  // "No"
  // The refusal ends as an unauthorized error. Nothing is remembered from it, since the next check
  // asks again.
  EXPECT_FALSE(TDWebDAVConnect(nullptr, server.baseURL() + "/dav/").IsDAVServer("", &error));
  EXPECT_EQ(error->code, kErrorUnauthorized);

  scripted->script(1001);  // "Yes": this certificate is trusted from now on
  TDWebDAVConnect connection(nullptr, server.baseURL() + "/dav/");
  error.reset();
  EXPECT_TRUE(connection.IsDAVServer("", &error));
  EXPECT_FALSE(error);
  EXPECT_TRUE(connection.getFileList("/", &error));
  auto alerts = scripted->requests();
  // One alert for each of the two checks. The listing added none, so the trust given by "Yes"
  // holds for later requests.
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(std::get<prompts::AlertRequest>(alerts[1]).titleKey, "OVSelfServerCertificateWindowController_0");
}

TEST_F(ServerCheckPrompts, AcceptingSelfSignedPinsTheFirstCertificateAndRefusesAnother) {
  quarn::testing::ApacheOptions options;
  options.https = true;
  quarn::testing::ApacheServer server(options);
  // Builds settings that accept self-signed certificates, limited to the given hashes. An empty
  // set means that none has been pinned so far.
  auto allowing = [](std::set<std::string> pinned) {
    auto info = std::make_shared<VQHttpConnectInfo>();
    info->update([&](HttpConnectSettings& s) {
      s.validatesSecureCertificate = false;
      s.acceptedCertificates = std::move(pinned);
    });
    return info;
  };
  // Nothing pinned yet: the first certificate is trusted without a question.
  auto first = allowing({});
  TDWebDAVConnect connection(first, server.baseURL() + "/dav/");
  std::optional<DavError> error;
  EXPECT_TRUE(connection.IsDAVServer("", &error));
  EXPECT_FALSE(error);
  // The check wrote the hash of the certificate it met into the shared settings, which is why
  // "first" is kept. From then on the set is no longer empty and other certificates are not
  // accepted silently.
  EXPECT_EQ(first->settings().acceptedCertificates, std::set<std::string>{server.certificate()->sha256});
  EXPECT_TRUE(connection.getFileList("/", &error));
  EXPECT_TRUE(scripted->requests().empty());

  // Pinned: the same certificate passes, another one is refused as before.
  EXPECT_TRUE(TDWebDAVConnect(allowing({server.certificate()->sha256}), server.baseURL() + "/dav/")
                  .IsDAVServer("", &error));
  EXPECT_TRUE(scripted->requests().empty());
  scripted->script(1000);  // "No" to the question about the unknown certificate
  // The hash of a freshly made certificate, which is not the one the server presents. It plays the
  // case of a server whose certificate has changed.
  auto other = quarn::testing::SelfSignedCertificate::generate().sha256;
  EXPECT_FALSE(TDWebDAVConnect(allowing({other}), server.baseURL() + "/dav/").IsDAVServer("", &error));
  EXPECT_EQ(error->code, kErrorUnauthorized);
  // Only the last check asked; the two connections before it got by without a prompt.
  EXPECT_EQ(scripted->requests().size(), 1u);
}

TEST_F(ServerCheckPrompts, LoginFormAnswersBasicAuthentication) {
  quarn::testing::ApacheOptions options;
  options.auth = quarn::testing::ApacheOptions::Auth::basic;
  quarn::testing::ApacheServer server(options);
  std::optional<DavError> error;
  // The answers are taken in this order: the wrong password brings the form up a second time, and
  // the next answer passes.
  scripted->script(prompts::LoginFormAnswer{true, "alice", "wrong"});
  scripted->script(prompts::LoginFormAnswer{true, "alice", "wonder land"});
  TDWebDAVConnect connection(nullptr, server.baseURL() + "/dav/");
  EXPECT_TRUE(connection.IsDAVServer("", &error));
  EXPECT_FALSE(error);
  EXPECT_EQ(connection.user(), "alice");
  // No third answer is scripted, so the listing has to work with the credentials that the check
  // kept.
  EXPECT_TRUE(connection.getFileList("/", &error));
  EXPECT_FALSE(error);
}

TEST_F(ServerCheckPrompts, ProxyLoginFormAnswersAProxyThatRefusesTheHttpsTunnel) {
  quarn::testing::ApacheOptions options;
  options.https = true;
  quarn::testing::ApacheServer server(options);
  quarn::testing::TinyproxyServer proxy(std::make_pair(std::string("pat"), std::string("proxy-pw")));
  auto info = std::make_shared<VQHttpConnectInfo>();
  // Accepted beforehand, so that no certificate alert mixes with the forms counted below, where
  // std::get would throw on another kind of request.
  info->acceptCertificate(server.certificate()->sha256);
  info->update([&](HttpConnectSettings& s) {
    s.isUseProxy = true;
    // An https address is reached through a tunnel that the proxy has to open first, so the
    // proxy's refusal comes before any answer from the web server.
    s.isUseProxyHTTPS = true;
    s.proxyHost = "127.0.0.1";
    s.proxyPort = proxy.port();
  });

  scripted->script(prompts::LoginFormAnswer{false, "", ""});
  std::optional<DavError> error;
  EXPECT_FALSE(TDWebDAVConnect(info, server.baseURL() + "/dav/").IsDAVServer("", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kErrorUnauthorized);

  // The same settings object serves both checks. The cancelled form left no credentials in it, so
  // this one asks again.
  scripted->script(prompts::LoginFormAnswer{true, "pat", "proxy-pw"});
  TDWebDAVConnect connection(info, server.baseURL() + "/dav/");
  error.reset();
  EXPECT_TRUE(connection.IsDAVServer("", &error));
  EXPECT_FALSE(error);
  EXPECT_TRUE(connection.getFileList("/", &error));
  EXPECT_FALSE(error);
  auto forms = scripted->requests();
  ASSERT_EQ(forms.size(), 2u);
  for (const auto& form : forms) EXPECT_EQ(std::get<prompts::LoginFormRequest>(form).titleKey, "TDWebDAVConnect_0");
}

TEST_F(ServerCheckPrompts, CredentialsWrittenIntoTheMountURLAreNeitherSentNorShown) {
  quarn::testing::ApacheOptions options;
  options.auth = quarn::testing::ApacheOptions::Auth::basic;
  // The account in the URL is a valid one. If the connection sent it, the check would pass without
  // showing a form, so the form and the failure below prove that it was not sent.
  options.users = {{"alice", "in-url-secret"}};
  quarn::testing::ApacheServer server(options);
  auto withUser = [](std::string url) { return url.insert(url.find("://") + 3, "alice:in-url-secret@"); };

  // Only the profile's credentials answer the server: the form asks for them.
  scripted->script(prompts::LoginFormAnswer{false, "", ""});
  TDWebDAVConnect connection(nullptr, withUser(server.baseURL()) + "/dav/");
  std::optional<DavError> error;
  EXPECT_FALSE(connection.IsDAVServer("", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kErrorUnauthorized);
  EXPECT_EQ(scripted->requests().size(), 1u);
  EXPECT_EQ(connection.mountUrl(), server.baseURL() + "/dav/");
  EXPECT_EQ(connection.serverUrl(), server.baseURL());

  // Nor does a failure text carry them.
  std::string closed = "http://127.0.0.1:" + std::to_string(quarn::testing::freeLoopbackPort());
  // The port was free a moment ago and nothing is expected to listen there, so the check fails
  // with a connection error whose text names the address.
  TDWebDAVConnect nowhere(nullptr, withUser(closed) + "/dav/");
  error.reset();
  EXPECT_FALSE(nowhere.IsDAVServer("", &error));
  ASSERT_TRUE(error);
  const auto* output = infoOf(*error, kOutputLogKey);
  ASSERT_TRUE(output);
  // The text must still name the address. Without this check, the next one would also pass on an
  // empty text.
  EXPECT_NE(output->find(closed + "/dav/"), std::string::npos) << *output;
  EXPECT_EQ(output->find("in-url-secret"), std::string::npos) << *output;
}

}  // namespace
}  // namespace quarn::disk
