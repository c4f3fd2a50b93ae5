// The volume delegate's file contents through the framework's driver, on a
// scripted connection: handles and their access, truncations, uploads at
// release and what a failed upload leaves.

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "disk/volume/tests/delegate_fixture.h"
#include "tests/support/file_contents.h"

namespace quarn::disk::testing {
namespace {

using namespace std::chrono_literals;

// These tests act as a program using the mounted volume: they open, write, truncate, rename and
// release through the driver, then compare what the scripted server holds and which requests it
// logged. Changed contents reach the server at release, so checks of an item's data come after it,
// and a failure armed with failNext must be in place before it. Failed uploads are judged by the
// rescue folder under home_ and by the message keys shown. The fixture mounts a new volume for
// each test and clears the request log first, so counts start at zero.
class DelegateContents : public DelegateFixture {};

// The span borrows the characters, so the text must outlive the call that takes it; a literal
// does.
std::span<const char> bytes(std::string_view text) { return {text.data(), text.size()}; }

TEST_F(DelegateContents, EveryWriteNeedsAHandleOpenedForWriting) {
  connection_->addFile("/f", "server");
  auto reader = volume().openFile("/f", O_RDONLY);
  auto writer = volume().openFile("/f", O_WRONLY);
  ASSERT_TRUE(reader && writer);
  ASSERT_EQ(outcome(volume().write("/f", *writer, bytes("W"), 0)), -1);
  // The writer made the local copy the content; the reader still may not write.
  EXPECT_EQ(outcome(volume().write("/f", *reader, bytes("R"), 1)), EACCES);
  char buffer[8] = {};
  EXPECT_EQ(outcome(volume().read("/f", *writer, std::span<char>(buffer, 8), 0)), EACCES) << "write-only";
  // Asks for 8 bytes and gets the file's 6, so the string is built from the returned count. The
  // reader was opened before the write, yet it sees the W in place of the s.
  auto got = volume().read("/f", *reader, std::span<char>(buffer, 8), 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buffer, *got), "Werver");
  volume().release("/f", *reader);
  volume().release("/f", *writer);
  EXPECT_EQ(connection_->item("/f")->data, "Werver");
}

TEST_F(DelegateContents, AnOpenWithAccessMode3ReadsAndWritesNothing) {
  connection_->addFile("/f", "server");
  // O_ACCMODE is the mask of the access bits, 3 on Linux, which is neither O_RDONLY (0), O_WRONLY
  // (1) nor O_RDWR (2). The open itself succeeds; the refusal comes with each read or write.
  auto odd = volume().openFile("/f", O_ACCMODE);
  ASSERT_TRUE(odd);
  char buffer[4];
  EXPECT_EQ(outcome(volume().read("/f", *odd, std::span<char>(buffer, 4), 0)), EACCES);
  EXPECT_EQ(outcome(volume().write("/f", *odd, bytes("x"), 0)), EACCES);
  volume().release("/f", *odd);
}

TEST_F(DelegateContents, ATruncateByPathUploadsTheTruncatedFile) {
  connection_->addFile("/f", "some content");
  // No handle is passed, so no release will follow: the upload and the unlock must be done by the
  // time the call returns.
  ASSERT_EQ(outcome(volume().truncate("/f", 0, std::nullopt)), -1);
  EXPECT_EQ(connection_->item("/f")->data, "");
  EXPECT_EQ(connection_->count("PUT /f opaquelocktoken:t1"), 1u) << ::testing::PrintToString(connection_->requests());
  EXPECT_EQ(connection_->count("UNLOCK /f"), 1u);
  // A cut to 4 of 10 bytes also shows that the server's content was fetched first, which a cut to
  // 0 cannot show.
  connection_->addFile("/g", "0123456789");
  ASSERT_EQ(outcome(volume().truncate("/g", 4, std::nullopt)), -1);
  EXPECT_EQ(connection_->item("/g")->data, "0123");
}

TEST_F(DelegateContents, ReplacingAFilesContentLeavesExactlyTheNewContent) {
  // echo x > f: an open with O_TRUNC, one write, the release.
  connection_->addFile("/f", "a much longer old content");
  // writeWhole writes at offset 0, so without O_TRUNC the two bytes would only cover "a " and
  // leave "x\nmuch longer old content".
  ASSERT_EQ(outcome(writeWhole("/f", "x\n", O_WRONLY | O_TRUNC)), -1);
  EXPECT_EQ(connection_->item("/f")->data, "x\n");
  EXPECT_EQ(readWhole("/f"), "x\n");
}

TEST_F(DelegateContents, AppendingKeepsTheServersContent) {
  connection_->addFile("/f", "first\n");
  auto file = volume().openFile("/f", O_WRONLY | O_APPEND);
  ASSERT_TRUE(file);
  // Offset 6 is the length of "first\n": the caller passes the end of the file explicitly, even
  // with O_APPEND. The upload must then hold 6 + 7 = 13 bytes.
  ASSERT_TRUE(volume().write("/f", *file, bytes("second\n"), 6));
  volume().release("/f", *file);
  EXPECT_EQ(connection_->item("/f")->data, "first\nsecond\n");
}

TEST_F(DelegateContents, ACreatedFileReleasedWithoutWritesIsUploadedEmpty) {
  auto file = volume().createFile("/new", 0644, O_WRONLY | O_CREAT);
  ASSERT_TRUE(file);
  // No write has marked the file as changed, yet this release must still upload it, unlike the
  // release of an existing file in the next test.
  volume().release("/new", *file);
  ASSERT_TRUE(connection_->exists("/new"));
  EXPECT_EQ(connection_->item("/new")->data, "");
}

TEST_F(DelegateContents, AWriteOpenReleasedWithoutWritesSendsNoPUTAndGivesItsLockBack) {
  connection_->addFile("/f", "kept");
  auto file = volume().openFile("/f", O_WRONLY);
  ASSERT_TRUE(file);
  // The lock is taken by the open itself, before any write, so a release that uploads nothing
  // still has a lock to return.
  EXPECT_TRUE(disk_->lockController().isLock("/f"));
  volume().release("/f", *file);
  EXPECT_EQ(connection_->count("PUT /f opaquelocktoken:t1"), 0u);
  EXPECT_FALSE(disk_->lockController().isLock("/f"));
  EXPECT_EQ(connection_->count("UNLOCK /f"), 1u);
}

TEST_F(DelegateContents, TheServersCreationDateGoesWithTheUpload) {
  connection_->addFile("/f", "old");
  // Taken before the write, so that both later comparisons are with the server's first value and
  // not with one the upload may have set.
  auto created = connection_->item("/f")->created;
  ASSERT_EQ(outcome(writeWhole("/f", "new")), -1);
  ASSERT_TRUE(connection_->lastUploadCreationDate());
  EXPECT_EQ(*connection_->lastUploadCreationDate(), created);
  EXPECT_EQ(connection_->item("/f")->created, created);
}

TEST_F(DelegateContents, AFailedUploadNeverDeletesAFileThatWasOnTheServerAndRescuesTheBytes) {
  // The file is on the server but empty, so its size alone does not tell it from one just created;
  // the failed upload must still not delete it.
  connection_->addFile("/report.txt", "");
  connection_->failNext("PUT", "/report.txt", kErrorInsufficientStorage);
  // Success here covers only the open and the write: writeWhole does not report how the release
  // went, so the failed PUT shows only in the checks below.
  ASSERT_EQ(outcome(writeWhole("/report.txt", "precious bytes")), -1);
  EXPECT_EQ(connection_->count("DELETE /report.txt opaquelocktoken:t1"), 0u) << ::testing::PrintToString(connection_->requests());
  ASSERT_TRUE(connection_->exists("/report.txt"));
  EXPECT_EQ(connection_->item("/report.txt")->data, "");
  // The bytes are rescued, and the user is told.
  EXPECT_EQ(quarn::testing::fileContents(home_.path() / TamberDisk::kRescueFolder / "report.txt"), "precious bytes");
  EXPECT_EQ(messages(), (std::vector<std::string>{"TamberDisk_6", "TamberDisk_8"}));
}

TEST_F(DelegateContents, ANewFileWhoseUploadFailsLeavesNothingOnTheServerDeletedBeforeTheUnlock) {
  auto file = volume().createFile("/new.txt", 0644, O_WRONLY | O_CREAT);
  ASSERT_TRUE(file);
  ASSERT_TRUE(volume().write("/new.txt", *file, bytes("draft"), 0));
  // Armed after the create and the write, so that the PUT sent by the release is the one that
  // fails.
  connection_->failNext("PUT", "/new.txt", kErrorServerError);
  volume().release("/new.txt", *file);
  auto requests = connection_->requests();
  auto position = [&](const std::string& request) {
    // A request that was never sent gets the index requests.size(), which is why the DELETE is
    // first asserted to lie below that.
    return std::find(requests.begin(), requests.end(), request) - requests.begin();
  };
  auto deleted = position("DELETE /new.txt opaquelocktoken:t1");
  ASSERT_LT(deleted, static_cast<long>(requests.size())) << ::testing::PrintToString(requests);
  // The DELETE carries the lock's token, so it has to go out while the lock is still held.
  EXPECT_LT(deleted, position("UNLOCK /new.txt"));
  EXPECT_EQ(quarn::testing::fileContents(home_.path() / TamberDisk::kRescueFolder / "new.txt"), "draft");
}

TEST_F(DelegateContents, AFailedUploadThatMayNotDeleteKeepsTheServerFile) {
  connection_->addFile("/f", "");
  connection_->failNext("PUT", "/f", kErrorTimeout);
  ASSERT_EQ(outcome(writeWhole("/f", "bytes")), -1);
  EXPECT_TRUE(connection_->exists("/f"));
  EXPECT_EQ(connection_->count("DELETE /f opaquelocktoken:t1"), 0u);
  EXPECT_EQ(messages().front(), "TamberDisk_11");
}

TEST_F(DelegateContents, TheRescueNeverReplacesAFileAndKeepsCopiesOfEverySize) {
  const auto folder = home_.path() / TamberDisk::kRescueFolder;
  std::filesystem::create_directories(folder);
  // Takes the plain name in advance, so the first rescue has to move on to "notes (2).txt".
  std::ofstream(folder / "notes.txt") << "the user's own notes";
  std::ofstream(home_.path() / "notes.txt") << "beside the rescue folder";
  // Each failure of one name rescues under a name of its own; empty and
  // one-byte copies too.
  const std::pair<std::string, std::string> cases[] = {
      {"edited text", "notes (2).txt"}, {"", "notes (3).txt"}, {"1", "notes (4).txt"}, {"12", "notes (5).txt"}};
  connection_->addFile("/notes.txt", "server");
  for (const auto& [content, rescued] : cases) {
    connection_->failNext("PUT", "/notes.txt", kErrorServerError);
    // O_TRUNC makes each content the whole file: without it "1" would be rescued as "1erver". As
    // every PUT fails, the server keeps "server" and each round starts from the same state.
    ASSERT_EQ(outcome(writeWhole("/notes.txt", content, O_WRONLY | O_TRUNC)), -1);
    EXPECT_EQ(quarn::testing::fileContents(folder / rescued), content) << rescued;
    // The empty copy needs this check of its own, since comparing its content with an empty string
    // need not prove that a file is there.
    EXPECT_TRUE(std::filesystem::exists(folder / rescued)) << rescued;
  }
  EXPECT_EQ(quarn::testing::fileContents(folder / "notes.txt"), "the user's own notes");
  EXPECT_EQ(quarn::testing::fileContents(home_.path() / "notes.txt"), "beside the rescue folder");
  EXPECT_EQ(connection_->item("/notes.txt")->data, "server");
  auto keys = messages();
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[0], "TamberDisk_2");
  EXPECT_EQ(keys[1], "TamberDisk_8");
}

