// The expiring caches on a manual clock: expiry and liveness, the cleaner,
// folder deletes and renames by prefix, decomposed keys, the quota cache.
#include <gtest/gtest.h>

#include <atomic>

#include "disk/volume/file_system_info_cache.h"
#include "disk/volume/metadata_cache.h"
#include "disk/volume/tests/await.h"

namespace quarn::disk {
namespace {

using namespace std::chrono_literals;
using testing::awaitState;

// Stands in for a running upload: it does no transfer and records what the cache asks of it, so a
// test can tell a cancel, a new destination and a move lock apart. The cancel count is atomic, so
// it can be read while another thread raises it.
class FakeUpload : public UploadTask {
public:
  void uploadCancel() override { ++cancels; }
  bool setDestPath(const std::string& path) override {
    dest = path;
    return true;
  }
  void setMoveLock(bool on) override { moveLock = on; }
  std::atomic<int> cancels{0};
  std::string dest;
  bool moveLock = false;
};

// Moves the clock to 3.1 s after the start while the cleaner, which swept at
// 1.6 s, sleeps until 3.2 s: entries stored at the start have expired and
// are still there.
void pastExpiryBeforeTheSecondSweep(time::ManualClock& clock, MetaDataCache& cache) {
  // The ASSERT macros return from the function they stand in, so this helper has to stay void.
  // Each wait matters: the clock may move only once the cleaner is asleep, or its pause would be
  // counted from the later time and the sweep at 1.6 s would not come.
  auto& store = cache.store();
  ASSERT_TRUE(awaitState([&] { return store.cleanerSleeper().asleep(); }));
  clock.advance(1600ms);
  // One finished sweep and a second pause begun show that the cleaner is past its work at 1.6 s,
  // so its next wake is at 3.2 s.
  ASSERT_TRUE(awaitState([&] { return store.sweeps() == 1 && store.cleanerSleeper().sleepsBegun() == 2; }));
  ASSERT_TRUE(awaitState([&] { return store.cleanerSleeper().asleep(); }));
  // 1.6 s + 1.5 s = 3.1 s: past the 3 s validity of entries stored at the start, yet 0.1 s short
  // of the next sweep.
  clock.advance(1500ms);
}

// The returned pointer is the only reference left to the node. Passed straight to the cache it has
// no outside holder and can expire; kept in a variable by the test, it counts as in use.
std::shared_ptr<WebDavResourceCache> nodeNamed(const std::string& name) {
  auto node = std::make_shared<WebDavResourceCache>();
  WebDavResource resource;
  resource.relativePath = name;
  node->setWebDavResource(resource);
  node->setPlace(Place::fromServer);
  return node;
}

// Each row gets its own clock and cache, and asks once for a node of the given age. Age alone does
// not decide: after 3 s the node is still answered if somebody outside the cache holds it.
TEST(MetaDataCache, ExpiryAndLivenessTable) {
  struct Case {
    const char* name;
    time::Duration age;
    bool heldOutside;
    bool answered;
  };
  const Case cases[] = {
      {"fresh", 2900ms, false, true},
      {"expired", 3100ms, false, false},
      {"expired but held by a handle", 3100ms, true, true},
      {"long expired but held", 600s, true, true},
  };
  for (const auto& c : cases) {
    time::ManualClock clock;
    MetaDataCache cache(clock);
    // A weak pointer sees whether the node was destroyed without itself keeping it in use.
    std::weak_ptr<WebDavResourceCache> watch;
    std::shared_ptr<WebDavResourceCache> handle;
    {
      // The inner block drops this local reference before the clock moves; without it every row
      // would count as held.
      auto node = nodeNamed("f");
      watch = node;
      if (c.heldOutside) handle = node;
      cache.insertMetaData("/f", node);
    }
    clock.advance(c.age);
    auto answer = cache.getMetaData("/f");
    EXPECT_EQ(answer != nullptr, c.answered) << c.name;
    if (!c.answered) {
      EXPECT_TRUE(watch.expired()) << c.name << ": an unheld expired node is let go";
      EXPECT_FALSE(cache.store().getExpire("/f")) << c.name;
    } else if (c.age > 3s) {
      // Renewed for another validity from the moment it was found in use.
      EXPECT_EQ(*cache.store().getExpire("/f"), clock.now() + 3s) << c.name;
    }
  }
}

// The test lets go of its own reference, so after an hour, far beyond the 3 s validity, only the
// attached upload can explain why the node is still answered. An explicit removal does not spare
// it: the entry goes and the upload is cancelled once.
TEST(MetaDataCache, ANodeCarryingAnUploadIsKeptWhateverItsAge) {
  time::ManualClock clock;
  MetaDataCache cache(clock);
  auto node = nodeNamed("u");
  auto upload = std::make_shared<FakeUpload>();
  node->setUploadThread(upload);
  cache.insertMetaData("/u", node);
  node.reset();
  clock.advance(1h);
  ASSERT_TRUE(cache.getMetaData("/u"));
  cache.removeMetaData("/u");
  EXPECT_EQ(upload->cancels, 1);
  EXPECT_FALSE(cache.getMetaData("/u"));
}

TEST(MetaDataCache, TheCleanerDropsExpiredNodesAndEmptiesTheCacheAtDispose) {
  time::ManualClock clock;
  MetaDataCache cache(clock);
  auto held = nodeNamed("held");
  cache.insertMetaData("/held", held);
  cache.insertMetaData("/gone", nodeNamed("gone"));
  auto& store = cache.store();
  ASSERT_TRUE(awaitState([&] { return store.cleanerSleeper().asleep(); }));
  // A 3 s cache is swept every 1.6 s.
  clock.advance(3100ms);
  // The cleaner wakes at 3.1 s, when both entries are past 3 s. The one still referenced by this
  // test stays and the other is dropped, with no lookup to trigger it.
  ASSERT_TRUE(awaitState([&] { return store.sweeps() >= 1; }));
  auto keys = store.KeySet();
  EXPECT_EQ(keys, std::vector<std::string>{"/held"});
  cache.dispose();
  // The keys are read only after the cleaner has ended; by then even the entry held by the test
  // must be gone.
  ASSERT_TRUE(awaitState([&] { return store.cleanerEnded(); }));
  EXPECT_TRUE(store.KeySet().empty());
}

TEST(MetaDataCache, ComposedAndDecomposedNamesHitOneEntry) {
  time::ManualClock clock;
  MetaDataCache cache(clock);
  const std::string composed = "/caf\xC3\xA9";     // é as one code point
  const std::string decomposed = "/cafe\xCC\x81";  // e + combining acute
  auto node = nodeNamed("cafe");
  cache.insertMetaData(composed, node);
  EXPECT_EQ(cache.getMetaData(decomposed), node);
  // Storing under the other spelling replaces the node instead of adding a second entry.
  cache.insertMetaData(decomposed, nodeNamed("other"));
  EXPECT_EQ(cache.store().KeySet().size(), 1u);
  cache.removeMetaData(composed);
  EXPECT_FALSE(cache.getMetaData(decomposed));
}

// The match goes by whole path components: "/a/x/a" becomes "/b/x/a", with only the leading part
// replaced, while "/ab" merely begins with the same letters and stays. Comparing pointers shows
// that the same nodes move to the new keys, not copies.
TEST(MetaDataCache, RenameReKeysTheFolderAndEverythingBelowItOnly) {
  time::ManualClock clock;
  MetaDataCache cache(clock);
  std::vector<std::shared_ptr<WebDavResourceCache>> held;
  for (const char* path : {"/a", "/a/x", "/a/x/a", "/ab"}) {
    held.push_back(nodeNamed(path));
    // Each node starts with an attribute, so that its loss on the moved nodes and its survival on
    // "/ab" can be seen.
    held.back()->setExtendAttribute({{"k", std::int64_t{1}}});
    cache.insertMetaData(path, held.back());
  }
  auto upload = std::make_shared<FakeUpload>();
  // Set beforehand so that the rename can be seen to clear it; the upload is redirected to the new
  // path and goes on uncancelled.
  upload->moveLock = true;
  held[1]->setUploadThread(upload);
  cache.renameFrom("/a", "/b");
  EXPECT_EQ(cache.getMetaData("/b"), held[0]);
  EXPECT_EQ(cache.getMetaData("/b/x"), held[1]);
  EXPECT_EQ(cache.getMetaData("/b/x/a"), held[2]);
  EXPECT_EQ(cache.getMetaData("/ab"), held[3]);
  EXPECT_FALSE(cache.getMetaData("/a"));
  EXPECT_FALSE(cache.getMetaData("/a/x"));
  EXPECT_TRUE(held[0]->extendAttribute().empty());
  EXPECT_FALSE(held[3]->extendAttribute().empty());
  EXPECT_EQ(upload->dest, "/b/x");
  EXPECT_FALSE(upload->moveLock);
  EXPECT_EQ(upload->cancels, 0);
}

TEST(MetaDataCache, RenameOfANodeNoLongerAliveEmptiesTheNewKey) {
  time::ManualClock clock;
  MetaDataCache cache(clock);
  cache.insertMetaData("/a", nodeNamed("a"));
  auto stale = nodeNamed("stale");
  pastExpiryBeforeTheSecondSweep(clock, cache);
  // Stored after the clock moved and held by the test, this node is fresh and in use. Its absence
  // afterwards can only come from the rename, which found the source expired and unheld.
  cache.insertMetaData("/b", stale);
  cache.renameFrom("/a", "/b");
  EXPECT_FALSE(cache.getMetaData("/b"));
}

TEST(MetaDataCache, DeleteTurnsCachedKeysBelowIntoAbsentNodes) {
  time::ManualClock clock;
  MetaDataCache cache(clock);
  auto d = nodeNamed("d");
  d->setChildren(WebDavResourceCache::Children{{"x", "x"}});
  cache.insertMetaData("/d", d);
  cache.insertMetaData("/d/x", nodeNamed("x"));
  cache.insertMetaData("/dx", nodeNamed("dx"));
  pastExpiryBeforeTheSecondSweep(clock, cache);  // /d/x has just expired and nobody holds it
  // With true, the cached keys stay and answer with nodes that have no resource and no children,
  // even where the old node had expired; with false, as further down, the entries themselves go.
  cache.removeMetaDataFromDelete("/d", true);
  for (const char* path : {"/d", "/d/x"}) {
    auto node = cache.getMetaData(path);
    ASSERT_TRUE(node) << path;
    EXPECT_FALSE(node->webDavResource()) << path;
    EXPECT_FALSE(node->children()) << path;
    EXPECT_EQ(node->place(), Place::unknown) << path;
  }
  EXPECT_FALSE(cache.getMetaData("/d/y")) << "a path that was not cached gets no node";
  cache.removeMetaDataFromDelete("/d", false);
  EXPECT_FALSE(cache.getMetaData("/d"));
  EXPECT_FALSE(cache.getMetaData("/d/x"));
}

TEST(MetaDataCache, MoveLockMarksUploadsAtAndBelowThePath) {
  time::ManualClock clock;
  MetaDataCache cache(clock);
  auto inside = nodeNamed("in");
  auto outside = nodeNamed("out");
  auto first = std::make_shared<FakeUpload>();
  auto second = std::make_shared<FakeUpload>();
  inside->setUploadThread(first);
  outside->setUploadThread(second);
  cache.insertMetaData("/m/f", inside);
  cache.insertMetaData("/mf", outside);
  // "/mf" shares the leading letters but is not below "/m", so its upload must stay unmarked.
  cache.setMoveLock("/m");
  EXPECT_TRUE(first->moveLock);
  EXPECT_FALSE(second->moveLock);
}

TEST(ResourceNode, ChildrenAndResourcesKeepTheirRules) {
  WebDavResourceCache node;
  node.insertChilds(std::string("a"));
  EXPECT_FALSE(node.children()) << "a node that was never listed stores no names";
  // An empty list differs from none: from here on the node counts as listed and takes names.
  node.setChildren(WebDavResourceCache::Children{});
  node.insertChilds(std::vector<std::string>{"caf\xC3\xA9", "b"});
  node.insertChilds(WebDavResourceCache::Children{{"c", "ignored"}});
  // Names are kept decomposed, so one stored composed is found under the decomposed spelling, and
  // the composed one removes it below.
  EXPECT_EQ(node.children()->count("cafe\xCC\x81"), 1u);
  EXPECT_EQ(node.children()->size(), 3u);
  node.removeChild("caf\xC3\xA9");
  EXPECT_EQ(node.children()->size(), 2u);

  WebDavResource first;
  first.extendAttrs = usfs::AttributeDictionary{{"color", std::string("red")}, {"tag", std::int64_t{1}}};
  node.setWebDavResource(first);
  WebDavResource second;
  second.extendAttrs = usfs::AttributeDictionary{{"color", std::string("blue")}, {"own", true}};
  // Attributes are merged, and the value the node already has wins: "color" stays red, "own" is
  // added and "tag" is kept. A resource without attributes then leaves all three in place.
  node.setWebDavResource(second);
  auto attrs = *node.webDavResource()->extendAttrs;
  EXPECT_EQ(std::get<std::string>(attrs.at("color")), "red");
  EXPECT_EQ(attrs.count("own"), 1u);
  EXPECT_EQ(attrs.count("tag"), 1u);
  node.setWebDavResource(WebDavResource{});
  EXPECT_EQ(node.webDavResource()->extendAttrs->size(), 3u);

  auto a = std::make_shared<FakeUpload>();
  auto b = std::make_shared<FakeUpload>();
  node.setUploadThread(a);
  // Setting the same upload again must not cancel it; only a different one cancels its
  // predecessor.
  node.setUploadThread(a);
  EXPECT_EQ(a->cancels, 0);
  node.setUploadThread(b);
  EXPECT_EQ(a->cancels, 1);
}

// Checked on both sides of the limit: still answered at 59 s, gone at 59 + 2 = 61 s. The lookups
// at 59 s do not extend the entry's life.
TEST(FileSystemInfoCache, AnEntryLastsSixtySeconds) {
  time::ManualClock clock;
  FileSystemInfoCache cache(clock);
  cache.setInfo("/", FileSystemInfo::make(clock, true, 10, 100));
  clock.advance(59s);
  ASSERT_TRUE(cache.getInfo("/"));
  EXPECT_EQ(cache.getInfo("/")->allSize, 100);
  clock.advance(2s);
  EXPECT_FALSE(cache.getInfo("/"));
}

}  // namespace
}  // namespace quarn::disk
