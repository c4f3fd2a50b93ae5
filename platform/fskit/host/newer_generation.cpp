// The newer generation: calls carry the caller's context (its user and
// group), and replies are result objects that carry the attributes the host
// asks for through each result class's requested attributes.
#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "platform/fskit/host/kernel_attributes.h"
#include "platform/fskit/host/volume_binding.h"
#include "platform/fskit/volume_handlers.h"

namespace quarn::fskit::host {

namespace {

// Copies the caller's user and group into the form the volume expects. read() and write() take no
// caller, so those two requests reach the volume without an identity.
FSContext contextOf(const Caller& caller) { return FSContext{caller.uid, caller.gid}; }

// The host wants stat records: every result class that carries an item's
// attributes is asked for what one needs.
void requestStatAttributes() {
  // The requested attributes are set on the result classes rather than on a volume, so one setting
  // serves every volume in the process. call_once also makes a second constructor wait until all
  // six calls have finished, so no volume starts with only some of them set. If one of them
  // throws, the flag stays unset and the next constructor tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    FSLookupItemResult::setRequestedAttributes(kStatAttributes);
    FSCreateItemResult::setRequestedAttributes(kStatAttributes);
    FSCreateSymlinkResult::setRequestedAttributes(kStatAttributes);
    FSCreateLinkResult::setRequestedAttributes(kStatAttributes);
    FSGetAttributesResult::setRequestedAttributes(kStatAttributes);
    FSSetAttributesResult::setRequestedAttributes(kStatAttributes);
  });
}

// Adapts one volume object to the host's interface. Each request is passed on with a handler that
// turns the volume's result object into the plain value the host's completion takes, or calls
// fail(). Those handlers capture the completion alone and never `this`, so a late answer does not
// touch the adapter.
class NewerGeneration final : public HostedVolume {
public:
  // The cast to a reference throws std::bad_cast when the object lacks the required handler, which
  // bindNewerGeneration() rules out beforehand. The three pointer casts give null for an interface
  // the volume does not adopt, and the methods that need one test for that. All four read object_,
  // not the parameter, which has been moved from by then.
  explicit NewerGeneration(std::shared_ptr<FSVolume> object)
      : object_(std::move(object)),
        volume_(dynamic_cast<FSVolumeHandler&>(*object_)),
        readWrite_(dynamic_cast<FSVolumeReadWriteHandler*>(object_.get())),
        xattrs_(dynamic_cast<FSVolumeXattrHandler*>(object_.get())),
        access_(dynamic_cast<FSVolumeAccessCheckHandler*>(object_.get())) {
    // Done at construction, before any request can be made through this object, so even the first
    // lookup asks for the stat attributes.
    requestStatAttributes();
  }

  void activate(Completion<FSItemRef> done) override {
    volume_.activateVolume({}, [done = std::move(done)](std::shared_ptr<FSActivateResult> result, std::exception_ptr error) {
      // A reply without a root item counts as a failure even when it brings no error. fail() is
      // then given a null exception pointer, as it is in the other handlers that test for a
      // missing result.
      if (error || !result || !result->rootItem) return fail(done, error);
      done(result->rootItem);
    });
  }
  void mount(Completion<Done> done) override { volume_.mount({}, doneHandler(std::move(done))); }
  // The volume's reply here has no error argument, so once it comes the host is told of success.
  void unmount(Completion<Done> done) override {
    volume_.unmount([done = std::move(done)] { done(Done{}); });
  }
  void deactivate(Completion<Done> done) override { volume_.deactivateVolume({}, doneHandler(std::move(done))); }
  // Answers by return value, on the calling thread, where the other requests use a completion. A
  // null answer from the volume is replaced by a new record, so the host has one to read either
  // way.
  FSStatFSResult volumeStatistics() override {
    auto statistics = volume_.volumeStatistics();
    return statistics ? *statistics : FSStatFSResult("");
  }
  void synchronize(FSSyncFlags flags, Completion<Done> done) override {
    volume_.synchronize(flags, doneHandler(std::move(done)));
  }