// A file opened more often than the cache's validity still shows another
// client's change: the validity runs from the server's last answer, not
// from the last open.
TEST_F(DelegateContents, AnOpenAsksTheServerOnceTheValiditySinceItsLastAnswerHasPassed) {
  connection_->addFile("/shared.txt", "first");
  EXPECT_EQ(readWhole("/shared.txt"), "first");
  const auto asked = connection_->count("PROPFIND0 /shared.txt");
  // Goes straight to the scripted server and not through the volume, so the delegate's cache is
  // not told of the change.
  connection_->addFile("/shared.txt", "second, longer");  // another client's change
  clock_.advance(2s);
  readWhole("/shared.txt");  // within the validity: answered from the cache
  EXPECT_EQ(connection_->count("PROPFIND0 /shared.txt"), asked);
  clock_.advance(2s);  // 4 s since the server's answer, 2 s since the last open
  EXPECT_EQ(readWhole("/shared.txt"), "second, longer");
  EXPECT_EQ(connection_->count("PROPFIND0 /shared.txt"), asked + 1);
}

// A program that removes its open file (a temporary one, typically) sends
// nothing when it closes it and is shown no failure.
TEST_F(DelegateContents, AFileRemovedWhileOpenIsNotUploadedAndShowsNoMessage) {
  // One round removes a file created through the volume, the other a file the server already had;
  // neither may be uploaded again.
  for (const bool everUploaded : {false, true}) {
    const std::string path = everUploaded ? "/kept-open.tmp" : "/fresh.tmp";
    if (everUploaded) connection_->addFile(path, "old");
    auto file = everUploaded ? volume().openFile(path, O_RDWR) : volume().createFile(path, 0644, O_RDWR | O_CREAT);
    ASSERT_TRUE(file) << path;
    ASSERT_TRUE(volume().write(path, *file, bytes("scratch"), 0)) << path;
    ASSERT_TRUE(volume().removeFile(path)) << path;
    // The handle outlives the name: it still takes writes, here at offset 7, just after "scratch".
    ASSERT_TRUE(volume().write(path, *file, bytes("more"), 7)) << path;
    EXPECT_TRUE(volume().synchronize(path, *file)) << path;
    volume().release(path, *file);
    auto requests = connection_->requests();
    // Matches by prefix, so a PUT with any lock token counts, whether the synchronize or the
    // release sent it.
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [&](const std::string& request) { return request.starts_with("PUT " + path); }),
              0)
        << ::testing::PrintToString(requests);
    EXPECT_FALSE(connection_->exists(path)) << path;
  }
  EXPECT_EQ(messages(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(home_.path() / TamberDisk::kRescueFolder));
}

