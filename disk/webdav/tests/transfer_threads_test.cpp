// Downloads and uploads on threads of their own: against Apache httpd with
// mod_dav for ranges, parts, resumes, statuses and cancels between parts;
// against the scripted storage fake for answers Apache never gives (a range
// ignored or misplaced, a request that is never answered, the storage
// server's own headers).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "disk/webdav/transfer_threads.h"
#include "disk/webdav/webdav_connect.h"
#include "tests/fake_storage/fake_storage_server.h"
#include "tests/support/apache_server.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/file_contents.h"
#include "tests/support/text_pattern.h"

namespace quarn::disk {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Files of the served folder, owned like the folder so that Apache may
// replace and lock them.
void serve(const fs::path& root, std::string_view relative, std::string_view contents) {
  // The relative path may name folders that do not exist yet; they are created first, since an
  // ofstream makes only the file itself.
  auto path = root / relative;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
  struct stat owner {};
  ::stat(root.c_str(), &owner);
  // Walks from the file up to, but not including, the served root, so folders just created by
  // create_directories get the root's owner as well as the file does.
  for (auto at = path; at != root; at = at.parent_path()) {
    // Changing the owner needs privileges an ordinary test run may lack, so a refusal is
    // deliberately ignored.
    [[maybe_unused]] int ignored = ::chown(at.c_str(), owner.st_uid, owner.st_gid);
  }
}

// Turns an optional error into an optional code, so that "no error" and "this code" can be
// compared in one EXPECT_EQ without dereferencing an empty optional.
std::optional<long> codeOf(const std::optional<DavError>& error) {
  return error ? std::optional<long>(error->code) : std::nullopt;
}

// Lists names holding the ".part-" mark that PartialFile puts into its temporary files. An empty
// list after a transfer shows that each one was either renamed into place or removed. Subfolders
// are not searched.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    if (name.find(".part-") != std::string::npos) names.push_back(name);
  }
  return names;
}

// Without an info the connection gets a fresh one of its own, so two calls give two independent
// clients. The server check uses EXPECT because a function that returns a value cannot use ASSERT;
// a failed check is reported and the connection is returned all the same.
std::shared_ptr<TDWebDAVConnect> checkedConnection(const std::string& url,
                                                   std::shared_ptr<VQHttpConnectInfo> info = nullptr) {
  auto connection =
      std::make_shared<TDWebDAVConnect>(info ? info : std::make_shared<VQHttpConnectInfo>(), url);
  std::optional<DavError> error;
  EXPECT_TRUE(connection->IsDAVServer("", &error));
  return connection;
}

