// The volume delegate's names through the framework's driver, on a scripted
// connection: the error translation, hidden names, the absent-name cache,
// name lengths, moves, exchanges, removals, the quota and authentication.

#include <linux/fs.h>
#include <sys/stat.h>

#include <cerrno>

#include "disk/volume/tests/delegate_fixture.h"
#include "platform/unicode/unicode.h"

namespace quarn::disk::testing {
namespace {

using namespace std::chrono_literals;

// Tests run volume operations and compare outcome() with an expected errno, where -1 means
// success. The fixture's connection_ stands in for the server: a test puts items on it, arms a
// failure for one method and path with failNext, then reads its request log to see what was sent.
// Many tests hinge on that log, since an answer from the volume's cache and one from the server
// can look alike. Cached nodes age by clock_, which moves when a test advances it, so the state
// left by one call decides how the next is answered.
class DelegateNames : public DelegateFixture {};

// Every code of the connection's domain, as each operation answers it.
// -1: success; 0: no error at all.
struct TranslationRow {
  long code;
  int listing, lookup, createDirectory, setDates, move, remove;
};

// One code may mean different things to different operations: kErrorNotFound is ENOENT to five of
// them but success to a removal, because the item is gone either way. kErrorForbidden is EACCES
// where something is read or dated, and EROFS where a name would be created, moved or removed.
const TranslationRow kTranslations[] = {
    {kErrorUnknown, EADDRNOTAVAIL, ENETUNREACH, ENOENT, ENETUNREACH, ENETUNREACH, ENETUNREACH},
    {kErrorTimeout, EADDRNOTAVAIL, ENETUNREACH, ENOENT, ENETUNREACH, ENETUNREACH, ENETUNREACH},
    {kErrorUnauthorized, EHOSTDOWN, EACCES, EHOSTDOWN, EHOSTDOWN, EHOSTDOWN, EHOSTDOWN},
    {kErrorSamePath, ENOENT, EACCES, ENOENT, ENOENT, EINVAL, EACCES},
    {kErrorLocked, ENOENT, EACCES, EBUSY, EBUSY, EBUSY, EBUSY},
    {kErrorNotLocked, ENOENT, EACCES, ENOENT, ENOENT, EEXIST, EACCES},
    {kErrorLockedByOther, ENOENT, EACCES, EBUSY, EBUSY, EBUSY, EBUSY},
    {kErrorNotFound, ENOENT, ENOENT, ENOENT, ENOENT, ENOENT, -1},
    {kErrorForbidden, EACCES, EACCES, EROFS, EACCES, EROFS, EROFS},
    {kErrorAlreadyExists, ENOENT, EACCES, EEXIST, ENOENT, EEXIST, EACCES},
    {kErrorConflict, ENOENT, EACCES, ENOTDIR, EACCES, ENOTDIR, EACCES},
    {kErrorInsufficientStorage, ENOENT, EACCES, ENOSPC, ENOENT, ENOSPC, EACCES},
    {kErrorServerError, EHOSTDOWN, EHOSTDOWN, EHOSTDOWN, EHOSTDOWN, EHOSTDOWN, EHOSTDOWN},
    {kErrorServiceUnavailable, EHOSTDOWN, EHOSTDOWN, EHOSTDOWN, ENOENT, EHOSTDOWN, EHOSTDOWN},
    {kErrorUnexpectedStatus, ENOENT, EACCES, ENOENT, ENOENT, EEXIST, EACCES},
    {kErrorBadGateway, ENOENT, EACCES, ENOENT, ENOENT, EEXIST, EACCES},
    {kErrorXMLParse, ENOENT, EACCES, ENOENT, ENOENT, EEXIST, EACCES},
    {kErrorInvalidArgument, ENOENT, EACCES, ENOENT, ENOENT, EEXIST, EACCES},
    {kErrorRefusedExtension, ENOENT, EACCES, ENOENT, ENOENT, EINVAL, EACCES},
    {kErrorBadRequest, ENOENT, 0, EINVAL, ENOENT, EINVAL, EACCES},
    {kErrorMethodNotAllowed, ENOENT, EACCES, ENOENT, ENOENT, EEXIST, EACCES},
    {kErrorUnsupportedMediaType, ENOENT, EACCES, ENOENT, ENOENT, EEXIST, EACCES},
    {22, ENOENT, EACCES, ENOENT, ENOENT, EEXIST, EACCES},
    {kErrorEntityTooLarge, ENOENT, EACCES, ENOENT, ENOENT, EEXIST, EACCES},
};

TEST_F(DelegateNames, EveryCodeOfTheConnectionIsTranslatedByTheOperationsColumn) {
  for (const auto& row : kTranslations) {
    SCOPED_TRACE(::testing::Message() << "code " << row.code);
    // The code goes into the names, so each row works on paths of its own, such as /i22d, /i22f
    // and /i22m for code 22. With shared names, an answer cached for one row could reach the next.
    auto name = "/i" + std::to_string(row.code);
    connection_->addFolder(name + "d");
    connection_->addFile(name + "f", "x");
    connection_->addFile(name + "m", "x");

    connection_->failNext("PROPFIND1", name + "d", row.code);
    EXPECT_EQ(outcome(volume().directoryContents(name + "d")), row.listing) << "listing";

    connection_->failNext("PROPFIND0", name + "f", row.code);
    auto looked = volume().attributes(name + "f", std::nullopt);
    // A bad request answers nothing and says nothing: the driver makes it EIO.
    EXPECT_EQ(outcome(looked), row.lookup == 0 ? EIO : row.lookup) << "lookup";

    connection_->failNext("MKCOL", name + "n", row.code);
    EXPECT_EQ(outcome(volume().makeDirectory(name + "n", 0755)), row.createDirectory) << "create directory";

    connection_->failNext("PROPPATCH", name + "m", row.code);
    timespec when{1700000000, 0};
    EXPECT_EQ(outcome(volume().setTimes(name + "m", std::nullopt, when, std::nullopt)), row.setDates) << "set dates";

    connection_->failNext("MOVE", name + "m", row.code);
    // No row expects the move to succeed, so the file is still under its old name when the removal
    // below needs it.
    EXPECT_EQ(outcome(volume().rename(name + "m", name + "moved", 0)), row.move) << "move";

    connection_->failNext("DELETE", name + "m", row.code);
    EXPECT_EQ(outcome(volume().removeFile(name + "m")), row.remove) << "remove";
  }
}

TEST_F(DelegateNames, ALookupOfANameTheServerLacksAnswersENOENTOrEACCESWhereTheUserMayNotWrite) {
  EXPECT_EQ(outcome(volume().attributes("/missing", std::nullopt)), ENOENT);
  // A second name is needed: /missing is now remembered as absent, and a repeated lookup would not
  // reach the server with the changed answer.
  connection_->writableAnswer = "false";
  EXPECT_EQ(outcome(volume().attributes("/missing2", std::nullopt)), EACCES);
}

TEST_F(DelegateNames, HiddenAndRefusedNamesAreAnsweredWithoutARequest) {
  // /.Trash-0/x carries the hidden name in its parent, and /d/TamberDiskUploadTemp_1 carries it
  // below a folder that was not even added to the connection. The backslash is the one case
  // answered with EINVAL.
  const std::pair<std::string, int> cases[] = {
      {"/Icon\r", EACCES}, {"/a\\b", EINVAL}, {"/.Trashes", EACCES}, {"/.Trash-0/x", EACCES},
      {"/d/TamberDiskUploadTemp_1", EACCES}};
  for (const auto& [path, code] : cases) {
    EXPECT_EQ(outcome(volume().attributes(path, std::nullopt)), code) << path;
  }
  EXPECT_TRUE(connection_->requests().empty());
}

TEST_F(DelegateNames, AnAbsentNameIsRememberedForThreeSeconds) {
  EXPECT_EQ(outcome(volume().attributes("/gone", std::nullopt)), ENOENT);
  EXPECT_EQ(connection_->count("PROPFIND0 /gone"), 1u);
  // At 2.9 s the entry still answers, and this answer does not renew it: the next lookup comes
  // 2900 + 200 = 3100 ms after the first and goes to the server. Had the hit restarted the three
  // seconds, the entry would have lasted until 5.9 s.
  clock_.advance(2900ms);
  EXPECT_EQ(outcome(volume().attributes("/gone", std::nullopt)), ENOENT);
  EXPECT_EQ(connection_->count("PROPFIND0 /gone"), 1u) << "answered from the cache";
  clock_.advance(200ms);
  EXPECT_EQ(outcome(volume().attributes("/gone", std::nullopt)), ENOENT);
  EXPECT_EQ(connection_->count("PROPFIND0 /gone"), 2u) << "asked again after 3 s";
}

TEST_F(DelegateNames, AnAbsentNameInAFolderTheUserMayNotWriteAnswersEROFSFromTheCache) {
  connection_->writableAnswer = "false";
  EXPECT_EQ(outcome(volume().attributes("/gone", std::nullopt)), EACCES);
  // The same question gets a different errno the second time: the server's miss became EACCES, the
  // remembered one becomes EROFS. The count of one request shows that the second answer came from
  // the cache.
  EXPECT_EQ(outcome(volume().attributes("/gone", std::nullopt)), EROFS);
  EXPECT_EQ(connection_->count("PROPFIND0 /gone"), 1u);
}

TEST_F(DelegateNames, NamesOf247BytesAreTriedAnd248AreRefused) {
  // Multi-byte characters: the limit is in UTF-8 bytes, not characters.
  std::string fits(245, 'a');
  fits += "\xC3\xA9";  // 247 bytes
  // 245 letters and one two-byte character make 247 bytes but 246 characters. With the b it is 248
  // bytes and 247 characters, so a limit counted in characters would let this name through.
  std::string over = fits + "b";
  EXPECT_EQ(outcome(volume().makeDirectory("/" + fits, 0755)), -1);
  EXPECT_EQ(connection_->count("MKCOL /" + fits), 1u);
  EXPECT_EQ(outcome(volume().makeDirectory("/" + over, 0755)), ENAMETOOLONG);
  EXPECT_EQ(outcome(volume().createFile("/" + over, 0644, O_WRONLY | O_CREAT)), ENAMETOOLONG);
  connection_->addFile("/short", "x");
  EXPECT_EQ(outcome(volume().rename("/short", "/" + over, 0)), ENAMETOOLONG);
  // A MOVE is logged with its destination, so this search covers the rename as well as the two
  // creations.
  for (const auto& request : connection_->requests()) EXPECT_EQ(request.find(over), std::string::npos) << request;
}

TEST_F(DelegateNames, AMoveOntoItselfIsInvalidAndTheExclusiveBitKeepsAnExistingDestination) {
  connection_->addFile("/a", "alpha");
  connection_->addFile("/b", "bravo");
  EXPECT_EQ(outcome(volume().rename("/a", "/a", 0)), EINVAL);
  // Composed and decomposed spellings are one name.
  connection_->addFile("/caf\xC3\xA9", "x");
  EXPECT_EQ(outcome(volume().rename("/caf\xC3\xA9", "/cafe\xCC\x81", 0)), EINVAL);
  EXPECT_EQ(outcome(volume().rename("/a", "/b", RENAME_NOREPLACE)), EEXIST);
  // The volume has to find the existing destination before it sends anything; the absence of a
  // MOVE shows that it does not leave the refusal to the server.
  EXPECT_EQ(connection_->count("MOVE /a>/b"), 0u);
  EXPECT_EQ(connection_->item("/b")->data, "bravo");
  EXPECT_EQ(outcome(volume().rename("/a", "/c", RENAME_NOREPLACE)), -1);
  EXPECT_EQ(connection_->item("/c")->data, "alpha");
}

TEST_F(DelegateNames, AnExchangeKeepsBothItemsUnderEachOthersNames) {
  connection_->addFile("/a", "alpha");
  connection_->addFile("/b", "bravo");
  // The exchange is made of server moves through a temporary name, /a_tambertemp here: /a steps
  // aside, /b takes its place, and the set-aside item goes to /b.
  ASSERT_EQ(outcome(volume().rename("/a", "/b", RENAME_EXCHANGE)), -1);
  ASSERT_TRUE(connection_->exists("/a"));
  ASSERT_TRUE(connection_->exists("/b"));
  EXPECT_EQ(connection_->item("/a")->data, "bravo");
  EXPECT_EQ(connection_->item("/b")->data, "alpha");
  EXPECT_EQ(readWhole("/a"), "bravo");
  EXPECT_EQ(readWhole("/b"), "alpha");
  EXPECT_FALSE(connection_->exists("/a_tambertemp"));
}

TEST_F(DelegateNames, AFailedExchangeStepIsUndone) {
  connection_->addFile("/a", "alpha");
  connection_->addFile("/b", "bravo");
  // This hits the last step, the move from the temporary name to /b. By then bravo already lies
  // under /a, so the undo must bring both items back. The failure is used up by one request, which
  // lets the undo move the same temporary name again.
  connection_->failNext("MOVE", "/a_tambertemp", kErrorServerError);
  EXPECT_EQ(outcome(volume().exchangeData("/a", "/b")), EHOSTDOWN);
  EXPECT_EQ(connection_->item("/a")->data, "alpha");
  EXPECT_EQ(connection_->item("/b")->data, "bravo");
  EXPECT_FALSE(connection_->exists("/a_tambertemp"));
}

TEST_F(DelegateNames, TheExchangesTemporaryNameStaysWithinTheLongestName) {
  // 123 two-byte characters and one byte: 247 bytes; the cut must not split
  // a character.
  std::string name;
  for (int i = 0; i < 123; ++i) name += "\xC3\xA9";
  name += "x";
  connection_->addFile("/" + name, "first");
  connection_->addFile("/other", "second");
  ASSERT_EQ(outcome(volume().rename("/" + name, "/other", RENAME_EXCHANGE)), -1);
  std::string temporary;
  for (const auto& request : connection_->requests()) {
    // A move is logged as MOVE /from>/to. Adding 2 skips the > and the leading slash, so that the
    // size checked below is that of the name alone.
    auto arrow = request.find('>');
    if (request.rfind("MOVE /" + name + ">", 0) == 0) temporary = request.substr(arrow + 2);
  }
  ASSERT_FALSE(temporary.empty());
  EXPECT_LE(temporary.size(), TamberDisk::kMaxNameLength);
  EXPECT_TRUE(temporary.ends_with("_tambertemp")) << temporary;
  EXPECT_EQ(unicode::nfd(temporary), unicode::nfd(temporary.substr(0, temporary.size())));
  // The suffix takes 11 bytes, which leaves 247 - 11 = 236 for the original name, or 118 whole
  // two-byte characters.
  EXPECT_EQ(temporary.substr(0, 236), name.substr(0, 236));
  EXPECT_EQ(connection_->item("/" + name)->data, "second");
  EXPECT_EQ(connection_->item("/other")->data, "first");
}

TEST_F(DelegateNames, AnExchangeOfWordFilesIsNotSupported) {
  connection_->addFile("/a.docx", "alpha");
  connection_->addFile("/b", "bravo");
  // A Word extension on either side is enough, in capitals or not. /c.DOC was not added to the
  // connection, so the second answer depends on the name and not on the item.
  EXPECT_EQ(outcome(volume().exchangeData("/a.docx", "/b")), ENOSYS);
  EXPECT_EQ(outcome(volume().exchangeData("/b", "/c.DOC")), ENOSYS);
}

TEST_F(DelegateNames, AnExchangeOfTwoLocalOnlyFilesExchangesTheirLocalCopiesAndOfNothingIsENOENT) {
  auto first = volume().createFile("/new1", 0644, O_RDWR | O_CREAT);
  auto second = volume().createFile("/new2", 0644, O_RDWR | O_CREAT);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(volume().write("/new1", *first, std::span<const char>("one", 3), 0));
  ASSERT_TRUE(volume().write("/new2", *second, std::span<const char>("two!", 4), 0));
  ASSERT_EQ(outcome(volume().exchangeData("/new1", "/new2")), -1);
  char buffer[8] = {};
  // Handles follow their contents, not their names: *second was opened as /new2, and after the
  // exchange it is used with /new1. The releases below pair paths and handles the same crossed
  // way.
  auto got = volume().read("/new1", *second, std::span<char>(buffer, sizeof buffer), 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buffer, *got), "two!");
  volume().release("/new2", *first);
  volume().release("/new1", *second);
  EXPECT_EQ(connection_->item("/new1")->data, "two!");
  EXPECT_EQ(connection_->item("/new2")->data, "one");
  EXPECT_EQ(outcome(volume().exchangeData("/none1", "/none2")), ENOENT);
}

TEST_F(DelegateNames, RemovingAnUncachedItemSendsDELETEAndA404CountsAsSuccess) {
  connection_->addFile("/f", "x");
  EXPECT_EQ(outcome(volume().removeFile("/f")), -1);
  EXPECT_EQ(connection_->count("DELETE /f"), 1u);
  EXPECT_FALSE(connection_->exists("/f"));
  // The volume has not looked this name up, so it cannot know that it is absent and has to ask.
  // The next test covers the other case.
  EXPECT_EQ(outcome(volume().removeFile("/never-there")), -1) << "a 404 is success";
  EXPECT_EQ(connection_->count("DELETE /never-there"), 1u);
}

TEST_F(DelegateNames, RemovingAnItemKnownAbsentOrLocalOnlySendsNoRequest) {
  // This lookup is the preparation: it leaves /absent in the cache of absent names. The clock
  // stands still, so the entry is fresh when the removal asks.
  EXPECT_EQ(outcome(volume().attributes("/absent", std::nullopt)), ENOENT);
  EXPECT_EQ(outcome(volume().removeFile("/absent")), -1);
  auto created = volume().createFile("/local", 0644, O_RDWR | O_CREAT);
  ASSERT_TRUE(created);
  EXPECT_EQ(outcome(volume().removeFile("/local")), -1);
  EXPECT_EQ(connection_->count("DELETE /absent"), 0u);
  EXPECT_EQ(connection_->count("DELETE /local"), 0u);
  volume().release("/local", *created);
}

TEST_F(DelegateNames, RemovingAFolderWithEntriesIsENOTEMPTYAndAnEmptyOneGoes) {
  connection_->addFolder("/full");
  connection_->addFile("/full/keep", "precious");
  connection_->addFolder("/empty");
  // A WebDAV DELETE on a folder takes its contents along, so the volume itself must see that the
  // folder is not empty before it sends one. Relying on the server to refuse could lose
  // /full/keep.
  EXPECT_EQ(outcome(volume().removeDirectory("/full")), ENOTEMPTY);
  EXPECT_EQ(connection_->count("DELETE /full"), 0u);
  EXPECT_TRUE(connection_->exists("/full/keep"));
  // Also when the folder's listing is cached.
  ASSERT_TRUE(volume().directoryContents("/full"));
  EXPECT_EQ(outcome(volume().removeDirectory("/full")), ENOTEMPTY);
  EXPECT_EQ(outcome(volume().removeDirectory("/empty")), -1);
  EXPECT_FALSE(connection_->exists("/empty"));
}

TEST_F(DelegateNames, TheQuotaGivesTheVolumesSizesAndIsAskedOncePerMinute) {
  // The used size comes first, then the size there is: here 8192000000 used of 4096000000. The
  // free count is unsigned, so the difference must be cut to zero instead of wrapping to a huge
  // number.
  connection_->quota = "8192000000/4096000000";
  auto sizes = volume().fileSystemAttributes("/");
  ASSERT_TRUE(sizes);
  EXPECT_GT(sizes->f_blocks, 0u);
  EXPECT_EQ(sizes->f_bfree, 0u) << "more used than there is: nothing free";
  EXPECT_EQ(sizes->f_namemax, TamberDisk::kMaxNameLength);
  ASSERT_TRUE(volume().fileSystemAttributes("/"));
  EXPECT_EQ(connection_->count("QUOTA /"), 1u);
  clock_.advance(61s);
  // An answer that does not parse is not an error to the caller: the volume still gives
  // attributes, and the dictionary form comes back empty.
  connection_->quota = "no numbers";
  ASSERT_TRUE(volume().fileSystemAttributes("/"));
  EXPECT_EQ(connection_->count("QUOTA /"), 2u);
  auto dictionary = disk_->attributesOfFileSystemForPath("/");
  ASSERT_TRUE(dictionary);
  EXPECT_TRUE(dictionary->empty());
}

TEST_F(DelegateNames, TheQuotaPathFollowsTheLastFileOpenedBelowARootFolder) {
  connection_->addFolder("/", "root");
  connection_->addFolder("/team");
  connection_->addFolder("/team/docs");
  connection_->addFile("/team/docs/f", "x");
  connection_->quota = "10/20";
  auto file = volume().openFile("/team/docs/f", O_RDONLY);
  ASSERT_TRUE(file);
  // The file is closed again before the sizes are asked for, so its folder is remembered beyond
  // the life of the handle. The question is put for /, yet the request goes to /team/docs.
  volume().release("/team/docs/f", *file);
  ASSERT_TRUE(volume().fileSystemAttributes("/"));
  EXPECT_EQ(connection_->count("QUOTA /team/docs"), 1u) << ::testing::PrintToString(connection_->requests());
}

TEST_F(DelegateNames, AnAuthenticationFailureUnmountsAndTellsTheUserOnce) {
  connection_->addFolder("/d");
  // Each failure asks the owner to unmount, so four listings and the MKCOL below add up to five
  // requests, while the message is shown once.
  for (int i = 0; i < 4; ++i) {
    connection_->failNext("PROPFIND1", "/d", kErrorUnauthorized);
    EXPECT_EQ(outcome(volume().directoryContents("/d")), EHOSTDOWN);
  }
  connection_->failNext("MKCOL", "/n", kErrorUnauthorized);
  EXPECT_EQ(outcome(volume().makeDirectory("/n", 0755)), EHOSTDOWN);
  EXPECT_EQ(owner_->umounts(), 5u);
  EXPECT_EQ(messages(), (std::vector<std::string>{"TamberDisk_13"}));
}

TEST_F(DelegateNames, ALookupFailingWithAuthenticationDoesNotUnmount) {
  // The same code makes a listing unmount the volume; a lookup turns it into EACCES and leaves the
  // volume alone.
  connection_->failNext("PROPFIND0", "/f", kErrorUnauthorized);
  EXPECT_EQ(outcome(volume().attributes("/f", std::nullopt)), EACCES);
  EXPECT_EQ(owner_->umounts(), 0u);
}

TEST_F(DelegateNames, RequestsSpellANameAsTheServerStoresIt) {
  const std::string composed = "/caf\xC3\xA9";
  const std::string decomposed = "/cafe\xCC\x81";
  connection_->addFile(composed, "stored composed");
  ASSERT_TRUE(volume().attributes("/", std::nullopt));
  auto listed = volume().directoryContents("/");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{composed.substr(1)}));
  EXPECT_EQ(readWhole(decomposed), "stored composed");
  EXPECT_EQ(connection_->count("PROPFIND0 " + decomposed), 0u);
  // Were the caller's spelling sent, the server could end up with two items that look the same;
  // the checks below want the one stored item changed.
  ASSERT_EQ(outcome(writeWhole(decomposed, "changed", O_WRONLY | O_TRUNC)), -1);
  EXPECT_EQ(connection_->item(composed)->data, "changed");
  EXPECT_FALSE(connection_->exists(decomposed));
  ASSERT_EQ(outcome(volume().removeFile(decomposed)), -1);
  EXPECT_FALSE(connection_->exists(composed));
}

