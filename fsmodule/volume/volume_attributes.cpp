// Attribute queries, answered from the item's cache while the server's
// validity period lasts, and attribute changes sent as SETATTR.
#include "fsmodule/common/module_log.h"
#include "fsmodule/volume/volume.h"

namespace quarn::fsmodule {

ItemRef Volume::itemArgument(const fskit::FSItemRef& item, int failure) {
  auto ours = std::dynamic_pointer_cast<Item>(item);
  if (!ours) throw system::Errno(failure);
  return ours;
}

runtime::Async<fskit::FSItemAttributes> Volume::currentAttributes(fskit::FSItemAttribute, fskit::FSItemRef) {
  throw system::Errno(ENOSYS);
  co_return fskit::FSItemAttributes{};
}

runtime::Async<fskit::FSItemAttributes> Volume::setItemAttributes(fskit::FSItemSetAttributesRequest&, fskit::FSItemRef,
                                                                  fskit::FSItemAttribute) {
  throw system::Errno(ENOSYS);
  co_return fskit::FSItemAttributes{};
}

runtime::Async<fskit::FSItemAttributes> Volume::fetchAttributes(fskit::FSItemAttribute, ItemRef) {
  throw system::Errno(ENOSYS);
  co_return fskit::FSItemAttributes{};
}

runtime::Async<std::vector<std::optional<fskit::FSItemAttributes>>> Volume::refreshAttributeList(
    fskit::FSItemAttribute, std::vector<ItemRef>) {
  throw system::Errno(ENOSYS);
  co_return std::vector<std::optional<fskit::FSItemAttributes>>{};
}

runtime::Async<fskit::FSItemAttributes> Volume::applyAttributes(fskit::FSItemSetAttributesRequest&, ItemRef,
                                                                fskit::FSItemAttribute) {
  throw system::Errno(ENOSYS);
  co_return fskit::FSItemAttributes{};
}

}  // namespace quarn::fsmodule