class TransferApache : public ::testing::Test {
protected:
  // Replaces whatever an earlier case left under that name. The temporary stream is closed at the
  // end of its statement, so the bytes are on file before a transfer opens the path.
  std::string localFile(std::string_view name, std::string_view contents) {
    auto path = (local.path() / name).string();
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  // The order of these members matters: the connection's initializer reads the server's URL, and
  // destruction in reverse order drops the connection before the folder and the server go.
  quarn::testing::ApacheServer server;
  quarn::testing::TemporaryDirectory local;
  std::shared_ptr<TDWebDAVConnect> connection = checkedConnection(server.baseURL() + "/dav/");
};

// Each case downloads over an existing local file and checks content, byte count, date and mode
// together, because all four are settled in the last steps of DownloadThread::run.
TEST_F(TransferApache, RangedDownloadsIntoAFile) {
  const auto contents = quarn::testing::textPattern(10000);
  serve(server.davRoot(), "dir/big file.bin", contents);
  // The server's date becomes the local file's.
  struct timeval old[2] = {{1500000000, 0}, {1500000000, 0}};
  // A date far in the past cannot be mistaken for the time of the download itself.
  ASSERT_EQ(::utimes((server.davRoot() / "dir/big file.bin").c_str(), old), 0);
  struct Case {
    std::int64_t start, end;
    std::string expected;
  };
  // Both ends are inclusive and -1 means up to the last byte: 100 to 199 is 100 bytes. An end
  // beyond the file is cut by the server, so 9990 to 20000 of 10000 bytes yields the last 10.
  const Case cases[] = {
      {0, -1, contents},
      {5, -1, contents.substr(5)},
      {100, 199, contents.substr(100, 100)},
      {9990, 20000, contents.substr(9990)},
  };
  for (const auto& c : cases) {
    auto path = localFile("copy.bin", "what was here before");
    // Mode 0640 is set explicitly so that the check below does not depend on the umask;
    // PartialFile::place must copy it from the file it replaces.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    std::optional<DavError> error;
    auto thread = connection->fileDownload(path, "/dir/big file.bin", c.start, c.end, &error);
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->threadName(), "OVWebDAVFileDownloadThread");
    thread->waitUntilFinished();
    // The text after the expectation is evaluated only when it fails, so the error is dereferenced
    // only when there is one.
    EXPECT_FALSE(thread->error()) << c.start << "-" << c.end << ": " << thread->error()->code;
    EXPECT_TRUE(quarn::testing::fileContents(path) == c.expected) << c.start << "-" << c.end;
    // Counts the bytes kept for the range, which is why it equals the expected size and not the
    // size of the file on the server.
    EXPECT_EQ(thread->sentByte(), static_cast<std::int64_t>(c.expected.size()));
    struct stat info {};
    ::stat(path.c_str(), &info);
    EXPECT_EQ(info.st_mtime, 1500000000);
    EXPECT_EQ(info.st_mode & 07777, 0640u);  // the replaced file's rights
    // This is the out parameter of the starting call; a failure of the transfer itself is read
    // from thread->error().
    EXPECT_FALSE(error);
  }
  // The short forms: from a start to the end.
  auto path = (local.path() / "tail.bin").string();
  // No file exists at this path yet, so this also covers placing a download where there is nothing
  // to replace.
  auto thread = connection->fileDownload(path, "/dir/big file.bin", 9000, nullptr);
  thread->waitUntilFinished();
  EXPECT_FALSE(thread->error());
  EXPECT_TRUE(quarn::testing::fileContents(path) == contents.substr(9000));
  EXPECT_TRUE(leftovers(local.path()).empty());
}

TEST_F(TransferApache, DividedAndResumedUploads) {
  const auto contents = quarn::testing::textPattern(10000);
  auto path = localFile("up.bin", contents);
  // The parts are what the observer is expected to hear, in order. An undivided upload reports its
  // bounds just as they were given, so a whole file appears as 0 and -1 and not as 0 and 9999.
  struct Case {
    const char* name;
    std::string onServer;  // before the upload
    std::int64_t start, end, divide;
    std::vector<std::pair<std::int64_t, std::int64_t>> parts;
  };
  // With 10000 bytes and parts of 4096 the starts are 0, 4096 and 8192, and the last part is cut
  // at 9999. Resuming at 6000 in parts of 1500 gives 6000, 7500 and 9000. The "whole" case puts a
  // longer file on the server first, so that an old tail left behind would show in the comparison.
  const Case cases[] = {
      {"whole", "an older and longer file than the new one" + contents, 0, -1, 0, {{0, -1}}},
      {"divided", "", 0, 9999, 4096, {{0, 4095}, {4096, 8191}, {8192, 9999}}},
      {"divided to the end", "", 0, -1, 4096, {{0, 4095}, {4096, 8191}, {8192, 9999}}},
      {"resumed", contents.substr(0, 6000), 6000, -1, 0, {{6000, -1}}},
      {"resumed in parts", contents.substr(0, 6000), 6000, -1, 1500, {{6000, 7499}, {7500, 8999}, {9000, 9999}}},
  };
  for (const auto& c : cases) {
    // Each case starts without the previous upload; removing a file that is not there is no error,
    // which matters for the first case.
    fs::remove(server.davRoot() / "up.bin");
    if (!c.onServer.empty()) serve(server.davRoot(), "up.bin", c.onServer);
    UploadThread thread(path, "/up.bin", c.start, c.end, true, c.divide, connection);
    std::vector<std::pair<std::int64_t, std::int64_t>> parts;
    // The observer runs on the transfer's thread. The vector needs no lock because it is read only
    // after waitUntilFinished.
    thread.setPartObserver([&](std::int64_t first, std::int64_t last) { parts.emplace_back(first, last); });
    thread.start("OVWebDAVFileUploadThread");
    thread.waitUntilFinished();
    EXPECT_FALSE(thread.error()) << c.name << ": " << thread.error()->domain << " " << thread.error()->code;
    EXPECT_EQ(parts, c.parts) << c.name;
    // For the resumed cases this proves that the new bytes were joined to the 6000 already there,
    // since the whole file is compared.
    EXPECT_TRUE(quarn::testing::fileContents(server.davRoot() / "up.bin") == contents) << c.name;
  }
  // The connection's form takes its part size.
  connection->setUploadDivideSize(3000);
  // The part size is taken from the connection here, so setUploadDivideSize has to come before
  // this call.
  auto thread = connection->fileUpload(path, "/up2.bin", 0, false, std::nullopt, nullptr);
  EXPECT_EQ(thread->threadName(), "OVWebDAVFileUploadThread");
  EXPECT_EQ(thread->divideSize(), 3000);
  thread->waitUntilFinished();
  EXPECT_FALSE(thread->error());
  EXPECT_TRUE(quarn::testing::fileContents(server.davRoot() / "up2.bin") == contents);
}