TEST_F(DelegateContents, AnAuthenticationFailureAtUploadUnmountsAndTellsTheUser) {
  connection_->addFile("/f", "old");
  connection_->failNext("PUT", "/f", kErrorUnauthorized);
  ASSERT_EQ(outcome(writeWhole("/f", "new")), -1);
  // The recording owner only notes the request to unmount; the fixture's destructor does the
  // actual unmounting.
  EXPECT_EQ(owner_->umounts(), 1u);
  auto shown = messages();
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[0], "TamberDisk_13");
  EXPECT_EQ(shown[1], "TamberDisk_0");
}

TEST_F(DelegateContents, TheFirstWriteIntoAnExistingFileCopiesItWhole) {
  std::string big(200000, '\0');
  // The pattern repeats every 26 bytes, which does not divide the usual block sizes: 4096 leaves
  // 14, so a block copied to the wrong place shows up as wrong letters.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  connection_->addFile("/big", big);
  auto file = volume().openFile("/big", O_RDWR);
  ASSERT_TRUE(file);
  // Writes in the middle, so the bytes before and after the two new ones can only come from the
  // server's copy.
  ASSERT_TRUE(volume().write("/big", *file, bytes("XY"), 100000));
  volume().release("/big", *file);
  auto expected = big;
  expected.replace(100000, 2, "XY");
  EXPECT_EQ(connection_->item("/big")->data, expected);
}