TEST_F(DelegateNames, TheEntriesOfAListingAreLookedUpWithoutARequestWhileTheCacheHoldsThem) {
  connection_->addFolder("/many");
  connection_->addFolder("/many/sub");
  // File i holds i bytes, so f0 is empty and the sizes differ, which lets the later size check
  // tell one entry from another.
  for (int i = 0; i < 20; ++i) connection_->addFile("/many/f" + std::to_string(i), std::string(i, 'x'));
  auto listed = volume().directoryContents("/many");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 21u);
  EXPECT_EQ(connection_->requests(), std::vector<std::string>{"PROPFIND1 /many"});
  connection_->clearRequests();

  for (int i = 0; i < 20; ++i) {
    auto looked = volume().attributes("/many/f" + std::to_string(i), std::nullopt);
    ASSERT_TRUE(looked) << i;
    EXPECT_TRUE(S_ISREG(looked->st_mode));
    EXPECT_EQ(looked->st_size, i);
  }
  auto sub = volume().attributes("/many/sub", std::nullopt);
  ASSERT_TRUE(sub);
  EXPECT_TRUE(S_ISDIR(sub->st_mode));
  EXPECT_TRUE(connection_->requests().empty());

  // What the listing brought expires as any cached node does, 3 s after it
  // was last stored; then the entry is asked for again.
  clock_.advance(2900ms);
  EXPECT_TRUE(volume().attributes("/many/f3", std::nullopt));
  EXPECT_EQ(connection_->count("PROPFIND0 /many/f3"), 0u);
  clock_.advance(200ms);
  EXPECT_TRUE(volume().attributes("/many/f5", std::nullopt));
  EXPECT_EQ(connection_->count("PROPFIND0 /many/f5"), 1u);
}

