// The older generation: calls without the caller's context, replies with
// plain values and items without attributes (the host asks for those).
#include <cerrno>
#include <stdexcept>

#include "platform/fskit/host/kernel_attributes.h"
#include "platform/fskit/host/volume_binding.h"
#include "platform/fskit/volume_operations.h"

namespace quarn::fskit::host {

namespace {

// Forwards the host's calls to a volume of the older protocol and turns its replies into the
// host's completions. The Caller parameters stay unnamed because the older calls have no place for
// one, so it is dropped here. The optional protocols are looked up once, in the constructor. A
// null pointer means the volume does not adopt that protocol, and each call then picks its own
// answer: success, an empty list or ENOTSUP. The private handlers keep one order for replies: an
// error first, then a missing value, then success.
class OlderGeneration final : public HostedVolume {
public:
  // The reference cast throws std::bad_cast for a volume without the main protocol, which
  // bindOlderGeneration rules out beforehand. The pointer casts give null instead, since those
  // protocols are optional. All of them read object_, not the moved-from parameter, so object_
  // must stay the first member declared.
  explicit OlderGeneration(std::shared_ptr<FSVolume> object)
      : object_(std::move(object)),
        volume_(dynamic_cast<FSVolumeOperations&>(*object_)),
        openClose_(dynamic_cast<FSVolumeOpenCloseOperations*>(object_.get())),
        readWrite_(dynamic_cast<FSVolumeReadWriteOperations*>(object_.get())),
        xattrs_(dynamic_cast<FSVolumeXattrOperations*>(object_.get())),
        access_(dynamic_cast<FSVolumeAccessCheckOperations*>(object_.get())) {}

  void activate(Completion<FSItemRef> done) override {
    volume_.activate({}, [done = std::move(done)](FSItemRef root, std::exception_ptr error) {
      // A reply with neither an error nor a root also goes to fail, so success never carries a
      // null root.
      if (error || !root) return fail(done, error);
      done(std::move(root));
    });
  }
  void mount(Completion<Done> done) override { volume_.mount({}, doneHandler(std::move(done))); }
  void unmount(Completion<Done> done) override {
    // This reply has no error to pass on, so the unmount counts as done as soon as the volume
    // answers.
    volume_.unmount([done = std::move(done)] { done(Done{}); });
  }
  void deactivate(Completion<Done> done) override { volume_.deactivate({}, doneHandler(std::move(done))); }
  FSStatFSResult volumeStatistics() override {
    auto statistics = volume_.volumeStatistics();
    // The host's call returns a plain value, so a newly made result stands in when the volume has
    // no statistics to give.
    return statistics ? *statistics : FSStatFSResult("");
  }
  void synchronize(FSSyncFlags flags, Completion<Done> done) override {
    volume_.synchronize(flags, doneHandler(std::move(done)));
  }