// A divided upload that is cancelled, or whose part is refused, ends at that
// part with the failure: the later parts are not sent and nothing claims
// the file is up.
TEST_F(TransferApache, ACancelOrAFailedPartEndsTheWholeUpload) {
  const auto contents = quarn::testing::textPattern(10000);
  auto path = localFile("up.bin", contents);
  // A second client with its own connect info. It holds the lock that the uploading connection
  // knows nothing of.
  auto other = checkedConnection(server.baseURL() + "/dav/");
  struct Case {
    const char* name;
    std::function<void(UploadThread&)> afterFirstPart;
    std::string domain;
    long code;
  };
  // Declared before the cases because a lambda below fills it, and kept until the end because
  // fileUnlock needs it.
  std::optional<LockDiscovery> othersLock;
  const Case cases[] = {
      {"cancelled", [](UploadThread& thread) { thread.cancelRequest(); }, kPOSIXErrorDomain, ECANCELED},
      {"locked by another",
       [&](UploadThread&) {
         std::optional<DavError> error;
         // ASSERT leaves only this lambda when it fails; the upload would then go on and the
         // checks in the loop would report it.
         ASSERT_TRUE(other->fileLock("/up.bin", 300, std::nullopt, othersLock, &error));
       },
       std::string(kConnectErrorDomain), kErrorLockedByOther},
  };
  for (const auto& c : cases) {
    // The locking case comes last, so this removal never meets a file that is still locked.
    fs::remove(server.davRoot() / "up.bin");
    UploadThread thread(path, "/up.bin", 0, -1, true, 4096, connection);
    std::size_t seen = 0;
    thread.setPartObserver([&](std::int64_t, std::int64_t) {
      // Counting every call but acting on the first lets the check below show that no later part
      // was reported as sent.
      if (++seen == 1) c.afterFirstPart(thread);
    });
    thread.start("OVWebDAVFileUploadThread");
    thread.waitUntilFinished();
    ASSERT_TRUE(thread.error()) << c.name;
    EXPECT_EQ(thread.error()->domain, c.domain) << c.name;
    EXPECT_EQ(thread.error()->code, c.code) << c.name;
    // The observer is called after a part succeeds, so the refused or cancelled second part is not
    // counted.
    EXPECT_EQ(seen, 1u) << c.name;
    // Only the first part reached the server.
    EXPECT_TRUE(quarn::testing::fileContents(server.davRoot() / "up.bin") == contents.substr(0, 4096)) << c.name;
    // cancel() tells whether someone asked for a cancel, not whether the upload failed, so it
    // stays false when the server refuses a part.
    EXPECT_TRUE(thread.cancel() == (c.code == ECANCELED)) << c.name;
  }
  EXPECT_TRUE(other->fileUnlock("/up.bin", othersLock, nullptr));
}