TEST_F(DelegateNames, WhatAListingBroughtIsKnownWithoutARequestAndNothingElseIs) {
  connection_->addFolder("/known");
  connection_->addFolder("/known/sub");
  connection_->addFile("/known/f", "12345");
  connection_->addFile("/known/w", "old");
  connection_->addFile("/other", "x");
  auto file = volume().openFile("/known/w", O_WRONLY);
  ASSERT_TRUE(file);
  const std::string longer = "written here";
  // The volume now holds 12 written bytes while the server still has the 3 bytes of old, so a
  // listing's size for this file would be stale.
  ASSERT_TRUE(volume().write("/known/w", *file, std::span<const char>(longer.data(), longer.size()), 0));
  ASSERT_TRUE(volume().directoryContents("/known"));
  connection_->clearRequests();

  auto f = volume().knownAttributes("/known/f");
  ASSERT_TRUE(f);
  EXPECT_TRUE(S_ISREG(f->st_mode));
  EXPECT_EQ(f->st_size, 5);
  auto sub = volume().knownAttributes("/known/sub");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(S_ISDIR(sub->st_mode));
  // Not listed, or a file being written: left to the lookup.
  EXPECT_FALSE(volume().knownAttributes("/other"));
  EXPECT_FALSE(volume().knownAttributes("/known/w"));
  EXPECT_TRUE(connection_->requests().empty());
  // Known as long as the cache holds it.
  clock_.advance(3100ms);
  // Unlike attributes, knownAttributes does not go to the server for an expired entry; it answers
  // with nothing and leaves the request to the caller.
  EXPECT_FALSE(volume().knownAttributes("/known/f"));
  EXPECT_TRUE(connection_->requests().empty());
  volume().release("/known/w", *file);
}

