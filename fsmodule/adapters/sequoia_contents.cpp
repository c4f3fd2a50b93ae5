// The calls on contents of the older generation: opening and closing,
// reading and writing, extended attributes, and the preallocation call that
// the volume reports inhibited.

#include <variant>

#include "fsmodule/adapters/result_builders.h"
#include "fsmodule/adapters/sequoia_volume.h"

namespace quarn::fsmodule::adapters {

using namespace fskit;

// The older reply has no value for an open, so no builder is needed and a null failure alone means
// success.
void SequoiaVolume::openItem(FSItemRef item, FSVolumeOpenModes modes, FSReplyHandler<> reply) {
  answer("openItem(_:modes:)", volume->open(std::move(item), modes), std::move(reply));
}

// The modes given are those to keep, not those to close. If an item is open for reading and
// writing and the host keeps reading, the set is not empty and the call succeeds without touching
// the core; a later call with an empty set closes the handle.
void SequoiaVolume::closeItem(FSItemRef item, FSVolumeOpenModes keepingModes, FSReplyHandler<> reply) {
  // While the host keeps some mode open, the item's handle stays.
  answer("closeItem(_:modes:)", keepingModes.isEmpty() ? volume->close(std::move(item)) : nothingToDo(),
         std::move(reply));
}

void SequoiaVolume::read(FSItemRef item, std::int64_t offset, std::int64_t length,
                         std::shared_ptr<FSMutableFileDataBuffer> buffer, FSReplyHandler<std::int64_t> reply) {
  // The data itself goes into the buffer, so only the count is kept from the payload.
  auto builder = plainResult<std::int64_t, Volume::ReadPayload>([](Volume::ReadPayload p) { return p.bytesRead; });
  // The buffer is used twice, dereferenced for the operation and lent as a pointer to keep it
  // alive. It must not be null, and it is copied, not moved: arguments are evaluated in no fixed
  // order, so a move could empty it before the dereference.
  answer<std::int64_t>("read(from:at:length:into:)",
                       volume->read(std::move(item), offset, length, *buffer, std::move(builder)), std::move(reply),
                       buffer);
}

void SequoiaVolume::write(FSData contents, FSItemRef item, std::int64_t offset, FSReplyHandler<std::int64_t> reply) {
  auto builder = plainResult<std::int64_t, Volume::WritePayload>([](Volume::WritePayload p) { return p.bytesWritten; });
  // The count answered is the one the volume reports, not the size of contents. Since contents is
  // also used twice here, it is copied for the same reason as the buffer in read.
  answer<std::int64_t>("write(contents:to:at:)",
                       volume->write(contents, std::move(item), offset, std::move(builder)), std::move(reply),
                       contents);
}

void SequoiaVolume::preallocateSpace(FSItemRef, std::int64_t, std::int64_t, FSPreallocateFlags,
                                     FSReplyHandler<std::int64_t> reply) {
  // None of the arguments is looked at. The refusal travels as an operation, so the host gets it
  // through its reply handler like other outcomes.
  answer<std::int64_t>("preallocateSpace(for:at:length:flags:)", refused<std::int64_t>(), std::move(reply));
}

void SequoiaVolume::getXattr(FSFileName name, FSItemRef item, FSReplyHandler<std::optional<std::string>> reply) {
  auto builder = plainResult<std::string, std::string>([](std::string value) { return value; });
  // The builder yields a plain string while the reply takes an optional, which keeps an attribute
  // of zero length apart from no value at all.
  answer<std::optional<std::string>>("xattr(named:of:)",
                                     volume->xattr(std::move(name), std::move(item), std::move(builder)),
                                     std::move(reply));
}

void SequoiaVolume::setXattr(FSFileName name, std::optional<FSData> value, FSItemRef item, FSSetXattrPolicy policy,
                             FSReplyHandler<> reply) {
  // Built by hand because plainResult wraps functions that take a payload and this operation has
  // none. The monostate is a placeholder that discarding removes, so that the overload without a
  // value fits.
  ResultBuilder<void, std::monostate> builder(FSItemAttribute(), [] { return std::optional(std::monostate()); });
  answer("setXattr(named:to:on:policy:)",
         discarding(volume->setXattr(std::move(name), xattrValue(value), std::move(item), policy, std::move(builder))),
         std::move(reply));
}

void SequoiaVolume::listXattrs(FSItemRef item, FSReplyHandler<std::optional<std::vector<FSFileName>>> reply) {
  auto builder = plainResult<std::vector<FSFileName>, std::vector<FSFileName>>(
      [](std::vector<FSFileName> names) { return names; });
  // An item without attributes gives a present but empty list, which differs from the absent list.
  answer<std::optional<std::vector<FSFileName>>>("xattrs(of:)", volume->xattrs(std::move(item), std::move(builder)),
                                                 std::move(reply));
}

}  // namespace quarn::fsmodule::adapters