// Runs one transfer per status and compares domain and code. The two directions have tables of
// their own, so the same status can end in different codes: 401 is kErrorUnauthorized for a
// download but kErrorUnexpectedStatus for an upload.
TEST_F(TransferApache, StatusesBecomeTheConnectionsCodes) {
  quarn::testing::ApacheOptions basic;
  basic.auth = quarn::testing::ApacheOptions::Auth::basic;
  quarn::testing::ApacheServer guarded(basic);
  // This client is given no credentials, and its check goes to the /public/ folder, so the 401 is
  // first met by the transfers below.
  auto stranger = checkedConnection(guarded.baseURL() + "/public/");
  // The mode is taken away after the file is written, so that Apache finds the file but cannot
  // open it and answers 403 instead of 404.
  serve(server.davRoot(), "closed.txt", "no one may read this");
  ::chmod((server.davRoot() / "closed.txt").c_str(), 0);
  serve(server.davRoot(), "short.txt", "0123456789");
  serve(server.davRoot(), "locked.txt", "mine");
  std::optional<LockDiscovery> lock;
  // The lock belongs to this same connection, yet the "PUT 423" case is refused because fileUpload
  // is given no token there.
  ASSERT_TRUE(connection->fileLock("/locked.txt", 300, std::nullopt, lock, nullptr));
  auto upload = localFile("up.txt", "new contents");
  // A full URL instead of a path below the mount, since the guarded server's /dav/ lies outside
  // the stranger's mount.
  const auto unauthorized = guarded.baseURL() + "/dav/secret.txt";
  struct Case {
    const char* name;
    std::function<std::shared_ptr<FileTransferThread>()> start;
    std::optional<std::string> domain;
    std::optional<long> code;
  };
  // Returns a function instead of a running transfer, so that building the table starts nothing
  // and each case runs in its turn.
  auto down = [&](std::string path, std::int64_t start = 0, std::int64_t end = -1,
                  std::shared_ptr<TDWebDAVConnect> by = nullptr) {
    // Captures by value: the parameters are gone by the time the loop calls this function.
    return [=, this]() -> std::shared_ptr<FileTransferThread> {
      return (by ? by : connection)->fileDownload((local.path() / "down.txt").string(), path, start, end, nullptr);
    };
  };
  auto up = [&](std::string path, std::string from, std::shared_ptr<TDWebDAVConnect> by = nullptr,
                std::optional<std::string> token = std::nullopt) {
    return [=, this]() -> std::shared_ptr<FileTransferThread> {
      return (by ? by : connection)->fileUpload(from, path, 0, false, token, nullptr);
    };
  };
  const std::string connect(kConnectErrorDomain);
  // Statuses without a row in the tables, such as 412 and 416, take the default code. "GET 206"
  // asks for bytes 2 to 4 of ten and is the only download that succeeds. "no local file" ends
  // before a request is made, with the upload's own domain and code 0.
  const Case cases[] = {
      {"GET 401", down(unauthorized, 0, -1, stranger), connect, kErrorUnauthorized},
      {"GET 403", down("/closed.txt"), connect, kErrorForbidden},
      {"GET 404", down("/missing.txt"), connect, kErrorNotFound},
      {"GET 416", down("/short.txt", 50, 60), connect, kErrorUnexpectedStatus},
      {"GET 206", down("/short.txt", 2, 4), std::nullopt, std::nullopt},
      {"PUT 401", up(unauthorized, upload, stranger), connect, kErrorUnexpectedStatus},
      {"PUT 409", up("/no/such/folder.txt", upload), connect, kErrorConflict},
      {"PUT 423", up("/locked.txt", upload), connect, kErrorLockedByOther},
      {"PUT 412", up("/short.txt", upload, nullptr, "opaquelocktoken:unknown"), connect, kErrorUnexpectedStatus},
      {"no local file", up("/gone.txt", (local.path() / "gone.txt").string()), std::string(kUploadErrorDomain), 0},
  };
  for (const auto& c : cases) {
    // Read anew for every case, because the 206 case changes the file halfway through the table.
    auto before = quarn::testing::fileContents(local.path() / "down.txt");
    auto thread = c.start();
    thread->waitUntilFinished();
    auto error = thread->error();
    EXPECT_EQ(error ? std::optional(error->domain) : std::nullopt, c.domain) << c.name;
    EXPECT_EQ(codeOf(error), c.code) << c.name;
    // A failed download leaves the local file as it was.
    if (error && std::string(c.name).rfind("GET", 0) == 0) {
      EXPECT_EQ(quarn::testing::fileContents(local.path() / "down.txt"), before) << c.name;
    }
  }
  // Bytes 2 to 4 of "0123456789"; the uploads that follow the 206 case do not touch this file.
  EXPECT_EQ(quarn::testing::fileContents(local.path() / "down.txt"), "234");
  EXPECT_EQ(quarn::testing::fileContents(server.davRoot() / "locked.txt"), "mine");
  EXPECT_TRUE(leftovers(local.path()).empty());
  EXPECT_TRUE(connection->fileUnlock("/locked.txt", lock, nullptr));
}

