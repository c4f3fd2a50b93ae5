#pragma once
// A small volume held in memory for the host's tests. It answers every call
// on another thread, as a module does, counts the lookups it hands out per
// item the way a module's item store does (each item handed out counts one,
// a reclaim takes them all), keeps the modes each file is open for, and can
// hold the reads, listings and opens of one item until told.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/fskit/call_cancellation.h"
#include "platform/fskit/host/hosted_volume.h"

namespace quarn::fskit::host::testing {

class MemoryVolume final : public HostedVolume {
public:
  // Reading the extended attribute "user.fail.<n>" of any item fails with
  // the error number n, whatever it is, as a hostile server may answer.
  static constexpr std::string_view kFailingXattrPrefix = "user.fail.";

  struct Node;
  class MemoryItem final : public FSItem {
  public:
    explicit MemoryItem(std::shared_ptr<Node> node) : node(std::move(node)) {}
    const std::shared_ptr<Node> node;
  };
  struct Node {
    std::uint64_t id = 0;
    FSItemType type = FSItemType::file;
    std::uint32_t mode = 0644, uid = 0, gid = 0, links = 1;
    std::string data;  // contents or link target
    std::map<std::string, std::shared_ptr<Node>> children;
    std::map<std::string, std::string> xattrs;
    // Applied in the order the calls arrive, as a module's item lock does:
    // an open adds its modes, a close keeps only the modes it names.
    FSVolumeOpenModes openModes;
  };

  MemoryVolume();

  // ---- what the tests look at ---------------------------------------------------
  // Lookups handed out and not reclaimed, per node id (the root excluded).
  std::map<std::uint64_t, std::int64_t> outstandingLookups() const;
  std::size_t reclaims() const { return reclaims_.load(); }
  std::size_t staleReclaims() const { return staleReclaims_.load(); }
  // The callers of the calls made so far, per call name.
  std::vector<Caller> callersOf(const std::string& call) const;
  // Reads, extended-attribute reads, listings and the answers to opens of
  // the item with this name (in the root) wait until released.
  void holdReadsOf(std::string name);
  void releaseReads();
  std::size_t heldReads() const;
  // The length of each file read asked for so far, in order.
  std::vector<std::size_t> readLengths() const;
  // Extended-attribute reads the host cancelled (their callers went away).
  std::size_t cancelledCalls() const { return cancelledCalls_.load(); }
  // The modes the file with this name (in the root) is open for.
  FSVolumeOpenModes openModesOf(const std::string& name) const;
  bool unmounted() const { return unmounted_.load(); }
  bool deactivated() const { return deactivated_.load(); }
  // Lookups answer this item object for the given name, once, as if it was
  // found just before a reclaim took it.
  void answerNextLookupWith(std::string name, FSItemRef item);
  // From now on every item's ID, in attributes and listings, is the invalid
  // one, as a module gives for a number it cannot represent.
  void withholdItemIDs() { withholdItemIDs_ = true; }
  // From now on every attributes handed out say they stay true for
  // `validity`.
  void handAttributesValidFor(std::chrono::nanoseconds validity) { validity_ = validity.count(); }
  // From now on opens fail with `error` and open nothing (0: they succeed).
  void refuseOpensWith(int error) { openRefusal_ = error; }

