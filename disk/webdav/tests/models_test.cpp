// The readers of server answers: lock records, item properties, publications
// and folder listings.
#include <gtest/gtest.h>

#include <fstream>

#include "disk/webdav/lock_discovery.h"
#include "disk/webdav/multistatus_listing.h"
#include "disk/webdav/publication_models.h"
#include "disk/webdav/webdav_resource.h"
#include "tests/support/temporary_directory.h"

namespace quarn::disk {
namespace {

// Props go in as raw XML, so callers write whole elements, with D bound to DAV: and Z to urn:z.
// The answer has one response and one propstat with status 200.
std::string multistatus(const std::string& props, const std::string& href = "/dav/a") {
  return R"(<?xml version="1.0"?><D:multistatus xmlns:D="DAV:" xmlns:Z="urn:z"><D:response><D:href>)" + href +
         "</D:href><D:propstat><D:prop>" + props +
         "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>";
}

// A failed parse is reported with EXPECT because the ASSERT macros return without a value and so
// cannot be used in a function that returns one. Reading goes on after such a failure.
WebDavResource resourceOf(const std::string& props) {
  VQXMLDomParser parser;
  EXPECT_TRUE(parser.parse(multistatus(props)));
  return WebDavResource::parsePropertyXML(parser);
}

// An exclusive write lock with one token. The lock tests and the resource tests below share it and
// compare its owner, scope, depth, timeout and token literally, so a change here has to be carried
// into them.
const std::string kActiveLock =
    "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:depth>0</D:depth><D:owner>ann</D:owner><D:timeout>Second-300</D:timeout>"
    "<D:locktoken><D:href>opaquelocktoken:1</D:href></D:locktoken></D:activelock>";

// When a body lists several active locks, the values of the last one are reported. The same holds
// one level down, where the last href inside a locktoken gives the token.
TEST(LockDiscovery, LastActiveLockWins) {
  std::string second =
      "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope><D:shared/></D:lockscope>"
      "<D:owner>\n  bob\n</D:owner><D:locktoken><D:href>t-a</D:href><D:href>t-b</D:href></D:locktoken></D:activelock>";
  // The exclusive lock of ann stands first and the shared lock of bob second, so "shared" and
  // "bob" below can only come from the second.
  std::string body = R"(<D:prop xmlns:D="DAV:"><D:lockdiscovery>)" + kActiveLock + second + "</D:lockdiscovery></D:prop>";
  std::optional<DavError> error;
  auto lock = LockDiscovery::createFromXmlFromLockbody(body, &error);
  ASSERT_TRUE(lock);
  EXPECT_FALSE(error);
  EXPECT_TRUE(lock->isLock);
  EXPECT_EQ(lock->lockscope, "shared");
  EXPECT_EQ(lock->locktype, "write");
  // The body holds line breaks and spaces around the name, so this also checks that the owner's
  // text is trimmed.
  EXPECT_EQ(lock->owner, "bob");
  EXPECT_EQ(lock->locktoken, "t-b");

  // The same lock alone in the body. Depth and timeout are checked here because the second lock
  // above has neither.
  auto first = LockDiscovery::createFromXmlFromLockbody(
      R"(<D:prop xmlns:D="DAV:"><D:lockdiscovery>)" + kActiveLock + "</D:lockdiscovery></D:prop>", &error);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->lockscope, "exclusive");
  EXPECT_EQ(first->depth, "0");
  EXPECT_EQ(first->timeOut, "Second-300");
  EXPECT_EQ(first->locktoken, "opaquelocktoken:1");
}

// An empty result has two meanings, told apart by the error: a readable body without a lock leaves
// the error unset, an unreadable one fills it.
TEST(LockDiscovery, BodiesWithoutLockOrUnreadable) {
  std::optional<DavError> error;
  EXPECT_FALSE(LockDiscovery::createFromXmlFromLockbody(R"(<D:prop xmlns:D="DAV:"><D:lockdiscovery/></D:prop>)", &error));
  EXPECT_FALSE(error);
  EXPECT_FALSE(LockDiscovery::createFromXmlFromLockbody("<D:prop", &error));
  // This has to stop the test on failure, since the next lines dereference the error.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kErrorXMLParse);
  EXPECT_EQ(*infoOf(*error, "OUTPUT"), "Failure XML PARSE");

  // The failed parse above left the error set, so it is cleared before the next call.
  error.reset();
  // A PROPFIND answer wraps the lock in multistatus, response and propstat, while the lock bodies
  // above have prop as their root. Each form has its own reader, and both find the same
  // activelock.
  auto fromPropfind =
      LockDiscovery::createFromXmlFromPropfindbody(multistatus("<D:lockdiscovery>" + kActiveLock + "</D:lockdiscovery>"), &error);
  ASSERT_TRUE(fromPropfind);
  EXPECT_EQ(fromPropfind->owner, "ann");
}

TEST(WebDavResource, ReadsStandardAndPrivateProperties) {
  // The three dates are one instant in three notations: ISO 8601, the HTTP date form, and
  // milliseconds since 1970. 1700000000000 ms is 1700000000 s, which is 2023-11-14 22:13:20 UTC,
  // so a single expected value serves them all.
  auto r = resourceOf(
      "<D:resourcetype/><D:getcontentlength>1234</D:getcontentlength>"
      "<D:creationdate>2023-11-14T22:13:20Z</D:creationdate>"
      "<D:getlastmodified>Tue, 14 Nov 2023 22:13:20 GMT</D:getlastmodified>"
      "<Z:uploadtime>1700000000000</Z:uploadtime><Z:md5>abc</Z:md5><Z:filecomment>c</Z:filecomment>"
      "<D:creationuser><D:href>/users/ann</D:href></D:creationuser>"
      "<D:modificationuser><D:href>bob</D:href></D:modificationuser>"
      "<Z:readonly>1</Z:readonly><Z:foldertype></Z:foldertype><Z:report>1</Z:report>");
  // An empty resourcetype means a file, reported as 1; a collection is reported as 0 in the folder
  // test below.
  EXPECT_EQ(r.contentType, 1);
  EXPECT_EQ(r.fileSize, 1234);
  auto expected = Date{} + std::chrono::seconds(1700000000);
  EXPECT_EQ(r.fileUploadDate, expected);
  EXPECT_EQ(r.fileCreationDate, expected);
  EXPECT_EQ(r.fileLastModified, expected);
  EXPECT_EQ(r.md5, "abc");
  // The user is what follows the last slash of the href, so "/users/ann" gives "ann".
  EXPECT_EQ(r.creationUser, "ann");
  EXPECT_EQ(r.modificationUser, std::nullopt);  // no "/" in the href
  // Read-only without a lock gives 1. A lock gives 2 even on a read-only item, and neither gives
  // 0, as the lock test below shows.
  EXPECT_EQ(r.lockType, 1);
  // The foldertype element is there but empty, and that reads as no value rather than as an empty
  // string.
  EXPECT_EQ(r.folderType, std::nullopt);
  EXPECT_TRUE(r.isReport);
  EXPECT_FALSE(r.isApproval);

  auto attributes = r.fileInfomation();
  // std::get throws when the variant holds another type, so these lines also pin the types: the
  // size is text, while the permissions are a 64-bit integer.
  EXPECT_EQ(std::get<std::string>(attributes.at("NSFileSize")), "1234");
  EXPECT_EQ(std::get<std::string>(attributes.at("NSFileType")), "NSFileTypeRegular");
  // The item is marked read-only, yet its permissions keep the write bits; the flag shows in
  // lockType only.
  EXPECT_EQ(std::get<std::int64_t>(attributes.at("NSFilePosixPermissions")), 0775);
  EXPECT_EQ(std::get<Date>(attributes.at("kKSUserFileSystemFileBackupDateKey")), expected);
}

// Primary and root folders lose their write bits (0555), while shared folders and those without a
// type keep them (0775). Comparing c.name in the failure text tells which row went wrong.
TEST(WebDavResource, FoldersAndUploadDates) {
  struct Case {
    const char* name;
    std::string props;
    std::int64_t permissions;
  };
  const Case cases[] = {
      {"primary folder", "<D:resourcetype><D:collection/></D:resourcetype><Z:foldertype>primary</Z:foldertype>", 0555},
      {"root folder", "<D:resourcetype><D:collection/></D:resourcetype><Z:foldertype>root</Z:foldertype>", 0555},
      {"shared folder", "<D:resourcetype><D:collection/></D:resourcetype><Z:foldertype>share</Z:foldertype>", 0775},
      {"plain folder", "<D:resourcetype><D:collection/></D:resourcetype>", 0775},
  };
  for (const auto& c : cases) {
    // No uploadtime is given, so the upload date has to fall back to the modification date. The
    // zone is written here as +0000 instead of GMT, and both forms must be readable.
    auto r = resourceOf(c.props + "<D:getlastmodified>Tue, 14 Nov 2023 22:13:20 +0000</D:getlastmodified>");
    auto attributes = r.fileInfomation();
    EXPECT_EQ(r.contentType, 0) << c.name;
    EXPECT_EQ(std::get<std::string>(attributes.at("NSFileType")), "NSFileTypeDirectory") << c.name;
    // Folders leave the size entry out altogether instead of reporting zero.
    EXPECT_FALSE(attributes.contains("NSFileSize")) << c.name;
    EXPECT_EQ(std::get<std::int64_t>(attributes.at("NSFilePosixPermissions")), c.permissions) << c.name;
    EXPECT_EQ(r.fileUploadDate, r.fileLastModified) << c.name;
  }
}

// Values that cannot become a date must be dropped before conversion, and the upload date then
// falls back to the modification date. The last one is an ordinary finite number: 9300000000000000
// ms is 9.3e18 microseconds, just above the signed 64-bit limit of about 9.22e18.
TEST(WebDavResource, AnUploadTimeTheClockCannotHoldCountsAsNone) {
  for (const char* millis : {"1e30", "-1e30", "nan", "inf", "9300000000000000"}) {
    auto r = resourceOf(std::string("<Z:uploadtime>") + millis + "</Z:uploadtime>" +
                        "<D:getlastmodified>Tue, 14 Nov 2023 22:13:20 +0000</D:getlastmodified>");
    EXPECT_EQ(r.fileUploadDate, r.fileLastModified) << millis;
  }
}

// Indentation puts a white-space text node in front of activelock. A reader that looked only at
// the first child node would take the indented form for an unlocked item.
TEST(WebDavResource, LockDiscoveryCompactOrIndentedMarksTheItemLocked) {
  const std::string compact = "<D:lockdiscovery>" + kActiveLock + "</D:lockdiscovery>";
  const std::string indented = "<D:lockdiscovery>\n  " + kActiveLock + "\n</D:lockdiscovery>";
  for (const auto& form : {compact, indented}) {
    // The item is read-only and locked at once, which shows that the lock decides lockType. Share
    // and access are separate properties beside lockdiscovery, yet their numbers end up in the
    // lock record.
    auto r = resourceOf("<Z:readonly>1</Z:readonly>" + form + "<Z:lockshare>1</Z:lockshare><Z:lockaccess>3</Z:lockaccess>");
    ASSERT_TRUE(r.lockDiscovery);
    EXPECT_EQ(r.lockType, 2);
    EXPECT_EQ(r.lockDiscovery->owner, "ann");
    EXPECT_EQ(r.lockDiscovery->lockFileShare, 1);
    EXPECT_EQ(r.lockDiscovery->lockFileAccess, 3);
    EXPECT_EQ(r.getColumnValue(), "L");
  }
  // An empty lockdiscovery element is how an unlocked item looks, so it must not produce a lock
  // record.
  auto unlocked = resourceOf("<D:lockdiscovery/>");
  EXPECT_FALSE(unlocked.lockDiscovery);
  EXPECT_EQ(unlocked.lockType, 0);
}

// fileInfomation() writes its entries into extendAttrs when that is set, so the dictionary on the
// resource changes with the call. Entries already there, such as "custom", stay.
TEST(WebDavResource, ExtendedAttributesAreFilledInPlace) {
  // It has to be a file, because the size entry looked for below does not exist for folders.
  auto r = WebDavResource::createNewFileIsDirectory(false);
  r.extendAttrs = usfs::AttributeDictionary{{"custom", std::string("kept")}};
  r.fileChangeDate = Date{} + std::chrono::seconds(5);
  auto attributes = r.fileInfomation();
  EXPECT_EQ(std::get<std::string>(attributes.at("custom")), "kept");
  EXPECT_TRUE(r.extendAttrs->contains("NSFileSize"));
  EXPECT_EQ(std::get<Date>(attributes.at("kKSUserFileSystemFileChangeDateKey")), *r.fileChangeDate);
}

// relativePath holds names already decoded, so fileName() must not decode again: "+" stays a plus
// sign, the lone "%" in "100%.txt" is no escape, and UTF-8 bytes pass through unchanged.
TEST(WebDavResource, FileNameIsTheLastComponentAsNamed) {
  for (const char* name : {"a+b c.txt", "100%.txt", "caf\xC3\xA9"}) {
    WebDavResource r;
    r.serverRoot = "https://host/dav";
    r.relativePath = std::string("/folder/") + name;
    EXPECT_EQ(r.fileName(), name);
    // One trailing slash, as folder paths have, does not count as an empty last component:
    // "/100%.txt/" still gives "100%.txt".
    r.relativePath = std::string("/") + name + "/";
    EXPECT_EQ(r.fileName(), name);
  }
}

TEST(WebDavResource, LocalFiles) {
  quarn::testing::TemporaryDirectory folder;
  auto path = (folder.path() / "f.txt").string();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read. No line break is written; the size of 5 and the MD5 below depend on exactly
  // these bytes.
  std::ofstream(path) << "hello";
  auto r = WebDavResource::createFromLocalFile(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->contentType, 1);
  EXPECT_EQ(r->fileSize, 5);
  EXPECT_EQ(r->md5, "5d41402abc4b2a76b9719d911017c592");
  EXPECT_FALSE(WebDavResource::createFromLocalFile((folder.path() / "missing").string()));
  WebDavResource updated;
  // A folder is accepted too, but it has no content to hash, so md5 stays unset.
  WebDavResource::updateFromLocalFile(folder.path().string(), &updated, true);
  EXPECT_EQ(updated.contentType, 0);
  EXPECT_FALSE(updated.md5);
}

// A version entry comes from a propstat that has properties; the second propstat, with an empty
// prop, adds nothing to the list.
TEST(WebDavResource, VersionList) {
  VQXMLDomParser parser;
  ASSERT_TRUE(parser.parse(R"(<D:multistatus xmlns:D="DAV:"><D:response><D:propstat><D:prop>)"
                           "<D:version-name>3</D:version-name><D:getcontentlength>9</D:getcontentlength>"
                           "</D:prop></D:propstat><D:propstat><D:prop/></D:propstat></D:response></D:multistatus>"));
  auto versions = FileVersioningData::createListFromXML("/a/b.txt", parser);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].versionName, "3");
  // The path of a version is the file's path followed by "/.$", the version name and "$", so
  // version 3 of /a/b.txt becomes /a/b.txt/.$3$.
  EXPECT_EQ(versions[0].tamberPath, "/a/b.txt/.$3$");
  EXPECT_EQ(versions[0].fileSize, 9);
}