TEST_F(DelegateNames, AListingNeverReplacesWhatTheVolumeKeepsOfAFileBeingWritten) {
  connection_->addFolder("/d");
  connection_->addFile("/d/w", "old");
  auto file = volume().openFile("/d/w", O_WRONLY);
  ASSERT_TRUE(file);
  const std::string longer = "written here";
  ASSERT_TRUE(volume().write("/d/w", *file, std::span<const char>(longer.data(), longer.size()), 0));
  // The listing reports the server's 3 bytes for /d/w. Taking that over would hide the 12 bytes
  // written here from the lookup below.
  ASSERT_TRUE(volume().directoryContents("/d"));
  auto looked = volume().attributes("/d/w", std::nullopt);
  ASSERT_TRUE(looked);
  EXPECT_EQ(looked->st_size, static_cast<off_t>(longer.size()));
  volume().release("/d/w", *file);
  EXPECT_EQ(connection_->item("/d/w")->data, longer);
}

TEST_F(DelegateNames, AFolderKnownFromAListingAsksTheServerWhetherItMayBeWritten) {
  connection_->addFolder("/shared");
  ASSERT_TRUE(volume().directoryContents("/"));
  // The answer changes after the listing, so a refusal proves that the volume asks now rather than
  // assuming that a listed folder may be written. It asks once and sends no MKCOL.
  connection_->writableAnswer = "false";
  EXPECT_EQ(outcome(volume().makeDirectory("/shared/new", 0755)), EROFS);
  EXPECT_EQ(connection_->count("MKCOL /shared/new"), 0u);
  EXPECT_EQ(connection_->count("CHECKWRITABLE /shared"), 1u);
}