  // ---- HostedVolume -----------------------------------------------------------------
  void activate(Completion<FSItemRef> done) override;
  void mount(Completion<Done> done) override;
  void unmount(Completion<Done> done) override;
  void deactivate(Completion<Done> done) override;
  FSStatFSResult volumeStatistics() override;
  void synchronize(FSSyncFlags flags, Completion<Done> done) override;
  void lookup(FSItemRef directory, FSFileName name, Caller caller, Completion<HandedItem> done) override;
  void reclaim(FSItemRef item, Completion<Done> done) override;
  void attributes(FSItemRef item, Caller caller, Completion<FSItemAttributes> done) override;
  void setAttributes(FSItemSetAttributesRequest request, FSItemRef item, Caller caller,
                     Completion<FSItemAttributes> done) override;
  void readSymbolicLink(FSItemRef item, Caller caller, Completion<FSFileName> done) override;
  void createItem(FSFileName name, FSItemType type, FSItemRef directory, FSItemSetAttributesRequest attributes,
                  Caller caller, Completion<HandedItem> done) override;
  void createSymbolicLink(FSFileName name, FSItemRef directory, FSItemSetAttributesRequest attributes,
                          FSFileName contents, Caller caller, Completion<HandedItem> done) override;
  void createLink(FSItemRef item, FSFileName name, FSItemRef directory, Caller caller,
                  Completion<Done> done) override;
  void removeItem(FSItemRef item, FSFileName name, FSItemRef directory, Caller caller,
                  Completion<Done> done) override;
  void renameItem(FSItemRef item, FSItemRef sourceDirectory, FSFileName sourceName, FSFileName destinationName,
                  FSItemRef destinationDirectory, FSItemRef overItem, Caller caller, Completion<Done> done) override;
  void enumerateDirectory(FSItemRef directory, FSDirectoryCookie cookie, FSDirectoryVerifier verifier,
                          std::shared_ptr<FSDirectoryEntryPacker> packer, Caller caller,
                          Completion<FSDirectoryVerifier> done) override;
  void open(FSItemRef item, FSVolumeOpenModes modes, Caller caller, Completion<Done> done) override;
  void close(FSItemRef item, FSVolumeOpenModes keeping, Caller caller, Completion<Done> done) override;
  void read(FSItemRef item, std::uint64_t offset, std::size_t length, std::shared_ptr<FSMutableFileDataBuffer> buffer,
            Completion<std::size_t> done) override;
  void write(FSData contents, FSItemRef item, std::uint64_t offset, Completion<std::size_t> done) override;
  void xattr(FSFileName name, FSItemRef item, Caller caller, Completion<std::string> done) override;
  void setXattr(FSFileName name, std::optional<FSData> value, FSItemRef item, FSSetXattrPolicy policy,
                Caller caller, Completion<Done> done) override;
  void xattrs(FSItemRef item, Caller caller, Completion<std::vector<FSFileName>> done) override;
  void checkAccess(FSItemRef item, FSAccessMask access, Caller caller, Completion<bool> done) override;

private:
  // Runs `work` on another thread, as a module answers.
  void later(std::function<void()> work);
  void record(const std::string& call, Caller caller);
  // The one item object of a node, one lookup more counted.
  FSItemRef handOut(const std::shared_ptr<Node>& node);
  FSItemAttributes attributesOf(const Node& node) const;
  bool isHeld(const std::shared_ptr<Node>& node) const;
  void waitWhileHeld(std::unique_lock<std::mutex>& lock);
  std::shared_ptr<Node> makeNode(FSItemType type, const FSItemSetAttributesRequest& attributes, Caller caller);

  mutable std::mutex mutex_;
  std::shared_ptr<Node> root_;
  std::uint64_t nextId_ = 3;
  struct Handed {
    std::shared_ptr<MemoryItem> item;
    std::int64_t lookups = 0;
  };
  std::map<std::uint64_t, Handed> handed_;
  std::shared_ptr<MemoryItem> rootItem_;
  std::atomic<std::size_t> reclaims_{0}, staleReclaims_{0}, cancelledCalls_{0};
  std::map<std::string, std::vector<Caller>> callers_;
  std::string heldName_;
  bool holding_ = false;
  std::size_t heldReads_ = 0;
  std::vector<std::size_t> readLengths_;
  std::condition_variable released_;
  std::atomic<bool> unmounted_{false}, deactivated_{false}, withholdItemIDs_{false};
  std::atomic<int> openRefusal_{0};
  // Nanoseconds; negative: the attributes do not say.
  std::atomic<std::int64_t> validity_{-1};
  std::map<std::string, FSItemRef> nextLookupAnswers_;
};

}  // namespace quarn::fskit::host::testing
