// The block cache with a downloader that produces bytes by formula: window
// sizes, reads across blocks, eviction in storing order, identity changes,
// renames and removals, and reads that must fail rather than lie.
#include <gtest/gtest.h>

#include "disk/volume/cache_controller.h"
#include "disk/volume/tests/fake_downloader.h"
#include "tests/support/temporary_directory.h"

namespace quarn::disk {
namespace {

using testing::FakeDownloader;
using testing::formulaBytes;
using Request = FakeDownloader::Request;

constexpr std::int64_t kBlock = 65536;
constexpr std::int64_t kMiB = 1048576;

// Size and date stay fixed, so in these tests the MD5 alone tells two versions of a file apart.
FileIdentifier md5Of(const std::string& md5) { return FileIdentifier(md5, -1, Date{}); }

class BlockCache : public ::testing::Test {
protected:
  BlockCache() : cache(downloader, (folder.path() / "store/Volumes/Data.TamberDiskcache").string()) {}

  // Replaces the whole entry, which also clears an earlier failAfter. The cache is not told: a new
  // version is noticed only when read() is given another MD5.
  void serve(const std::string& path, std::int64_t size, int version = 0) {
    downloader.files[path] = FakeDownloader::File{size, version, std::nullopt};
  }
  // Reads and answers the bytes, or the failure as "-1".
  std::string read(const std::string& path, std::int64_t offset, std::size_t length, const std::string& md5 = "v0") {
    std::string buffer(length, '\0');
    // The file size comes from the downloader's entry, so a path has to be served, or its entry
    // copied after a rename, before it is read.
    auto got = cache.read(path, buffer.data(), buffer.size(), offset, length,
                          static_cast<std::uint64_t>(downloader.files[path].size), md5Of(md5));
    if (got < 0) return "-1";
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
  }
  std::int32_t cachedBlocks(const std::string& path) {
    auto map = cache.mapFor(path);
    return map ? map->count() : 0;
  }