TEST(Publication, ReadsParameters) {
  struct Case {
    std::string props;
    bool delivery;
    bool isExpire;
  };
  // The mode is recognised in capitals as well, though it is written as "upload" further down. An
  // expiry counts only when it can be read as a date: the full form with time and zone does, the
  // bare "2026/01/31" does not and leaves isExpire false.
  const Case cases[] = {
      {"<Z:publicmode>UPLOAD</Z:publicmode><Z:publicexpire>2026-01-31 10:00:00 +0900</Z:publicexpire>", true, true},
      {"<Z:publicmode>web</Z:publicmode><Z:publicexpire>2026/01/31</Z:publicexpire>", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    VQXMLDomParser parser;
    ASSERT_TRUE(parser.parse(multistatus("<Z:publicaddress>k1</Z:publicaddress>" + c.props)));
    auto p = WebPublicParameter::createFromXML(parser);
    EXPECT_EQ(p.publicAddress, "k1");
    EXPECT_EQ(p.isWebDelivery, c.delivery) << c.props;
    EXPECT_EQ(p.isExpire, c.isExpire) << c.props;
    if (c.isExpire) {
      // 10:00 at +0900 is 01:00 UTC on 2026-01-31, which is 1769821200 s after 1970; ignoring the
      // zone would give a value nine hours later.
      EXPECT_EQ(*p.expire, Date{} + std::chrono::seconds(1769821200));
    } else if (!c.props.empty()) {
      EXPECT_FALSE(p.expire);
    }
  }
}

// The properties form an ordered list, so the comparisons below pin their order as well as their
// presence.
TEST(Publication, WrittenProperties) {
  WebPublicParameter p;
  p.publicAddress = "k1";
  p.downloadCount = 3;
  p.publicMmailAuth = true;
  p.mailAuthMailAddressList = {"a@x.org", "b@x.org", "c@x.org"};
  auto web = p.publicationProperties(false);
  std::vector<std::string> names;
  for (const auto& [name, value] : web) names.push_back(name);
  // Each mail address gets a property of its own, numbered from 0, so three addresses end at
  // set_2. The subfolder property is written although p never sets that flag, whereas the objects
  // below that set it get no such property.
  EXPECT_EQ(names, (std::vector<std::string>{"publicaddress_updateflg", "publicaddress", "deleteafterdownload",
                                             "public_mailauth", "public_mailauth_mailaddress_set_0",
                                             "public_mailauth_mailaddress_set_1", "public_mailauth_mailaddress_set_2",
                                             "publicsubfoldernotvisible"}));
  WebPublicParameter delivery;
  delivery.uploadFileNotVisible = true;
  delivery.subFolderNotVisible = true;
  // In delivery mode the list starts with the mode itself. The hidden-file flag is written as "1",
  // and the subfolder flag adds nothing.
  EXPECT_EQ(delivery.publicationProperties(true),
            (PropertyUpdates{{"publicmode", "upload"}, {"publicfilenotvisible", "1"}}));
  WebPublicParameter hidden;
  hidden.subFolderNotVisible = true;
  EXPECT_TRUE(hidden.publicationProperties(false).empty());
  // Callers can rely on position here: index 7 is the eighth namespace, so inserting an entry
  // before it breaks this check.
  EXPECT_EQ(WebPublicParameter::getNamespaces()[7], std::string(kSlideNamespace));
  EXPECT_EQ(WebPublicParameter::getProperties().size(), 13u);
}

TEST(Publication, ServerDefaults) {
  struct Case {
    std::string inverted;
    bool expected;
  };
  // The server's flag has the opposite sense of the field: "1" gives false and "0" gives true. An
  // empty element counts like "0", but a missing one gives false, so absent and empty must be kept
  // apart.
  for (const auto& c : {Case{"<Z:system_default_webpubsubfoldernotvisible>1</Z:system_default_webpubsubfoldernotvisible>", false},
                        Case{"<Z:system_default_webpubsubfoldernotvisible>0</Z:system_default_webpubsubfoldernotvisible>", true},
                        Case{"<Z:system_default_webpubsubfoldernotvisible/>", true}, Case{"", false}}) {
    VQXMLDomParser parser;
    ASSERT_TRUE(parser.parse(multistatus(
        c.inverted + "<Z:system_default_deleteafterdownload>7</Z:system_default_deleteafterdownload>"
                     "<Z:system_webpubexpiredays>30</Z:system_webpubexpiredays>"
                     "<Z:system_webpubpassword_hidden>1</Z:system_webpubpassword_hidden>"
                     "<Z:system_publicexpire>yes</Z:system_publicexpire>")));
    auto d = ServerCollectionContainer::createFromXml(parser);
    EXPECT_EQ(d.defaultWebPubSubFolNotVisible, c.expected) << c.inverted;
    EXPECT_EQ(d.defaultDownloadCount, 7);
    // The number of days stays text, while the download count above becomes a number.
    EXPECT_EQ(d.collectionPublicExpireDay, "30");
    EXPECT_TRUE(d.hideWebPubPassword);
    // The server sent "yes", which does not count as true; the password flag above was sent as
    // "1".
    EXPECT_FALSE(d.collectionPublicExpire);
  }
}

TEST(Listing, NamesAreDecodedWithoutTurningPlusIntoSpace) {
  auto response = [](const std::string& href) {
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop/></D:propstat></D:response>";
  };
  // The folder's own entry comes second and as an absolute URL, so it has to be recognised by its
  // path, not by its position or exact spelling. The last href has a broken escape and is left out
  // of the result.
  std::string body = R"(<D:multistatus xmlns:D="DAV:">)" + response("/dav/docs/a%2Bb%20c.txt") +
                     response("http://host/dav/docs/") + response("/dav/docs/caf%C3%A9.txt") +
                     response("/dav/docs/cafe%CC%81.txt") + response("/dav/docs/sub%20dir/") +
                     response("/dav/docs/x+y.txt") + response("/dav/docs/bad%zz") + "</D:multistatus>";
  std::optional<DavError> error;
  auto list = parseFileList(body, "/dav/docs/", &error);
  ASSERT_TRUE(list);
  EXPECT_FALSE(error);
  // The key is the decoded name in decomposed Unicode form, and the value is the last href segment
  // as the server spelled it. The trailing slash of "sub%20dir/" belongs to neither.
  FileList expected{{"a+b c.txt", "a%2Bb%20c.txt"},
                    {"cafe\xCC\x81.txt", "cafe%CC%81.txt"},
                    {"sub dir", "sub%20dir"},
                    {"x+y.txt", "x+y.txt"}};
  // Both spellings of "café" decompose to one key; the last one seen wins.
  EXPECT_EQ(*list, expected);

  // No response names the folder: the first one stands for it.
  auto folderUnnamed = parseFileList(R"(<D:multistatus xmlns:D="DAV:">)" + response("/dav/docs/one") +
                                         response("/dav/docs/two") + "</D:multistatus>",
                                     "/dav/docs", &error);
  EXPECT_EQ(*folderUnnamed, (FileList{{"two", "two"}}));

  // An unreadable body gives no list at all, which differs from the empty list of an empty folder.
  EXPECT_FALSE(parseFileList("<D:multistatus", "/dav/docs", &error));
  EXPECT_EQ(error->code, kErrorXMLParse);
  EXPECT_EQ(*infoOf(*error, "OUTPUT"), "Failure XML PARSE");
}

TEST(Listing, EachEntryCarriesTheItemADepthZeroAnswerWouldGiveButNoWriteCheck) {
  // The private properties are bound to the namespace that tamberNamespace() returns, not to the
  // urn:z of the helper at the top.
  const std::string own = tamberNamespace();
  // As a server answers: found properties under 200, the rest under 404.
  auto entry = [&](const std::string& href, const std::string& found) {
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + found +
           "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat><D:propstat><D:prop><Z:md5/>"
           "<Z:foldertype/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response>";
  };
  const std::string file = "<D:resourcetype/><D:getcontentlength>42</D:getcontentlength>"
                           "<D:getlastmodified>Tue, 15 Dec 2026 10:00:00 GMT</D:getlastmodified>"
                           "<Z:readonly>1</Z:readonly>";
  const std::string folder = "<D:resourcetype><D:collection/></D:resourcetype>";
  const std::string open = R"(<D:multistatus xmlns:D="DAV:" xmlns:Z=")" + own + R"(">)";
  std::string body = open + entry("/dav/docs/", folder) + entry("/dav/docs/caf%C3%A9%20a.txt", file) +
                     entry("/dav/docs/sub/", folder) + "</D:multistatus>";
  std::optional<DavError> error;
  // The first path is the one matched against the hrefs. The second is put before each name to
  // form relativePath, and the last two are copied into every resource, as the checks below show.
  auto listing = parseFolderListing(body, ListedFolder{"/dav/docs/", "/Docs", "http://host/dav", "pub.host"}, &error);
  ASSERT_TRUE(listing);
  EXPECT_FALSE(error);
  EXPECT_EQ(listing->names, (FileList{{"cafe\xCC\x81 a.txt", "caf%C3%A9%20a.txt"}, {"sub", "sub"}}));
  ASSERT_EQ(listing->resources.size(), 2u);

  // The same entry as the only response of an answer, read by the single-item reader, supplies the
  // expected values; both readers must agree on them.
  VQXMLDomParser alone;
  ASSERT_TRUE(alone.parse(open + entry("/dav/docs/caf%C3%A9%20a.txt", file) + "</D:multistatus>"));
  auto expected = WebDavResource::parsePropertyXML(alone);
  const auto& listed = listing->resources.at("cafe\xCC\x81 a.txt");
  EXPECT_EQ(listed.contentType, expected.contentType);
  EXPECT_EQ(listed.fileSize, 42);
  EXPECT_EQ(listed.fileLastModified, expected.fileLastModified);
  EXPECT_EQ(listed.lockType, expected.lockType);
  // The md5 element does occur in the entry, but empty and under status 404, so it must not turn
  // into an empty string.
  EXPECT_EQ(listed.md5, std::nullopt);
  // The path keeps the composed é (C3 A9) that the server sent, while the map key holds the
  // decomposed form (65 CC 81). Looking up a resource by the end of its relativePath would
  // therefore miss.
  EXPECT_EQ(listed.relativePath, "/Docs/caf\xC3\xA9 a.txt");
  EXPECT_EQ(listed.serverRoot, "http://host/dav");
  EXPECT_EQ(listed.publicHostFromServer, "pub.host");
  // A listing does not settle whether the item may be written, so the flag must stay false.
  EXPECT_FALSE(listed.writeCheckKnown);
  EXPECT_EQ(listing->resources.at("sub").contentType, 0);
  EXPECT_EQ(listing->resources.at("sub").relativePath, "/Docs/sub");

  EXPECT_FALSE(parseFolderListing("<D:multistatus", ListedFolder{"/dav/docs/", "/", "", {}}, &error));
  EXPECT_EQ(error->code, kErrorXMLParse);
}

}  // namespace
}  // namespace quarn::disk