class TransferFake : public ::testing::Test {
protected:
  // Puts one folder and a file of ten bytes on the fake, small enough for every range in the tests
  // to be checked by eye.
  TransferFake() { fake.seed({{"/dav", {{"dir", true}}}, {"/dav/ten.txt", {{"data", "0123456789"}}}}); }

  // The version has to be configured before the connection checks the server. The check's own
  // requests are then cleared, so that a test counts only those of its transfers.
  std::shared_ptr<TDWebDAVConnect> checked(std::optional<std::string> version) {
    if (version) fake.configure({{"version", *version}});
    auto connection = checkedConnection(fake.url("/dav/"));
    fake.clearRequests();
    return connection;
  }
  // Waits until the fake has received `count` requests of `method`; bounded
  // so that a fault ends the test instead of hanging it.
  bool awaitRequests(std::string_view method, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every millisecond, since the request arrives from another thread; a steady clock keeps
    // the limit true when the system time is changed.
    while (fake.requests(method).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  quarn::testing::FakeStorageServer fake;
  quarn::testing::TemporaryDirectory local;
};

// Answers Apache never gives to a range: a 200 is the file from byte 0 and
// is cut to the range; a 206 counts only when it starts at the asked byte.
TEST_F(TransferFake, DownloadsJudgePartialAnswers) {
  // No version is configured here; the range rules under test depend only on the answer's status
  // and its Content-Range.
  auto connection = checked(std::nullopt);
  struct Case {
    const char* name;
    json answer;
    std::int64_t start, end;
    std::optional<std::string> range;  // asked
    std::optional<std::string> contents;  // none: failed with code 14
  };
  // A 200 for bytes 3 to 5 yields "345" cut out of the whole file, while a 206 that says 0-2, or
  // says nothing, fails even though its length fits. The long case expects characters 3 to 5 of
  // the pattern, relying on a short pattern being the beginning of a longer one.
  const Case cases[] = {
      {"range ignored", {{"status", 200}, {"body", "0123456789"}}, 3, 5, "bytes=3-5", "345"},
      {"range ignored to the end", {{"status", 200}, {"body", "0123456789"}}, 7, -1, "bytes=7-", "789"},
      // The rest of a long file is cut off once the range is in.
      {"range ignored in a long file", {{"status", 200}, {"body", quarn::testing::textPattern(4 << 20)}}, 3, 5, "bytes=3-5",
       quarn::testing::textPattern(6).substr(3)},
      {"whole file", {{"status", 200}, {"body", "0123456789"}}, 0, -1, std::nullopt, "0123456789"},
      {"misplaced range",
       {{"status", 206}, {"headers", {{"Content-Range", "bytes 0-2/10"}}}, {"body", "012"}},
       3, 5, "bytes=3-5", std::nullopt},
      {"no range said", {{"status", 206}, {"body", "345"}}, 3, 5, "bytes=3-5", std::nullopt},
      {"placed range",
       {{"status", 206}, {"headers", {{"Content-Range", "bytes 3-5/10"}}}, {"body", "345"}},
       3, 5, "bytes=3-5", "345"},
  };
  for (const auto& c : cases) {
    auto path = (local.path() / "down.txt").string();
    // Known earlier content shows whether a rejected answer left the local file alone.
    std::ofstream(path) << "before";
    fake.clearRequests();
    // Works on a copy because the cases are const; the method ties the scripted answer to the
    // download's request.
    auto answer = c.answer;
    answer["method"] = "GET";
    fake.script(json::array({answer}));
    auto thread = connection->fileDownload(path, "/ten.txt", c.start, c.end, nullptr);
    thread->waitUntilFinished();
    auto gets = fake.requests("GET");
    // Exactly one request: a bad range is reported and not asked for again. ASSERT guards the use
    // of gets[0] below.
    ASSERT_EQ(gets.size(), 1u) << c.name;
    EXPECT_EQ(quarn::testing::recordedHeader(gets[0], "Range"), c.range) << c.name;
    // Content-Range describes a body that is sent, so a download must ask with Range alone.
    EXPECT_EQ(quarn::testing::recordedHeader(gets[0], "Content-Range"), std::nullopt) << c.name;
    EXPECT_EQ(quarn::testing::recordedHeader(gets[0], "Translate"), "f") << c.name;
    EXPECT_EQ(codeOf(thread->error()), c.contents ? std::nullopt : std::optional<long>(kErrorUnexpectedStatus))
        << c.name;
    EXPECT_EQ(quarn::testing::fileContents(path), c.contents.value_or("before")) << c.name;
  }
  EXPECT_TRUE(leftovers(local.path()).empty());
}

// The storage server's own headers, and the statuses only it sends.
TEST_F(TransferFake, UploadsToTheStorageServer) {
  // With this version the connection takes the fake for the storage server, and UploadPartSubFrom
  // then sends a Content-Range even for a whole file.
  auto connection = checked("4.0");
  auto path = (local.path() / "ten.txt").string();
  std::ofstream(path) << "0123456789";
  struct Case {
    const char* name;
    std::int64_t start, end, divide;
    bool resume;
    std::optional<std::string> token;
    std::vector<std::optional<std::string>> ranges;
    std::optional<std::string> resumeHeader;
  };
  // Every range names the full size of 10. Parts of 4 give 0-3, 4-7 and 8-9, and a start at 4
  // without an end gives 4-9. The resume header is expected on every request of a resuming upload
  // and on none of the others.
  const Case cases[] = {
      {"whole with resume", 0, -1, 0, true, std::nullopt, {"bytes 0-9/10"}, ""},
      {"whole without resume", 0, -1, 0, false, "opaquelocktoken:t", {"bytes 0-9/10"}, std::nullopt},
      {"parts without resume", 0, 9, 4, false, std::nullopt, {"bytes 0-3/10", "bytes 4-7/10", "bytes 8-9/10"},
       std::nullopt},
      {"resumed part", 4, -1, 0, true, std::nullopt, {"bytes 4-9/10"}, ""},
  };
  for (const auto& c : cases) {
    fake.clearRequests();
    UploadThread thread(path, "/ten.txt", c.start, c.end, c.resume, c.divide, connection);
    // Set before start, because the transfer's thread reads the token for each part.
    thread.setLockToken(c.token);
    thread.start("OVWebDAVFileUploadThread");
    thread.waitUntilFinished();
    EXPECT_FALSE(thread.error()) << c.name;
    auto puts = fake.requests("PUT");
    // Has to stop the test on a mismatch, since the loop below indexes the expected ranges by
    // request.
    ASSERT_EQ(puts.size(), c.ranges.size()) << c.name;
    for (std::size_t i = 0; i < puts.size(); ++i) {
      EXPECT_EQ(quarn::testing::recordedHeader(puts[i], "Content-Range"), c.ranges[i]) << c.name;
      EXPECT_EQ(quarn::testing::recordedHeader(puts[i], "X-OV-ENABLE-RESUME"), c.resumeHeader) << c.name;
      EXPECT_EQ(quarn::testing::recordedHeader(puts[i], "Translate"), "f") << c.name;
      // The condition is tagged with the mount's URL, not with the URL of the uploaded file, and
      // is repeated on every part.
      auto expectedIf = c.token ? std::optional("<" + connection->mountUrl() + ">(<" + *c.token + ">)") : std::nullopt;
      EXPECT_EQ(quarn::testing::recordedHeader(puts[i], "If"), expectedIf) << c.name;
    }
  }
  struct Refusal {
    json answer;
    long code;
  };
  // The two 403 answers differ only in a header, which shows that mapping looks at the header
  // fields as well as at the status.
  const Refusal refusals[] = {
      {{{"status", 507}}, kErrorInsufficientStorage},
      {{{"status", 403}, {"headers", {{"X-OV-REFUSAL-EXTENSION", "exe"}}}}, kErrorRefusedExtension},
      {{{"status", 403}}, kErrorForbidden},
      {{{"status", 500}}, kErrorUnexpectedStatus},
  };
  for (const auto& r : refusals) {
    auto answer = r.answer;
    answer["method"] = "PUT";
    fake.script(json::array({answer}));
    auto thread = connection->fileUpload(path, "/ten.txt", 0, true, std::nullopt, nullptr);
    thread->waitUntilFinished();
    EXPECT_EQ(codeOf(thread->error()), r.code) << r.answer.dump();
  }
  // A part refused in the middle ends the upload there, though the server
  // would take the next one.
  fake.clearRequests();
  UploadThread divided(path, "/ten.txt", 0, -1, true, 4, connection);
  // Called after bytes 0 to 3 are accepted, so the 507 meets bytes 4 to 7. Bytes 8 and 9 are never
  // sent, which leaves two requests.
  divided.setPartObserver([&](std::int64_t first, std::int64_t) {
    if (first == 0) fake.script(json::array({{{"method", "PUT"}, {"status", 507}}}));
  });
  divided.start("OVWebDAVFileUploadThread");
  divided.waitUntilFinished();
  EXPECT_EQ(codeOf(divided.error()), kErrorInsufficientStorage);
  EXPECT_EQ(fake.requests("PUT").size(), 2u);
}

// A request the server never answers is cut by a cancel from another
// thread: the transfer ends at once, not when the server or the request's
// time limit gives up.
TEST_F(TransferFake, ACancelCutsARequestInFlight) {
  auto connection = checked(std::nullopt);
  auto upload = (local.path() / "up.txt").string();
  std::ofstream(upload) << "0123456789";
  auto download = (local.path() / "down.txt").string();
  struct Case {
    const char* method;
    std::function<std::shared_ptr<FileTransferThread>()> start;
  };
  // The lambdas capture by reference, which is fine because they run inside this test while the
  // connection and the paths still exist.
  const Case cases[] = {
      {"GET", [&] { return connection->fileDownload(download, "/ten.txt", 0, nullptr); }},
      {"PUT", [&] { return connection->fileUpload(upload, "/ten.txt", 0, false, std::nullopt, nullptr); }},
  };
  for (const auto& c : cases) {
    fake.clearRequests();
    // Hangs for 600 seconds, far longer than a cancelled transfer may take, so a cancel that does
    // not work is noticed.
    fake.script(json::array({{{"method", c.method}, {"hang", true}, {"hang_seconds", 600}}}));
    auto thread = c.start();
    // The cancel must hit a request already on its way; given earlier, it would be caught by the
    // check at the start of perform and the cut would go untested.
    ASSERT_TRUE(awaitRequests(c.method, 1)) << c.method;
    thread->cancelRequest();
    thread->waitUntilFinished();
    ASSERT_TRUE(thread->error()) << c.method;
    EXPECT_EQ(thread->error()->domain, kPOSIXErrorDomain) << c.method;
    EXPECT_EQ(thread->error()->code, ECANCELED) << c.method;
  }
  // Nothing was at this path before, so a cancelled download must neither create the file nor
  // leave a partial one.
  EXPECT_FALSE(fs::exists(download));
  EXPECT_TRUE(leftovers(local.path()).empty());
}

}  // namespace
}  // namespace quarn::disk