TEST_F(DelegateNames, AFolderMadeHereIsListedEmptyWithoutARequest) {
  ASSERT_EQ(outcome(volume().makeDirectory("/made", 0755)), -1);
  auto listed = volume().directoryContents("/made");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(connection_->count("PROPFIND1 /made"), 0u);
}

TEST_F(DelegateNames, AFailedMKCOLLeavesNoFolderBehind) {
  connection_->addFile("/taken", "a file");
  EXPECT_EQ(outcome(volume().makeDirectory("/taken", 0755)), EEXIST);
  // A folder node left over from the failed attempt would show here as a directory.
  auto looked = volume().attributes("/taken", std::nullopt);
  ASSERT_TRUE(looked);
  EXPECT_TRUE(S_ISREG(looked->st_mode)) << "the server's file, not a folder made up here";
}

TEST_F(DelegateNames, TheLifecycleTellsTheApplicationAndClearsTheLocalStore) {
  auto store = disk_->virtualStore().storePath();
  EXPECT_TRUE(std::filesystem::exists(store));
  unmount();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // The end of the unmount is reported through the owner and may not be immediate. This thread's
  // run loop is kept running meanwhile, with a limit of 30 s of real time.
  while (owner_->didumounts() == 0 && std::chrono::steady_clock::now() < deadline) {
    runloop::RunLoop::current().runFor(1ms);
  }
  EXPECT_EQ(owner_->didumounts(), 1u);
  EXPECT_FALSE(disk_->isMounted());
  EXPECT_EQ(disk_->mountPath(), "");
  EXPECT_FALSE(std::filesystem::exists(store));
  disk_->showUnmountErrorDialog();
  EXPECT_TRUE(messages().empty()) << "an unmounted volume has nothing to report";
}

}  // namespace
}  // namespace quarn::disk::testing
