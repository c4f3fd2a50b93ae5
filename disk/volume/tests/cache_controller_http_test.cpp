// The block cache through the real WebDAV connection, against a scripted
// server process that ignores Range or answers a range it was not asked.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "disk/volume/cache_controller.h"
#include "disk/volume/webdav_volume_connection.h"
#include "disk/webdav/webdav_connect.h"
#include "tests/fake_storage/fake_storage_server.h"
#include "tests/support/temporary_directory.h"

namespace quarn::disk {
namespace {

using nlohmann::json;

constexpr std::int64_t kOneMiB = 1048576;
// 8,519,688 bytes: above 8 MiB, so the first window is 1 MiB and not the whole file, and 130 full
// blocks of 65,536 plus a last one of 8 bytes.
constexpr std::int64_t kSize = 8388609 + 2 * 65536 + 7;

// Text, so that it travels through the server's JSON control path as is.
std::string contents() {
  std::string text(static_cast<std::size_t>(kSize), '\0');
  // Without the i / 4099 term the text would repeat every 26 bytes, and bytes taken from a
  // multiple of 26 too far along would look right.
  for (std::int64_t i = 0; i < kSize; ++i) text[static_cast<std::size_t>(i)] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  return text;
}

// The members are built in the order of their declaration: the downloader needs the server's
// address, and the cache needs the downloader and the folder.
class BlockCacheOverHttp : public ::testing::Test {
protected:
  BlockCacheOverHttp()
      : downloader(std::make_shared<TDWebDAVConnect>(std::make_shared<VQHttpConnectInfo>(), fake.url("/dav/"))),
        cache(downloader, (folder.path() / "cache").string()) {
    fake.seed({{"/dav", {{"dir", true}}}});
  }

  std::string read(std::int64_t offset, std::size_t length) {
    std::string buffer(length, '\0');
    // The identity is the same at each call, so blocks kept by one read stay valid for the next. A
    // failure comes back as "-1", which the lower-case letters of the text can never spell.
    auto got = cache.read("/f", buffer.data(), buffer.size(), offset, length, kSize, FileIdentifier("m", -1, Date{}));
    if (got < 0) return "-1";
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
  }
  void answerWhole() { fake.script(json::array({{{"method", "GET"}, {"path", "/dav/f"}, {"status", 200}, {"body", text}}})); }

  const std::string text = contents();
  quarn::testing::FakeStorageServer fake;
  quarn::testing::TemporaryDirectory folder;
  WebDavVolumeConnection downloader;
  CacheController cache;
};

TEST_F(BlockCacheOverHttp, AServerThatIgnoresRangeStillGivesTheRightBytes) {
  answerWhole();
  EXPECT_EQ(read(100, 5000), text.substr(100, 5000));
  EXPECT_EQ(cache.mapFor("/f")->count(), 16) << "only the window's blocks are kept";
  // The body starts at byte 0 again although the window starts at 4 MiB, so the first 4,194,304
  // bytes have to be skipped.
  answerWhole();
  EXPECT_EQ(read(4 * kOneMiB + 3, 200000), text.substr(4 * kOneMiB + 3, 200000));
  // Only 10 bytes are left, 2 in block 129 and 8 in block 130. The second window reached the
  // file's end, so no third GET follows.
  EXPECT_EQ(read(kSize - 10, 100), text.substr(kSize - 10));
  auto gets = fake.requests("GET");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(quarn::testing::recordedHeader(gets[0], "Range"), "bytes=0-1048575");
  EXPECT_EQ(quarn::testing::recordedHeader(gets[1], "Range"), "bytes=4194304-");
}

TEST_F(BlockCacheOverHttp, APartialAnswerThatStartsElsewhereIsAnError) {
  answerWhole();
  // Gets the first window out of the way, so that the read at 2 MiB below makes just the request
  // that is answered wrongly.
  ASSERT_EQ(read(0, 10), text.substr(0, 10));
  fake.script(json::array({{{"method", "GET"},
                            {"path", "/dav/f"},
                            {"status", 206},
                            {"headers", {{"Content-Range", fmt::format("bytes 0-99999/{}", kSize)}}},
                            {"body", text.substr(0, 100000)}}}));
  EXPECT_EQ(read(2 * kOneMiB, 10), "-1");
  fake.seed({{"/dav/f", {{"data", text}}}});  // now a server that honours Range
  // The same read now succeeds, which shows that nothing of the misplaced answer was kept as block
  // 32.
  EXPECT_EQ(read(2 * kOneMiB, 10), text.substr(2 * kOneMiB, 10));
}

}  // namespace
}  // namespace quarn::disk