  void lookup(FSItemRef directory, FSFileName name, Caller, Completion<HandedItem> done) override {
    // The older call takes the name before the directory, the reverse of the host's order.
    volume_.lookupItem(std::move(name), std::move(directory), itemHandler(std::move(done)));
  }
  void reclaim(FSItemRef item, Completion<Done> done) override { volume_.reclaimItem(std::move(item), doneHandler(std::move(done))); }
  void attributes(FSItemRef item, Caller, Completion<FSItemAttributes> done) override {
    // Always asks for the whole kStatAttributes set. Items from itemHandler arrive without
    // attributes, so this is where the host gets them.
    volume_.getAttributes(FSItemGetAttributesRequest(kStatAttributes), std::move(item), attributesHandler(std::move(done)));
  }
  void setAttributes(FSItemSetAttributesRequest request, FSItemRef item, Caller,
                     Completion<FSItemAttributes> done) override {
    // The older call takes the request through a shared pointer, so the host's value is moved into
    // one that can outlive this function while the volume works.
    volume_.setAttributes(std::make_shared<FSItemSetAttributesRequest>(std::move(request)), std::move(item),
                          attributesHandler(std::move(done)));
  }
  void readSymbolicLink(FSItemRef item, Caller, Completion<FSFileName> done) override {
    volume_.readSymbolicLink(std::move(item), [done = std::move(done)](std::optional<FSFileName> contents, std::exception_ptr error) {
      if (error || !contents) return fail(done, error);
      done(std::move(*contents));
    });
  }
  void createItem(FSFileName name, FSItemType type, FSItemRef directory, FSItemSetAttributesRequest attributes,
                  Caller, Completion<HandedItem> done) override {
    volume_.createItem(std::move(name), type, std::move(directory),
                       std::make_shared<FSItemSetAttributesRequest>(std::move(attributes)), itemHandler(std::move(done)));
  }
  void createSymbolicLink(FSFileName name, FSItemRef directory, FSItemSetAttributesRequest attributes,
                          FSFileName contents, Caller, Completion<HandedItem> done) override {
    volume_.createSymbolicLink(std::move(name), std::move(directory),
                               std::make_shared<FSItemSetAttributesRequest>(std::move(attributes)),
                               std::move(contents), itemHandler(std::move(done)));
  }
  void createLink(FSItemRef item, FSFileName name, FSItemRef directory, Caller, Completion<Done> done) override {
    volume_.createLink(std::move(item), std::move(name), std::move(directory),
                       [done = std::move(done)](std::optional<FSFileName>, std::exception_ptr error) {
                         // The name in the reply has no place in the host's answer and is dropped;
                         // the error alone decides the outcome.
                         if (error) return fail(done, error);
                         done(Done{});
                       });
  }
  void removeItem(FSItemRef item, FSFileName name, FSItemRef directory, Caller, Completion<Done> done) override {
    volume_.removeItem(std::move(item), std::move(name), std::move(directory), doneHandler(std::move(done)));
  }
  void renameItem(FSItemRef item, FSItemRef sourceDirectory, FSFileName sourceName, FSFileName destinationName,
                  FSItemRef destinationDirectory, FSItemRef overItem, Caller, Completion<Done> done) override {
    volume_.renameItem(std::move(item), std::move(sourceDirectory), std::move(sourceName), std::move(destinationName),
                       std::move(destinationDirectory), std::move(overItem),
                       [done = std::move(done)](std::optional<FSFileName>, std::exception_ptr error) {
                         if (error) return fail(done, error);
                         done(Done{});
                       });
  }
  void enumerateDirectory(FSItemRef directory, FSDirectoryCookie cookie, FSDirectoryVerifier verifier,
                          std::shared_ptr<FSDirectoryEntryPacker> packer, Caller,
                          Completion<FSDirectoryVerifier> done) override {
    // The entries travel through the packer and the reply carries just the next verifier. The
    // nullopt stands where FSKit takes the attributes wanted with each entry, so none are
    // requested here.
    volume_.enumerateDirectory(std::move(directory), cookie, verifier, std::nullopt, std::move(packer),
                               [done = std::move(done)](FSDirectoryVerifier next, std::exception_ptr error) {
                                 if (error) return fail(done, error);
                                 done(next);
                               });
  }

  void open(FSItemRef item, FSVolumeOpenModes modes, Caller, Completion<Done> done) override {
    // A volume that does not adopt open and close, or inhibits them, is not told, and the open
    // succeeds. Answering ENOTSUP here would make its files impossible to open. close() makes the
    // same test, so the volume sees either both kinds of call or neither.
    if (!openClose_ || openClose_->isOpenCloseInhibited()) return done(Done{});
    openClose_->openItem(std::move(item), modes, doneHandler(std::move(done)));
  }
  void close(FSItemRef item, FSVolumeOpenModes keeping, Caller, Completion<Done> done) override {
    // `keeping` names the modes that remain open afterwards, not the ones given up: when a reader
    // leaves while a writer stays, it holds write.
    if (!openClose_ || openClose_->isOpenCloseInhibited()) return done(Done{});
    openClose_->closeItem(std::move(item), keeping, doneHandler(std::move(done)));
  }
  void read(FSItemRef item, std::uint64_t offset, std::size_t length, std::shared_ptr<FSMutableFileDataBuffer> buffer,
            Completion<std::size_t> done) override {
    // Unlike open(), there is no harmless answer without the protocol, because success would have
    // to invent data; write() refuses likewise.
    if (!readWrite_) return done(tl::unexpected(ENOTSUP));
    // The older call counts in signed 64-bit numbers, so offset and length must fit that range to
    // keep their value.
    readWrite_->read(std::move(item), static_cast<std::int64_t>(offset), static_cast<std::int64_t>(length),
                     std::move(buffer), countHandler(std::move(done)));
  }
  void write(FSData contents, FSItemRef item, std::uint64_t offset, Completion<std::size_t> done) override {
    if (!readWrite_) return done(tl::unexpected(ENOTSUP));
    readWrite_->write(std::move(contents), std::move(item), static_cast<std::int64_t>(offset), countHandler(std::move(done)));
  }