  void lookup(FSItemRef directory, FSFileName name, Caller caller, Completion<HandedItem> done) override {
    // The volume takes the name before the directory, the reverse of this method's own order.
    volume_.lookupItem(std::move(name), std::move(directory), contextOf(caller),
                       [done = std::move(done)](std::shared_ptr<FSLookupItemResult> result, std::exception_ptr error) {
                         if (error || !result || !result->foundItem) return fail(done, error);
                         done(HandedItem{result->foundItem, result->itemAttributes});
                       });
  }
  void reclaim(FSItemRef item, Completion<Done> done) override { volume_.reclaimItem(std::move(item), doneHandler(std::move(done))); }
  void attributes(FSItemRef item, Caller caller, Completion<FSItemAttributes> done) override {
    // The attributes wanted here travel in the request itself; they are the same set that
    // requestStatAttributes() gives the result classes, so both ways yield equal records.
    volume_.getAttributes(FSItemGetAttributesRequest(kStatAttributes), std::move(item), contextOf(caller),
                          [done = std::move(done)](std::shared_ptr<FSGetAttributesResult> result, std::exception_ptr error) {
                            if (error || !result) return fail(done, error);
                            done(result->attributes);
                          });
  }
  void setAttributes(FSItemSetAttributesRequest request, FSItemRef item, Caller caller,
                     Completion<FSItemAttributes> done) override {
    // The request is moved into shared storage because the volume may answer after this method has
    // returned and its parameters are gone.
    volume_.setAttributes(std::make_shared<FSItemSetAttributesRequest>(std::move(request)), std::move(item),
                          contextOf(caller),
                          [done = std::move(done)](std::shared_ptr<FSSetAttributesResult> result, std::exception_ptr error) {
                            if (error || !result) return fail(done, error);
                            done(result->attributes);
                          });
  }
  void readSymbolicLink(FSItemRef item, Caller caller, Completion<FSFileName> done) override {
    volume_.readSymbolicLink(std::move(item), contextOf(caller),
                             [done = std::move(done)](std::shared_ptr<FSReadSymlinkResult> result, std::exception_ptr error) {
                               if (error || !result) return fail(done, error);
                               done(result->contents);
                             });
  }
  void createItem(FSFileName name, FSItemType type, FSItemRef directory, FSItemSetAttributesRequest attributes,
                  Caller caller, Completion<HandedItem> done) override {
    volume_.createItem(std::move(name), type, std::move(directory),
                       std::make_shared<FSItemSetAttributesRequest>(std::move(attributes)), contextOf(caller),
                       [done = std::move(done)](std::shared_ptr<FSCreateItemResult> result, std::exception_ptr error) {
                         // Success needs the new item itself, since the host is handed a reference
                         // to it; a result object without one is treated as a failure.
                         if (error || !result || !result->newItem) return fail(done, error);
                         done(HandedItem{result->newItem, result->newItemAttributes});
                       });
  }
  void createSymbolicLink(FSFileName name, FSItemRef directory, FSItemSetAttributesRequest attributes,
                          FSFileName contents, Caller caller, Completion<HandedItem> done) override {
    volume_.createSymbolicLink(std::move(name), std::move(directory),
                               std::make_shared<FSItemSetAttributesRequest>(std::move(attributes)),
                               std::move(contents), contextOf(caller),
                               [done = std::move(done)](std::shared_ptr<FSCreateSymlinkResult> result, std::exception_ptr error) {
                                 if (error || !result || !result->newItem) return fail(done, error);
                                 done(HandedItem{result->newItem, result->newItemAttributes});
                               });
  }
  void createLink(FSItemRef item, FSFileName name, FSItemRef directory, Caller caller, Completion<Done> done) override {
    volume_.createLink(std::move(item), std::move(name), std::move(directory), contextOf(caller),
                       [done = std::move(done)](std::shared_ptr<FSCreateLinkResult> result, std::exception_ptr error) {
                         // The host only wants to know that the link was made, so the item and
                         // attributes in the result are not passed on.
                         if (error || !result) return fail(done, error);
                         done(Done{});
                       });
  }
  void removeItem(FSItemRef item, FSFileName name, FSItemRef directory, Caller caller, Completion<Done> done) override {
    volume_.removeItem(std::move(item), std::move(name), std::move(directory), contextOf(caller),
                       resultHandler<FSRemoveItemResult>(std::move(done)));
  }
  void renameItem(FSItemRef item, FSItemRef sourceDirectory, FSFileName sourceName, FSFileName destinationName,
                  FSItemRef destinationDirectory, FSItemRef overItem, Caller caller, Completion<Done> done) override {
    // Mind the order: the source goes directory then name, the destination name then directory.
    // The two names share a type, as do the four items, so swapped arguments would still compile
    // and rename the wrong thing.
    volume_.renameItem(std::move(item), std::move(sourceDirectory), std::move(sourceName), std::move(destinationName),
                       std::move(destinationDirectory), std::move(overItem), contextOf(caller),
                       resultHandler<FSRenameItemResult>(std::move(done)));
  }
  void enumerateDirectory(FSItemRef directory, FSDirectoryCookie cookie, FSDirectoryVerifier verifier,
                          std::shared_ptr<FSDirectoryEntryPacker> packer, Caller caller,
                          Completion<FSDirectoryVerifier> done) override {
    // The entries themselves leave through the packer, which is shared with the volume so that it
    // lasts until the volume lets go of it. The completion brings back just the verifier. The
    // std::nullopt leaves an optional argument of the call unset.
    volume_.enumerateDirectory(std::move(directory), cookie, verifier, std::nullopt, std::move(packer),
                               contextOf(caller),
                               [done = std::move(done)](std::shared_ptr<FSEnumerateDirectoryResult> result, std::exception_ptr error) {
                                 if (error || !result) return fail(done, error);
                                 done(result->verifier);
                               });
  }