TEST_F(DelegateContents, ExtendedAttributesAreNotSupportedButTheQuarantineNameIsSilent) {
  connection_->addFile("/f", "x");
  EXPECT_EQ(outcome(volume().extendedAttribute("/f", "user.any")), ENOTSUP);
  EXPECT_EQ(outcome(volume().extendedAttribute("/f", "com.apple.quarantine")), ENODATA);
  // The mount's own requests were cleared, so an empty log means that both answers were given
  // without asking the server.
  EXPECT_TRUE(connection_->requests().empty());
}

TEST_F(DelegateContents, AFileMovedWhileItsCopyIsInTheStoreKeepsItsContent) {
  connection_->addFile("/a", "alpha");
  auto created = volume().createFile("/b", 0644, O_RDWR | O_CREAT);
  ASSERT_TRUE(created);
  ASSERT_TRUE(volume().write("/b", *created, bytes("bravo"), 0));
  volume().release("/b", *created);
  ASSERT_EQ(outcome(volume().rename("/b", "/c", 0)), -1);
  // The content must be found under the new name after the move, whether it comes from the local
  // copy or from the server.
  EXPECT_EQ(readWhole("/c"), "bravo");
  // Opens without O_TRUNC, but the 7 bytes of "charlie" cover all 5 of "bravo", so nothing of the
  // old content can remain.
  ASSERT_EQ(outcome(writeWhole("/c", "charlie")), -1);
  EXPECT_EQ(connection_->item("/c")->data, "charlie");
}

}  // namespace
}  // namespace quarn::disk::testing