  void xattr(FSFileName name, FSItemRef item, Caller, Completion<std::string> done) override {
    if (!xattrsUsable()) return done(tl::unexpected(ENOTSUP));
    xattrs_->getXattr(std::move(name), std::move(item), [done = std::move(done)](std::optional<std::string> value, std::exception_ptr error) {
      if (error || !value) return fail(done, error);
      done(std::move(*value));
    });
  }
  void setXattr(FSFileName name, std::optional<FSData> value, FSItemRef item, FSSetXattrPolicy policy, Caller,
                Completion<Done> done) override {
    if (!xattrsUsable()) return done(tl::unexpected(ENOTSUP));
    xattrs_->setXattr(std::move(name), std::move(value), std::move(item), policy, doneHandler(std::move(done)));
  }
  void xattrs(FSItemRef item, Caller, Completion<std::vector<FSFileName>> done) override {
    // A volume without usable attributes lists none, whereas reading or setting one answers
    // ENOTSUP. Listing a file's attributes therefore still succeeds on such a volume.
    if (!xattrsUsable()) return done(std::vector<FSFileName>{});
    xattrs_->listXattrs(std::move(item), [done = std::move(done)](std::optional<std::vector<FSFileName>> names, std::exception_ptr error) {
      if (error || !names) return fail(done, error);
      done(std::move(*names));
    });
  }
  void checkAccess(FSItemRef item, FSAccessMask access, Caller, Completion<bool> done) override {
    // With no check to ask, access is granted; any other answer would shut callers out of every
    // volume that leaves this protocol out.
    if (!access_ || access_->isAccessCheckInhibited()) return done(true);
    access_->checkAccess(std::move(item), access, [done = std::move(done)](bool allowed, std::exception_ptr error) {
      if (error) return fail(done, error);
      // A refusal is a successful outcome holding false. Only a check that could not be made goes
      // to fail.
      done(allowed);
    });
  }

private:
  // The null test must come first. The volume is asked again on every call, so a change in its
  // answer takes effect at once.
  bool xattrsUsable() const { return xattrs_ && !xattrs_->xattrOperationsInhibited(); }

  // For replies that carry nothing but an error: a null exception pointer means success. The
  // completion moves into the returned handler, which keeps it alive until the volume replies.
  static FSReplyHandler<> doneHandler(Completion<Done> done) {
    return [done = std::move(done)](std::exception_ptr error) {
      if (error) return fail(done, error);
      done(Done{});
    };
  }
  static FSReplyHandler<FSItemRef, std::optional<FSFileName>> itemHandler(Completion<HandedItem> done) {
    return [done = std::move(done)](FSItemRef item, std::optional<FSFileName>, std::exception_ptr error) {
      if (error || !item) return fail(done, error);
      // The empty braces leave the attributes unset, which tells the host to ask for them; the
      // name in the reply is dropped.
      done(HandedItem{std::move(item), {}});
    };
  }
  static FSReplyHandler<std::optional<FSItemAttributes>> attributesHandler(Completion<FSItemAttributes> done) {
    return [done = std::move(done)](std::optional<FSItemAttributes> attributes, std::exception_ptr error) {
      if (error || !attributes) return fail(done, error);
      done(std::move(*attributes));
    };
  }
  static FSReplyHandler<std::int64_t> countHandler(Completion<std::size_t> done) {
    return [done = std::move(done)](std::int64_t count, std::exception_ptr error) {
      // A negative count without an error must not reach the cast, where -1 would become the
      // largest size_t. Zero passes as a valid count.
      if (error || count < 0) return fail(done, error);
      done(static_cast<std::size_t>(count));
    };
  }

  // Owns the volume. The reference and pointers below are views of this same object and are valid
  // only as long as it is held.
  const std::shared_ptr<FSVolume> object_;
  FSVolumeOperations& volume_;
  FSVolumeOpenCloseOperations* const openClose_;
  FSVolumeReadWriteOperations* const readWrite_;
  FSVolumeXattrOperations* const xattrs_;
  FSVolumeAccessCheckOperations* const access_;
};

}  // namespace

std::shared_ptr<HostedVolume> bindOlderGeneration(std::shared_ptr<FSVolume> volume) {
  // A null volume fails this cast too, so it is refused with the same exception before the
  // constructor dereferences it.
  if (!dynamic_cast<FSVolumeOperations*>(volume.get())) {
    throw std::invalid_argument("the volume does not adopt the older volume protocol");
  }
  return std::make_shared<OlderGeneration>(std::move(volume));
}

}  // namespace quarn::fskit::host