  void open(FSItemRef item, FSVolumeOpenModes modes, Caller caller, Completion<Done> done) override {
    // The read-write cache mode is asked for on every open, whatever modes the file is opened
    // with.
    volume_.openItem(std::move(item), modes, FSDataCacheMode::readWrite, contextOf(caller),
                     resultHandler<FSOpenItemResult>(std::move(done)));
  }
  // `keeping` holds the modes still in use after this close. For a file open for reading and
  // writing, giving up writing leaves reading, so the host is answered here and the volume hears
  // nothing; giving up reading next leaves none, and closeItem() is called.
  void close(FSItemRef item, FSVolumeOpenModes keeping, Caller caller, Completion<Done> done) override {
    // This generation closes once, when no mode is held any more.
    if (!keeping.isEmpty()) return done(Done{});
    volume_.closeItem(std::move(item), contextOf(caller), [done = std::move(done)] { done(Done{}); });
  }
  void read(FSItemRef item, std::uint64_t offset, std::size_t length, std::shared_ptr<FSMutableFileDataBuffer> buffer,
            Completion<std::size_t> done) override {
    // Reading and writing are an optional interface; without it the host gets ENOTSUP directly, as
    // there is no exception to hand to fail().
    if (!readWrite_) return done(tl::unexpected(ENOTSUP));
    // The volume counts in signed 64-bit numbers, so offset and length keep their value only up to
    // 2^63 - 1.
    readWrite_->read(std::move(item), static_cast<std::int64_t>(offset), static_cast<std::int64_t>(length),
                     std::move(buffer), [done = std::move(done)](std::shared_ptr<FSReadFileResult> result, std::exception_ptr error) {
                       // A negative count must be caught before the cast to an unsigned type: -1
                       // would become 18446744073709551615 bytes where std::size_t has 64 bits.
                       // Zero passes as a valid answer.
                       if (error || !result || result->bytesRead < 0) return fail(done, error);
                       done(static_cast<std::size_t>(result->bytesRead));
                     });
  }
  void write(FSData contents, FSItemRef item, std::uint64_t offset, Completion<std::size_t> done) override {
    if (!readWrite_) return done(tl::unexpected(ENOTSUP));
    readWrite_->write(std::move(contents), std::move(item), static_cast<std::int64_t>(offset),
                      [done = std::move(done)](std::shared_ptr<FSWriteFileResult> result, std::exception_ptr error) {
                        if (error || !result || result->bytesWritten < 0) return fail(done, error);
                        // The count is passed on as the volume gave it, without comparing it with
                        // the size of the contents: if 4096 of 8192 bytes were written, the host
                        // is told 4096.
                        done(static_cast<std::size_t>(result->bytesWritten));
                      });
  }