  quarn::testing::TemporaryDirectory folder;
  FakeDownloader downloader;
  CacheController cache;
};

TEST_F(BlockCache, WindowThresholdsAroundEightMebibytes) {
  serve("/whole", 8388608);
  EXPECT_EQ(read("/whole", 0, 10), formulaBytes(0, 10));
  // An end of -1 asks for everything up to the end of the file. At exactly 8 MiB one such request
  // brings all 128 blocks.
  EXPECT_EQ(downloader.requests, (std::vector<Request>{{"/whole", 0, -1}}));
  EXPECT_EQ(cachedBlocks("/whole"), 128);

  downloader.requests.clear();
  serve("/over", 8388609);
  EXPECT_EQ(read("/over", 0, 10), formulaBytes(0, 10));
  EXPECT_EQ(cachedBlocks("/over"), 16);
  EXPECT_EQ(read("/over", kMiB, 10), formulaBytes(kMiB, 10));
  // One byte more and the first window is 1 MiB, 16 blocks. The next would run 8 MiB from
  // 1,048,576, past the end, so it is left open and brings the other 113 blocks.
  EXPECT_EQ(downloader.requests, (std::vector<Request>{{"/over", 0, 1048575}, {"/over", 1048576, -1}}));
  EXPECT_EQ(cachedBlocks("/over"), 129);
  EXPECT_EQ(read("/over", 8388608, 10), formulaBytes(8388608, 1)) << "the short last block";
}

TEST_F(BlockCache, AHundredMebibyteFileReadAtFiftyFetchesTheFirstMebibyteThenEight) {
  serve("/big", 100 * kMiB);
  EXPECT_EQ(read("/big", 50 * kMiB, 4096), formulaBytes(50 * kMiB, 4096));
  // The first mebibyte is fetched although the read does not touch it. The second window starts at
  // the block read, 52428800 / 65536 = 800, and its 128 blocks end with 927.
  EXPECT_EQ(downloader.requests, (std::vector<Request>{{"/big", 0, 1048575}, {"/big", 52428800, 60817407}}));
  auto map = cache.mapFor("/big");
  EXPECT_EQ(map->count(), 16 + 128);
  EXPECT_GE(map->get(800), 0);
  EXPECT_GE(map->get(927), 0);
  EXPECT_LT(map->get(928), 0);
  EXPECT_LT(map->get(799), 0);
}

TEST_F(BlockCache, ReadsAcrossBlocksAndAtTheEdges) {
  serve("/f", 3 * kBlock + 5);
  // Bytes 60,000 to 159,999 touch blocks 0, 1 and 2. The file is below 8 MiB, so this one read
  // caches all four blocks and the reads below need no request.
  EXPECT_EQ(read("/f", 60000, 100000), formulaBytes(60000, 100000));
  downloader.requests.clear();
  EXPECT_EQ(read("/f", 65535, 1), formulaBytes(65535, 1));
  EXPECT_EQ(read("/f", 0, 3 * kBlock + 100), formulaBytes(0, 3 * kBlock + 5));
  // A read that starts at or beyond the end gives zero bytes, not a failure.
  EXPECT_EQ(read("/f", 3 * kBlock + 5, 10), "");
  EXPECT_EQ(read("/f", 10 * kBlock, 10), "");
  EXPECT_TRUE(downloader.requests.empty()) << "all of it was cached";
  serve("/empty", 0);
  EXPECT_EQ(read("/empty", 0, 10), "");
}

TEST_F(BlockCache, TheBlockAfterThreeThousandTwoHundredEvictsSlotZero) {
  serve("/f", CacheController::kSlotCount * kBlock);
  for (std::int64_t block = 0; block < CacheController::kSlotCount;) {
    cache.registerToContentCache("/f", block, downloader.files["/f"].size, md5Of("v0"));
    // Steps from window to window: 16 blocks for the first, then 128 each from 16, 144 and so on.
    // The last starts at 3,088 and holds 112, which makes 3,200 blocks, with block n in slot n.
    block = block == 0 ? 16 : block + 128;
  }
  ASSERT_EQ(cachedBlocks("/f"), CacheController::kSlotCount);
  EXPECT_EQ(cache.mapFor("/f")->get(0), 0);
  serve("/g", 100);
  EXPECT_EQ(read("/g", 0, 100), formulaBytes(0, 100));
  EXPECT_EQ(cache.mapFor("/g")->get(0), 0) << "the 3,201st block takes slot 0";
  EXPECT_LT(cache.mapFor("/f")->get(0), 0) << "the file owning slot 0 lost that block";
  EXPECT_EQ(cache.mapFor("/f")->get(1), 1);
  downloader.requests.clear();
  EXPECT_EQ(read("/f", 0, 10), formulaBytes(0, 10));
  // Losing block 0 brings back the whole first window, although blocks 1 to 15 are still cached.
  EXPECT_EQ(downloader.requests, (std::vector<Request>{{"/f", 0, 1048575}}));
}

TEST_F(BlockCache, AChangedMD5FetchesAgainAndOldSlotsComeBackAfterTheNeverUsedOnes) {
  serve("/m", 2 * kBlock);
  EXPECT_EQ(read("/m", 0, 10, "v0"), formulaBytes(0, 10));
  EXPECT_EQ(cache.mapFor("/m")->get(0), 0);
  EXPECT_EQ(cache.mapFor("/m")->get(1), 1);
  serve("/m", 2 * kBlock, 1);
  EXPECT_EQ(read("/m", kBlock, 10, "v1"), formulaBytes(kBlock, 10, 1));
  EXPECT_EQ(downloader.requests.size(), 2u);
  // The new version takes the never-used slots 2 and 3, while slots 0 and 1 of the old one only
  // join the freed slots.
  EXPECT_EQ(cache.mapFor("/m")->get(0), 2);
  EXPECT_EQ(cache.mapFor("/m")->get(1), 3);
  EXPECT_EQ(cache.slots().freedCount(), 2u);
  EXPECT_EQ(read("/m", 0, 10, "v1"), formulaBytes(0, 10, 1)) << "no memory copy of the old version";
}

TEST_F(BlockCache, RenamingAFolderMovesEveryMapBelowIt) {
  // /ab/c begins with the same letters as /a but lies outside it, so it must stay. /b/x is in the
  // way of the moved /a/x and must give up its slots.
  for (const char* path : {"/a/x", "/a/y/z", "/ab/c", "/b/x"}) {
    serve(path, kBlock + 10);
    EXPECT_EQ(read(path, 0, 10), formulaBytes(0, 10));
  }
  auto moved = cache.mapFor("/a/x");
  auto replaced = cache.mapFor("/b/x");
  auto freed = cache.slots().freedCount();
  cache.renameFrom("/a", "/b");
  // The very same map object has moved, so no block was copied or fetched again.
  EXPECT_EQ(cache.mapFor("/b/x"), moved);
  EXPECT_TRUE(cache.mapFor("/b/y/z"));
  EXPECT_FALSE(cache.mapFor("/a/x"));
  EXPECT_FALSE(cache.mapFor("/a/y/z"));
  EXPECT_TRUE(cache.mapFor("/ab/c"));
  EXPECT_EQ(cache.slots().freedCount(), freed + static_cast<std::size_t>(replaced->count()));
  downloader.requests.clear();
  // The rename concerns only the cache; the helper needs the size under the new name too.
  downloader.files["/b/x"] = downloader.files["/a/x"];
  EXPECT_EQ(read("/b/x", kBlock, 10), formulaBytes(kBlock, 10));
  EXPECT_TRUE(downloader.requests.empty()) << "read from the cache under the new name";
  // The slot's own record has to follow the rename as well, since a slot that is reused must take
  // the block from the file that owns it now.
  EXPECT_EQ(cache.slots().hit(cache.mapFor("/b/y/z")->get(0))->path, "/b/y/z");
}

TEST_F(BlockCache, RemovingAFolderForgetsEverythingBelowIt) {
  // Each file is one block, so four slots are in use. /a has a map of its own besides those below
  // it, and removing it must free three slots and leave the one of /ab.
  for (const char* path : {"/a", "/a/x", "/a/y/z", "/ab"}) {
    serve(path, 10);
    read(path, 0, 10);
  }
  cache.remove("/a");
  for (const char* path : {"/a", "/a/x", "/a/y/z"}) EXPECT_FALSE(cache.mapFor(path)) << path;
  EXPECT_TRUE(cache.mapFor("/ab"));
  EXPECT_EQ(cache.slots().freedCount(), 3u);
  EXPECT_EQ(cache.slots().storedCount(), 1u);
}

TEST_F(BlockCache, ComposedAndDecomposedNamesShareOneMap) {
  serve("/caf\xC3\xA9", 10);
  read("/caf\xC3\xA9", 0, 10);
  EXPECT_EQ(cache.mapFor("/cafe\xCC\x81"), cache.mapFor("/caf\xC3\xA9"));
  // The file was read under its composed name, yet the map carries the decomposed one: C3 A9 has
  // become e followed by CC 81.
  EXPECT_EQ(cache.mapFor("/cafe\xCC\x81")->filename(), "/cafe\xCC\x81");
}

// A non-empty file whose first window gives nothing is an I/O error, not an
// empty file, and it is fetched again at the next read.
TEST_F(BlockCache, AFailedFirstWindowIsAnErrorNotAnEmptyFile) {
  serve("/f", 1000);
  downloader.files["/f"].failAfter = 0;
  // Asked twice, because a failure that left an empty map behind would show up as an empty file at
  // the second read.
  EXPECT_EQ(read("/f", 0, 10), "-1");
  EXPECT_EQ(read("/f", 0, 10), "-1");
  downloader.files["/f"].failAfter.reset();
  EXPECT_EQ(read("/f", 0, 10), formulaBytes(0, 10));
}

// A window cut off in the middle keeps only its whole blocks; the part of a
// block that arrived is never taken for the file's end.
TEST_F(BlockCache, AWindowCutOffKeepsOnlyWholeBlocks) {
  serve("/f", 4 * kBlock);
  // Block 0 arrives whole and 1,000 bytes of block 1 follow. The read succeeds, as block 0 is all
  // it needs, and the rest is dropped.
  downloader.files["/f"].failAfter = kBlock + 1000;
  EXPECT_EQ(read("/f", 0, 10), formulaBytes(0, 10));
  EXPECT_EQ(cachedBlocks("/f"), 1);
  downloader.files["/f"].failAfter = 1000;
  // This window starts at block 1 and brings no whole block, so the read fails and block 0 stays
  // cached.
  EXPECT_EQ(read("/f", kBlock, 10), "-1");
  EXPECT_EQ(cachedBlocks("/f"), 1);
  downloader.files["/f"].failAfter.reset();
  // Runs from block 1 into block 3, so all the blocks that were missing must now have been
  // fetched.
  EXPECT_EQ(read("/f", kBlock + 500, 2 * kBlock), formulaBytes(kBlock + 500, 2 * kBlock));
}

// Bytes beyond the file's blocks (the server's file grew since its size was
// read) are ignored.
TEST_F(BlockCache, BytesBeyondTheFileSizeAreIgnored) {
  serve("/grown", kBlock + 10);
  // Called directly because read() would pass the served size. With a size of 100 the file has one
  // block of 100 bytes, and the other 65,446 bytes served are left out.
  auto map = cache.registerToContentCache("/grown", 0, 100, md5Of("v0"));
  EXPECT_EQ(map->count(), 1);
  EXPECT_EQ(map->size(0), 100);
  EXPECT_EQ(cache.slots().storedCount(), 1u);
}

// After a block's slot is evicted, a new version of the file must not be
// answered from a memory copy of the old one.
TEST_F(BlockCache, AnEvictedBlockLeavesNoMemoryCopyBehind) {
  serve("/small", 100);
  EXPECT_EQ(read("/small", 0, 100, "v0"), formulaBytes(0, 100));
  serve("/filler", CacheController::kSlotCount * kBlock);
  // /small holds slot 0, so 3,199 slots are unused and the filler's last block has to take slot 0.
  for (std::int64_t block = 0; block < CacheController::kSlotCount;) {
    cache.registerToContentCache("/filler", block, downloader.files["/filler"].size, md5Of("v0"));
    block = block == 0 ? 16 : block + 128;
  }
  EXPECT_FALSE(cache.mapFor("/small")) << "its only block was evicted";
  // Path, size and block number are the same as before, so only the MD5 separates the new bytes
  // from a stale copy.
  serve("/small", 100, 1);
  EXPECT_EQ(read("/small", 0, 100, "v1"), formulaBytes(0, 100, 1));
}

TEST_F(BlockCache, DisposeDeletesTheFileAndLaterReadsFail) {
  serve("/f", 10);
  read("/f", 0, 10);
  EXPECT_TRUE(std::filesystem::exists(cache.contentCacheFilePath()));
  cache.disposeCache();
  EXPECT_FALSE(std::filesystem::exists(cache.contentCacheFilePath()));
  // The downloader could still serve the file; the read fails because the cache is disposed.
  EXPECT_EQ(read("/f", 0, 10), "-1");
}

TEST(FileIdentifier, MatchTable) {
  const Date t1 = Date{} + std::chrono::seconds(100);
  const Date t2 = Date{} + std::chrono::seconds(200);
  struct Case {
    FileIdentifier a;
    FileIdentifier b;
    bool match;
  };
  // Two MD5s decide alone: equal ones match although size and time differ, and unequal ones do not
  // although both agree. An MD5 on one side only is no match. With none on either side, size and
  // time must both be equal.
  const Case cases[] = {
      {FileIdentifier("x", 1, t1), FileIdentifier("x", 2, t2), true},
      {FileIdentifier("x", 1, t1), FileIdentifier("y", 1, t1), false},
      {FileIdentifier("x", 1, t1), FileIdentifier(std::nullopt, 1, t1), false},
      {FileIdentifier("", 1, t1), FileIdentifier(std::nullopt, 1, t1), true},
      {FileIdentifier(std::nullopt, 1, t1), FileIdentifier(std::nullopt, 1, t2), false},
      {FileIdentifier(std::nullopt, 1, t1), FileIdentifier(std::nullopt, 2, t1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.match(&c.b), c.match) << c.a.printstring() << " / " << c.b.printstring();
  // A null pointer matches nothing, not even the empty identifier.
  EXPECT_FALSE(FileIdentifier::Enpty().match(nullptr));
  EXPECT_TRUE(FileIdentifier::Enpty().isEmpty());
}

}  // namespace
}  // namespace quarn::disk
