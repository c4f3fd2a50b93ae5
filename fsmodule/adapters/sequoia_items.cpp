// The calls on names and attributes of the older generation: each hands its
// arguments unchanged to one volume operation with a builder that asks for
// no attributes (setting attributes aside, which answers all of them) and
// keeps of the payload what the older reply carries.

#include <variant>

#include "fsmodule/adapters/result_builders.h"
#include "fsmodule/adapters/sequoia_volume.h"

namespace quarn::fsmodule::adapters {

using namespace fskit;

namespace {

using FoundItem = std::pair<FSItemRef, FSFileName>;

// Serves the payloads of both creating calls, which share the member names newItem and
// newItemName. Lookup names its members differently and so builds its pair itself. The payload is
// taken by value, which allows both members to be moved out.
template <class Payload>
ResultBuilder<Payload, FoundItem> foundItem() {
  return plainResult<FoundItem, Payload>([](Payload p) { return FoundItem(std::move(p.newItem), std::move(p.newItemName)); });
}

}  // namespace

void SequoiaVolume::lookupItem(FSFileName name, FSItemRef directory,
                               FSReplyHandler<FSItemRef, std::optional<FSFileName>> reply) {
  auto builder = plainResult<FoundItem, Volume::LookupPayload>(
      [](Volume::LookupPayload p) { return FoundItem(std::move(p.found), std::move(p.itemName)); });
  // The two halves of the pair become the two values of the reply. The name is the one found by
  // the volume, which need not be spelled like the name asked for.
  answer("lookupItem(named:inDirectory:)",
         volume->lookupItem(std::move(name), std::move(directory), std::move(builder)), std::move(reply));
}

void SequoiaVolume::createItem(FSFileName name, FSItemType type, FSItemRef directory,
                               std::shared_ptr<FSItemSetAttributesRequest> attributes,
                               FSReplyHandler<FSItemRef, std::optional<FSFileName>> reply) {
  // The request is dereferenced here, so it must not be null. The same pointer is lent by copy as
  // the last argument, which keeps the object alive while the operation refers to it; moving it
  // could empty it before the dereference.
  answer("createItem(named:type:inDirectory:attributes:)",
         volume->createItem(std::move(name), type, std::move(directory), *attributes,
                            foundItem<Volume::CreateItemPayload>()),
         std::move(reply), attributes);
}

void SequoiaVolume::createSymbolicLink(FSFileName name, FSItemRef directory,
                                       std::shared_ptr<FSItemSetAttributesRequest> attributes, FSFileName contents,
                                       FSReplyHandler<FSItemRef, std::optional<FSFileName>> reply) {
  // Name and link contents share one type, so the compiler would not notice them swapped: the
  // link's own name comes first, its target last. The attributes are dereferenced and lent as in
  // createItem.
  answer("createSymbolicLink(named:inDirectory:attributes:linkContents:)",
         volume->createSymbolicLink(std::move(name), std::move(directory), *attributes, std::move(contents),
                                    foundItem<Volume::CreateSymbolicLinkPayload>()),
         std::move(reply), attributes);
}

void SequoiaVolume::createLink(FSItemRef item, FSFileName name, FSItemRef directory,
                               FSReplyHandler<std::optional<FSFileName>> reply) {
  // The explicit move matters because returning a member of a local object copies it by default.
  // Only the link's name fits the older reply, so the rest of the payload is dropped.
  auto builder = plainResult<FSFileName, Volume::CreateLinkPayload>(
      [](Volume::CreateLinkPayload p) { return std::move(p.linkName); });
  answer<std::optional<FSFileName>>(
      "createLink(to:named:inDirectory:)",
      volume->createLink(std::move(item), std::move(name), std::move(directory), std::move(builder)), std::move(reply));
}

void SequoiaVolume::removeItem(FSItemRef item, FSFileName name, FSItemRef directory, FSReplyHandler<> reply) {
  // The older reply says only whether the removal worked. The payload is therefore reduced to a
  // placeholder, and discarding turns the operation into one without a value.
  auto builder = plainResult<std::monostate, Volume::RemoveItemPayload>(
      [](Volume::RemoveItemPayload) { return std::monostate(); });
  answer("removeItem(_:named:fromDirectory:)",
         discarding(volume->removeItem(std::move(item), std::move(name), std::move(directory), std::move(builder))),
         std::move(reply));
}

void SequoiaVolume::renameItem(FSItemRef item, FSItemRef sourceDirectory, FSFileName sourceName, FSFileName newName,
                               FSItemRef destinationDirectory, FSItemRef overItem,
                               FSReplyHandler<std::optional<FSFileName>> reply) {
  auto builder = plainResult<FSFileName, Volume::RenameItemPayload>(
      [](Volume::RenameItemPayload p) { return std::move(p.newName); });
  // The arguments keep the host's order, in which the new name precedes its directory. Each is
  // used once and can be moved, so nothing has to be lent.
  answer<std::optional<FSFileName>>(
      "renameItem(_:inDirectory:named:to:inDirectory:overItem:)",
      volume->renameItem(std::move(item), std::move(sourceDirectory), std::move(sourceName), std::move(newName),
                         std::move(destinationDirectory), std::move(overItem), std::move(builder)),
      std::move(reply));
}

void SequoiaVolume::getAttributes(FSItemGetAttributesRequest desired, FSItemRef item,
                                  FSReplyHandler<std::optional<FSItemAttributes>> reply) {
  auto builder = plainResult<FSItemAttributes, FSItemAttributes>([](FSItemAttributes a) { return a; });
  // The host's wanted set is an argument of the operation itself. The builder's own set stays
  // empty, and filling it in would not be the way to change what this call asks for.
  answer<std::optional<FSItemAttributes>>(
      "attributes(_:of:)", volume->attributes(desired.wantedAttributes, std::move(item), std::move(builder)),
      std::move(reply));
}

void SequoiaVolume::setAttributes(std::shared_ptr<FSItemSetAttributesRequest> request, FSItemRef item,
                                  FSReplyHandler<std::optional<FSItemAttributes>> reply) {
  // The one older builder that asks for attributes: the reply carries all.
  auto builder = plainResult<FSItemAttributes, FSItemAttributes>([](FSItemAttributes a) { return a; },
                                                                   FSItemAttribute::all);
  // The request is passed as a reference and lent as a pointer, so it must not be null and lives
  // until the operation ends.
  answer<std::optional<FSItemAttributes>>("setAttributes(_:on:)",
                                          volume->setAttributes(*request, std::move(item), std::move(builder)),
                                          std::move(reply), request);
}

void SequoiaVolume::enumerateDirectory(FSItemRef directory, FSDirectoryCookie cookie, FSDirectoryVerifier verifier,
                                       std::optional<FSItemGetAttributesRequest> attributes,
                                       std::shared_ptr<FSDirectoryEntryPacker> packer,
                                       FSReplyHandler<FSDirectoryVerifier> reply) {
  auto builder = plainResult<FSDirectoryVerifier, FSDirectoryVerifier>([](FSDirectoryVerifier v) { return v; });
  // No request means an empty set. The optional is tested first because reading through an empty
  // one is undefined behaviour.
  const FSItemAttribute wanted = attributes ? attributes->wantedAttributes : FSItemAttribute();
  // Entries reach the host through the packer while the enumeration runs, and the reply adds only
  // the verifier the volume answers. The packer must not be null and is lent, since the operation
  // holds just a reference to it.
  answer<FSDirectoryVerifier>(
      "enumerateDirectory(_:startingAt:verifier:attributes:packer:)",
      volume->enumerateDirectory(std::move(directory), cookie, verifier, wanted, *packer, std::move(builder)),
      std::move(reply), packer);
}

void SequoiaVolume::readSymbolicLink(FSItemRef item, FSReplyHandler<std::optional<FSFileName>> reply) {
  // The link's target is all that the older reply has room for, so it is moved out and the
  // remaining payload is let go.
  auto builder = plainResult<FSFileName, Volume::SymbolicLinkPayload>(
      [](Volume::SymbolicLinkPayload p) { return std::move(p.contents); });
  answer<std::optional<FSFileName>>("readSymbolicLink(_:)",
                                    volume->readSymbolicLink(std::move(item), std::move(builder)), std::move(reply));
}

void SequoiaVolume::checkAccess(FSItemRef item, FSAccessMask access, FSReplyHandler<bool> reply) {
  // A denied access is a result and not a failure. plainResult wraps the false in a present
  // optional, so the host receives false; an empty optional would mean that no result could be
  // made.
  auto builder = plainResult<bool, bool>([](bool allowed) { return allowed; });
  answer<bool>("checkAccess(to:requestedAccess:)", volume->checkAccess(std::move(item), access, std::move(builder)),
               std::move(reply));
}

}  // namespace quarn::fsmodule::adapters