  void xattr(FSFileName name, FSItemRef item, Caller caller, Completion<std::string> done) override {
    if (!xattrsUsable()) return done(tl::unexpected(ENOTSUP));
    xattrs_->getXattr(std::move(name), std::move(item), contextOf(caller),
                      [done = std::move(done)](std::shared_ptr<FSGetXattrResult> result, std::exception_ptr error) {
                        if (error || !result) return fail(done, error);
                        done(result->xattrValue);
                      });
  }
  void setXattr(FSFileName name, std::optional<FSData> value, FSItemRef item, FSSetXattrPolicy policy, Caller caller,
                Completion<Done> done) override {
    if (!xattrsUsable()) return done(tl::unexpected(ENOTSUP));
    xattrs_->setXattr(std::move(name), std::move(value), std::move(item), policy, contextOf(caller),
                      resultHandler<FSSetXattrResult>(std::move(done)));
  }
  void xattrs(FSItemRef item, Caller caller, Completion<std::vector<FSFileName>> done) override {
    // Unlike reading or setting one attribute, which answers ENOTSUP, listing succeeds with no
    // names, so a program that lists first simply finds nothing to fetch.
    if (!xattrsUsable()) return done(std::vector<FSFileName>{});
    xattrs_->listXattrs(std::move(item), contextOf(caller),
                        [done = std::move(done)](std::shared_ptr<FSListXattrsResult> result, std::exception_ptr error) {
                          if (error || !result) return fail(done, error);
                          done(result->xattrNames);
                        });
  }
  void checkAccess(FSItemRef item, FSAccessMask access, Caller caller, Completion<bool> done) override {
    // A volume that has no access check, or has it inhibited at the moment, adds no restriction of
    // its own.
    if (!access_ || access_->isAccessCheckInhibited()) return done(true);
    access_->checkAccess(std::move(item), access, contextOf(caller),
                         [done = std::move(done)](std::shared_ptr<FSCheckAccessResult> result, std::exception_ptr error) {
                           if (error || !result) return fail(done, error);
                           // A refusal is a successful answer of false; only a check that could
                           // not be carried out goes through fail().
                           done(result->accessAllowed);
                         });
  }

private:
  // Asked anew for each request instead of being remembered, so a change in the volume's answer
  // takes effect at the next call. The null test must come first.
  bool xattrsUsable() const { return xattrs_ && !xattrs_->xattrOperationsInhibited(); }

  // For replies that bring nothing but a possible error: a null pointer means success.
  static FSReplyHandler<> doneHandler(Completion<Done> done) {
    return [done = std::move(done)](std::exception_ptr error) {
      if (error) return fail(done, error);
      done(Done{});
    };
  }
  // For replies whose result object matters only by being there. Its contents are dropped, and a
  // null result is a failure even without an error.
  template <class Result>
  static FSResultHandler<Result> resultHandler(Completion<Done> done) {
    return [done = std::move(done)](std::shared_ptr<Result> result, std::exception_ptr error) {
      if (error || !result) return fail(done, error);
      done(Done{});
    };
  }

  // Owns the volume; the reference and pointers below are views of the same object and stay valid
  // as long as this does. It must remain the first member, because members are initialised in
  // declaration order and the others are cast from it.
  const std::shared_ptr<FSVolume> object_;
  FSVolumeHandler& volume_;
  FSVolumeReadWriteHandler* const readWrite_;
  FSVolumeXattrHandler* const xattrs_;
  FSVolumeAccessCheckHandler* const access_;
};

}  // namespace

std::shared_ptr<HostedVolume> bindNewerGeneration(std::shared_ptr<FSVolume> volume) {
  // This cast gives null for a null pointer too, so an empty `volume` is also turned away here,
  // before the constructor would dereference it.
  if (!dynamic_cast<FSVolumeHandler*>(volume.get())) {
    throw std::invalid_argument("the volume does not adopt the newer volume handler");
  }
  return std::make_shared<NewerGeneration>(std::move(volume));
}

}  // namespace quarn::fskit::host
